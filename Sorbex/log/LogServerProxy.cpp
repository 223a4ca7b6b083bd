// The log-server proxies: requests and replies of the log server's wire
// format over its named pipe or TCP, and data pages through the page cache.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "Logger.h"
#include "Machine.h"
#include "log/SorbexFrame.h"
#include "Win32Error.h"
#include "log/PageFormat.h"

namespace P = LogServerProtocol;

namespace {

// Carries read requests to a log server and checks each reply before its data reaches the caller.
// Attach connects and sends the key; after that a page read looks in the cache and, on a miss,
// goes through ReadDataFile to ReadData. ReadData builds the request and takes in the header and
// then the data through the virtual calls that the pipe and TCP forms implement. The two forms
// differ in framing: the pipe keeps message boundaries, while TCP has to collect bytes until the
// count is reached. Requests and replies strictly alternate on a connection, so a reply that does
// not fit its request ends the connection.
constexpr uint32_t kPageSize = PageCache::kPageSize;
static_assert(kPageSize == Page::kSize);

// Accepts digits only, up to limit, and leaves *value alone on failure. With limit 65535, "1433"
// gives 1433, while "", "65536" and "80x" fail.
bool ParseDecimal(const char* text, unsigned long long limit, unsigned long long* value) {
    // strtoull itself would skip leading blanks and accept a sign, even turning "-1" into a huge
    // number, so the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so it has to
    // be zero beforehand.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > limit) return false;
    *value = v;
    return true;
}

// The machine part of a server name ("HOST\INST" or "HOST"); "(local)"
// and "." name this machine.
std::string ServerMachine(const char* server) {
    std::string name = server ? server : "";
    // A leading "\\" goes first; otherwise the search for the instance separator would stop at
    // position 0 and leave an empty name.
    if (name.rfind("\\\\", 0) == 0) name.erase(0, 2);
    const size_t slash = name.find('\\');
    if (slash != std::string::npos) name.resize(slash);
    if (strcasecmp(name.c_str(), "(local)") == 0) name.assign(1, '.');
    return name;
}

}  // namespace

// ------------------------------------------------------------ both forms

CLogServerProxy::CLogServerProxy() { m_valid = true; }

CLogServerProxy::~CLogServerProxy() = default;

// Must be the first thing sent after connecting, so both Attach methods call it before they report
// success.
bool CLogServerProxy::SendKey() {
    uint8_t key[P::kSecretSize];
    ByteIo::PutU32(key, m_key);
    return SendBytes(key, sizeof key);
}

// Returns 1 with *bytesRead set, which may be less than length or 0, and 0 on failure. bytesRead
// must not be null here, unlike in the local proxies.
int CLogServerProxy::ReadData(uint32_t kind, uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                              uint32_t* bytesRead) {
    *bytesRead = 0;
    uint8_t request[P::kRequestSize] = {};
    ByteIo::PutU32(request + P::kRequestKind, kind);
    ByteIo::PutU32(request + P::kRequestSequence, m_sequence);
    ByteIo::PutU32(request + P::kRequestCount, 16);
    ByteIo::PutU32(request + P::kRequestFileId, fileNumber);
    ByteIo::PutU64(request + P::kRequestOffset, offset);
    ByteIo::PutU32(request + P::kRequestLength, length);
    if (!SendBytes(request, sizeof request)) return 0;
    // The number advances only once the request has gone out, so a failed send does not use one
    // up.
    ++m_sequence;
    uint8_t header[P::kReplyHeaderSize];
    if (!ReceiveHeader(header)) return 0;
    const uint32_t error = ByteIo::GetU32(header + P::kReplyError);
    const uint32_t count = ByteIo::GetU32(header + P::kReplyCount);
    // This test protects the buffer: count comes from the server, and ReceiveData writes that many
    // bytes into room for length. An error reply must carry no data, since the error path below
    // would leave those bytes unread and the next request would take them for its header.
    if (count > length || (error != 0 && count != 0)) {
        // Whatever follows cannot be placed: the connection is out of step
        // with its replies from here on.
        SbxLog(LogError, "The log server announced %u bytes for a request of %u bytes; the connection is closed.",
               count, length);
        Drop();
        SbxSetLastErrorMsg("MapServer returned Nak.\r\n");
        return 0;
    }
    if (error != 0) {
        SbxSetLastErrorMsg("MapServer returned Nak.\r\n");
        return 0;
    }
    // No data follows an empty reply, so waiting for it would block or swallow the next header.
    if (count == 0) return 1;
    if (!ReceiveData(static_cast<uint8_t*>(buffer), count)) return 0;
    *bytesRead = count;
    return 1;
}

int CLogServerProxy::ReadLogFile(uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                                 uint32_t* bytesRead) {
    return ReadData(P::kReadLogFile, fileNumber, offset, length, buffer, bytesRead);
}

int CLogServerProxy::ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                                  uint32_t* bytesRead) {
    return ReadData(P::kReadDataFile, fileId, offset, length, buffer, bytesRead);
}

// On success *page points into memory of the page cache, either a cached page or the read buffer,
// so the caller must not free it. A miss may read several pages at once, starting at or before the
// wanted one.
int CLogServerProxy::ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) {
    if (BYTE* cached = m_cache.Find(fileId, pageNumber)) {
        *page = cached;
        return 1;
    }
    const uint32_t first = m_cache.FirstPageToRead(pageNumber);
    uint8_t* buffer = m_cache.ReadBuffer();
    uint32_t got = 0;
    if (!ReadDataFile(fileId, static_cast<uint64_t>(first) * kPageSize, m_cache.BytesToRead(), buffer, &got)) return 0;
    if (got == 0) {
        SbxSetLastErrorMsg("received 0 bytes for SQL page");
        return 0;
    }
    const uint32_t wanted = pageNumber - first;
    // The reply may be short as long as it holds the wanted page whole. If page 10 is wanted and
    // the read starts at page 8, wanted is 2 and at least 3 * 8192 = 24576 bytes are needed; 20000
    // bytes give 2 whole pages and fail.
    if (got < kPageSize || got / kPageSize <= wanted) {
        SbxSetLastErrorMsg("received less than a multiple SQL page size");
        return 0;
    }
    const uint32_t pages = got / kPageSize;
    // Every whole page received is checked and offered to the cache, and a torn one fails the call
    // even if it is not the wanted page. An objectId of 0 lets all pages in; any other value
    // caches only pages of that object, but the wanted page is returned either way.
    for (uint32_t i = 0; i < pages; ++i) {
        BYTE* at = buffer + static_cast<size_t>(i) * kPageSize;
        if (CheckTornPage(at)) {
            SbxSetLastErrorMsg("torn data page");
            return 0;
        }
        // A page that cannot be cached is still handed back.
        if (objectId == 0 || ByteIo::GetU32(at + Page::kObjectIdOffset) == objectId) m_cache.SetCachePage(fileId, first + i, at);
    }
    *page = buffer + static_cast<size_t>(wanted) * kPageSize;
    return 1;
}

// ------------------------------------------------------------ named pipe

CFileProxy::CFileProxy() = default;

// The pipe is closed here because the base destructor runs when this class's members are already
// gone.
CFileProxy::~CFileProxy() { Detach(); }

// Takes the path apart from left to right. With host HOST, hostEnd is 6, "pipe\" starts at 7 and
// the name at 12. In the name, at starts behind the 7-character prefix; for "12_Sales" after it,
// the digits end at 9 and the database is compared from 10 to the end. *path may already be
// written when the length test fails, so use it only on true.
bool CFileProxy::PipeSocketPath(const char* server, const char* pipe, const std::string& database,
                                std::string* path) {
    const std::string text = pipe ? pipe : "";
    if (text.rfind("\\\\", 0) != 0) return false;
    const size_t hostEnd = text.find('\\', 2);
    if (hostEnd == std::string::npos || hostEnd == 2) return false;
    const std::string host = text.substr(2, hostEnd - 2);
    const std::string folder = "pipe\\";
    if (text.compare(hostEnd + 1, folder.size(), folder) != 0) return false;
    const std::string name = text.substr(hostEnd + 1 + folder.size());
    // The log server's own names: "Corvane<attach number>_<database>".
    const std::string prefix = "Corvane";
    size_t at = prefix.size();
    if (name.compare(0, at, prefix) != 0) return false;
    const size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    // At least one digit and then an underscore are required.
    if (at == digits || at >= name.size() || name[at] != '_') return false;
    if (database.empty() || name.compare(at + 1, std::string::npos, database) != 0) return false;
    // The name has to stay a single file name; a separator, which could only come from the
    // database name, would lead out of the pipe directory.
    if (name.find_first_of("/\\") != std::string::npos) return false;
    // The pipe lives on the server the handle is connected to.
    std::string hostRoot, serverRoot;
    // Machine roots are compared rather than names, so different spellings that lead to the same
    // root are accepted.
    if (!Platform::Machine::FindRoot(host.c_str(), hostRoot) ||
        !Platform::Machine::FindRoot(ServerMachine(server).c_str(), serverRoot) || hostRoot != serverRoot)
        return false;
    *path = hostRoot + "/" + P::kPipeDirectory + "/" + name;
    // Strictly less, because Attach copies the path together with its terminating NUL into
    // sun_path.
    return path->size() < sizeof(sockaddr_un{}.sun_path);
}

// Any earlier pipe is closed first. SetDatabaseName must have been called before, since an empty
// database name matches no pipe. The file count is stored even when the attach then fails.
int CFileProxy::Attach(const char* server, const char* pipe, uint32_t numberOfFiles) {
    Detach();
    m_numberOfFiles = numberOfFiles;
    m_pipePath = pipe ? pipe : "";
    std::string socketPath;
    if (!PipeSocketPath(server, pipe, m_databaseName, &socketPath)) {
        SbxLog(LogError, "The log server's pipe %s is not a pipe of the server %s for the database %s.",
               m_pipePath.c_str(), server ? server : "", m_databaseName.c_str());
        return 0;
    }
    m_socketPath = socketPath;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int rc = -1;
    if (fd >= 0) {
        do rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        // errno is converted before close, which could overwrite it. It stems from socket or
        // connect, whichever failed, as rc stays -1 when there is no socket.
        const DWORD error = Win32ErrorFromErrno(errno);
        if (fd >= 0) close(fd);
        SbxLog(LogError, "CreateFile() failed for %s\r\n.  (Error %u: %s)", m_pipePath.c_str(),
               static_cast<unsigned>(error), GetErrorString(error).c_str());
        return 0;
    }
    m_pipe = fd;
    if (!SendKey()) {
        Detach();
        return 0;
    }
    return 1;
}

// May be called repeatedly: the descriptor is reset to -1, so a second call closes nothing.
int CFileProxy::Detach() {
    if (m_pipe >= 0) close(m_pipe);
    m_pipe = -1;
    return 1;
}

void CFileProxy::Drop() { Detach(); }

bool CFileProxy::SendBytes(const uint8_t* bytes, uint32_t length) {
    ssize_t n = -1;
    // With no pipe open, send is never reached, and this preset value makes the report below say
    // broken pipe instead of showing a leftover error.
    errno = EPIPE;
    if (m_pipe >= 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // by default end the process.
        do n = send(m_pipe, bytes, length, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
    }
    if (n != static_cast<ssize_t>(length)) {
        const DWORD error = Win32ErrorFromErrno(errno);
        SbxLog(LogError, "WriteFile() failed.\n  (Error %u: %s)", static_cast<unsigned>(error),
               GetErrorString(error).c_str());
        return false;
    }
    return true;
}

bool CFileProxy::ReceiveMessage(uint8_t* buffer, uint32_t room, uint32_t* length) {
    ssize_t n = -1;
    errno = EPIPE;
    if (m_pipe >= 0) {
        // MSG_TRUNC gives the message's whole length; what did not fit is
        // discarded with it.
        do n = recv(m_pipe, buffer, room, MSG_TRUNC);
        while (n < 0 && errno == EINTR);
        if (n == 0) errno = EPIPE;  // the server closed the pipe
    }
    if (n <= 0) {
        const DWORD error = Win32ErrorFromErrno(errno);
        SbxLog(LogError, "ReadFile() failed.\n  (Error %u: %s)", static_cast<unsigned>(error),
               GetErrorString(error).c_str());
        return false;
    }
    *length = static_cast<uint32_t>(n);
    return true;
}

bool CFileProxy::ReceiveHeader(uint8_t* header) {
    uint32_t length = 0;
    if (!ReceiveMessage(header, P::kReplyHeaderSize, &length)) return false;
    // The header must be one message of exactly its own size. A longer one was cut to the buffer
    // and a shorter one leaves fields unset, so neither may be parsed.
    if (length != P::kReplyHeaderSize) {
        SbxLog(LogError, "The log server's reply header has %u bytes, not %u; the pipe is closed.", length,
               static_cast<unsigned>(P::kReplyHeaderSize));
        Drop();
        return false;
    }
    return true;
}

// The data must come as one message of exactly count bytes. ReadData does not call this for a
// count of 0.
bool CFileProxy::ReceiveData(uint8_t* buffer, uint32_t count) {
    uint32_t length = 0;
    if (!ReceiveMessage(buffer, count, &length)) return false;
    if (length != count) {
        SbxLog(LogError, "The log server sent %u bytes of data after announcing %u; the pipe is closed.", length,
               count);
        Drop();
        return false;
    }
    return true;
}

// ------------------------------------------------------------ TCP

CTCPProxy::CTCPProxy() = default;

CTCPProxy::~CTCPProxy() { Detach(); }

int CTCPProxy::Attach(const char* address, const char* port, uint32_t numberOfFiles) {
    unsigned long long ip = 0, number = 0;
    const bool parsed = ParseDecimal(address, 0xFFFFFFFFull, &ip) && ParseDecimal(port, 0xFFFF, &number);
    // The order matters: nothing connects unless both texts parse, and the key goes out only on a
    // connected session.
    if (!parsed || !m_session.Connect(static_cast<uint32_t>(ip), static_cast<uint16_t>(number)) || !SendKey()) {
        m_session.Stop();
        logger.Log(LogError, "CTCPProxy::Attach:Failed to connect tcp session", __FILE__, __LINE__);
        SbxSetLastErrorMsg(
            "The Corvane online log file proxy failed to connect to the target server via a tcp socket.");
        return 0;
    }
    m_numberOfFiles = numberOfFiles;
    return 1;
}

int CTCPProxy::Detach() {
    m_session.Stop();
    return 1;
}

bool CTCPProxy::IsServerAddress(const char* server, uint32_t address) {
    const std::string machine = ServerMachine(server);
    if (address == 0) return false;
    if (Platform::Machine::IsLocal(machine.c_str())) {
        // For a local server any 127.x.x.x address counts, whether or not an interface lists it.
        // The address is brought to host order so that its first octet is on top.
        if ((ntohl(address) >> 24) == 127) return true;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return false;
        bool found = false;
        for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next)
            found = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
                    reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address;
        freeifaddrs(list);
        if (found) return true;
    }
    // Both the name and the address from the machine map are tried, and one match is enough.
    std::vector<std::string> names = {machine};
    Platform::Machine::MachineEntry entry;
    if (Platform::Machine::FindMachine(machine.c_str(), entry)) names.push_back(entry.address);
    for (const std::string& name : names) {
        in_addr parsed{};
        // A dotted address is compared directly and needs no name lookup.
        if (inet_pton(AF_INET, name.c_str(), &parsed) == 1) {
            if (parsed.s_addr == address) return true;
            continue;
        }
        addrinfo hints{};
        // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
        bool match = false;
        for (addrinfo* a = found; a != nullptr && !match; a = a->ai_next)
            match = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == address;
        freeaddrinfo(found);
        if (match) return true;
    }
    return false;
}

bool CTCPProxy::SendBytes(const uint8_t* bytes, uint32_t length) {
    if (!m_session.Send(bytes, static_cast<int>(length), false)) {
        SbxSetLastErrorMsg("MapServer connection lost.\r\n");
        Detach();
        return false;
    }
    return true;
}

// TCP may deliver a reply in pieces, so this loops until count bytes are there: if a 17-byte
// header comes as 10 and then 7 bytes, the second call asks for 7 at buffer + 10. It never asks
// for more than is missing, which leaves the data after the header for ReceiveData.
bool CTCPProxy::ReadBytesFromSocket(uint8_t* buffer, uint32_t count) {
    uint32_t have = 0;
    while (have < count) {
        int got = 0;
        if (!m_session.Receive(buffer + have, static_cast<int>(count - have), &got, -1)) {
            SbxLog(LogError, "CTCPProxy::ReadBytesFromSocket: received timedout");
            return false;
        }
        have += static_cast<uint32_t>(got);
    }
    return true;
}

bool CTCPProxy::ReceiveHeader(uint8_t* header) { return ReadBytesFromSocket(header, P::kReplyHeaderSize); }

bool CTCPProxy::ReceiveData(uint8_t* buffer, uint32_t count) { return ReadBytesFromSocket(buffer, count); }
