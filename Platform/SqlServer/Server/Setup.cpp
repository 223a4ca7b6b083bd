#include "Setup.h"

#include "Instance.h"
#include "Log.h"

#include <sys/stat.h>

namespace SqlStandin {
namespace Server {

namespace {

std::string At(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

}  // namespace

bool ApplyInitScript(const std::string& instanceDir, const InitScript& script, std::string& err) {
    Catalog::InstanceConfig config;
    struct stat st;
    const bool existing = ::stat(Catalog::InstanceConfigPath(instanceDir).c_str(), &st) == 0;
    if (existing && !Catalog::LoadInstanceConfig(instanceDir, config, err)) return false;
    if (script.name) config.name = *script.name;
    if (script.serverName) config.serverName = *script.serverName;
    // The system databases of SQL Server 6.5 are not those of 7.0 and 2000:
    // an instance is made for 6.5 or for the later versions, once.
    if (existing && script.version && (*script.version == 6) != (config.version == 6)) {
        err = "the instance in " + instanceDir + " is SQL Server " +
              (config.version == 6 ? "6.5" : config.version == 7 ? "7.0" : "2000") +
              "; it cannot become version " + std::to_string(*script.version) + ": make a new instance";
        return false;
    }
    if (script.version) config.version = *script.version;
    if (script.port) config.port = *script.port;
    if (script.collation) config.collation = *script.collation;
    for (const ScriptFault& f : script.faults) {
        if (f.key == "refuse_logins")
            config.faultRefuseLogins = f.value == "1";
        else if (f.key == "drop_after")
            config.faultDropAfter = std::stoi(f.value);
        else
            config.faultFailFamilies = SplitCommas(f.value);
    }
    if (!Catalog::CreateInstance(instanceDir, config, err)) return false;

    for (const ScriptDatabase& d : script.databases) {
        Wire::Diag diag;
        bool ok = d.fromDescription ? Catalog::LoadDescription(instanceDir, d.value, diag)
                                    : Catalog::CreateDatabase(instanceDir, d.value, 0, 0, diag, d.collation);
        // A script applied again to its instance finds its databases there.
        if (!ok && !d.fromDescription && diag.native == 1801) {
            LogInfo("database '%s' exists already", d.value.c_str());
            continue;
        }
        if (!ok) {
            err = At(d.line, diag.message.empty() ? "cannot create database " + d.value : diag.message);
            return false;
        }
    }
    for (const ScriptLogin& l : script.logins) {
        std::string why;
        bool ok = l.osLogin ? Catalog::AddWindowsLogin(instanceDir, l.name, l.defaultDb, why)
                            : Catalog::AddLogin(instanceDir, l.name, l.password, l.defaultDb, why);
        if (ok && l.sysadmin) ok = Catalog::GrantSysadmin(instanceDir, l.name, why);
        if (!ok) {
            err = At(l.line, why.empty() ? "cannot add login " + l.name : why);
            return false;
        }
    }
    return true;
}

}  // namespace Server
}  // namespace SqlStandin
