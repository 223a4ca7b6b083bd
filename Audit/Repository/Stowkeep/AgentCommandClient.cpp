/*
 * Carries out one request to the repository agent per call, over a link opened for that call and
 * dropped at its end. The C functions at the bottom check their pointers and build a client, whose
 * constructor derives the agent's host and port. The client's method then packs its texts into a
 * payload, lets SendRequest connect, send and read the reply header, and reads what follows the
 * header itself. Results are 1 or 0, and a failure in the exchange prints its reason before 0 is
 * returned.
 */
#include "AgentCommandClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ByteIo.h"
#include "CommandCOMMClient.h"
#include "CommandCOMMProtocol.h"
#include "ConsoleSecret.h"
#include "StrPool.h"
#include "Stowkeep.h"

namespace {

// A list that is released unless it is handed to the caller.
struct ListHolder {
    IStringList* list = nullptr;
    ~ListHolder() {
        if (list) list->Release();
    }
    // Clears the pointer so that the destructor does not release the reference the caller now
    // holds.
    IStringList* Take() {
        IStringList* taken = list;
        list = nullptr;
        return taken;
    }
};

void PrintNoResponse(const std::string& host) {
    std::printf("Error: Failed to receive response from the repository agent on '%s'\n", host.c_str());
}

// Falls back to the default port when the variable is unset, empty, followed by other text or out
// of range: "19x" and "70000" both give the default. A number too large for long is clamped by
// strtol and so fails the range check as well.
unsigned short AgentPort() {
    const char* text = std::getenv(AgentCommandClient::kPortVariable);
    if (text == nullptr || *text == '\0') return AgentCommandClient::kAgentCommandPort;
    char* end = nullptr;
    long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return AgentCommandClient::kAgentCommandPort;
    return static_cast<unsigned short>(port);
}

// Connects, sends header and payload and reads the reply header. 0 after
// printing why; a refusal (command field 100) is a failure.
int SendRequest(CommandCOMMClient& link, const AgentCommandClient& client, uint32_t command,
                const std::vector<char>& payload, CommandCOMMHeader& reply) {
    if (!link.Connect(client.Host().c_str(), client.Port())) {
        std::printf("Error: Failed to connect to repository agent on host '%s' and port '%d'\n",
                    client.Host().c_str(), client.Port());
        return 0;
    }
    if (!link.Send(command, payload.data(), static_cast<uint32_t>(payload.size()))) {
        std::printf("Error: Failed to send command packet to the repository agent on '%s'\n", client.Host().c_str());
        return 0;
    }
    // This wait is the longest of the exchange, 600000 milliseconds or ten minutes; the reads
    // after the header have much shorter limits.
    if (!link.ReceiveHeader(reply, AgentCommandClient::kReplyHeaderMilliseconds)) {
        PrintNoResponse(client.Host());
        return 0;
    }
    if (reply.command == CMD_NAK) {
        std::printf("Error: The repository agent on '%s' returned a failure.  See the event log on host '%s' for "
                    "details.\n",
                    client.Host().c_str(), client.Host().c_str());
        return 0;
    }
    return 1;
}

}  // namespace

// The name and the host are built from m_server and m_database, so those two must stay declared
// before them in the class. Server "SRV\I" with database "db1" gives the name "SRV\I:db1" and the
// host "SRV". Without a backslash find returns npos and the whole server name is the host. Null
// counts as empty.
AgentCommandClient::AgentCommandClient(const char* server, const char* database)
    : m_server(std::string(server ? server : "").substr(0, kMaxServerChars)),
      m_database(std::string(database ? database : "").substr(0, kMaxServerChars)),
      m_repositoryName(m_server + ":" + m_database),
      m_host(m_server.substr(0, m_server.find('\\'))),
      m_port(AgentPort()) {}

// Fields are known by position only, so a null text still adds its zero: "a", null, "b" become the
// five bytes a, 0, 0, b, 0.
std::vector<char> AgentCommandClient::BuildPayload(const std::vector<const char*>& texts) {
    std::vector<char> payload;
    for (const char* text : texts) {
        const char* t = text ? text : "";
        payload.insert(payload.end(), t, t + std::strlen(t));
        payload.push_back('\0');
    }
    return payload;
}

std::string AgentCommandClient::TimeText(const SYSTEMTIME& time) {
    // A usual time takes 23 characters. Even seven fields of five digits with six separators make
    // 41, so the buffer holds any value of the 16-bit fields.
    char text[64];
    std::snprintf(text, sizeof text, kCommandTimeFormat, time.wYear, time.wMonth, time.wDay, time.wHour,
                  time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

// After the header come a count and, for each file, a fixed record with a flag and a name length,
// then the name's bytes. The flag picks the list. The caller's pointers are written only after the
// last entry, so a reply that breaks off hands over nothing and the holders release both lists.
int AgentCommandClient::ListArchiveFiles(const SYSTEMTIME& start, const SYSTEMTIME& end, IStringList** present,
                                         IStringList** missing) {
    const std::string from = TimeText(start), to = TimeText(end);
    const std::vector<char> payload = BuildPayload({m_repositoryName.c_str(), from.c_str(), to.c_str()});
    CommandCOMMClient link;
    CommandCOMMHeader reply{};
    if (!SendRequest(link, *this, CMD_LIST_ARCHIVE_FILES, payload, reply)) return 0;

    char countBytes[kArchiveFileCountSize];
    if (!link.ReceiveExact(countBytes, sizeof countBytes, kCountMilliseconds)) {
        PrintNoResponse(m_host);
        return 0;
    }
    // The count comes from the agent and only bounds the loop; no memory is sized by it.
    const uint32_t count = ByteIo::GetU32(countBytes);
    ListHolder presentList, missingList;
    presentList.list = new (std::nothrow) CvStringList;
    missingList.list = new (std::nothrow) CvStringList;
    if (!presentList.list || !missingList.list) {
        std::printf("Error: Allocation failure\n");
        return 0;
    }
    // One buffer serves every name, with one byte beyond the longest for the terminator.
    std::vector<char> name(kMaxFileName + 1);
    for (uint32_t i = 0; i < count; ++i) {
        char record[kArchiveFileRecordSize];
        if (!link.ReceiveExact(record, sizeof record, kEntryMilliseconds)) {
            PrintNoResponse(m_host);
            return 0;
        }
        const bool isPresent = static_cast<unsigned char>(record[kArchiveFileRecordFlagOffset]) != 0;
        const uint32_t length = ByteIo::GetU32(record + kArchiveFileRecordLengthOffset);
        // A name longer than any archive name cannot be held; the rest of
        // the reply cannot be trusted either.
        if (length > kMaxFileName) {
            std::printf("Error: The repository agent on '%s' sent a file name of %u bytes, longer than %u.\n",
                        m_host.c_str(), length, kMaxFileName);
            return 0;
        }
        // An empty name has no bytes to wait for, so nothing is received and the entry is added as
        // an empty text.
        if (length > 0 && !link.ReceiveExact(name.data(), length, kEntryMilliseconds)) {
            PrintNoResponse(m_host);
            return 0;
        }
        // Ends the name inside the reused buffer: without it "xy" after "abcdef" would read as
        // "xycdef". The length check above keeps the index within the buffer.
        name[length] = '\0';
        IStringList* target = isPresent ? presentList.list : missingList.list;
        if (!target->AddString(name.data())) {
            std::printf("Error: Allocation failure\n");
            return 0;
        }
    }
    *present = presentList.Take();
    *missing = missingList.Take();
    return 1;
}

int AgentCommandClient::RestoreRepository(const SYSTEMTIME& start, const SYSTEMTIME& end, const char* destServer,
                                          const char* destDatabase, const char* destLogin,
                                          const char* destPassword) {
    const std::string from = TimeText(start), to = TimeText(end);
    // The destination repository suffix is no longer used: always empty.
    std::vector<char> payload = BuildPayload({m_repositoryName.c_str(), from.c_str(), to.c_str(), destServer,
                                              destDatabase, "", destLogin, destPassword});
    CommandCOMMClient link;
    CommandCOMMHeader reply{};
    int sent = SendRequest(link, *this, CMD_RESTORE_REPOSITORY, payload, reply);
    // Done before the result is looked at, so the payload is cleared after a failed request too.
    WipeSecret(payload.data(), payload.size());
    if (!sent) return 0;
    if (reply.length == 0) return 1;
    // The reply's payload is read and not used.
    if (!link.Drop(reply.length, kRestorePayloadMilliseconds)) {
        PrintNoResponse(m_host);
        return 0;
    }
    return 1;
}

extern "C" {

// Clears both outputs before the exchange, so the caller finds null after a failure. When one of
// the four pointers is null it returns 0 at once, prints nothing and leaves the outputs as they
// were.
int ListArchiveFiles(const char* server, const char* database, const SYSTEMTIME* start, const SYSTEMTIME* end,
                     IStringList** present, IStringList** missing) {
    if (!start || !end || !present || !missing) return 0;
    *present = nullptr;
    *missing = nullptr;
    AgentCommandClient client(server, database);
    return client.ListArchiveFiles(*start, *end, present, missing);
}

// Only the times must be given. Null names, login or password are sent as empty texts.
int RestoreRepository(const char* server, const char* database, const SYSTEMTIME* start, const SYSTEMTIME* end,
                      const char* destServer, const char* destDatabase, const char* destLogin,
                      const char* destPassword) {
    if (!start || !end) return 0;
    AgentCommandClient client(server, database);
    return client.RestoreRepository(*start, *end, destServer, destDatabase, destLogin, destPassword);
}

}  // extern "C"
