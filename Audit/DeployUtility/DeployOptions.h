// The deployment utility's command line: the settings it fills, the checks
// made after the last argument and the derived install paths.
#pragma once

#include <string>

struct DeploySettings {
    std::string target;
    std::string server;
    std::string login;
    std::string password;
    std::string redistributables;
    std::string installDirectory;        // always ends with a backslash
    std::string targetInstallDirectory;  // as this computer reaches it
    std::string iniPath;
    bool collectionAgent = false;
    bool repositoryAgent = false;
    bool components = false;
    bool undeploy = false;
    bool goStandby = false;
    bool goLive = false;
    bool collect = false;
    bool prompt = false;
    bool passwordGiven = false;  // --password stood on the command line

    // --all --undeploy: the removal of everything.
    bool RemoveAll() const { return collectionAgent && repositoryAgent && components && undeploy; }
    // The modes that copy files to the target, and so need its install
    // directory.
    bool CopiesAgentFiles() const {
        return !collect && !RemoveAll() && !undeploy && (collectionAgent || repositoryAgent);
    }
};

constexpr const char kDefaultInstallDirectory[] = "c:\\Program Files\\Corvane\\Vantrel\\";
constexpr const char kDefaultRedistributables[] = ".\\redist";
constexpr const char kIniFileName[] = "Emplacer.ini";

// Reads argv[1..argc-1] into `settings`. What is to be printed (after the
// banner) is appended to `out`. True when a mode is to run; false when the
// run ends here with `exitCode` (0 for no argument and --help, 1 for every
// refused command line). The value of --password is read and then
// overwritten in argv. computerName is this computer's name, currentDir
// the current directory (for the INI path).
bool ParseCommandLine(int argc, char** argv, DeploySettings& settings, std::string& out, int& exitCode,
                      const std::string& computerName, const std::string& currentDir);

// The install directory as this computer reaches it on the target: the
// administrative share of its drive for another computer.
std::string TargetInstallDirectory(const std::string& target, const std::string& installDirectory,
                                   const std::string& computerName);
