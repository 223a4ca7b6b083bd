#include "AuditCommandSet.h"

#include <cstring>
#include <memory>
#include <string.h>

#include "Logger.h"
#include "RuntimeHelpers.h"
#include "StringUtil.h"

namespace CvAudit {

namespace {

constexpr const char* kNotInitialized =
    "The collection agent is not initialized, see event log on %s for details";

std::string Text(const char* format, const char* a, const char* b = "") {
    std::string out;
    StrFormat(out, format, a, b);
    return out;
}

}  // namespace

void SplitCommandNames(const char* payload, DWORD length, char separator, std::string& server, std::string& database) {
    std::string text(payload, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
    size_t at = text.find(separator);
    server = text.substr(0, at);
    database = at == std::string::npos ? std::string() : text.substr(at + 1);
    size_t end = database.find('\0');
    if (end != std::string::npos) database.resize(end);
    end = server.find('\0');
    if (end != std::string::npos) server.resize(end);
}

ThreadSession* AuditCommandAllocateObject() { return new AuditCommandSession; }

int AuditCommandSession::NakNotInitialized(const char* format) {
    return Nak(Text(format, m_computerName.c_str()).c_str());
}

int AuditCommandSession::ProcessProtocol() {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer) {
        CvError("CommandCOMMSession::ProcessProtocol(), cannot allocate buffer");
        Stop();
        return 0;
    }
    m_computerName = GetComputerName();
    for (;;) {
        std::memset(buffer.get(), 0, kBufferSize);
        CommandCOMMHeader header;
        if (!ReadHeader(header)) break;
        if (!Serve(header, buffer.get() + kCommandHeaderSize)) break;
    }
    explicit_bzero(buffer.get(), kBufferSize);
    Stop();
    return 0;
}

bool AuditCommandSession::Serve(const CommandCOMMHeader& header, char* payload) {
    auto* context = GetServer() ? static_cast<AuditCommandContext*>(GetServer()->GetContext()) : nullptr;
    CAuditCollectionMgr* manager = context && context->manager ? context->manager() : nullptr;
    std::string server, database;
    switch (header.command) {
    case CMD_RESTART:
        Nak("Function not supported\n");
        return true;
    case CMD_PING:
    case CMD_VERSION:
    case CMD_PLATFORM:
        Ack(0, nullptr);
        return true;
    case CMD_ACK:
    case CMD_NAK:
        return true;
    case CMD_ADDREPOSITORY:
    case CMD_RESERVED_12:
    case CMD_RESERVED_13:
    case CMD_ADDREPSERVER:
    case CMD_DELETE_REPOSITORY:
    case CMD_DELETE_REP_SERVER:
        if (header.length && !DropPayload(payload, kPayloadCapacity, header.length)) return false;
        Nak("Function not supported by collection agent\n");
        return true;
    case CMD_COLLECT_NOW:
    case CMD_ADD_DATABASE:
    case CMD_ADD_SERVER:
    case CMD_DELETE_DATABASE:
    case CMD_DELETE_SERVER:
    case CMD_PURGE_COLLECTION_HISTORY:
        break;
    default:
        Nak("Unknown command");
        CvError("Unknown Command\n");
        return false;
    }
    // An oversize length is refused before anything is read.
    if (!ReadPayload(payload, kPayloadCapacity, header.length)) return false;
    char separator = header.command == CMD_PURGE_COLLECTION_HISTORY ? '\0' : ':';
    SplitCommandNames(payload, header.length, separator, server, database);
    switch (header.command) {
    case CMD_COLLECT_NOW:
        if (!manager) return NakNotInitialized(kNotInitialized), true;
        if (manager->CollectNow(server.c_str()))
            Ack(0, nullptr);
        else
            Nak(Text("On Demand collection failed, see event log on %s for details", m_computerName.c_str()).c_str());
        return true;
    case CMD_ADD_DATABASE:
        if (!manager) return NakNotInitialized(kNotInitialized), true;
        if (manager->AddDB(server.c_str(), database.c_str()))
            Ack(0, nullptr);
        else
            Nak(manager->GetLastErrorText().c_str());
        return true;
    case CMD_DELETE_DATABASE:
        if (!manager) return NakNotInitialized(kNotInitialized), true;
        if (manager->DeleteDB(server.c_str(), database.c_str()))
            Ack(0, nullptr);
        else
            Nak(manager->GetLastErrorText().c_str());
        return true;
    case CMD_DELETE_SERVER:
        if (!manager) return NakNotInitialized(kNotInitialized), true;
        manager->RemoveServer(server.c_str());
        Ack(0, nullptr);
        return true;
    case CMD_PURGE_COLLECTION_HISTORY:
        if (!manager) return NakNotInitialized("Collection agent is not initialized, see event log on %s for details"), true;
        if (manager->ClearCollectionHistory(server.c_str(), database.c_str()))
            Ack(0, nullptr);
        else
            Nak("Purging collection history failed\n");
        return true;
    case CMD_ADD_SERVER: {
        if (!manager || !context->lookupServer) return NakNotInitialized(kNotInitialized), true;
        AuditedServerSettings settings;
        if (!context->lookupServer(server.c_str(), settings)) {
            Nak(Text("The collection agent failed to find server configuration for '%s', see event log on %s for "
                     "details",
                     server.c_str(), m_computerName.c_str())
                    .c_str());
            return true;
        }
        int added = manager->AddServer(server.c_str(), settings.login.c_str(), settings.password.c_str(),
                                       settings.configDb.c_str(), settings.platform.c_str(), 0);
        explicit_bzero(settings.password.data(), settings.password.size());
        if (added)
            Ack(0, nullptr);
        else
            Nak(manager->GetLastErrorText().c_str());
        return true;
    }
    default:
        return false;
    }
}

}  // namespace CvAudit
