#include "FbtComponent.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "ConnectionPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "CvS2Config.h"
#include "EmailQueue.h"
#include "Logger.h"
#include "ODBC.h"
#include "PooledConnection.h"
#include "RunProcess.h"
#include "StringUtil.h"

namespace CvS2 {

namespace {

constexpr uint64_t kMB = 1048576;
// A trace that ended within this much of its maximum size ended by it.
constexpr uint64_t kFullMargin = 131072;

const char kTruncatedText[] =
    "On server \"%ls\", Vantrel's auditing of SELECTs and stored procedures has been stopped because a trace file "
    "exceeded the maximum allowed size.  This may have caused a gap in SELECT and stored procedure auditing.\r\n\r\n"
    "This occurs because the amount of disk space that you granted to Vantrel is not sufficient, based on the volume "
    "of activity on this server.\r\n\r\nRecommended action:  Increase the Vantrel Disk Space setting in the Vantrel "
    "Management console by right-clicking on the server \"%ls\", selecting Properties, and switching to the Data "
    "Location tab.  The minimum recommended setting is 500 MB, although servers that experience heavy load may need "
    "more.\r\n\r\nIf it is not possible to isolate and fix the problem in this way, contact Corvane Technical "
    "Support.";
const char kStoppedText[] =
    "Vantrel determined that a trace job it was using on the server \"%ls\" had been stopped. This may indicate a gap "
    "in SELECT and stored procedure auditing.\r\n\r\nThe likely cause is that other software is using the SQL "
    "Profiler APIs incorrectly, or is otherwise interfering with Vantrel.  Only an account with sysadmin access would "
    "be able to interfere with Vantrel in this way.\r\n\r\nRecommended action:  Determine what other jobs on this "
    "server use SQL Profiler APIs (such as sp_trace_setstatus).  If it is not possible to isolate and fix the problem "
    "in this way, contact Corvane Technical Support.";

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t DiskFileSize(const Path& file) {
    std::error_code error;
    auto size = std::filesystem::file_size(LocalDiskPath(file), error);
    return error ? 0 : static_cast<int64_t>(size);
}

std::u16string TraceFilesTable(const Config& config) {
    return ODBC::QuoteIdentifier(config.GetDatabaseName()) + u"..corvAuditCollectTraceFiles";
}

// Runs a statement with the file name as its one wide parameter.
void ExecWithFile(ODBC::Connection& connection, const std::u16string& sql, const Path& file) {
    ODBC::Statement statement(connection);
    std::u16string name = file;
    SQLLEN indicator = static_cast<SQLLEN>(name.size() * sizeof(char16_t));
    ODBC::Parameters params(statement);
    params.Bind(1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 260, 0, name.data(), indicator, &indicator);
    statement.ExecDirect(sql.c_str());
}

void InsertRow(ODBC::Connection& connection, const Config& config, const Path& file) {
    ExecWithFile(connection,
                 u"INSERT INTO " + TraceFilesTable(config) + u" (filename, status, stoptime) VALUES (?, " +
                     TStringToWideString(std::to_string(kTraceFileCreated)) + u", NULL)",
                 file);
}

void SetRowStatus(ODBC::Connection& connection, const Config& config, const Path& file, TraceFileRowStatus status) {
    ExecWithFile(connection,
                 u"UPDATE " + TraceFilesTable(config) + u" SET status = " +
                     TStringToWideString(std::to_string(static_cast<int>(status))) + u" WHERE filename = ?",
                 file);
}

void DeleteRow(ODBC::Connection& connection, const Config& config, const Path& file) {
    ExecWithFile(connection, u"DELETE FROM " + TraceFilesTable(config) + u" WHERE filename = ?", file);
}

std::shared_ptr<const Config> CurrentConfig() {
    auto config = Config::GetCurrent();
    if (!config) throw CvAppException("Selects auditing:  no configuration has been loaded.");
    return config;
}

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

std::string SystemTimeText(const SYSTEMTIME& t) {
    return CvFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                    t.wMilliseconds);
}

std::filesystem::path Lexical(const Path& path) {
    return std::filesystem::path(LocalDiskPath(path)).lexically_normal();
}

}  // namespace

std::u16string TraceFileBaseName(const std::u16string& instanceFullName) {
    std::u16string name = instanceFullName + u".trc";
    for (char16_t& c : name) {
        bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
                    (c > 0x7F && c != 0xFFFD);
        if (!keep) c = u'-';
    }
    return name;
}

bool PathIsInside(const Path& path, const Path& directory) {
    std::filesystem::path inner = Lexical(path), outer = Lexical(directory);
    if (!inner.is_absolute() || !outer.is_absolute()) return false;
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the trailing separator of a directory
        if (i == inner.end() || *i != *o) return false;
    }
    // Something must follow the directory itself.
    for (; i != inner.end(); ++i)
        if (!i->empty() && *i != ".") return true;
    return false;
}

// ---- FbtThread ----

FbtThread::~FbtThread() {
    RequestStop();
    Join();
}

void FbtThread::Start() {
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        Win32::HandleError("CreateThread");
    }
}

void FbtThread::RequestStop() {
    m_stop = true;
    std::lock_guard<std::mutex> hold(m_eventLock);
    m_signalled = true;
    m_event.notify_all();
}

void FbtThread::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void FbtThread::Run() {
    CvDebug("FbtThread::Run() - New thread #%lu started.", static_cast<unsigned long>(gettid()));
    while (!m_stop) {
        {
            std::unique_lock<std::mutex> hold(m_eventLock);
            m_event.wait_for(hold, std::chrono::milliseconds(kCheckIntervalMs), [this] { return m_signalled; });
            m_signalled = false;
        }
        if (m_stop) break;
        try {
            m_component.CheckDiskUsageFor(*this);
        } catch (const CvException& e) {
            CvError("An error occurred while CvServer was monitoring Selects.  The system that enforces the 'maximum "
                    "disk usage' setting encountered the following error:  %s",
                    e.GetMessage());
        }
    }
    CvDebug("FbtThread::Main() - Thread #%lu exiting.", static_cast<unsigned long>(gettid()));
}

// ---- FbtComponent ----

FbtComponent::FbtComponent(IComponentManager& manager)
    : Component(manager), m_clock(SteadyMilliseconds), m_fileSize(DiskFileSize) {}

FbtComponent::~FbtComponent() {
    std::unique_lock<std::recursive_timed_mutex> hold(m_lock);
    StopThread(hold);
}

void FbtComponent::SetClock(Clock clock) {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    m_clock = std::move(clock);
}

void FbtComponent::SetFileSizeProbe(FileSizeProbe probe) {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    m_fileSize = std::move(probe);
}

uint32_t FbtComponent::GetTraceId() {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    return m_trace ? m_trace->GetTraceId() : 0;
}

Path FbtComponent::GetTraceFile() {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    return m_trace ? m_traceFile : Path();
}

Path FbtComponent::GetDataDirectory() {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    return m_dataDirectory;
}

void FbtComponent::Start() {
    CvDebug("Starting Selects auditing.");
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    if (m_started) {
        Apply();
        return;
    }
    try {
        m_started = true;
        m_keepTrace = false;
        auto config = CurrentConfig();
        // The directory is taken whether or not a trace starts: files left
        // in it by earlier traces are still packaged.
        m_dataDirectory = config->GetDataFileDirectory();
        Change change = ChangeTrace();
        DoRecover(change.successor);
    } catch (...) {
        m_started = false;
        CvDebug("An error occurred while starting the Selects auditing component.");
        throw;
    }
}

void FbtComponent::Stop(bool keepTraces) {
    CvDebug("Stopping Selects auditing.");
    std::unique_lock<std::recursive_timed_mutex> hold(m_lock);
    m_keepTrace = keepTraces;
    m_started = false;
    try {
        ChangeTrace();
    } catch (...) {
        StopThread(hold);
        throw;
    }
    StopThread(hold);
}

void FbtComponent::StopThread(std::unique_lock<std::recursive_timed_mutex>& hold) {
    std::unique_ptr<FbtThread> thread = std::move(m_thread);
    if (!thread) return;
    thread->RequestStop();
    // The thread's check needs the critical section.
    hold.unlock();
    thread->Join();
    thread.reset();
    hold.lock();
}

void FbtComponent::Configure() {
    CvDebug("Refreshing configuration for Selects auditing.");
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    Apply();
}

void FbtComponent::Apply() {
    CvDebug("Applying configuration changes for Selects auditing.");
    DoRollover();
}

void FbtComponent::Rollover() {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    DoRollover();
}

void FbtComponent::DoRollover() {
    Path previous = m_traceFile;
    bool hadTrace = m_trace != nullptr;
    Change change = ChangeTrace();
    if (hadTrace) Package(previous, change.successor, change.truncated);
}

void FbtComponent::PackageTraceData() {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    DoRollover();
    std::optional<TraceSuccessor> current;
    if (m_trace) current = TraceSuccessor{m_trace->GetTraceId(), m_traceStart};
    DoRecover(current);
}

FbtComponent::Change FbtComponent::ChangeTrace() {
    CvDebug("FbtComponent::ChangeTrace()");
    Change change;
    if (!m_started && !m_trace) return change;
    auto config = CurrentConfig();
    ODBC::ConnectionPool* pool = GetConnectionPool();
    if (!pool) throw CvAppException("Selects auditing:  the server components have no connection pool.");
    PooledConnection connection(*pool);
    ODBC::Statement statement(*connection);

    NewTrace next = StartTrace(*connection, statement, *config);
    std::unique_ptr<ITrace> old = std::move(m_trace);
    Path oldFile = m_traceFile;
    DWORD oldMax = m_traceDataFileMax;
    m_trace = std::move(next.trace);
    m_traceFile = m_trace ? next.file : Path();
    m_traceStart = next.startTime;
    m_traceDataFileMax = next.dataFileMax;
    m_sampler.Restart(m_clock());
    if (m_trace) change.successor = TraceSuccessor{m_trace->GetTraceId(), m_traceStart};

    change.truncated = StopOldTrace(*connection, statement, old.get(), oldFile, oldMax, *config);
    return change;
}

FbtComponent::NewTrace FbtComponent::StartTrace(ODBC::Connection& rows, ODBC::Statement& statement,
                                                const Config& config) {
    NewTrace next;
    const std::u16string instance = config.GetInstance().GetFullName();
    if (!m_started || !config.GetFbtConfig().IsEnabled()) {
        CvDebug(u"Vantrel extended auditing was not started on %ls because %hs.", instance.c_str(),
                !m_started ? "CvServer is shutting down" : "extended auditing is disabled");
        return next;
    }
    bool threadCreated = false;
    bool rowInserted = false;
    ODBC::Connection* connection = &rows;
    try {
        if (!m_thread) {
            CvDebug("FbtComponent::StartTrace(): Starting FbtThread.");
            m_thread = std::make_unique<FbtThread>(*this);
            threadCreated = true;
            m_thread->Start();
        }
        CvDebug("FbtComponent::StartTrace(): Starting trace.");
        try {
            next.trace = CreateTraceObject(statement, true);
            next.dataFileMax = EffectiveDataFileMax(config.GetDataFileMax());
            Path directory = m_dataDirectory / u"TraceFiles";
            directory.EnsureDirExists();
            next.file = directory.GenerateUniqueFilename(TraceFileBaseName(instance));
            InsertRow(*connection, config, next.file);
            rowInserted = true;
            GetLocalTime(&next.startTime);
            config.GetFbtConfig().DefineTrace(*next.trace, statement, next.file, next.dataFileMax,
                                              config.GetShutdownServerOnError());
            next.trace->Start(statement);
            SetRowStatus(*connection, config, next.file, kTraceFileRunning);
        } catch (const CvException& e) {
            if (next.trace && next.trace->GetTraceId() != 0) {
                try {
                    next.trace->Stop(statement);
                } catch (const CvException&) {
                }
                try {
                    next.trace->Destroy(statement);
                } catch (const CvException&) {
                }
            }
            throw CvAppException(CvFormat(
                "FbtComponent::StartTrace():  Unable to start trace on SQL Server to audit SELECT statements:  %s",
                e.GetMessage()));
        }
        CvDebug(u"Vantrel extended auditing has been started on %ls.", instance.c_str());
        return next;
    } catch (...) {
        CvDebug("An error occurred while trying to start auditing SELECTs.");
        if (rowInserted) {
            try {
                DeleteRow(*connection, config, next.file);
            } catch (const CvException& e) {
                CvDebug("While removing the row of a trace that did not start:  %s", e.GetMessage());
            }
        }
        if (rowInserted || next.file.Exists()) next.file.RemoveFile();
        if (threadCreated && m_thread) {
            // The thread gives up its wait for the critical section once it
            // is asked to stop, so it can be joined here.
            m_thread->RequestStop();
            m_thread->Join();
            m_thread.reset();
        }
        throw;
    }
}

bool FbtComponent::StopOldTrace(ODBC::Connection& connection, ODBC::Statement& statement, ITrace* trace,
                                const Path& file, DWORD dataFileMax, const Config& config) {
    if (m_keepTrace || !trace) return false;
    const std::u16string instance = config.GetInstance().GetFullName();
    try {
        std::optional<std::u16string> writing;
        {
            ODBC::Statement info(connection);
            info.ExecDirect(CvFormat("SELECT value FROM ::fn_trace_getinfo(%d) WHERE property = 2",
                                     static_cast<int>(trace->GetTraceId()))
                                .c_str());
            ODBC::ResultSet rows(info);
            if (rows.Fetch()) {
                char16_t buffer[512] = {};
                SQLLEN indicator = 0;
                rows.GetData(1, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
                if (indicator != SQL_NULL_DATA) writing = std::u16string(buffer);
            }
        }
        if (writing && EqualNoCase(*writing + u".trc", file)) {
            SetRowStatus(connection, config, file, kTraceFileStopping);
            trace->Stop(statement);
            SetRowStatus(connection, config, file, kTraceFileStopped);
            trace->Destroy(statement);
            return false;
        }
        // The trace ended by itself: at its maximum size, or stopped by
        // someone else.
        const uint64_t limit = static_cast<uint64_t>(dataFileMax) * kMB;
        const int64_t size = file.Exists() ? m_fileSize(file) : -1;
        if (size >= 0 && static_cast<uint64_t>(size) + kFullMargin >= limit) {
            std::string text = CvFormat(kTruncatedText, instance.c_str(), instance.c_str());
            CvError("%s", text.c_str());
            SendErrorEmail(text);
            return true;
        }
        std::string text = CvFormat(kStoppedText, instance.c_str());
        CvError("%s", text.c_str());
        SendErrorEmail(text);
    } catch (const CvException& e) {
        CvError(u"While stopping a trace on %ls, an error occurred:  %hs", instance.c_str(), e.GetMessage());
    }
    return false;
}

void FbtComponent::Recover(const std::optional<TraceSuccessor>& successor) {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    DoRecover(successor);
}

void FbtComponent::DoRecover(const std::optional<TraceSuccessor>& successor) {
    CvDebug("FbtComponent::Recover()");
    auto config = CurrentConfig();
    PooledConnection connection(*GetConnectionPool());
    struct Row {
        std::u16string file;
        int status;
    };
    std::vector<Row> rows;
    {
        ODBC::Statement statement(*connection);
        statement.ExecDirect((u"SELECT filename, status FROM " + TraceFilesTable(*config)).c_str());
        ODBC::ResultSet result(statement);
        while (result.Fetch()) {
            char16_t name[512] = {};
            SQLLEN nameInd = 0, statusInd = 0;
            SQLINTEGER status = 0;
            result.GetData(1, SQL_C_WCHAR, name, sizeof name, &nameInd);
            result.GetData(2, SQL_C_SLONG, &status, 0, &statusInd);
            rows.push_back({nameInd == SQL_NULL_DATA ? std::u16string() : std::u16string(name),
                            statusInd == SQL_NULL_DATA ? 0 : static_cast<int>(status)});
        }
    }
    // Before the first start the configuration names the directory.
    const Path dataDirectory =
        static_cast<std::u16string>(m_dataDirectory).empty() ? config->GetDataFileDirectory() : m_dataDirectory;
    const Path traceDirectory = dataDirectory / u"TraceFiles";
    for (const Row& row : rows) {
        if (m_trace && row.file == static_cast<std::u16string>(m_traceFile)) continue;
        Path file(row.file);
        try {
            // The name comes from a table that others may write: only a
            // file of the trace directory is deleted or packaged.
            if (!PathIsInside(file, traceDirectory))
                throw CvAppException(CvFormat("the file is not in the trace file directory \"%s\"",
                                              std::string(traceDirectory).c_str()));
            if (!file.Exists()) {
                DeleteRow(*connection, *config, file);
                continue;
            }
            if (row.status == kTraceFileCreated || row.status == kTraceFileRunning ||
                row.status == kTraceFileStopping) {
                std::u16string base = row.file;
                if (StrEndsWith(base, u".trc")) base.resize(base.size() - 4);
                std::optional<uint32_t> writer;
                {
                    ODBC::Statement find(*connection);
                    SQLLEN indicator = static_cast<SQLLEN>(base.size() * sizeof(char16_t));
                    ODBC::Parameters params(find);
                    params.Bind(1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 260, 0, base.data(), indicator,
                                &indicator);
                    find.ExecDirect(u"SELECT traceid FROM ::fn_trace_getinfo(DEFAULT) WHERE property = 2 AND value = ?");
                    ODBC::ResultSet result(find);
                    if (result.Fetch()) {
                        SQLINTEGER id = 0;
                        SQLLEN idInd = 0;
                        result.GetData(1, SQL_C_SLONG, &id, 0, &idInd);
                        if (idInd != SQL_NULL_DATA) writer = static_cast<uint32_t>(id);
                    }
                }
                if (writer) {
                    ODBC::Statement statement(*connection);
                    std::unique_ptr<ITrace> trace = CreateTraceObject(statement, false);
                    trace->SetTraceId(*writer);
                    trace->Stop(statement);
                    trace->Destroy(statement);
                    Package(file, successor, false);
                } else {
                    Package(file, std::nullopt, false);
                }
            } else {
                Package(file, std::nullopt, false);
            }
        } catch (const CvException& e) {
            CvError("The Corvane Server Components attempted to recover the file \"%s\".  An error occurred: %hs\n",
                    WideStringToTString(row.file).c_str(), e.GetMessage());
        }
    }
}

std::vector<std::u16string> FbtComponent::PackagerArguments(const std::u16string& instance, const Path& file,
                                                            const std::optional<TraceSuccessor>& successor,
                                                            bool truncated) {
    std::vector<std::u16string> arguments = {u"-i", instance, u"-f", file};
    if (successor) {
        CV_ASSERT(successor->traceId != 0);
        arguments.push_back(u"-s");
        arguments.push_back(TStringToWideString(std::to_string(successor->traceId)));
        arguments.push_back(u"-x");
        arguments.push_back(TStringToWideString(SystemTimeText(successor->startTime)));
    }
    if (truncated) arguments.push_back(u"--truncated");
    return arguments;
}

void FbtComponent::Package(const Path& file, const std::optional<TraceSuccessor>& successor, bool truncated) {
    auto config = CurrentConfig();
    const std::u16string instance = config->GetInstance().GetFullName();
    std::string when = successor ? SystemTimeText(successor->startTime) : std::string("(none)");
    CvDebug(u"FbtComponent::Package(%ls, %lu, %hs, %ls)", static_cast<std::u16string>(file).c_str(),
            static_cast<unsigned long>(successor ? successor->traceId : 0), when.c_str(),
            truncated ? u"truncated" : u"not truncated");
    const Path directory = config->GetInstallDirectory();
    const Path program(directory, u"CvPkgTrace.exe");
    std::vector<std::u16string> arguments = PackagerArguments(instance, file, successor, truncated);
    std::u16string commandLine = u"CvPkgTrace";
    for (const std::u16string& a : arguments) commandLine += u" " + a;
    CvDebug(u"Note:  Packaging trace file:\r\nExecutable:  [%ls]\r\nCommand line:  [%ls]\r\nWorking directory:  "
            u"[%ls]\r\n",
            static_cast<std::u16string>(program).c_str(), commandLine.c_str(),
            static_cast<std::u16string>(directory).c_str());
    PooledConnection connection(*GetConnectionPool());
    SetRowStatus(*connection, *config, file, kTraceFilePackaging);
    try {
        std::string output;
        RunProcess(program, arguments, directory,
                   CvFormat(u"prepare audit data from the trace file \"%ls\" for collection",
                            static_cast<std::u16string>(file).c_str()),
                   output);
        std::string lower = output;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower.find("warning") != std::string::npos) {
            std::string text = CvFormat("The following warning was generated while preparing audit data from a trace "
                                        "file for collection.\nFilename: %ls\n%hs",
                                        static_cast<std::u16string>(file).c_str(), output.c_str());
            CvWarning("%s", text.c_str());
            SendErrorEmail(text);
        }
        file.RemoveFile();
        DeleteRow(*connection, *config, file);
    } catch (...) {
        try {
            SetRowStatus(*connection, *config, file, kTraceFileStopped);
        } catch (const CvException& e) {
            CvDebug("While marking a trace file that was not packaged:  %s", e.GetMessage());
        }
        throw;
    }
}

void FbtComponent::ChangeDataDirectory(const Path& from, const Path& to) {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    const Path old = static_cast<std::u16string>(m_dataDirectory).empty() ? from : m_dataDirectory;
    if (static_cast<std::u16string>(old) == static_cast<std::u16string>(to)) return;
    auto config = CurrentConfig();

    to.EnsureDirExists();
    (to / u"TraceFiles").EnsureDirExists();
    const Path targetDirectory = to / u"Selects";
    targetDirectory.EnsureDirExists();
    const Path sourceDirectory = old / u"Selects";

    std::vector<std::u16string> names;
    {
        PooledConnection connection(*GetConnectionPool());
        ODBC::Statement statement(*connection);
        statement.ExecDirect((u"SELECT filename FROM " + ODBC::QuoteIdentifier(config->GetDatabaseName()) +
                              u"..corvAuditCollectDataFiles WHERE status = 1")
                                 .c_str());
        ODBC::ResultSet rows(statement);
        while (rows.Fetch()) {
            char16_t name[512] = {};
            SQLLEN indicator = 0;
            rows.GetData(1, SQL_C_WCHAR, name, sizeof name, &indicator);
            if (indicator != SQL_NULL_DATA) names.emplace_back(name);
        }
    }
    std::vector<Path> sources, copies;
    for (const std::u16string& name : names) {
        Path source(old, name);
        // Only the audit data files of the Selects directory move.
        if (!PathIsInside(source, sourceDirectory)) {
            CvError(u"The audit data file \"%ls\" listed in corvAuditCollectDataFiles is not in the directory \"%ls\"; "
                    u"it is not moved.",
                    name.c_str(), static_cast<std::u16string>(sourceDirectory).c_str());
            continue;
        }
        if (!source.Exists()) continue;
        Path target(targetDirectory, source.GetName());
        std::error_code error;
        std::filesystem::copy_file(LocalDiskPath(source), LocalDiskPath(target),
                                   std::filesystem::copy_options::none, error);
        if (error) {
            // Nothing has moved yet: the copies made so far go again.
            for (const Path& copy : copies) copy.RemoveFile();
            throw CvAppException(
                CvFormat("Could not change data file directory.  Failed to move file \"%ls\" to new location \"%ls\":  "
                         "%hs",
                         static_cast<std::u16string>(source).c_str(), static_cast<std::u16string>(target).c_str(),
                         error.message().c_str()));
        }
        copies.push_back(target);
        sources.push_back(source);
    }
    m_dataDirectory = to;
    try {
        DoRollover();
    } catch (const CvException& e) {
        // The files have moved: the trace's failure is reported, the move
        // stands.
        CvError("After the data file directory changed, the Selects auditing trace could not be moved to it:  %s",
                e.GetMessage());
    }
    for (const Path& source : sources) source.RemoveFile();
}

void FbtComponent::CheckDiskUsage() {
    std::lock_guard<std::recursive_timed_mutex> hold(m_lock);
    CheckDiskUsageLocked();
}

void FbtComponent::CheckDiskUsageFor(FbtThread& thread) {
    std::unique_lock<std::recursive_timed_mutex> hold(m_lock, std::defer_lock);
    while (!hold.try_lock_for(std::chrono::milliseconds(100)))
        if (thread.StopRequested()) return;
    if (thread.StopRequested()) return;
    CheckDiskUsageLocked();
}

void FbtComponent::CheckDiskUsageLocked() {
    if (!m_trace) return;
    const int64_t size = m_fileSize(m_traceFile);
    const int64_t now = m_clock();
    if (m_sampler.Check(now, size, m_traceDataFileMax)) DoRollover();
}

}  // namespace CvS2
