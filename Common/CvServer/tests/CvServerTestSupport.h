// A simulated machine for the CvServer tests: a fresh machine root with
// the Server Components' registry keys, an install directory whose
// CvS2.exe is the tests' child stand-in, the installation's key file, and
// the stand-in's journal and control files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Config.h"
#include "Des.h"
#include "TestSupport.h"
#include "Win32/RegistryKey.h"

class TestMachine {
public:
    TestMachine()
        : m_root("VANTREL_MACHINE_ROOT", m_dir.path()),
          m_name("VANTREL_MACHINE_NAME", "TESTHOST"),
          m_journal("CVS2_STANDIN_JOURNAL", m_dir / "journal"),
          m_control("CVS2_STANDIN_CONTROL", m_dir / "control") {
        std::filesystem::create_directories(m_dir / "install");
        std::filesystem::create_symlink(std::string(VANTREL_BIN_DIR) + "/cvs2-standin", m_dir / "install/CvS2.exe");
        Win32::RegistryKey key;
        key.Create(HKEY_LOCAL_MACHINE, ServerComponents::kServerComponentsKey, 0, KEY_ALL_ACCESS);
        std::string install = m_dir / "install";
        key.SetString("InstallDirectory", install.c_str());
        Win32::RegistryKey instance;
        instance.Create(HKEY_LOCAL_MACHINE,
                        (std::u16string(ServerComponents::kServerComponentsKey) + u"\\Instances\\MSSQLServer").c_str(),
                        0, KEY_ALL_ACCESS);
        Win32::RegistryKey events;
        events.Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                      KEY_ALL_ACCESS);
        CreateDesKeyFile(DesKeyFilePath());
        // The stand-in server loads the library with dlopen too (see
        // __asan_default_options in XpProceduresTest.cpp).
        const char* asan = std::getenv("ASAN_OPTIONS");
        m_asan = std::make_unique<ScopedEnv>(
            "ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "intercept_tls_get_addr=0");
    }

    const std::string& root() const { return m_dir.path(); }
    std::string install() const { return m_dir / "install"; }
    std::string journal() const { return ReadWholeFile(m_dir / "journal"); }
    void control(const std::string& text) const {
        std::ofstream out(m_dir / "control", std::ios::trunc);
        out << text;
    }

private:
    TempDir m_dir;
    ScopedEnv m_root, m_name, m_journal, m_control;
    std::unique_ptr<ScopedEnv> m_asan;
};

// Polls a condition every 20 ms for up to `seconds`; no test asserts on how
// long it took, only that it came.
inline bool Eventually(const std::function<bool()>& condition, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// True while a process of that id exists (a zombie counts).
inline bool ProcessExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Lines of the journal that begin with `prefix` followed by a blank or the end.
inline int CountJournal(const std::string& journal, const std::string& prefix) {
    int n = 0;
    size_t start = 0;
    while (start < journal.size()) {
        size_t end = journal.find('\n', start);
        if (end == std::string::npos) end = journal.size();
        std::string line = journal.substr(start, end - start);
        if (line == prefix || line.rfind(prefix + " ", 0) == 0) ++n;
        start = end + 1;
    }
    return n;
}
