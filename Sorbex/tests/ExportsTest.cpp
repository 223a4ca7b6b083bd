// The exported interface of the built libsorbex.so: exactly the Sbx_
// functions leave the library, each runs inside the export frame, and those
// whose work a later part of the reader does fail with a text naming it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CSorbex.h"
#include "Sorbex.h"

namespace {

// The 130 exports of the interface.
const char* const kExports[] = {
    "Sbx_Allocate", "Sbx_AttachVirtualLog", "Sbx_Audit_Attach", "Sbx_Audit_DecodeData", "Sbx_Audit_DecodeData2",
    "Sbx_Audit_DecodeKey", "Sbx_Audit_GetInsDelPartner", "Sbx_Audit_GetNextLogRecord",
    "Sbx_Audit_IsAbortedTransactions", "Sbx_Connect", "Sbx_CreateFilterIndex", "Sbx_DecodeData", "Sbx_DetachLog",
    "Sbx_DictionaryConnect", "Sbx_DisableIndex", "Sbx_Disconnect", "Sbx_DumpMemoryUsage", "Sbx_EnableIndex",
    "Sbx_EndScript", "Sbx_EndSingleTransMode", "Sbx_ExtractRemote", "Sbx_ExtractToSql", "Sbx_FilterAllAppNames",
    "Sbx_FilterAllHostNames", "Sbx_FilterAllNTUsers", "Sbx_FilterAllSqlUsers", "Sbx_FilterAppName",
    "Sbx_FilterDbEvents", "Sbx_FilterDroppedTable", "Sbx_FilterDroppedTableSchema", "Sbx_FilterEnableAppNames",
    "Sbx_FilterEnableHostNames", "Sbx_FilterEnableNTUsers", "Sbx_FilterEnableSqlUsers", "Sbx_FilterHostName",
    "Sbx_FilterNTUser", "Sbx_FilterOpCode", "Sbx_FilterSpid", "Sbx_FilterSqlUser", "Sbx_FilterTableId",
    "Sbx_FilterTableName", "Sbx_FilterUid", "Sbx_FilterUserData", "Sbx_Flush", "Sbx_Free", "Sbx_GetAttachedFileList",
    "Sbx_GetColumnInfo", "Sbx_GetDbEvent", "Sbx_GetDllVersion", "Sbx_GetDroppedId", "Sbx_GetErrFileName",
    "Sbx_GetErrorTxt", "Sbx_GetLogName", "Sbx_GetLogSummary", "Sbx_GetLogin", "Sbx_GetNamedPipe",
    "Sbx_GetNextAppName", "Sbx_GetNextColName", "Sbx_GetNextColumnData", "Sbx_GetNextDBName", "Sbx_GetNextHostName",
    "Sbx_GetNextKeyData", "Sbx_GetNextLogRecord", "Sbx_GetNextModifyData", "Sbx_GetNextNTName",
    "Sbx_GetNextOpenRecord", "Sbx_GetNextRevData", "Sbx_GetNextRevision", "Sbx_GetNextSqlName",
    "Sbx_GetNextTableName", "Sbx_GetNextTransRevision", "Sbx_GetNextUidName", "Sbx_GetOpenTransCount",
    "Sbx_GetSuidName", "Sbx_GetTailLogRecord", "Sbx_GetUidName", "Sbx_IgnoreOnlineLog", "Sbx_Initialize",
    "Sbx_IsLoginInfoAvailable", "Sbx_IsSingleTransMode", "Sbx_ListAppNames", "Sbx_ListColNames", "Sbx_ListColumns",
    "Sbx_ListDB", "Sbx_ListHostNames", "Sbx_ListNTNames", "Sbx_ListOpenTran", "Sbx_ListRowRevs", "Sbx_ListRowRevs2",
    "Sbx_ListSqlNames", "Sbx_ListTables", "Sbx_ListTrans", "Sbx_ListUidNames", "Sbx_LoadAnalysis",
    "Sbx_PositionLogAtEnd", "Sbx_ResetFilter", "Sbx_RewindLog", "Sbx_Rollback", "Sbx_RollbackOperation",
    "Sbx_RollbackRow", "Sbx_RollbackTrans", "Sbx_Rollforward", "Sbx_RunCmd", "Sbx_SalvageTableData",
    "Sbx_SalvageTableDataFromDataSet", "Sbx_ScanForDbEvents", "Sbx_SetBrowseDirection", "Sbx_SetContext",
    "Sbx_SetEndOfTrans", "Sbx_SetFilterState", "Sbx_SetKey", "Sbx_SetLogAtEnd", "Sbx_SetLogPosition",
    "Sbx_SetLogRelativePos", "Sbx_SetLogTimePosition", "Sbx_SetNextOp", "Sbx_SetNoreconstBlobs", "Sbx_SetOdbcDriver",
    "Sbx_SetPrevOp", "Sbx_SetProtocol", "Sbx_SetSearchDepth", "Sbx_SetStartOfTrans", "Sbx_SetStatusCallback",
    "Sbx_SetTimeRange", "Sbx_SkipBackedUpLog", "Sbx_SkipRecords", "Sbx_SkipToNextTrans", "Sbx_SkipToPrevTrans",
    "Sbx_StartScript", "Sbx_isTableValid"};
// A comma lost between two names would make the compiler join the literals into one string and
// lower the count, so this stops the build. A name listed twice keeps the count but shrinks the
// set built from the array.
static_assert(sizeof(kExports) / sizeof(kExports[0]) == 130, "the interface has 130 exports");

// VANTREL_LIB_DIR has to be a string literal supplied by the build. The std::string around it
// makes the + a string concatenation rather than pointer arithmetic.
std::string LibraryPath() { return std::string(VANTREL_LIB_DIR) + "/libsorbex.so"; }

// The names are compared in both directions, one expectation per name, so a failing run lists each
// absent export and each symbol that should have stayed internal, instead of one difference
// between two large sets.
TEST(SorbexExportsTest, TheLibraryDefinesExactlyTheInterface) {
    // The -D option reads the dynamic symbol table, which is what dlsym searches, and
    // --defined-only leaves out the symbols the library imports. The quotes keep a path with
    // spaces in one argument.
    const std::string command = "nm -D --defined-only '" + LibraryPath() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        // A defined symbol is printed as address, kind and name, so "0000000000012340 T Sbx_Flush"
        // gives Sbx_Flush. The names are printed mangled and hold no spaces, so the third field is
        // the whole name.
        std::string address, kind, name;
        fields >> address >> kind >> name;
        // A line with fewer than three fields, such as a blank one, leaves the name empty and is
        // passed over.
        if (!name.empty()) defined.insert(name);
    }
    // pclose returns the exit status of the command. A library that is not there, or a machine
    // without nm, stops the test here rather than showing up as 130 separate missing names.
    ASSERT_EQ(pclose(pipe), 0) << command;
    const std::set<std::string> wanted(std::begin(kExports), std::end(kExports));
    for (const std::string& name : wanted) EXPECT_EQ(defined.count(name), 1u) << name << " is not exported";
    for (const std::string& name : defined) EXPECT_EQ(wanted.count(name), 1u) << name << " leaves the library";
}

// The library as the collection task loads it, with one live handle for
// reading the last error text back.
class LoadedLibrary : public ::testing::Test {
public:
    void SetUp() override {
        // Every exception the guard catches attempts a crash dump, and the
        // fourth attempt ends a process: the calls run in children of their
        // own, and their dumps go to a scratch folder.
        m_dumps = std::filesystem::temp_directory_path() / ("sorbex-exports-" + std::to_string(::getpid()));
        // Process ids are reused, so a folder left behind by an earlier run that ended early may
        // carry the same name.
        std::filesystem::remove_all(m_dumps);
        std::filesystem::create_directories(m_dumps);
        // The variable is set in the parent before InChild forks, so every child inherits it.
        setenv("VANTREL_DUMP_DIR", m_dumps.c_str(), 1);
    }
    // InChild waits for its child before it returns, so no child is still writing to the folder
    // when it is removed. The variable is cleared so that later tests in this process do not point
    // at a folder that is gone.
    void TearDown() override {
        unsetenv("VANTREL_DUMP_DIR");
        std::filesystem::remove_all(m_dumps);
    }
    // Loads and initializes the library with one handle, in a child: the
    // library cannot be unloaded again, and the other tests of this process
    // load it fresh.
    bool Load() {
        // RTLD_NOW resolves all function references at once, so an unresolved one makes dlopen
        // fail here and not in the middle of some later call. RTLD_LOCAL keeps the symbols out of
        // the global scope, which is why the tests reach every export through dlsym.
        m_library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) return false;
        // Initialization comes before the first handle is allocated, and 1 is the only result
        // taken as success. When Load returns false, InChild ends the child with exit code 3.
        if (Get<decltype(&Sbx_Initialize)>("Sbx_Initialize")("CORVANE", "VANTREL", 0, 1 << 20, 1 << 20, 0) != 1)
            return false;
        m_handle = Get<decltype(&Sbx_Allocate)>("Sbx_Allocate")();
        return m_handle != nullptr;
    }
    // Looks an export up by name and casts it to F, normally the decltype of the header's
    // declaration. That operand is not evaluated, so the test needs no link to the export. The
    // cast checks nothing: F and the name must belong together. An unknown name gives a null
    // pointer, so a caller that cannot be sure of the symbol has to test it with dlsym first. Only
    // usable after Load, and so only in the child.
    template <class F>
    F Get(const char* name) {
        return reinterpret_cast<F>(dlsym(m_library, name));
    }
    // The text is read through the live handle even when the failing call was given a null one.
    // Returning a std::string copies it, so a later call cannot change what was collected.
    std::string Error() { return Get<decltype(&Sbx_GetErrorTxt)>("Sbx_GetErrorTxt")(m_handle); }

    // Runs the calls in a child process and hands back the texts each left.
    std::vector<std::string> InChild(const std::function<void(std::vector<std::string>&)>& calls) {
        int fds[2];
        // An empty result does not pass unnoticed: the callers compare the number or the content
        // of the texts.
        if (pipe(fds) != 0) return {};
        // The child works on its own copy of the fixture. The m_library and m_handle that Load
        // sets there never reach the parent, so the pipe is the only way back for the texts.
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            std::vector<std::string> texts;
            // The child leaves through _exit on every path, so it does not run the exit handlers
            // or flush the stdio buffers it inherited from the test program, which would print
            // buffered output twice.
            if (!Load()) _exit(3);
            // Nothing is sent until all the calls have returned. If one of them ends the process,
            // the parent receives no text at all and sees the failure in the exit status.
            calls(texts);
            for (const std::string& t : texts) {
                // Each text is closed by a NUL, because an error text may itself contain line
                // ends, as the one expected from Sbx_Audit_Attach does. An empty text still sends
                // one byte, so the number of texts is kept.
                const std::string framed = t + '\0';
                if (write(fds[1], framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) _exit(2);
            }
            _exit(0);
        }
        // The parent has to give up its own write end before reading. While any write end is open,
        // read waits for more data instead of reporting the end, and the loop below would never
        // finish.
        close(fds[1]);
        std::string all;
        char buffer[4096];
        // The pipe is drained before waitpid. The other order could lock up: a child with more
        // text than the pipe holds would block in write while the parent waited for it to exit.
        for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) all.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // An expectation is used because ASSERT macros need a function returning void. The value
        // printed is the raw wait status: on Linux 768 is exit code 3 (3 * 256), a failed Load,
        // and 512 is exit code 2, a failed write.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> texts;
        // Cuts the stream at each NUL. For the bytes a b NUL NUL c NUL, the cuts fall at 2, 3 and
        // 5 and give "ab", "" and "c"; the search from 6 finds nothing and ends the loop. Bytes
        // after the last NUL would be dropped.
        for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
            texts.push_back(all.substr(at, end - at));
        return texts;
    }

    std::filesystem::path m_dumps;
    // Set by Load, so both this and m_handle stay null in the parent, and every child starts from
    // a fixture that has loaded nothing.
    void* m_library = nullptr;
    CSorbex* m_handle = nullptr;
};

// Outputs for the calls; their contents do not matter.
struct Outs {
    // Everything starts zeroed or null, so no call is handed indeterminate memory. The same object
    // serves the null-handle call and the live call of one entry.
    LOGREC_HDR record{}, partner{};
    LSN lsn{};
    XactId xact{};
    SYSTEMTIME time{};
    CLogin login{};
    // Shared by whichever int32_t outputs an export has. The attach calls, for example, use all
    // three at once, so eof does not always receive an end flag.
    int32_t i1 = 0, i2 = 0, eof = 0;
    uint32_t u1 = 0;
    const char16_t* wide = nullptr;
    const char* narrow = nullptr;
    const char* narrow2 = nullptr;
    char letter = 0;
    LOG_SUMMARY summary{};
};

// What a call with a given handle (null, or live but not attached) does.
struct Call {
    // Also the lookup name for dlsym and the tail of the expected guard text.
    const char* name;
    // The handle is a parameter of its own, apart from the fixture's m_handle, so the same
    // arguments can be run first with null and then with the live handle.
    std::function<void(LoadedLibrary&, CSorbex*, Outs&)> run;
    // Texts: with a null handle, and with a live handle that is not attached.
    enum Guard { ExportName, Report } guard;
    const char* unattached;  // null: the not-built text; "" : not tested
};

// Builds one entry from a single token, which supplies the printed name, the function type and the
// dlsym name, so the three cannot drift apart. The arguments are expanded inside the lambda, where
// hSbx and o are its parameters; that is why the table entries can use those names. The call goes
// through the type declared in the header, so a changed signature usually breaks the build here.
// The lambda captures nothing, so locals named in an entry must be static.
#define SBX_CALL(NAME, GUARD, UNATTACHED, ...)                                        \
    Call {                                                                            \
        #NAME,                                                                        \
            [](LoadedLibrary& lib, CSorbex* hSbx, Outs& o) {                          \
                (void)o;                                                              \
                lib.Get<decltype(&NAME)>(#NAME)(__VA_ARGS__);                         \
            },                                                                        \
            Call::GUARD, UNATTACHED                                                   \
    }

// Compared in full with the text a live handle leaves, so a change of wording in the library has
// to be repeated here.
const char* const kNotAttached = "Log is not attached.";

// The table behind EveryExportRunsInsideTheFrame. A new export needs an entry here as well as its
// name in kExports. Sbx_Initialize, Sbx_Allocate and Sbx_GetErrorTxt have no entry, since Load and
// Error already run them for every child. The order of entries does not matter, because each one
// gets a child of its own.
std::vector<Call> Calls() {
    // These three are static because the lambdas use them without capturing them, and because the
    // lambdas run after this function has returned.
    static const char16_t name[] = u"t";
    static const SYSTEMTIME t{};
    static const char* const files[] = {"a.trn"};
    return {
        // Not called with a live handle: they would reach for a server.
        SBX_CALL(Sbx_Connect, ExportName, "", "(local)", "sa", "", hSbx),
        SBX_CALL(Sbx_DictionaryConnect, ExportName, "", "schema.bin", hSbx),
        SBX_CALL(Sbx_Disconnect, ExportName, "", hSbx),
        SBX_CALL(Sbx_AttachVirtualLog, ExportName, "", "Ledger", 0, 1, 1, files, &o.i1, &o.i2, &o.eof, hSbx),
        SBX_CALL(Sbx_DetachLog, ExportName, "", hSbx),
        SBX_CALL(Sbx_GetLogSummary, ExportName, kNotAttached, &o.summary, hSbx),
        SBX_CALL(Sbx_GetNextLogRecord, ExportName, kNotAttached, &o.record, 0, &o.eof, hSbx),
        SBX_CALL(Sbx_SetBrowseDirection, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_SetContext, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_DecodeData, ExportName, kNotAttached, &o.record, 0, hSbx),
        SBX_CALL(Sbx_GetNextColumnData, ExportName, kNotAttached, &o.wide, &o.narrow, &o.eof, hSbx),
        SBX_CALL(Sbx_GetNextModifyData, ExportName, kNotAttached, &o.wide, &o.u1, &o.narrow, &o.narrow2, &o.eof,
                 hSbx),
        SBX_CALL(Sbx_GetNextKeyData, ExportName, kNotAttached, &o.wide, &o.narrow, &o.eof, hSbx),
        SBX_CALL(Sbx_ListColNames, ExportName, kNotAttached, name, &o.eof, hSbx),
        SBX_CALL(Sbx_ListColumns, ExportName, kNotAttached, 5, &o.eof, hSbx),
        SBX_CALL(Sbx_GetNextColName, ExportName, kNotAttached, &o.wide, &o.eof, hSbx),
        SBX_CALL(Sbx_GetColumnInfo, ExportName, kNotAttached, 5, &o.u1, &o.i1, hSbx),
        SBX_CALL(Sbx_ScanForDbEvents, ExportName, "", 1, hSbx),
        SBX_CALL(Sbx_FilterDbEvents, ExportName, "", "x", hSbx),
        SBX_CALL(Sbx_GetDbEvent, ExportName, kNotAttached, &o.record, 1, hSbx),
        SBX_CALL(Sbx_Audit_IsAbortedTransactions, Report, kNotAttached, &o.record, &o.lsn, &o.i1, hSbx),
        SBX_CALL(Sbx_SetFilterState, ExportName, "", 0, hSbx),
        SBX_CALL(Sbx_ResetFilter, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_FilterUserData, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_SetSearchDepth, ExportName, kNotAttached, 1, 1, hSbx),
        SBX_CALL(Sbx_SetTimeRange, ExportName, kNotAttached, &t, &t, hSbx),
        SBX_CALL(Sbx_FilterUid, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterSpid, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterOpCode, ExportName, kNotAttached, 2, hSbx),
        SBX_CALL(Sbx_FilterTableName, ExportName, kNotAttached, name, hSbx),
        SBX_CALL(Sbx_FilterTableId, ExportName, kNotAttached, 5, hSbx),
        SBX_CALL(Sbx_FilterDroppedTable, ExportName, kNotAttached, name, 5, 6, hSbx),
        SBX_CALL(Sbx_FilterDroppedTableSchema, ExportName, kNotAttached, name, &o.i1, 1, 2, 3, hSbx),
        SBX_CALL(Sbx_FilterNTUser, ExportName, kNotAttached, name, hSbx),
        SBX_CALL(Sbx_FilterSqlUser, ExportName, kNotAttached, name, hSbx),
        SBX_CALL(Sbx_FilterAppName, ExportName, kNotAttached, name, hSbx),
        SBX_CALL(Sbx_FilterHostName, ExportName, kNotAttached, name, hSbx),
        SBX_CALL(Sbx_FilterAllNTUsers, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterAllSqlUsers, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterAllAppNames, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterAllHostNames, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterEnableNTUsers, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterEnableSqlUsers, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterEnableAppNames, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_FilterEnableHostNames, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_CreateFilterIndex, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_DisableIndex, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_EnableIndex, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_GetLogin, ExportName, kNotAttached, &o.record, &o.login, hSbx),
        SBX_CALL(Sbx_IsLoginInfoAvailable, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_ListNTNames, ExportName, "", hSbx),
        SBX_CALL(Sbx_ListSqlNames, ExportName, "", hSbx),
        SBX_CALL(Sbx_ListAppNames, ExportName, "", hSbx),
        SBX_CALL(Sbx_ListHostNames, ExportName, "", hSbx),
        SBX_CALL(Sbx_GetNextNTName, ExportName, kNotAttached, &o.wide, &o.eof, hSbx),
        SBX_CALL(Sbx_GetNextSqlName, ExportName, kNotAttached, &o.wide, &o.eof, hSbx),
        SBX_CALL(Sbx_GetNextAppName, ExportName, kNotAttached, &o.wide, &o.eof, hSbx),
        SBX_CALL(Sbx_GetNextHostName, ExportName, kNotAttached, &o.wide, &o.eof, hSbx),
        SBX_CALL(Sbx_SetProtocol, ExportName, "", 1, hSbx),
        SBX_CALL(Sbx_GetNamedPipe, ExportName, "", 1, hSbx),
        SBX_CALL(Sbx_GetAttachedFileList, Report, kNotAttached, hSbx),
        SBX_CALL(Sbx_GetLogName, ExportName, kNotAttached, 0, hSbx),
        SBX_CALL(Sbx_SetNoreconstBlobs, ExportName, "", 1, hSbx),
        SBX_CALL(Sbx_ListTables, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_GetNextTableName, ExportName, kNotAttached, &o.i1, &o.letter, hSbx),
        SBX_CALL(Sbx_ListDB, ExportName, "", hSbx),
        SBX_CALL(Sbx_GetNextDBName, ExportName, "", hSbx),
        SBX_CALL(Sbx_ListUidNames, ExportName, "", hSbx),
        SBX_CALL(Sbx_GetNextUidName, ExportName, kNotAttached, &o.wide, &o.i1, &o.eof, hSbx),
        SBX_CALL(Sbx_GetUidName, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_GetSuidName, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_ListTrans, ExportName, kNotAttached, &o.record, &o.eof, hSbx),
        SBX_CALL(Sbx_SetStartOfTrans, ExportName, kNotAttached, &o.record, &o.eof, hSbx),
        SBX_CALL(Sbx_SetEndOfTrans, ExportName, kNotAttached, &o.record, &o.eof, hSbx),
        SBX_CALL(Sbx_EndSingleTransMode, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_IsSingleTransMode, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_SetNextOp, ExportName, kNotAttached, &o.record, 1, &o.eof, hSbx),
        SBX_CALL(Sbx_SetPrevOp, ExportName, kNotAttached, &o.record, 1, &o.eof, hSbx),
        SBX_CALL(Sbx_SkipToNextTrans, ExportName, kNotAttached, &o.record, 1, &o.eof, hSbx),
        SBX_CALL(Sbx_SkipToPrevTrans, ExportName, kNotAttached, &o.record, 1, &o.eof, hSbx),
        SBX_CALL(Sbx_GetOpenTransCount, ExportName, kNotAttached, &o.i1, hSbx),
        SBX_CALL(Sbx_ListOpenTran, ExportName, kNotAttached, 0, hSbx),
        SBX_CALL(Sbx_GetNextOpenRecord, ExportName, kNotAttached, &o.record, &o.eof, hSbx),
        SBX_CALL(Sbx_RewindLog, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_SetLogAtEnd, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_PositionLogAtEnd, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_SetLogPosition, ExportName, kNotAttached, 1, 2, 3, hSbx),
        SBX_CALL(Sbx_SetLogRelativePos, ExportName, kNotAttached, 50, 0, 0, hSbx),
        SBX_CALL(Sbx_SkipRecords, ExportName, kNotAttached, 1, 2, 3, -3, 0, &o.eof, hSbx),
        SBX_CALL(Sbx_SetLogTimePosition, ExportName, kNotAttached, &t, hSbx),
        SBX_CALL(Sbx_GetTailLogRecord, ExportName, kNotAttached, &o.record, 0, &o.eof, hSbx),
        SBX_CALL(Sbx_Flush, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_SkipBackedUpLog, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_Audit_GetNextLogRecord, Report, kNotAttached, &o.record, 0, &o.eof, &o.i1, nullptr, hSbx),
        SBX_CALL(Sbx_StartScript, ExportName, kNotAttached, 1, hSbx),
        SBX_CALL(Sbx_EndScript, ExportName, kNotAttached, hSbx),
        SBX_CALL(Sbx_RunCmd, ExportName, kNotAttached, u"select 1", hSbx),
        // Their work is done by later parts of the reader.
        SBX_CALL(Sbx_Audit_Attach, Report, "Sorbex is not connected to a database.\r\n", "Ledger", 0, 0, nullptr, 1, &o.i1, &o.i2, &o.eof, hSbx),
        SBX_CALL(Sbx_Audit_DecodeData, Report, kNotAttached, &o.record, 0, hSbx),
        SBX_CALL(Sbx_Audit_DecodeData2, Report, kNotAttached, &o.record, &o.partner, hSbx),
        SBX_CALL(Sbx_Audit_DecodeKey, Report, kNotAttached, &o.record, 0, hSbx),
        SBX_CALL(Sbx_Audit_GetInsDelPartner, Report, kNotAttached, &o.record, &o.partner, &o.i1, hSbx),
        SBX_CALL(Sbx_SetKey, ExportName, kNotAttached, name, hSbx),
        SBX_CALL(Sbx_ListRowRevs, ExportName, kNotAttached, name, 0, 1, hSbx),
        SBX_CALL(Sbx_ListRowRevs2, ExportName, kNotAttached, &o.record, hSbx),
        SBX_CALL(Sbx_GetNextRevision, ExportName, kNotAttached, &o.lsn, &o.i1, &o.xact, &o.time, &o.eof, hSbx),
        SBX_CALL(Sbx_GetNextTransRevision, ExportName, kNotAttached, &o.record, &o.eof, hSbx),
        SBX_CALL(Sbx_GetNextRevData, ExportName, "m_pRowRev == NULL", &o.wide, &o.narrow, &o.eof, hSbx),
        SBX_CALL(Sbx_Rollback, ExportName, kNotAttached, 0, 1, 1, 1, "s.sql", &o.i1, hSbx),
        SBX_CALL(Sbx_RollbackTrans, ExportName, kNotAttached, &o.xact, "s.sql", hSbx),
        SBX_CALL(Sbx_RollbackOperation, ExportName, kNotAttached, &o.record, "s.sql", hSbx),
        SBX_CALL(Sbx_RollbackRow, ExportName, kNotAttached, 1, 1, 1, "s.sql", hSbx),
        SBX_CALL(Sbx_Rollforward, ExportName, kNotAttached, 1, 2, 3, 4, 5, 6, 1, 1, "s.sql", 1, 1, 0, &o.i1, hSbx),
        SBX_CALL(Sbx_SalvageTableData, ExportName, kNotAttached, &t, 1, 2, 3, name, 0, 0, "s.sql", nullptr, 0, 0,
                 &o.i1, &o.i2, hSbx),
        SBX_CALL(Sbx_SalvageTableDataFromDataSet, ExportName, kNotAttached, name, 0, "d", "s.sql", 0, 0, &o.i1,
                 &o.i2, hSbx),
        SBX_CALL(Sbx_GetDroppedId, ExportName, kNotAttached, &t, name, &o.i1, &o.i2, hSbx),
        SBX_CALL(Sbx_ExtractRemote, ExportName, kNotAttached, "schema.bin", 0, hSbx),
        SBX_CALL(Sbx_ExtractToSql, ExportName, kNotAttached, "s", "d", "l", "p", "t", 0, 0, 0, 0, 0, &o.i1, hSbx),
        SBX_CALL(Sbx_LoadAnalysis, ExportName, kNotAttached, nullptr, hSbx),
    };
}

// Each entry gets a fresh child with a freshly loaded library, so neither an error text nor a
// crash dump attempt carries over from one export to the next. In the child the export runs with a
// null handle and then, where the entry allows it, with the live one; the parent judges the texts.
TEST_F(LoadedLibrary, EveryExportRunsInsideTheFrame) {
    for (const Call& c : Calls()) {
        // Adds the export's name to every failure in this round, including the exit status check
        // inside InChild, which does not know what it ran.
        SCOPED_TRACE(c.name);
        const std::vector<std::string> texts = InChild([&](std::vector<std::string>& out) {
            // Calling a symbol that is not there would crash the child. Leaving without a text
            // makes the count check in the parent fail instead.
            if (dlsym(m_library, c.name) == nullptr) return;
            Outs o;
            c.run(*this, nullptr, o);
            out.push_back(Error());
            // An empty string ends the entry after the null-handle call. The null test comes first
            // because only a non-null pointer may be indexed.
            if (c.unattached != nullptr && c.unattached[0] == 0) return;
            c.run(*this, m_handle, o);
            out.push_back(Error());
        });
        // The parent works out again what the child decided, and the two conditions must stay the
        // same. Sbx_ListDB has an empty string and sends one text; Sbx_Flush has kNotAttached and
        // sends two.
        const bool live = !(c.unattached != nullptr && c.unattached[0] == 0);
        // This has to be an assertion: the lines below index texts and would read past its end. A
        // failure also ends the loop, so the remaining entries are not tried.
        ASSERT_EQ(texts.size(), live ? 2u : 1u);
        if (c.guard == Call::ExportName) {
            // For Sbx_Flush the whole text must be "Unexpected Error: Sbx_Flush", which shows that
            // the guard knew which export it was protecting.
            EXPECT_EQ(texts[0], std::string("Unexpected Error: ") + c.name);
        } else {
            // The auditing exports leave the exception report itself.
            EXPECT_NE(texts[0].find("The Sorbex handle is null"), std::string::npos) << texts[0];
        }
        // Without a live call there is no texts[1] to look at.
        if (!live) continue;
        if (c.unattached != nullptr) {
            EXPECT_EQ(texts[1], c.unattached);
        } else {
            EXPECT_NE(texts[1].find(std::string(c.name) + " needs "), std::string::npos) << texts[1];
            EXPECT_NE(texts[1].find("which this library does not have yet."), std::string::npos) << texts[1];
        }
    }
}

// Gathers results in the child as strings, in the order of the want list below. Numbers are joined
// in pairs, so "10" means a first result of 1 and a second of 0, not ten. A step added here needs
// its entry at the same place in want.
TEST_F(LoadedLibrary, ExportsWithFixedAnswers) {
    const std::vector<std::string> texts = InChild([&](std::vector<std::string>& out) {
        out.push_back(Get<decltype(&Sbx_GetErrorTxt)>("Sbx_GetErrorTxt")(nullptr));
        const char16_t* text = Get<decltype(&Sbx_GetErrFileName)>("Sbx_GetErrFileName")(nullptr);
        // Each UTF-16 unit is narrowed to one char, which is enough for the ASCII text expected. A
        // null result becomes "(null)", so it shows as a mismatch and does not crash the length
        // call.
        out.push_back(text == nullptr ? "(null)" : std::string(text, text + std::char_traits<char16_t>::length(text)));
        auto valid = Get<decltype(&Sbx_isTableValid)>("Sbx_isTableValid");
        // Both answers are expected to be 1: any id with no handle to check it against, here
        // 12345, and the id -1 with a live handle.
        const int32_t unattached = valid(12345, nullptr);
        const int32_t any = valid(-1, m_handle);
        out.push_back(std::to_string(unattached) + std::to_string(any));
        // Sbx_SetNoreconstBlobs sets its text for a null handle without the guard.
        Get<decltype(&Sbx_SetNoreconstBlobs)>("Sbx_SetNoreconstBlobs")(1, nullptr);
        out.push_back(Error());
        // The protocol flag: 1 for TCP, 0 for anything else; the result is 1.
        auto protocol = Get<decltype(&Sbx_SetProtocol)>("Sbx_SetProtocol");
        const int32_t tcp = protocol(1, m_handle);
        // The flag is read between the two calls, because the second call overwrites it.
        const int32_t tcpFlag = m_handle->GetProtocol();
        const int32_t pipe = protocol(2, m_handle);
        const int32_t pipeFlag = m_handle->GetProtocol();
        out.push_back(std::to_string(tcp) + std::to_string(pipe));
        // The flag the attach reads: TCP after 1, the named pipe after 2.
        out.push_back(std::to_string(tcpFlag) + std::to_string(pipeFlag));
        // The former filter state comes back; a new handle's is 1.
        auto setState = Get<decltype(&Sbx_SetFilterState)>("Sbx_SetFilterState");
        // Starting from 1, setting 0 returns 1, and setting 1 then returns the 0 just stored,
        // which gives "10". The second call proves that the first one really changed the state,
        // and it also puts the initial state back.
        const int32_t first = setState(0, m_handle);
        const int32_t second = setState(1, m_handle);
        out.push_back(std::to_string(first) + std::to_string(second));
    });
    // The first "11" holds the two Sbx_isTableValid answers and the second the two Sbx_SetProtocol
    // results. The first "10" is the protocol flag after each call, and the last one the former
    // filter states.
    const std::vector<std::string> want = {"Sbx_GetErrorTxt: hSbx is NULL",
                                           "Sbx_GetErrFileName: hSbx is NULL",
                                           "11",
                                           "Unexpected Error: Sbx_SetNoreconstBlobs",
                                           "11",
                                           "10",
                                           "10"};
    // Comparing whole vectors also covers a child that died early: its empty list differs from
    // want, and the failure prints both.
    EXPECT_EQ(texts, want);
}

}  // namespace
