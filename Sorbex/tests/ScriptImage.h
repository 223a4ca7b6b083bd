// An image of the image builder for the script writers' tests, served by
// the SQL Server stand-in: its log backups attached as the writer's three
// logs, its data file as the page reader, a schema file with the system
// tables and the image's user tables as the dictionary and column cache,
// and two connections to the server for the writer's work tables. Scripts
// run on the server statement by statement, and the rows of a table come
// back as text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DB.h"
#include "DdlEventImage.h"
#include "log/FileProxy.h"
#include "ImageBuilder.h"
#include "LiveImage.h"
#include "ScriptFiles.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "records/filter.h"
#include "scripts/rollback.h"
#include "log/vlog.h"

namespace SorbexTesting {

// The rows of a table as the manifest had them when the builder reached
// the script line `beforeLine`: each row's values in colid order, as
// "v1,v2;" texts sorted.
inline std::string ManifestRows(const SqlStandin::Image::ImageManifest& manifest, const std::string& table,
                            int beforeLine) {
    std::map<std::string, std::vector<std::string>> rows;  // by the row's label (its first op's line)
    std::map<std::string, std::string> labelOf;            // row locator text of a live row -> label
    const SqlStandin::Image::ManifestTable* mt = nullptr;
    for (const auto& t : manifest.tables)
        if (t.name == table && !t.dropped) mt = &t;
    if (mt == nullptr) return "(no table)";
    auto at = [](const SqlStandin::Image::RowId& r) {
        return std::to_string(r.file) + ":" + std::to_string(r.page) + ":" + std::to_string(r.slot);
    };
    for (const auto& op : manifest.rowOps) {
        if (op.table != table || op.line >= beforeLine) continue;
        if (op.op == "insert") {
            std::vector<std::string> values(mt->columns.size(), "NULL");
            for (const auto& v : op.values)
                for (size_t i = 0; i < mt->columns.size(); ++i)
                    if (mt->columns[i].colid == v.colid && v.hasAfter) values[i] = v.after;
            const std::string label = std::to_string(op.line) + "/" + at(op.after);
            rows[label] = values;
            labelOf[at(op.after)] = label;
        } else {
            auto it = labelOf.find(at(op.before));
            if (it == labelOf.end()) continue;
            const std::string label = it->second;
            labelOf.erase(it);
            if (op.op == "delete") {
                rows.erase(label);
                continue;
            }
            for (const auto& v : op.values)
                for (size_t i = 0; i < mt->columns.size(); ++i)
                    if (mt->columns[i].colid == v.colid && v.hasAfter) rows[label][i] = v.after;
            labelOf[at(op.after.page != 0 ? op.after : op.before)] = label;
        }
    }
    std::vector<std::string> texts;
    for (const auto& [label, values] : rows) {
        std::string t;
        for (size_t i = 0; i < values.size(); ++i) t += (i ? "," : "") + values[i];
        texts.push_back(t + ";");
    }
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (const auto& t : texts) out += t;
    return out;
}

class ScriptImage {
public:
    // Builds the script's image; the log backups named go to the writer's
    // logs (all of them when none are named).
    bool Build(const std::string& script, std::string* err, bool live = false) {
        m_root = m_dir.Path() + "/machine";
        std::filesystem::create_directories(m_root);
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        ::setenv("ODBCINI", (m_dir.Path() + "/odbc.ini").c_str(), 1);
        ::setenv("VANTREL_MACHINE_ROOT", m_root.c_str(), 1);
        SqlStandin::Image::BuildOptions options;
        options.outputDir = m_dir.Path() + "/image";
        std::filesystem::create_directories(options.outputDir);
        const bool built = live ? SqlStandin::Image::BuildLiveImage(script, options, m_manifest, *err)
                                : SqlStandin::Image::BuildImage(script, options, m_manifest, *err);
        if (!built) return false;
        const std::string init = m_dir.Path() + "/init.txt";
        SqlStandin::Testing::WriteFile(init, "version 8\ndescription " + m_manifest.descriptionPath +
                                                 "\nlogin sa secret master\n");
        if (!m_server.Start(m_dir.Path() + "/inst", m_root, init)) {
            *err = "server: " + m_server.Error();
            return false;
        }
        return true;
    }

    // The image after changes through the server, built again from the
    // kept script with `tail` appended (a log backup): the logs, the pages
    // and the dictionary the writer reads.
    bool Rebuild(const std::string& tail, std::string* err) {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = m_dir.Path() + "/rebuilt";
        std::filesystem::create_directories(options.outputDir);
        const std::string kept = SqlStandin::Testing::ReadFile(
            SqlStandin::Image::LiveScriptPath(m_dir.Path() + "/image", m_manifest.database));
        m_rebuilt = std::make_unique<SqlStandin::Image::ImageManifest>();
        return SqlStandin::Image::BuildImage(kept + tail, options, *m_rebuilt, *err);
    }

    // Attaches the log backups of the given names (every log backup when
    // empty) and loads the dictionary; the manifest is the rebuilt one
    // when there is one.
    // Tables named in `unknown` are left out of the dictionary.
    bool Attach(const std::vector<std::string>& backups, std::string* err,
                const std::vector<std::string>& unknown = {}) {
        const SqlStandin::Image::ImageManifest& m = Manifest();
        std::vector<std::u16string> files;
        for (const auto& b : m.backups) {
            if (b.type != 'L') continue;
            const std::string name = std::filesystem::path(b.path).filename().string();
            bool wanted = backups.empty();
            for (const auto& w : backups) wanted = wanted || w == name;
            if (wanted) files.push_back(std::filesystem::path(b.path).u16string());
        }
        std::vector<const char16_t*> names;
        for (const auto& f : files) names.push_back(f.c_str());
        Detach();
        m_main = std::make_unique<CVlog>();
        if (names.empty() || m_main->AttachBackups(m.database.c_str(), static_cast<uint32_t>(names.size()),
                                                   names.data()) != 1 ||
            m_main->Rewind() != 1) {
            *err = "attach: " + SbxGetLastErrorMsg();
            return false;
        }
        for (auto* log : {&m_second, &m_third}) {
            *log = std::make_unique<CVlog>(nullptr, m_main.get());
            if (!(*log)->Clone(*m_main) || !(*log)->Rewind()) {
                *err = "clone: " + SbxGetLastErrorMsg();
                return false;
            }
        }
        m_pages = std::make_unique<CLocalFileProxy>(std::filesystem::path(m.dataPath).u16string());
        m_schema = m_dir.Path() + "/schema" + std::to_string(++m_schemas) + ".cvs";
        SqlStandin::Image::ImageManifest described = m;
        std::erase_if(described.tables, [&](const SqlStandin::Image::ManifestTable& t) {
            return std::find(unknown.begin(), unknown.end(), t.name) != unknown.end();
        });
        if (!WriteEventSchema(described, {{1, "dbo"}}, m_schema, err)) return false;
        m_dictionary = std::make_unique<CDBObject>(std::filesystem::path(m_schema).u16string());
        if (!m_dictionary->Load(m.database.c_str())) {
            *err = "dictionary: " + SbxGetLastErrorMsg();
            return false;
        }
        m_columns = std::make_unique<CColDescHash>(std::filesystem::path(m_schema).u16string(), m.database.c_str(),
                                                   m_dictionary.get());
        if (!m_columns->IsLoaded()) {
            *err = "columns: " + SbxGetLastErrorMsg();
            return false;
        }
        m_filter = std::make_unique<CFilter>(m_dictionary.get(), nullptr);
        return true;
    }

    static std::unique_ptr<DB> Connect() {
        auto db = std::make_unique<DB>("(local)", "master", "sa", "secret", nullptr);
        EXPECT_TRUE(db->isObjectReady()) << db->GetSTMTError();
        return db;
    }

    // A writer over the attached logs and two connections of its own.
    std::unique_ptr<CRollback> Writer(int identity = 1, int stopOnError = 1, int blob = 1, int merge = 0) {
        m_connections.push_back(Connect());
        m_connections.push_back(Connect());
        DB* main = m_connections[m_connections.size() - 2].get();
        DB* second = m_connections.back().get();
        auto writer = std::make_unique<CRollback>(m_pages.get(), main, second, Manifest().database.c_str(),
                                                  m_dictionary.get(), m_main.get(), m_second.get(), m_third.get());
        EXPECT_EQ(writer->Initialize(m_filter.get(), m_columns.get(), identity, stopOnError, blob, merge), 1)
            << SbxGetLastErrorMsg();
        return writer;
    }

    // Runs each line of a script as one batch; the first failure's text,
    // or "" when every line ran.
    static std::string RunScript(DB& db, const std::string& text) {
        std::istringstream lines(text);
        SQLHSTMT h = db.hstmt[2];
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line == "GO") continue;
            const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(line.c_str()), SQL_NTS), h);
            SQLFreeStmt(h, SQL_CLOSE);
            if (!ok) return line + ": " + db.GetSTMTError();
        }
        return "";
    }

    // The rows of a query as "v1,v2;" texts.
    static std::string Rows(DB& db, const std::string& select) {
        SQLHSTMT h = db.hstmt[2];
        std::string out;
        if (!db.SQLSuccess(SQLExecDirect(h, SqlText(select.c_str()), SQL_NTS), h))
            return "(failed) " + std::string(db.GetSTMTError());
        SQLSMALLINT columns = 0;
        SQLNumResultCols(h, &columns);
        while (SQLFetch(h) == SQL_SUCCESS) {
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                char text[256] = {};
                SQLLEN length = 0;
                SQLGetData(h, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, text, sizeof text, &length);
                if (c > 1) out += ',';
                out += length == SQL_NULL_DATA ? "NULL" : text;
            }
            out += ";";
        }
        SQLFreeStmt(h, SQL_CLOSE);
        return out;
    }

    std::string ManifestRows(const std::string& table, int beforeLine) const {
        return SorbexTesting::ManifestRows(Manifest(), table, beforeLine);
    }

    // A table's rows on the server, sorted as ManifestRows sorts them.
    static std::string ServerRows(DB& db, const std::string& database, const std::string& table) {
        std::string rows = Rows(db, "select * from [" + database + "]..[" + table + "]");
        std::vector<std::string> texts;
        std::istringstream in(rows);
        for (std::string t; std::getline(in, t, ';');) texts.push_back(t + ";");
        std::sort(texts.begin(), texts.end());
        std::string out;
        for (const auto& t : texts) out += t;
        return out;
    }

    const SqlStandin::Image::ImageManifest& Manifest() const { return m_rebuilt ? *m_rebuilt : m_manifest; }
    const SqlStandin::Image::ImageManifest& Served() const { return m_manifest; }
    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }
    CFilter& Filter() { return *m_filter; }
    CDBObject& Dictionary() { return *m_dictionary; }
    CColDescHash& Columns() { return *m_columns; }
    CVlog& MainLog() { return *m_main; }
    // The image's backup files of a type ('D' full, 'I' differential).
    std::vector<std::u16string> Backups(char type) const {
        std::vector<std::u16string> out;
        for (const auto& b : Manifest().backups)
            if (b.type == type) out.push_back(std::filesystem::path(b.path).u16string());
        return out;
    }
    void Stop() { m_server.Stop(); }

    ~ScriptImage() {
        Detach();
        m_connections.clear();
        m_server.Stop();
        ::unsetenv("VANTREL_MACHINE_ROOT");
    }

private:
    // The clones share the main log's backup proxies, which it frees.
    void Detach() {
        m_second.reset();
        m_third.reset();
        if (m_main) m_main->ReleaseBackupProxies();
        m_main.reset();
    }

    SqlStandin::Testing::TempDir m_dir;
    SqlStandin::Testing::StandinProcess m_server;
    std::string m_root;
    SqlStandin::Image::ImageManifest m_manifest;
    std::unique_ptr<SqlStandin::Image::ImageManifest> m_rebuilt;
    std::unique_ptr<CVlog> m_main, m_second, m_third;
    std::unique_ptr<CLocalFileProxy> m_pages;
    std::string m_schema;
    int m_schemas = 0;
    std::unique_ptr<CDBObject> m_dictionary;
    std::unique_ptr<CColDescHash> m_columns;
    std::unique_ptr<CFilter> m_filter;
    std::vector<std::unique_ptr<DB>> m_connections;
};

// The line of the script that starts with `text` (1-based), 0 when none.
inline int ScriptLine(const std::string& script, const std::string& text) {
    std::istringstream in(script);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line.rfind(text, 0) == 0) return n;
    }
    return 0;
}

inline SYSTEMTIME Time(int hour, int minute) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 15;
    t.wHour = static_cast<WORD>(hour);
    t.wMinute = static_cast<WORD>(minute);
    return t;
}

}  // namespace SorbexTesting
