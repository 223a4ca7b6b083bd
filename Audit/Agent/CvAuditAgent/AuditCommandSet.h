// The collection agent's command set on the common command link: each
// connection reads one request after the other and calls the collection
// manager. Payload texts are a server name; a server name, a colon and a
// database name; or a server name, a NUL and a database name. Payloads are
// never logged.
#pragma once

#include <functional>
#include <string>

#include "CollectionMgr.h"
#include "CommandCOMM.h"

namespace CvAudit {

// What the sessions reach, given to the command server as its context.
struct AuditCommandContext {
    // The running manager, or null while the agent is not up.
    std::function<CAuditCollectionMgr*()> manager;
    // The audited server's registry settings (command 15); false when they
    // cannot be read or there are no settings.
    std::function<bool(const char* server, AuditedServerSettings& settings)> lookupServer;
};

class AuditCommandSession final : public CommandCOMMSession {
public:
    // The receive buffer: the header, the payload and its ending NUL.
    static constexpr DWORD kBufferSize = 65536;
    static constexpr DWORD kPayloadCapacity = kBufferSize - kCommandHeaderSize - 1;

    int ProcessProtocol() override;

private:
    // false when the connection is to end.
    bool Serve(const CommandCOMMHeader& header, char* payload);
    int NakNotInitialized(const char* format);
    std::string m_computerName;
};

ThreadSession* AuditCommandAllocateObject();

// A payload's two names, split at the first separator (':' or '\0') with a
// trailing carriage return and line feed cut; the database is empty
// without a separator. Each name ends at its first NUL.
void SplitCommandNames(const char* payload, DWORD length, char separator, std::string& server,
                       std::string& database);

}  // namespace CvAudit
