#include "DeployOptions.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "ConsoleSecret.h"
#include "CvFormat.h"
#include "DeployTexts.h"

namespace {

bool IsLocalDrivePath(const std::string& path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

bool Refuse(std::string& out, int& exitCode, const std::string& text) {
    out += text;
    out += CvDeployTexts::kUsage;
    exitCode = 1;
    return false;
}

}  // namespace

std::string TargetInstallDirectory(const std::string& target, const std::string& installDirectory,
                                   const std::string& computerName) {
    if (target.empty() || strcasecmp(target.c_str(), computerName.c_str()) == 0 || installDirectory.size() < 3)
        return installDirectory;
    return "\\\\" + target + "\\" + installDirectory.substr(0, 1) + "$\\" + installDirectory.substr(3);
}

bool ParseCommandLine(int argc, char** argv, DeploySettings& settings, std::string& out, int& exitCode,
                      const std::string& computerName, const std::string& currentDir) {
    settings = DeploySettings{};
    exitCode = 0;
    if (argc < 2) {
        out += CvDeployTexts::kUsage;
        return false;
    }
    bool installDirGiven = false;
    std::string goValue;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i] ? argv[i] : "";
        std::string* value = nullptr;
        if (option == "--target") value = &settings.target;
        else if (option == "--server") value = &settings.server;
        else if (option == "--login") value = &settings.login;
        else if (option == "--password") value = &settings.password;
        else if (option == "--redistributables") value = &settings.redistributables;
        else if (option == "--installdir") value = &settings.installDirectory;
        else if (option == "--collect") value = &settings.server;
        else if (option == "--go") value = &goValue;

        if (value != nullptr) {
            if (i + 1 >= argc || argv[i + 1] == nullptr)
                return Refuse(out, exitCode, CvFormat("Error: option '%s' must be followed by its value.\n", option.c_str()));
            *value = argv[++i];
            if (option == "--password") {
                settings.passwordGiven = true;
                WipeArgument(argv[i]);
            } else if (option == "--installdir") {
                installDirGiven = true;
            } else if (option == "--collect") {
                settings.collect = true;
            } else if (option == "--go") {
                settings.goStandby = settings.goLive = false;
                if (goValue == "standby") settings.goStandby = true;
                else if (goValue == "live") settings.goLive = true;
                else return Refuse(out, exitCode, CvFormat("Unknow '--go' command: %s", goValue.c_str()));
            }
            continue;
        }
        if (option == "--collectionAgent") settings.collectionAgent = true;
        else if (option == "--repositoryAgent") settings.repositoryAgent = true;
        else if (option == "--components") settings.components = true;
        else if (option == "--all") settings.collectionAgent = settings.repositoryAgent = settings.components = true;
        else if (option == "--undeploy") settings.undeploy = true;
        else if (option == "--prompt") settings.prompt = true;
        else if (option == "--help") {
            out += CvDeployTexts::kHelp;
            return false;
        } else {
            return Refuse(out, exitCode, CvFormat("Error: unknown command-line option '%s'\n", option.c_str()));
        }
    }

    if (!settings.RemoveAll()) {
        if (settings.target.empty()) return Refuse(out, exitCode, "Error: --target option must be specified.\n");
        if (settings.components && settings.server.empty() && !settings.undeploy)
            return Refuse(out, exitCode, "Error: --server option must be specified with '--components'.\n");
        if (settings.components && settings.collectionAgent && settings.repositoryAgent && !settings.undeploy)
            return Refuse(out, exitCode, "Error: '--all' option can only be specified with '--Undeploy'.\n");
    }

    if (settings.redistributables.empty()) settings.redistributables = kDefaultRedistributables;
    if (installDirGiven) {
        // Agents are installed on a drive of the target, never on a share.
        if (!IsLocalDrivePath(settings.installDirectory))
            return Refuse(out, exitCode, "Error --installDir must be a local path.\n");
        const char last = settings.installDirectory.back();
        if (last != '\\' && last != '/') settings.installDirectory += '\\';
    } else {
        settings.installDirectory = kDefaultInstallDirectory;
    }
    settings.targetInstallDirectory = TargetInstallDirectory(settings.target, settings.installDirectory, computerName);
    settings.iniPath = currentDir.empty() ? std::string(kIniFileName) : currentDir + "/" + kIniFileName;
    return true;
}
