// The files of a simulated machine's service control manager over arbitrary
// text: the input split at its first NUL byte into a service's config and
// status files, which are then read as the manager reads them (no control
// is sent, so no process is signalled).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "Services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = Fuzz::ScratchDirectory();
    static const bool machineMade = [&] {
        setenv("VANTREL_MACHINE_ROOT", root.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "FUZZHOST", 1);
        std::filesystem::create_directories(root + "/services/fuzz");
        return true;
    }();
    (void)machineMade;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::ofstream(root + "/services/fuzz/config", std::ios::binary | std::ios::trunc) << input.substr(0, nul);
    std::ofstream(root + "/services/fuzz/status", std::ios::binary | std::ios::trunc)
        << (nul == std::string::npos ? std::string() : input.substr(nul + 1));
    Platform::Services::ServiceManager scm;
    if (scm.Open(nullptr) != 0) std::abort();
    Platform::Services::ServiceConfig config;
    Platform::Services::ServiceStatus status;
    scm.GetConfig("fuzz", config);
    scm.Query("FUZZ", status);
    for (const std::string& name : scm.List()) (void)name.size();
    return 0;
}
