// Simulated machines for the utility's modes: HOSTA (this computer, where
// cvdeploy runs in a working directory with Emplacer.ini and the
// redistributables), AGENT1 beside it, agent programs that speak the
// service frame, and readers of the machines' services, files and registry.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DeployTestSupport.h"
#include "EmplacerTestSupport.h"
#include "Machine.h"
#include "Services.h"
#include "Win32/RegistryKey.h"

namespace DeployTest {

namespace Services = Platform::Services;

class DeployMachines {
public:
    DeployMachines() {
        agentRoot = machines.AddMachine("AGENT1");
        std::filesystem::create_directories(cwd);
        std::filesystem::create_directories(redist);
        for (const char* program : {"cvaudit", "cvrepagt"})
            std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/notify-service", redist + "/" + program);
        std::ofstream(redist + "/agent.options") << "options\n";
        std::ofstream(cwd + "/Emplacer.ini")
            << "[CAgentFiles]\ncvaudit=1\nagent.options=1\n[RAgentFiles]\ncvrepagt=1\nagent.options=1\n";
    }

    // The agents a test deployed and left running are stopped with it, so
    // that none of their processes outlives the test.
    ~DeployMachines() {
        Services::ServiceManager scm;
        if (scm.Open("AGENT1") != 0) return;
        for (const std::string& name : scm.List()) {
            Services::ServiceStatus status;
            if (scm.Query(name, status) != 0 || status.state == Services::kStopped) continue;
            scm.Stop(name);
            for (int i = 0; i < 600 && scm.Query(name, status) == 0 && status.state != Services::kStopped; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Result Run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> all = args;
        all.push_back("--redistributables");
        all.push_back(redist);
        return RunDeploy(all, cwd, input);
    }

    // A path of AGENT1's disk as the machine finds it.
    std::string AgentDisk(const std::string& relative) const {
        return Platform::Machine::ResolveIgnoringCase(agentRoot, "/" + relative);
    }
    std::string InstallDir() const { return AgentDisk("drives/C/Program Files/Corvane/Vantrel"); }

    std::vector<std::string> Files(const std::string& dir) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The service's state on AGENT1 once it has settled (0 without it).
    uint32_t SettledState(const std::string& service) {
        Services::ServiceManager scm;
        if (scm.Open("AGENT1") != 0) return 0;
        Services::ServiceStatus status;
        for (int i = 0; i < 1200; ++i) {
            if (scm.Query(service, status) != 0) return 0;
            if (status.state == Services::kRunning || status.state == Services::kStopped) return status.state;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return status.state;
    }
    bool Config(const std::string& service, Services::ServiceConfig& config) {
        Services::ServiceManager scm;
        return scm.Open("AGENT1") == 0 && scm.GetConfig(service, config) == 0;
    }
    std::vector<std::string> ServiceNames() {
        Services::ServiceManager scm;
        if (scm.Open("AGENT1") != 0) return {"<no manager>"};
        return scm.List();
    }

    // The keys that the console writes for an installed agent.
    void WriteAgentKeys(bool collection, bool repository, const std::string& installDir) {
        Win32::RegistryKey root, vantrel, agent;
        root.Connect(u"AGENT1", HKEY_LOCAL_MACHINE);
        vantrel.Create(root, u"SOFTWARE\\Corvane\\Vantrel\\1.0", 0, KEY_ALL_ACCESS);
        vantrel.SetString("InstallDirectory", installDir.c_str());
        if (collection) agent.Create(vantrel, u"CollectionAgent", 0, KEY_ALL_ACCESS);
        Win32::RegistryKey other;
        if (repository) other.Create(vantrel, u"RepositoryAgent", 0, KEY_ALL_ACCESS);
    }
    bool HasKey(const char16_t* path) {
        Win32::RegistryKey root, key;
        root.Connect(u"AGENT1", HKEY_LOCAL_MACHINE);
        return key.OpenIfExists(root, path, KEY_READ);
    }

    EmplacerTest::Machines machines;
    EmplacerTest::ScopedEnv host{"VANTREL_SERVICE_HOST", std::string(VANTREL_BIN_DIR) + "/vantrel-service-host"};
    std::string agentRoot;
    std::string cwd = machines.Base() + "/work";
    std::string redist = machines.Base() + "/redist";
};

}  // namespace DeployTest
