// The repository manager's tests: one stand-in instance REPO for the test
// program, with the configuration database, a repository database made by
// the repository script and registered in it, the agent's registry settings
// on the test's machine root, and push files written by the push-file
// writer for a destination of the test's choice.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Des.h"
#include "ICvPushFile.h"
#include "ImportRowFormat.h"
#include "ImportTestSupport.h"
#include "PushFileImportSupport.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryAgentTestSupport.h"
#include "Win32/RegistryKey.h"

namespace MgrTesting {

using Win32::RegistryKey;

inline const char* kRepo = "(local)\\REPO:reprepo";

// Waits up to 120 s for a condition (the machine may be loaded).
inline bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

// A push file for `destination` written by the push-file writer.
inline bool WriteFileFor(const std::string& path, const std::string& destination, const Sections& sections,
                         const char* sourceServer = "AUDITED\\INST1", const char* sourceDatabase = "sales") {
    ICvPushFile* file = nullptr;
    if (!_AllocationCvPFInterface(&file)) return false;
    bool ok = file->OpenFile(path.c_str(), 1) &&
              file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, sourceServer, sourceDatabase,
                               destination.c_str()) &&
              file->SetAgentVersion(2, 0, 0, 0, 0) && file->SetTimeRange(kFrom, kTo) &&
              file->SetUniqueIdRange("0", "0");
    for (const auto& [tag, rows] : sections) {
        ok = ok && file->CreateSection(tag.c_str());
        for (const auto& [type, row] : rows)
            ok = ok && file->WriteRowToSection(reinterpret_cast<const unsigned char*>(row.data()), type,
                                               static_cast<DWORD>(row.size()));
        ok = ok && file->CloseSection();
    }
    ok = file->CloseFile() && ok;
    file->Release();
    return ok;
}

// n log records of n transactions, each a DELETE of one key.
inline Rowset LogRecords(int n, int firstXact = 1) {
    Rowset rows;
    for (int i = 0; i < n; ++i) {
        char xid[32];
        std::snprintf(xid, sizeof xid, "0001:%08x", firstXact + i);
        char lsn[40];
        std::snprintf(lsn, sizeof lsn, "00000001:%08x:0002", 16 + i);
        rows.push_back({ImportRow::kKeyPart, TextRow({"id", std::to_string(i)})});
        rows.push_back({ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", xid, "DELETE", "1001", "dbo", "51",
                                                      "0001.00000010.0002", lsn)});
    }
    return rows;
}

inline Sections SmallFile(int logRows = 3) {
    return {{"CSLI",
             {{ImportRow::kLogin, SessionRowText("", "2026-01-05 10:00:00.000", 51, "alice")},
              {ImportRow::kLogout, SessionRowText("2026-01-05 10:30:00.000", "2026-01-05 10:00:00.000", 51, "alice")}}},
            {"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
            {"CSLD", LogRecords(logRows)}};
}

// The stand-in and the settings, made once for the test program.
class Environment {
public:
    static Environment& Get() {
        static Environment environment;
        return environment;
    }
    const std::string& Error() const { return m_error; }
    RepAgentTesting::RepositoryServer& Server() { return m_server; }
    RepositoryDatabase& Repository() { return *m_repository; }
    std::string ArchiveDir() const { return m_server.ArchiveDir(); }
    std::string Dir() const { return m_server.Dir().path(); }

    // Registers one more repository database, made by the repository
    // script, with its own archive directory and version.
    std::string AddRepository(const std::string& database, const std::string& version, const std::string& archive) {
        auto repo = std::make_unique<RepositoryDatabase>(database, RepAgentTesting::kServer);
        std::unique_ptr<DB> config = m_server.Connect();
        std::string err = RepAgentTesting::Exec(
            *config, "insert into corvAuditRepRepositories (repositoryname, databasename, status, retainvalue, "
                     "archivedir, version, lasttid) values ('(local)\\REPO:" + database + "', '" + database +
                         "', 1, 30, '" + archive + "', '" + version + "', 0)");
        m_more.push_back(std::move(repo));
        return err;
    }
    RepositoryDatabase& More(size_t i) { return *m_more[i]; }

    // The settings key of the agent with the one repository server.
    void WriteSettings(const char* senders = nullptr) {
        {
            RegistryKey product;
            product.Create(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kProductKey,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
            product.DeleteTree(u"RepositoryAgent");
        }
        RegistryKey agent;
        agent.Create(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kAgentKey, REG_OPTION_NON_VOLATILE,
                     KEY_ALL_ACCESS);
        agent.SetDWord("TCPIPListenerPort", 0);
        agent.SetDWord("diagnostic", 0);
        if (senders) agent.SetString("TransferSenders", senders);
        RegistryKey servers;
        servers.Create(agent, u"RepositoryServers", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
        RegistryKey key;
        key.Create(servers, u"(local)/REPO", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
        key.SetString("ServerPlatform", "SQL Server");
        key.SetString("ConfigurationDB", "corvane");
        std::string l = DesEncrypt("sa", &m_keys.login), p = DesEncrypt("secret", &m_keys.password);
        key.SetValue("Data2", REG_BINARY, l.data(), static_cast<DWORD>(l.size()));
        key.SetValue("Data1", REG_BINARY, p.data(), static_cast<DWORD>(p.size()));
    }

    // The history rows of a file (by the end of its path): status and
    // detailed status.
    std::vector<std::string> History(const std::string& fileName) {
        std::unique_ptr<DB> config = m_server.Connect();
        return Rows(*config, "select status, detailedstatus from corvAuditRepHistory where pushfilename like '%" +
                                 fileName + "' order by rowkey");
    }

private:
    Environment() : m_keyFile("VANTREL_KEY_FILE", m_server.Dir() / "keys") {
        m_error = m_server.Start();
        if (!m_error.empty()) return;
        setenv("VANTREL_MACHINE_ROOT", m_server.Machine().c_str(), 1);
        CreateDesKeyFile(m_server.Dir() / "keys");
        m_keys = ReadDesKeyFile(m_server.Dir() / "keys");
        ODBC::Connection::SetDefaultSqlServerOdbcDriver("SQL Server");
        m_repository = std::make_unique<RepositoryDatabase>("reprepo", RepAgentTesting::kServer);
        std::unique_ptr<DB> config = m_server.Connect();
        m_error = RepAgentTesting::Exec(
            *config, "insert into corvAuditRepRepositories (repositoryname, databasename, status, retainvalue, "
                     "archivedir, version, lasttid) values ('" + std::string(kRepo) + "', 'reprepo', 1, 30, '" +
                         m_server.ArchiveDir() + "', '2.3.1005.175.0', 0)");
        if (m_error.empty()) m_error = AddRepository("oldrepo", "2.2.0.0.0", Dir() + "/oldarchive");
        // A repository that loses one row of each insert: its row count
        // cannot verify.
        if (m_error.empty()) m_error = AddRepository("countrepo", "2.3.1005.175.0", Dir() + "/countarchive");
        if (m_error.empty())
            m_error = RunSql(*m_more.back()->db, "create trigger lose_one on corvtransactions for insert as delete from "
                                                 "corvtransactions where ACTIVITYID in (select min(ACTIVITYID) from "
                                                 "inserted)")
                          ? ""
                          : std::string("trigger: ") + m_more.back()->db->GetSTMTError();
    }

    RepAgentTesting::RepositoryServer m_server;
    ScopedEnv m_keyFile;
    DesKeys m_keys;
    std::unique_ptr<RepositoryDatabase> m_repository;
    std::vector<std::unique_ptr<RepositoryDatabase>> m_more;
    std::string m_error;
};

}  // namespace MgrTesting
