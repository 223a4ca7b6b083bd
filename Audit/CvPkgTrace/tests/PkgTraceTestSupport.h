// Helpers of the trace packager's tests: a configuration filled by code, a
// sink that records the handler's calls and a status sink that records
// the writer's.
#pragma once

#include <string>
#include <vector>

#include "AuditConfig.h"
#include "AuditDataSink.h"
#include "CodePage.h"
#include "DataFileStatus.h"
#include "StringUtil.h"

inline const MssqlCollation kCaseInsensitive = GetMssqlCollation(u"SQL_Latin1_General_CP1_CI_AS");
inline const MssqlCollation kBinary = GetMssqlCollation(u"Latin1_General_BIN");

// A model filled by the test instead of a configuration database.
class TestConfig : public AuditedObjects {
public:
    TestConfig() {
        SetInstanceName(u"SRV\\INST");
        SetServerCollation(kCaseInsensitive);
    }
    void Load() override {}
};

inline std::string Narrow(const std::u16string& text) { return StrEncode(text, CP_UTF8); }

class RecordingSink : public AuditDataSink {
public:
    void Begin() override { calls.push_back("Begin"); }
    void Select(DWORD spid, const SYSTEMTIME*, bool failed, const std::u16string& text,
                const std::set<std::pair<uint32_t, uint32_t>>& objects) override {
        std::string call = "Select " + std::to_string(spid) + (failed ? " failed" : " ok") + " {" + Narrow(text) + "}";
        for (const auto& [db, id] : objects) call += " " + std::to_string(db) + ":" + std::to_string(id);
        calls.push_back(call);
    }
    void Execute(DWORD spid, const SYSTEMTIME*, bool failed, const std::u16string& text, const std::u16string& db,
                 const std::u16string& owner, const std::u16string& procedure) override {
        calls.push_back("Execute " + std::to_string(spid) + (failed ? " failed" : " ok") + " {" + Narrow(text) + "} " +
                        Narrow(db) + "." + Narrow(owner) + "." + Narrow(procedure));
    }
    void Operation(uint32_t productId, DWORD spid, const SYSTEMTIME*, bool failed, int code, int16_t dbid,
                   const std::u16string& dbName, const std::u16string& owner, DWORD objectId,
                   const std::u16string& objectName, const std::u16string& text) override {
        calls.push_back("Operation " + std::to_string(productId) + " " + std::to_string(spid) +
                        (failed ? " failed " : " ok ") + std::to_string(code) + " " + std::to_string(dbid) + " " +
                        Narrow(dbName) + "." + Narrow(owner) + "." + Narrow(objectName) + "#" +
                        std::to_string(objectId) + " {" + Narrow(text) + "}");
    }
    void AuditGap(const std::u16string& text) override { calls.push_back("AuditGap " + Narrow(text).substr(0, 40)); }
    void End() override { calls.push_back("End"); }

    std::vector<std::string> calls;
};

class RecordingStatus : public DataFileStatusSink {
public:
    void Begin() override { calls.push_back("Begin"); }
    void FileCreate(const std::u16string& name, uint32_t id) override {
        calls.push_back("Create " + Narrow(name) + " " + std::to_string(id));
    }
    void FileComplete(const std::u16string& name) override { calls.push_back("Complete " + Narrow(name)); }
    void End() override { calls.push_back("End"); }

    std::vector<std::string> calls;
};

#include <cstring>

#include "ICvPushFile.h"
#include "VadFileFormat.h"

// One row of an audit data file as the push-file reader gives it.
struct VadRow {
    DWORD type;
    std::string bytes;
};

struct VadContents {
    bool ok = false;
    std::string server, database, repository, firstId, lastId;
    std::vector<VadRow> rows;
};

inline VadContents ReadVad(const std::string& path) {
    VadContents out;
    ICvPushFile* f = nullptr;
    if (!_AllocationCvPFInterface(&f)) return out;
    char text[512];
    char last[64];
    if (f->OpenFile(path.c_str(), 0)) {
        if (f->GetSrcServerName(text, sizeof text)) out.server = text;
        if (f->GetSrcDatabaseName(text, sizeof text)) out.database = text;
        if (f->GetDestRepositoryName(text, sizeof text)) out.repository = text;
        if (f->GetUniqueIdRange(text, sizeof text, last, sizeof last)) {
            out.firstId = text;
            out.lastId = last;
        }
        DWORD count = 0;
        int notFound = 0;
        if (f->OpenSection(VadFile::kSectionTag, count, notFound) && !notFound) {
            std::vector<unsigned char> buffer(1 << 20);
            for (;;) {
                DWORD bytes = 0, type = 0;
                int end = 0;
                if (!f->ReadNextRowFromSection(buffer.data(), static_cast<DWORD>(buffer.size()), bytes, type, end))
                    break;
                if (end) {
                    out.ok = true;
                    break;
                }
                out.rows.push_back(VadRow{type, std::string(reinterpret_cast<char*>(buffer.data()), bytes)});
            }
        }
        f->CloseFile();
    }
    f->Release();
    return out;
}

inline uint32_t RowU32(const std::string& row, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, row.data() + at, 4);
    return v;
}

// A SELECT or EXECUTE row's text.
inline std::string RowText(const std::string& row) { return row.substr(VadFile::kTextAt, RowU32(row, VadFile::kTextLengthAt)); }

// The object ids of a SELECT row.
inline std::vector<uint32_t> RowObjects(const std::string& row) {
    size_t at = VadFile::kTextAt + RowU32(row, VadFile::kTextLengthAt);
    std::vector<uint32_t> ids;
    uint32_t count = RowU32(row, at);
    for (uint32_t i = 0; i < count; ++i) ids.push_back(RowU32(row, at + 4 + 4 * i));
    return ids;
}

// The NUL-ended fields of an operation row.
inline std::vector<std::string> RowFields(const std::string& row) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < row.size(); ++i)
        if (row[i] == '\0') {
            fields.push_back(row.substr(start, i - start));
            start = i + 1;
        }
    return fields;
}

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "TestSupport.h"

inline std::string BinPath(const std::string& tool) { return std::string(VANTREL_BIN_DIR) + "/" + tool; }

struct ProgramRun {
    int exitCode = -1;
    std::string out, err;
};

// Runs a shell command line with its standard output and error caught.
inline ProgramRun RunProgram(const std::string& command) {
    TempDir work;
    const std::string out = work / "out", err = work / "err";
    int status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    ProgramRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadWholeFile(out);
    run.err = ReadWholeFile(err);
    return run;
}

inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A trace file made by trcgen from a description.
inline bool MakeTrace(const TempDir& dir, const std::string& name, const std::string& description) {
    WriteText(dir / (name + ".txt"), description);
    return RunProgram(BinPath("trcgen") + " '" + (dir / (name + ".txt")) + "' '" + (dir / name) + "'").exitCode == 0;
}
