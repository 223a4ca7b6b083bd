// Database images for the event tests: the image builder's files, a schema
// file that gives the reader the system tables as the stand-in lays them out
// (their object ids, columns and clustered keys), the image's user tables
// and its users, and the events a handle reads from the image's log backup.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CSorbex.h"
#include "DB.h"
#include "ImageBuilder.h"
#include "LiveImage.h"
#include "ManifestDesc.h"
#include "SchemaFileWriter.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "StringUtil.h"
#include "SystemRows.h"
#include "TableModel.h"

namespace SorbexTesting {

inline std::u16string WideText(const std::string& s) { return TStringToWideString(s.c_str()); }

constexpr const char* kEventSystemTables[] = {"sysobjects",     "syscolumns", "sysindexes",
                                              "syspermissions", "sysusers",   "syscomments"};

// The descriptor column of a stand-in table's column.
inline CColumn ColumnOfTable(const SqlStandin::Image::Table& t, size_t index) {
    const SqlStandin::Image::Column& c = t.columns[index];
    CColumn out;
    out.colid = c.colid;
    out.xtype = c.type.xtype;
    out.length = c.type.length;
    out.xoffset = c.xoffset;
    out.xprec = c.type.precision;
    out.xscale = c.type.scale;
    out.bitpos = c.bitpos;
    out.keyIndex = static_cast<uint16_t>(index);
    for (size_t k = 0; k < t.key.size(); ++k)
        if (t.key[k] == index) out.keyno = static_cast<uint16_t>(k + 1);
    return out;
}

// The schema file of an image: its database, the six system tables the
// event reader decodes (as the stand-in lays them out), every user table of
// the manifest and the users given. Each stream is written whole: the
// reader takes one stream of each kind.
inline bool WriteEventSchema(const SqlStandin::Image::ImageManifest& m,
                             const std::vector<std::pair<uint16_t, std::string>>& users,
                             const std::filesystem::path& path, std::string* err) {
    struct Entry {
        uint32_t id;
        char type;
        uint16_t indid;
        std::u16string name;
        std::vector<std::pair<CColumn, std::u16string>> columns;
        uint32_t unique;
    };
    std::vector<Entry> entries;
    for (const char* name : kEventSystemTables) {
        SqlStandin::Image::Table t;
        if (!SqlStandin::Image::SystemTableDefinition(name, t, *err)) return false;
        Entry e{t.objectId, 'S', 1, WideText(name), {}, 1};
        for (size_t i = 0; i < t.columns.size(); ++i) e.columns.emplace_back(ColumnOfTable(t, i), WideText(t.columns[i].name));
        entries.push_back(std::move(e));
    }
    for (const auto& mt : m.tables) {
        const std::unique_ptr<DescribedTable> d = DescribeManifestTable(mt);
        if (!d) {
            *err = "no descriptor for table " + mt.name;
            return false;
        }
        Entry e{mt.objectId, 'U', static_cast<uint16_t>(mt.clustered ? 1 : 0), WideText(mt.name), {},
                mt.unique ? 1u : 0u};
        for (uint32_t i = 0; i < d->desc->GetColCnt(); ++i)
            e.columns.emplace_back(d->desc->GetColumn(i), d->desc->GetColumn(i).name);
        entries.push_back(std::move(e));
    }
    SchemaFileWriter w;
    w.Database(WideText(m.database));
    for (const Entry& e : entries) w.Object(e.id, e.type, e.name);
    for (const Entry& e : entries) w.Index(e.id, e.indid, e.name);
    for (const Entry& e : entries)
        for (const auto& [c, name] : e.columns) w.Column(c, e.id, e.unique, name);
    for (const auto& [uid, name] : users) w.User(uid, WideText(name));
    w.Write(path);
    return true;
}

// One event as Sbx_GetDbEvent gives it.
struct SeenEvent {
    std::string lsn;
    bool ok = false;
    std::string error;             // when not ok
    std::string sql, redo, undo;   // "(none)" for a text the event has not
    std::u16string wideRedo;       // the redo text as the handle gave it
    uint32_t objectId = 0;
    uint32_t hasSourceText = 0;
};

inline std::string EventText(const void* text) {
    return text != nullptr ? WideStringToTString(static_cast<const char16_t*>(text)) : std::string("(none)");
}

// The events of the log backup read on a handle over the schema file;
// filter: the 24 kind flags, or null for all.
inline std::vector<SeenEvent> ReadEvents(const std::filesystem::path& schema, const std::string& database,
                                         const std::string& backup, std::string* err,
                                         const char* filter = nullptr) {
    std::vector<SeenEvent> out;
    CSorbex handle;
    const std::u16string file = std::filesystem::path(backup).u16string();
    const char16_t* names[] = {file.c_str()};
    int32_t internal = 0, flag = 0, complete = 0;
    if (!handle.DictionaryConnect(schema.u16string().c_str()) ||
        !handle.AttachVirtualLog(database.c_str(), 0, 0, 1, names, &internal, &flag, &complete)) {
        *err = "attach: " + SbxGetLastErrorMsg();
        return out;
    }
    if (filter != nullptr) handle.FilterDbEvents(filter);
    handle.ScanForDbEvents(1);
    for (int guard = 0; guard < 100000; ++guard) {
        LOGREC_HDR record{};
        int eof = 0;
        if (!handle.GetNextLogRecord(&record, 1, &eof)) {
            *err = "read: " + SbxGetLastErrorMsg();
            break;
        }
        if (eof) break;
        if (!record.dbEventPending) continue;
        SeenEvent e;
        e.lsn = LsnToString(record.lsn);
        LOGREC_HDR event{};
        e.ok = handle.GetDbEvent(&event, 1) == 1;
        if (!e.ok) {
            e.error = SbxGetLastErrorMsg();
        } else {
            e.sql = EventText(event.body);
            e.redo = EventText(event.rowId);
            if (event.rowId != nullptr) e.wideRedo = reinterpret_cast<const char16_t*>(event.rowId);
            e.undo = EventText(event.eventText2);
            e.objectId = event.eventValue1;
            e.hasSourceText = event.dbEventKind;
        }
        out.push_back(e);
    }
    handle.Disconnect();
    return out;
}

// The first log backup of the manifest.
inline std::string LogBackupOf(const SqlStandin::Image::ImageManifest& m) {
    for (const auto& b : m.backups)
        if (b.type == 'L') return b.path;
    return std::string();
}

// A live image served by the stand-in, for DDL and security statements
// sent through ODBC; the server keeps the lines that wrote them in the
// image's script.
class LiveDdlServer {
public:
    static constexpr const char* kLogin = "sa";
    static constexpr const char* kPassword = "Ddl-Pw-1";

    bool Start(const std::string& script, std::string* err) {
        const std::string root = m_dir.Path() + "/machine";
        std::filesystem::create_directories(root);
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        ::setenv("ODBCINI", (m_dir.Path() + "/odbc.ini").c_str(), 1);
        ::setenv("VANTREL_MACHINE_ROOT", root.c_str(), 1);
        SqlStandin::Image::BuildOptions options;
        options.outputDir = ImageDir();
        if (!SqlStandin::Image::BuildLiveImage(script, options, m_manifest, *err)) return false;
        const std::string init = m_dir.Path() + "/init.txt";
        SqlStandin::Testing::WriteFile(init, "description " + m_manifest.descriptionPath + "\nlogin " + kLogin + " " +
                                                 kPassword + " master\n");
        if (!m_server.Start(m_dir.Path() + "/inst", root, init)) {
            *err = m_server.Error();
            return false;
        }
        return true;
    }
    ~LiveDdlServer() {
        m_server.Stop();
        ::unsetenv("VANTREL_MACHINE_ROOT");
    }
    // Runs a batch, passing over its results.
    static bool Run(DB& db, const std::string& statement) {
        SQLHSTMT h = db.hstmt[0];
        SQLFreeStmt(h, SQL_CLOSE);
        const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h);
        while (ok && SQLMoreResults(h) == SQL_SUCCESS) {
        }
        SQLFreeStmt(h, SQL_CLOSE);
        return ok;
    }
    // The image's script with the lines the server added.
    std::string KeptScript() const {
        return SqlStandin::Testing::ReadFile(SqlStandin::Image::LiveScriptPath(ImageDir(), m_manifest.database));
    }
    std::string ImageDir() const { return m_dir.Path() + "/image"; }

private:
    SqlStandin::Testing::TempDir m_dir;
    SqlStandin::Testing::StandinProcess m_server;
    SqlStandin::Image::ImageManifest m_manifest;
};

}  // namespace SorbexTesting
