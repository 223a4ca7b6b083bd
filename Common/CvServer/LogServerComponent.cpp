/*
 * Attaches a database's files to a log server session and keeps the address and port of the TCP
 * listener. An attach checks the caller's login, builds a pipe or TCP session, matches the path of
 * each database file to a descriptor this process already has open, registers those descriptors,
 * and only then starts the session and completes the result row. The queries of one attach share
 * one statement handle, so each closes the cursor left by the one before. Sessions read the
 * shutdown flag, which Start clears and both Stop and the destructor set. One lock serialises the
 * last part of an attach, another guards the address pair.
 */
#include "LogServerComponent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "ComponentManager.h"
#include "CvFormat.h"
#include "DB.h"
#include "Logger.h"
#include "Machine.h"
#include "Path.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace ServerComponents {

namespace {

std::atomic<int> g_sqlVersion{0};  // SQL Server's major version; 0 until read

// sysfiles pads its names with blanks.
void NullTerminate(char16_t* name, size_t count) {
    // The terminator may land at name[count], so the buffer needs count + 1 units: callers pass
    // 260 for arrays of 261. A name "ab" padded with blanks ends as "ab", and a name of blanks
    // alone becomes empty.
    size_t n = 0;
    while (n < count && name[n]) ++n;
    while (n > 0 && name[n - 1] == u' ') --n;
    name[n] = 0;
}

// One walk of this process's descriptors for the file itself (its device
// and inode): the name it was opened by, a link to it or the case of its
// name make no difference. 1 found, 0 not found, -1 failed.
int SearchHandle(const struct stat& file, int& handle) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        CvSysError(Win32ErrorFromErrno(errno), "NtQueryInformationProcess() failed.\r\n");
        return -1;
    }
    int found = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = std::atoi(e->d_name);
        // The walk's own directory descriptor is listed as well and is no file of the database.
        if (fd == dirfd(dir)) continue;
        struct stat open {};
        if (fstat(fd, &open) != 0) continue;  // closed meanwhile: not an open handle
        // Inode numbers are unique only within one device, so both numbers must agree.
        if (!S_ISREG(open.st_mode) || open.st_dev != file.st_dev || open.st_ino != file.st_ino) continue;
        handle = fd;
        found = 1;
        break;
    }
    closedir(dir);
    return found;
}

// The host's first IPv4 address, network order.
bool HostAddress(DWORD& address) {
    // One byte is held back: gethostname need not terminate a name it cuts short, and the zeroed
    // last byte does it then.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        CvSysError(Win32ErrorFromErrno(errno), "xp_CvServer_LogAttach: gethostname");
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0 || !list) {
        CvError("TCPSession::Connect: gethostbyname %s", gai_strerror(rc));
        return false;
    }
    // The hints ask for AF_INET alone, so the entry is a sockaddr_in. The address is copied out
    // before the list is freed.
    address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(list);
    if (address == 0) {
        CvError("TCPSession::Connect: Cannot resolve server ip");
        return false;
    }
    return true;
}

// Draws four random bytes, and draws again while the result is 0. A failed or short getrandom is
// turned into 0 as well, so the loop ends only with a full, nonzero draw.
uint32_t NewSecret() {
    uint32_t secret = 0;
    while (secret == 0)
        if (getrandom(&secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) secret = 0;
    return secret;
}

// USE [name], every closing bracket doubled.
std::string UseStatement(const char* database) {
    // A database named a]b gives USE [a]]b]. Without the doubling its bracket would end the
    // identifier and the rest would be parsed as SQL.
    std::string out = "USE [";
    for (const char* p = database; *p; ++p) {
        out += *p;
        if (*p == ']') out += ']';
    }
    return out + "]";
}

// Closes any cursor still open on the handle first, since ODBC refuses to execute over one. After
// success the new result stays open for the caller to fetch; a failure is already logged.
bool Run(DB& db, SQLHSTMT st, const std::string& sql) {
    SQLFreeStmt(st, SQL_CLOSE);
    if (!db.SQLSuccess(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS), st)) {
        db.LogError(__FILE__, __LINE__);
        return false;
    }
    return true;
}

// Whether the connection's login may use the database it is in: a member
// of sysadmin, or a login with a user of its own in the database that has
// access. A login that only reaches the database as its guest may not: the
// log server hands out every page of the database, whatever the tables'
// permissions. False with the error logged when the login may not or the
// question fails.
bool LoginMayUseDatabase(DB& db, const char* login, const char* database) {
    SQLHSTMT st = db.hstmt[0];
    // The query below names sysusers without a database, so it reads the current one. The switch
    // has to come first; syslogins is named in full and does not depend on it.
    if (!Run(db, st, UseStatement(database))) return false;
    SQLFreeStmt(st, SQL_CLOSE);
    SQLLEN loginLength = SQL_NTS;
    // The login goes in as a bound parameter, so its text is never parsed as SQL. The count is 0
    // when neither the sysadmin test nor the sysusers test holds.
    const std::string query =
        "select count(*) from master.dbo.syslogins l where l.loginname = ? and (l.sysadmin = 1 or exists "
        "(select * from sysusers u where u.sid = l.sid and u.hasdbaccess = 1))";
    SQLINTEGER count = 0;
    SQLLEN ind = 0;
    bool asked =
        db.SQLSuccess(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0,
                                       reinterpret_cast<SQLPOINTER>(const_cast<char*>(login)), 0, &loginLength),
                      st) &&
        db.SQLSuccess(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.c_str())), SQL_NTS), st) &&
        db.SQLSuccess(SQLFetch(st), st) && db.SQLSuccess(SQLGetData(st, 1, SQL_C_SLONG, &count, 0, &ind), st);
    if (!asked) db.LogError(__FILE__, __LINE__);
    SQLFreeStmt(st, SQL_CLOSE);
    // The handle outlives this function, but the binding points at the local loginLength. Closing
    // the cursor does not unbind it, so it is reset before the return, on failure too.
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    if (!asked) return false;
    if (count <= 0 || ind == SQL_NULL_DATA) {
        CvError("xp_CvServer_LogAttach: the login may not use the database '%s'; its log was not attached.",
                database);
        return false;
    }
    return true;
}

}  // namespace

LogServerComponent::LogServerComponent(IComponentContext& context)
    : Component(context), m_server(std::make_unique<TCPServer>(context.GetShutdownEvent())) {}

// Sessions hold a reference to m_shutdownFlag, a member of this object, so their threads are told
// to end and waited for before the members are destroyed. The flag is set first, so that a session
// between two requests sees it.
LogServerComponent::~LogServerComponent() {
    m_shutdownFlag = true;
    CLogServer::StopPipeSessions();
    m_server->Shutdown(true);
    if (!ReapSessionThreads(true, kSessionEndWait))
        CvError("Log server sessions did not end within %d seconds; they are left running.", kSessionEndWait / 1000);
}

// The flag is cleared first because an earlier Stop leaves it set, and sessions would then end at
// their next look at it. m_running turns true only once the server has started; an exception on
// the way leaves it as it was.
void LogServerComponent::Start() {
    m_shutdownFlag = false;
    LoadConfig(GetConfig().GetInstance());
    DWORD address, port;
    GetTCPInfo(address, port);
    if (!m_server->Start(address, port)) throw CvAppException("TCPServer::Start() failed");
    m_running = true;
}

void LogServerComponent::Stop(bool) {
    m_running = false;
    m_shutdownFlag = true;
    // Every pipe session gives up what it waits for, as the TCP sessions
    // are ended by the server's shutdown.
    CLogServer::StopPipeSessions();
    m_server->Shutdown(false);
    // Looks once a second and goes on as soon as the count is 0. Sessions that outlast the wait
    // are logged, not joined: the reaping below only forgets threads that have ended.
    for (int i = 0; i < 31 && CLogServer::GetSessionCnt() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    if (CLogServer::GetSessionCnt() > 0) CvError("Named Pipe sessions did not end within 30 second timeout");
    ReapSessionThreads(false);
}

void LogServerComponent::SetAddress(DWORD address, DWORD port) {
    // The listener moves before anything is stored, so a refused address leaves the stored pair
    // and the registry as they were.
    if (!m_server->ChangeAddress(address, port))
        throw CvAppException("Consult the Windows Event Log on the server machine for details.");
    {
        // The lock ends with this block because SaveConfig takes it again through GetTCPInfo, and
        // std::mutex is not recursive: holding it across the save would deadlock.
        std::lock_guard<std::mutex> hold(m_lock);
        m_address = address;
        m_port = port;
    }
    // A failed save is reported, but the new pair stays in force: the listener has moved and the
    // members are set.
    try {
        SaveConfig(GetConfig().GetInstance());
    } catch (const CvException& e) {
        throw CvAppException(
            CvFormat("The new server settings could not be saved in the registry.  %s", e.GetMessage()));
    }
}

// Copies both values under one lock, so a caller cannot see a new address with an old port.
void LogServerComponent::GetTCPInfo(DWORD& address, DWORD& port) const {
    std::lock_guard<std::mutex> hold(m_lock);
    address = m_address;
    port = m_port;
}

bool LogServerComponent::GetSqlVersion(const char* server, const char* login, const char* password, int& version) {
    DB db(server, "master", login, password, nullptr);
    if (!db.isObjectReady()) return false;
    SQLHSTMT st = db.hstmt[0];
    if (!Run(db, st, "xp_msver ProductVersion")) return false;
    char text[513] = {};
    SQLLEN ind = 0;
    // The value is read from the fourth column of the row. If it is null or does not begin with a
    // digit, version keeps the caller's value although the result is true.
    if (!db.SQLSuccess(SQLFetch(st), st) ||
        !db.SQLSuccess(SQLGetData(st, 4, SQL_C_CHAR, text, 512, &ind), st)) {
        db.LogError(__FILE__, __LINE__);
        SQLFreeStmt(st, SQL_CLOSE);
        return false;
    }
    SQLFreeStmt(st, SQL_CLOSE);
    if (ind > 0 && text[0] >= '0' && text[0] <= '9') version = text[0] - '0';
    return true;
}

// Resolves the path to its device and inode, then looks for a descriptor on the same file. The
// descriptor is borrowed: nothing here duplicates or closes it. handle is written only on success.
bool LogServerComponent::FindHandle(const std::u16string& path, int& handle) {
    const std::string systemName = LocalDiskPath(path);
    struct stat file {};
    if (stat(systemName.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        CvError(u"Handle not found for '%ls'.", path.c_str());
        return false;
    }
    // Descriptors come and go while the directory is read, so a miss is tried once more. A walk
    // that cannot start is not repeated; it has logged its own error.
    for (int run = 0; run < 2; ++run) {
        int found = SearchHandle(file, handle);
        if (found < 0) return false;
        if (found > 0) return true;
    }
    CvError(u"Handle not found for '%ls'.", path.c_str());
    return false;
}

bool LogServerComponent::GetSectorSize(const std::u16string& path, DWORD& size) {
    if (path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') && path[0] == path[1]) {
        size = 512;  // a share's volume does not tell
        return true;
    }
    struct stat file {};
    if (stat(LocalDiskPath(path).c_str(), &file) != 0) {
        CvSysError(Win32ErrorFromErrno(errno), "GetDiskFreeSpaceW() failed.\r\n");
        return false;
    }
    // The logical sector of the disk under the file's device: a partition's
    // is its disk's. A file system without a disk (in memory, over the
    // network) has the common 512.
    const std::string device = "/sys/dev/block/" + std::to_string(major(file.st_dev)) + ":" +
                               std::to_string(minor(file.st_dev));
    // A whole disk has its queue directory under its own entry. A partition has none, but its
    // entry is a link to a directory inside the disk's, so ".." leads to the disk: for 8:1 linking
    // to sda/sda1, the second path reaches sda/queue. Values outside 512 to 65536 are passed over.
    for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
        std::ifstream in(device + queue);
        unsigned long bytes = 0;
        if (in >> bytes && bytes >= 512 && bytes <= 65536) {
            size = static_cast<DWORD>(bytes);
            return true;
        }
    }
    size = 512;
    return true;
}

// Registers the first file of the PRIMARY group in the session's log table under id 0, then the
// database's non-log files in the data table under their own fileid. The first failure ends the
// attach; files registered until then stay in the session, which the caller discards.
bool LogServerComponent::AttachDatabases(DB& db, CLogServer& session, const char* database) {
    SQLHSTMT st = db.hstmt[0];
    char16_t name[261];
    SQLLEN ind = 0;
    auto fetchName = [&](SQLUSMALLINT column) {
        // The buffer is shared by all rows, so it is cleared to keep no tail of a longer name.
        // sizeof counts bytes: 522 for the 261 units, terminator included.
        std::memset(name, 0, sizeof name);
        return db.SQLSuccess(SQLGetData(st, column, SQL_C_WCHAR, name, sizeof name, &ind), st);
    };
    auto registerFile = [&](bool logTable, unsigned id) {
        NullTerminate(name, 260);
        int handle = -1;
        DWORD sector = 0;
        if (!FindHandle(name, handle) || !GetSectorSize(name, sector)) return false;
        return logTable ? session.SetFileInfo(handle, sector, id) : session.SetDBFile(handle, sector, id);
    };
    if (!Run(db, st, UseStatement(database)) ||
        !Run(db, st,
             "select filename from sysfiles f, sysfilegroups g where f.groupid = g.groupid and g.groupname = "
             "'PRIMARY' order by fileid"))
        return false;
    if (!db.SQLSuccess(SQLFetch(st), st) || !fetchName(1)) {
        db.LogError(__FILE__, __LINE__);
        return false;
    }
    // Only the first row is wanted. The cursor is closed at once; the name has already been
    // copied.
    SQLFreeStmt(st, SQL_CLOSE);
    if (!registerFile(true, 0)) return false;
    if (!Run(db, st, UseStatement(database)) ||
        !Run(db, st, "select fileid, filename from sysfiles where (status & 0x40) = 0 order by fileid"))
        return false;
    for (;;) {
        SQLRETURN rc = SQLFetch(st);
        // The end of the rows is tested before SQLSuccess, so it is not logged as an error.
        if (rc == SQL_NO_DATA) break;
        SQLUSMALLINT id = 0;
        if (!db.SQLSuccess(rc, st) || !db.SQLSuccess(SQLGetData(st, 1, SQL_C_USHORT, &id, 0, &ind), st) ||
            !fetchName(2)) {
            db.LogError(__FILE__, __LINE__);
            return false;
        }
        if (!registerFile(false, id)) return false;
    }
    SQLFreeStmt(st, SQL_CLOSE);
    return true;
}

// Relies on AttachDatabases having left the connection in the right database, as sysfiles is read
// from the current one. The filter is the exact opposite of the one used there, so a file is
// registered as data or as log, not both.
bool LogServerComponent::AttachLogs(DB& db, CLogServer& session, int& count) {
    SQLHSTMT st = db.hstmt[0];
    if (!Run(db, st, "select filename from sysfiles where (status & 0x40) <> 0 order by fileid")) return false;
    count = 0;
    for (;;) {
        SQLRETURN rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) break;
        char16_t name[261] = {};
        SQLLEN ind = 0;
        if (!db.SQLSuccess(rc, st) || !db.SQLSuccess(SQLGetData(st, 1, SQL_C_WCHAR, name, sizeof name, &ind), st)) {
            db.LogError(__FILE__, __LINE__);
            return false;
        }
        NullTerminate(name, 260);
        int handle = -1;
        DWORD sector = 0;
        // Ids follow the fileid order and begin at 1, as id 0 of the same table holds the primary
        // file. Two log files get 1 and 2, and count ends at 2.
        if (!FindHandle(name, handle) || !GetSectorSize(name, sector) ||
            !session.SetFileInfo(handle, sector, static_cast<unsigned>(count + 1)))
            return false;
        ++count;
    }
    SQLFreeStmt(st, SQL_CLOSE);
    return true;
}

bool LogServerComponent::Attach(const char* database, const char* server, const char* login, const char* password,
                                bool tcp, AttachResults& results) {
    CvDebug("CvServer Attach() called");
    // Without a login the session would read with the server's own account:
    // raw pages of any database for whoever may run the procedure.
    if (!login || !*login) {
        CvError("xp_CvServer_LogAttach: a login is required; the log of '%s' was not attached.", database);
        return false;
    }
    // The files are served from this process's own descriptors: the
    // database, its files and the login's right to it are those of the
    // instance this library runs in, whatever server the caller names.
    const std::string instance = WideStringToTString(GetConfig().GetInstance().GetFullName());
    // The version is kept for the whole process, so normally only the first attach asks. If the
    // query fails the value stays 0, the check below lets the attach go on, and the next attach
    // asks again.
    if (g_sqlVersion == 0) {
        int version = 0;
        if (GetSqlVersion(instance.c_str(), login, password, version)) g_sqlVersion = version;
    }
    if (g_sqlVersion != 0 && g_sqlVersion < 7) throw InvalidVersionException();
    ReapSessionThreads(false);

    // The caller's own connection to the database, and its login's right to
    // use the database: a login that may not registers no file.
    DB db(instance.c_str(), database, login, password, nullptr);
    if (!db.isObjectReady()) {
        // The driver's text may name the login: it stays out of the log.
        CvError("xp_CvServer_LogAttach: the login cannot connect to the database '%s' on '%s'.", database,
                instance.c_str());
        return false;
    }
    if (server && *server) CvDebug("xp_CvServer_LogAttach: the caller named the server '%s'.", server);
    if (!LoginMayUseDatabase(db, login, database)) return false;
    const uint32_t secret = NewSecret();
    // Exactly one of the two is filled. Both own their session until it is handed over, so an
    // early return destroys it.
    std::unique_ptr<CLogServer> pipeSession;
    std::unique_ptr<CTCPLogServer> tcpSession;
    try {
        if (tcp)
            tcpSession = std::make_unique<CTCPLogServer>(GetShutdownEvent(), m_shutdownFlag, secret);
        else
            pipeSession = std::make_unique<CLogServer>(GetShutdownEvent(), m_shutdownFlag, secret);
    } catch (const std::bad_alloc&) {
        CvError("Out of memory while creating new log server object.");
        return false;
    }
    CLogServer& session = tcp ? static_cast<CLogServer&>(*tcpSession) : *pipeSession;
    // Construction can succeed without the session's buffer; such a session is dropped here,
    // before any file is registered.
    if (!session.isObjectReady()) return false;
    int logs = 0;
    if (!AttachDatabases(db, session, database) || !AttachLogs(db, session, logs)) return false;
    results.NumOfLogFiles = logs;

    // Held to the end of the attach: m_pipeListening is shared, and a second attach resetting it
    // during the wait below could lose this one's signal. The slow queries are done before the
    // lock is taken.
    MutexHolder hold(m_attachLock);
    int number = ++m_attachCount;
    results.NamedPipe.clear();
    results.Host = 0;
    if (tcp) {
        DWORD address = 0, port = 0;
        m_server->GetAddress(address, port);
        // A listener on all addresses reports 0, which a client cannot connect to, so the host's
        // own address is put in the result instead.
        if (address == 0 && !HostAddress(address)) return false;
        if (!m_server->OpenSession(std::move(tcpSession), 0)) return false;
        results.NamedPipe = std::to_string(port);
        results.Host = static_cast<int>(address);
    } else {
        // The number is raised under the lock and differs for each attach of this component, so
        // two sessions on one database get different pipe names.
        std::string name = CvFormat(LogServerProtocol::kPipeNameFormat, number, database);
        CvDebug("CVSERVER: Namedpipes session listening %s", name.c_str());
        // Must come before the session starts; a signal left from an earlier attach would end the
        // wait before this pipe is listening.
        m_pipeListening.Reset();
        if (!CLogServer::Start(std::move(pipeSession), name, &m_pipeListening)) {
            CvDebug("CVSERVER: Namedpipes session start failed");
            return false;
        }
        // The result row names the pipe only after the pipe waits for its client, so a caller that
        // connects at once finds it. After a timeout the session still belongs to its thread.
        if (!m_pipeListening.Wait(10000)) {
            CvError("Timeout expired while waiting for LogServer to signal.\n");
            return false;
        }
        std::string host = WideStringToTString(GetLibraryInfo().physicalNetbiosName);
        if (host.empty()) {
            CvDebug("g_wszPhysicalNetBIOSHostName n- ''\n");
            host = Platform::Machine::LocalName();
        }
        results.NamedPipe = CvFormat("\\\\%s\\pipe\\%s", host.c_str(), name.c_str());
        CvDebug("%s", results.NamedPipe.c_str());
    }
    results.Internal = 0;
    // Keeps the 32 bits and changes only how they read: a secret of 0xFFFFFFFF is returned as -1.
    results.Key = static_cast<int>(secret);
    return true;
}

// An unusable port or address is logged and replaced by 0 instead of failing the start. The
// registry is read into locals and the lock taken only to store them, so both members change
// together.
void LogServerComponent::LoadConfig(const DatabaseInstance& instance) {
    Win32::RegistryKey key;
    instance.OpenKey(key, KEY_READ);
    DWORD port = 0;
    if (key.QueryDWord(u"TCPPort", &port) && port > 0xFFFF) {
        CvError("The TCPPort registry value is incorrect (greater than hex FFFF)");
        port = 0;
    }
    DWORD address = 0;
    std::u16string text;
    if (key.QueryString(u"ServerIP", &text, false) && !ParseIPAddress(WideStringToTString(text).c_str(), &address)) {
        CvError("The ServerIP value in the registry is not an IP address.");
        address = 0;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_address = address;
    m_port = port;
}

void LogServerComponent::SaveConfig(const DatabaseInstance& instance) {
    DWORD address, port;
    GetTCPInfo(address, port);
    Win32::RegistryKey key;
    instance.OpenKey(key, KEY_SET_VALUE);
    std::string ip =
        CvFormat("%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, (address >> 24) & 0xFF);
    key.SetString("ServerIP", ip.c_str());
    key.SetDWord("TCPPort", port);
}

}  // namespace ServerComponents
