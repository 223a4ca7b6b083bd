// The service control manager of a simulated machine: its own-process
// services and kernel drivers, kept under "services" in the machine root,
// one directory a service (its name in lower case) holding its
// configuration ("config") and its status ("status").
//
// Starting an own-process service runs its program from the machine's files
// (the program path as the machine sees it, C:\... under its drives) as a
// real process under vantrel-service-host, which speaks the service frame's
// notify protocol with it: the service is start pending until the program
// sends READY=1, running after it, stop pending after STOPPING=1 or a stop
// control (SIGTERM to the program), and stopped when the program ends. The
// program runs with the machine's root and name in VANTREL_MACHINE_ROOT and
// VANTREL_MACHINE_NAME, so it sees that machine's registry and files. A
// kernel driver is only recorded: its start needs its image file, and it
// runs until it is stopped.
//
// A service runs under an account: the local system account, or a user
// that holds the right to log on as a service on the machine and whose
// password the service was given (else the start fails with 1069). The
// password is kept only as the account's hash of it. A service deleted
// while it runs is marked for deletion (1072 for further changes) and goes
// when it stops.
//
// Every operation returns 0 or the Win32 error of the system's service
// calls: 1060 no such service, 1073 it exists, 1056 already running, 1062
// not active, 1052 the control cannot be taken now, 1072 marked for
// deletion, 2 the program file is missing, 53 an unknown machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {
namespace Services {

constexpr uint32_t kKernelDriver = 0x01;
constexpr uint32_t kOwnProcess = 0x10;

constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kDisabled = 4;

constexpr uint32_t kStopped = 1;
constexpr uint32_t kStartPending = 2;
constexpr uint32_t kStopPending = 3;
constexpr uint32_t kRunning = 4;

struct ServiceConfig {
    std::string name;
    std::string displayName;
    uint32_t type = kOwnProcess;
    uint32_t startType = kAutoStart;
    uint32_t errorControl = 0;
    std::string programPath;  // as the machine sees it
    std::string account;      // empty: the local system account
};

struct ServiceStatus {
    uint32_t state = kStopped;
    int processId = 0;        // the program's, 0 when none
    uint32_t exitCode = 0;    // the Win32 code of the last start or stop
    bool markedForDelete = false;
};

// The control manager of one machine.
// Removes the service's key from SYSTEM\\CurrentControlSet\\Services of the
// machine's registry (a null or empty machine: this computer), as the
// service database does when it forgets a service.
void DeleteServiceKey(const std::string& machine, const std::string& name);

class ServiceManager {
public:
    // The machine's manager; null or empty: this computer. 0 or 53.
    uint32_t Open(const char* machine);
    const std::string& Root() const { return m_root; }
    const std::string& MachineName() const { return m_machine; }

    uint32_t Create(const ServiceConfig& config, const char* password);
    uint32_t Start(const std::string& name);
    // Sends the stop control; the service stops in its own time.
    uint32_t Stop(const std::string& name);
    uint32_t Query(const std::string& name, ServiceStatus& status);
    uint32_t GetConfig(const std::string& name, ServiceConfig& config);
    uint32_t Delete(const std::string& name);
    // Changes the start type (0xFFFFFFFF: unchanged) and, with a non-null
    // account, the account and its password.
    uint32_t ChangeConfig(const std::string& name, uint32_t startType, const char* account, const char* password);
    std::vector<std::string> List();

private:
    struct Stored {
        ServiceConfig config;
        std::string passwordHash;  // the account's hash of the service's password
        bool marked = false;       // marked for deletion
    };
    std::string ServiceDir(const std::string& name) const;
    uint32_t Load(const std::string& name, Stored& stored);
    uint32_t Save(const ServiceConfig& config, const std::string& passwordHash, bool marked);
    uint32_t CheckLogon(const ServiceConfig& config, const std::string& passwordHash);

    std::string m_root;
    std::string m_machine;
};

// The status file of a service directory, read and written whole; the
// host and the manager share it.
bool ReadStatus(const std::string& serviceDir, ServiceStatus& status, int& hostId);
bool WriteStatus(const std::string& serviceDir, const ServiceStatus& status, int hostId);

}  // namespace Services
}  // namespace Platform
