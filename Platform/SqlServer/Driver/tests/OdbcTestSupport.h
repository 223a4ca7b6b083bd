// Helpers for the driver's tests: a stand-in server per test suite, the
// environment that points unixODBC at the build's odbcinst.ini and the
// instance, and small wrappers that report ODBC diagnostics on failure.
#pragma once

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "StandinProcess.h"

namespace SqlStandin {
namespace DriverTesting {

using Testing::StandinProcess;
using Testing::TempDir;
using Testing::WriteFile;

struct DiagRec {
    std::string state;
    SQLINTEGER native = 0;
    std::string message;
};

inline std::vector<DiagRec> Diags(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<DiagRec> out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLCHAR message[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length);
        if (!SQL_SUCCEEDED(rc)) break;
        out.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(message)});
    }
    return out;
}

inline std::string DiagText(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    for (const DiagRec& d : Diags(type, handle))
        text += d.state + ":" + std::to_string(d.native) + ":" + d.message + "\n";
    return text;
}

inline std::u16string U(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        size_t n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
        else { c = b & 0x07; n = 4; }
        for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

inline SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }
inline SQLWCHAR* W(char16_t* s) { return reinterpret_cast<SQLWCHAR*>(s); }
inline SQLCHAR* N(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// One stand-in instance with its own machine root; the process's
// VANTREL_MACHINE_ROOT points at it so that "(local)" finds it.
class Instance {
public:
    bool Start(const std::string& script) {
        if (m_dir.Path().empty()) {
            m_error = "no temporary folder";
            return false;
        }
        m_machineRoot = m_dir.Path() + "/machine";
        ::mkdir(m_machineRoot.c_str(), 0700);
        std::string scriptPath = m_dir.Path() + "/init.txt";
        if (!WriteFile(scriptPath, script)) {
            m_error = "cannot write the script";
            return false;
        }
        ::setenv("VANTREL_MACHINE_ROOT", m_machineRoot.c_str(), 1);
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        // The user's own ~/.odbc.ini stays out of the way.
        ::setenv("ODBCINI", (m_dir.Path() + "/user-odbc.ini").c_str(), 1);
        if (!m_server.Start(m_dir.Path() + "/inst", m_machineRoot, scriptPath)) {
            m_error = m_server.Error();
            return false;
        }
        return true;
    }
    const std::string& Error() const { return m_error; }
    const std::string& MachineRoot() const { return m_machineRoot; }
    const std::string& Dir() const { return m_dir.Path(); }
    StandinProcess& Server() { return m_server; }

private:
    TempDir m_dir;
    StandinProcess m_server;
    std::string m_machineRoot;
    std::string m_error;
};

}  // namespace DriverTesting
}  // namespace SqlStandin
