// The fixed texts of the deployment utility's console: the banner that
// starts every run, the usage and the help.
#pragma once

namespace CvDeployTexts {

constexpr const char kBanner[] = "Corvane Vantrel distributed component deployment utility.\n";

constexpr const char kUsage[] =
    "Usage: CvDeploy.exe\n"
    "\t[--target MachineName][--installdir dir][--redistributables dir]\n"
    "\t[--server ServerName][--login loginname][--password PasswordString]]\n"
    "\t[--collectionAgent]|[--repositoryAgent]|[--components][--all]\n"
    "\t[--undeploy][--go standby|live]\n"
    "\t[--collect ServerName][--prompt]\n"
    "\n";

constexpr const char kHelp[] =
    "CvDeploy help:\n"
    "\t--target MachineName - The machine that is targeted for deployment\n\n"
    "\t--server ServerName - The MS SQL Server instance that is\n"
    "\t\ttargeted for deployment. This is only relavent if\n"
    "\t\t --components is specified.\n\n"
    "\t--redistributables RedistDirectory - The directory containing \n"
    "\t\tredistributable binaries.If this option is not\n"
    "\t\tspecified, '.\\redist' is used.\n\n"
    "\t--installdir directory - The local directory on --target\n"
    "\t\twhere components will be installed.\n"
    "\t\tThe default is c:\\program files\\corvane\\vantrel\\.\n\n"
    "\t--collectionAgent - Deploys a collection agent to --target\n\n"
    "\t--repositoryAgent - Deploys a repository agent to --target\n\n"
    "\t--components - Deploys server components to --server\n\n"
    "\t--all - Deploy all components to --target\n\n"
    "\t--undeploy - Undeploys the specified component from --target.\n\n"
    "\t--go standby|live - puts vantrel components in standby or live mode on --target.\n\n"
    "\t--collect ServerName - sends a 'collect now' command to an agent on --target.\n\n"
    "\t--prompt - prompt for server logins and passwords as needed.\n\n"
    "\tThe password may also be set in the environment variable CVDEPLOY_PASSWORD;\n"
    "\t\t--password shows it to other users of this machine.\n\n";

// Where the password comes from when --password is not given.
constexpr const char kPasswordVariable[] = "CVDEPLOY_PASSWORD";

}  // namespace CvDeployTexts
