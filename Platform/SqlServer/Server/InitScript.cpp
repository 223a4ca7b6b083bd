#include "InitScript.h"

#include "Instance.h"
#include "Protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace SqlStandin {
namespace Server {

namespace {

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r')) ++k;
        size_t start = k;
        while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r') ++k;
        if (k > start) out.push_back(line.substr(start, k - start));
    }
    return out;
}

// A decimal integer in [lo, hi], nothing else on the field.
bool Number(const std::string& text, long long lo, long long hi, long long& value) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::stoll(text);
    return value >= lo && value <= hi;
}

std::string At(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

bool ParseInitScript(const std::string& text, const std::string& baseDir, InitScript& script, std::string& err) {
    script = InitScript{};
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        std::vector<std::string> f = Fields(raw);
        if (f.empty() || f[0][0] == '#') continue;
        const std::string& cmd = f[0];
        auto want = [&](size_t lo, size_t hi, const char* usage) {
            if (f.size() >= lo && f.size() <= hi) return true;
            err = At(line, std::string("usage: ") + usage);
            return false;
        };
        long long n = 0;
        if (cmd == "name") {
            if (!want(2, 2, "name INSTANCE")) return false;
            if (Wire::InstanceFilePath("/", f[1]).empty()) {
                err = At(line, "instance name '" + f[1] + "' may not hold '/', '\\' or be '.' or '..'");
                return false;
            }
            script.name = f[1];
        } else if (cmd == "servername") {
            if (!want(2, 2, "servername NAME")) return false;
            script.serverName = f[1];
        } else if (cmd == "version") {
            if (!want(2, 2, "version 6|7|8")) return false;
            if (f[1] != "6" && f[1] != "7" && f[1] != "8") {
                err = At(line, "version must be 7 (SQL Server 7.0), 8 (SQL Server 2000) or 6 (SQL Server 6.5), not '" +
                                   f[1] + "'");
                return false;
            }
            script.version = f[1][0] - '0';
        } else if (cmd == "port") {
            if (!want(2, 2, "port N")) return false;
            if (!Number(f[1], 0, 65535, n)) {
                err = At(line, "port must be a number from 0 to 65535, not '" + f[1] + "'");
                return false;
            }
            script.port = static_cast<int>(n);
        } else if (cmd == "login") {
            // A trailing 'sysadmin' makes the login a member of the role.
            ScriptLogin l;
            if (f.size() >= 4 && f.back() == "sysadmin") {
                l.sysadmin = true;
                f.pop_back();
            }
            if (!want(3, 4, "login NAME PASSWORD|env:VAR [DEFAULTDB] [sysadmin]")) return false;
            l.name = f[1];
            l.line = line;
            if (f[2].rfind("env:", 0) == 0) {
                std::string var = f[2].substr(4);
                const char* v = var.empty() ? nullptr : std::getenv(var.c_str());
                if (v == nullptr) {
                    err = At(line, "environment variable '" + var + "' for the password of login '" + l.name +
                                       "' is not set");
                    return false;
                }
                l.password = v;
            } else {
                l.password = f[2];
            }
            if (f.size() == 4) l.defaultDb = f[3];
            script.logins.push_back(std::move(l));
        } else if (cmd == "login-os") {
            if (!want(2, 3, "login-os OSUSER [sysadmin]")) return false;
            if (f.size() == 3 && f[2] != "sysadmin") {
                err = At(line, "login-os takes only 'sysadmin' after the user, not '" + f[2] + "'");
                return false;
            }
            ScriptLogin l;
            l.name = f[1];
            l.osLogin = true;
            l.sysadmin = f.size() == 3;
            l.line = line;
            script.logins.push_back(std::move(l));
        } else if (cmd == "database") {
            if (!want(2, 3, "database NAME [COLLATION]")) return false;
            if (f.size() == 3 && !Catalog::ValidCollationName(f[2])) {
                err = At(line, "'" + f[2] + "' is not a collation name");
                return false;
            }
            script.databases.push_back({false, f[1], f.size() == 3 ? f[2] : std::string(), line});
        } else if (cmd == "collation") {
            if (!want(2, 2, "collation NAME")) return false;
            if (!Catalog::ValidCollationName(f[1])) {
                err = At(line, "'" + f[1] + "' is not a collation name");
                return false;
            }
            script.collation = f[1];
        } else if (cmd == "description") {
            if (!want(2, 2, "description FILE")) return false;
            std::string path = f[1];
            if (path[0] != '/' && !baseDir.empty()) path = baseDir + "/" + path;
            script.databases.push_back({true, path, std::string(), line});
        } else if (cmd == "fault") {
            if (!want(3, 3, "fault KEY VALUE")) return false;
            std::string key = f[1];
            if (key.rfind("fault.", 0) == 0) key = key.substr(6);
            if (key == "refuse_logins") {
                if (f[2] != "0" && f[2] != "1") {
                    err = At(line, "fault refuse_logins takes 0 or 1, not '" + f[2] + "'");
                    return false;
                }
            } else if (key == "drop_after") {
                if (!Number(f[2], 0, 2147483647, n)) {
                    err = At(line, "fault drop_after takes a number of requests, not '" + f[2] + "'");
                    return false;
                }
            } else if (key == "fail_family") {
                // Names separated by commas, none empty.
                const std::string& v = f[2];
                if (v.front() == ',' || v.back() == ',' || v.find(",,") != std::string::npos) {
                    err = At(line, "fault fail_family takes NAME[,NAME], not '" + v + "'");
                    return false;
                }
            } else {
                err = At(line, "unknown fault '" + f[1] + "' (refuse_logins, drop_after or fail_family)");
                return false;
            }
            script.faults.push_back({key, f[2], line});
        } else {
            err = At(line, "unknown command '" + cmd + "'");
            return false;
        }
    }
    return true;
}

bool ReadInitScript(const std::string& path, InitScript& script, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read script " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string base;
    size_t slash = path.rfind('/');
    base = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    if (!ParseInitScript(text.str(), base, script, err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

}  // namespace Server
}  // namespace SqlStandin
