#include "CommandCOMM.h"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <chrono>
#include <cstring>

#include "Logger.h"

BufPool TheCommandCOMMSessionPool __attribute__((init_priority(103)))(kCommandSessionBlockSize, 0);

CommandCOMMSession::CommandCOMMSession() : m_server(nullptr) {}

CommandCOMMSession::~CommandCOMMSession() = default;

void* CommandCOMMSession::operator new(std::size_t size) noexcept {
    if (size > static_cast<std::size_t>(TheCommandCOMMSessionPool.GetBufSiz())) return nullptr;
    return TheCommandCOMMSessionPool.getBuf();
}

void CommandCOMMSession::operator delete(void* session) noexcept {
    if (session) TheCommandCOMMSessionPool.freeBuf(session);
}

int CommandCOMMSession::SendAll(const iovec* pieces, int count) {
    if (send(pieces, count, 1)) return 1;
    CvError("send failed");
    Stop();
    return 0;
}

int CommandCOMMSession::Ack(DWORD length, const void* data) {
    if (length != 0 && !data) return 0;
    unsigned char header[kCommandHeaderSize];
    EncodeCommandHeader(header, CMD_ACK, length);
    iovec pieces[2] = {{header, sizeof header}, {const_cast<void*>(data), length}};
    return SendAll(pieces, length ? 2 : 1);
}

int CommandCOMMSession::Nak(const char* text) {
    const DWORD length = text ? static_cast<DWORD>(strlen(text)) : 0;
    unsigned char header[kCommandHeaderSize];
    EncodeCommandHeader(header, CMD_NAK, length);
    iovec pieces[2] = {{header, sizeof header}, {const_cast<char*>(text), length}};
    SendAll(pieces, length ? 2 : 1);
    return 1;
}

int CommandCOMMSession::ReadHeader(CommandCOMMHeader& header) {
    unsigned char bytes[kCommandHeaderSize];
    DWORD have = 0;
    while (have < sizeof bytes) {
        DWORD received = 0;
        if (!receive(reinterpret_cast<char*>(bytes) + have, static_cast<DWORD>(sizeof bytes) - have, received,
                     kInfiniteWait, 0))
            return 0;
        if (received == 0 && !IsRunning()) return 0;
        have += received;
    }
    header = DecodeCommandHeader(bytes);
    return 1;
}

int CommandCOMMSession::ReadPayload(char* buffer, DWORD capacity, DWORD length) {
    if (length > capacity) {
        // Nothing of it is read: the next bytes could not be told from a header.
        CvError("A command with a payload of %lu bytes was refused, as a command carries at most %lu bytes; "
                "the session is closed.\n",
                static_cast<unsigned long>(length), static_cast<unsigned long>(capacity));
        char text[160];
        snprintf(text, sizeof text,
                 "The command's payload of %lu bytes is longer than the %lu bytes that the agent accepts.\n",
                 static_cast<unsigned long>(length), static_cast<unsigned long>(capacity));
        Nak(text);
        Stop();
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPayloadMilliseconds);
    DWORD have = 0;
    while (have < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        DWORD received = 0;
        if (left.count() <= 0 ||
            !receive(buffer + have, length - have, received, static_cast<DWORD>(left.count()), 1) ||
            (received == 0 && !IsRunning())) {
            if (IsRunning() || left.count() <= 0) CvError("receive() timedout\n");
            Stop();
            return 0;
        }
        have += received;
    }
    return 1;
}

int CommandCOMMSession::DropPayload(char* scratch, DWORD capacity, DWORD length) {
    return length == 0 || ReadPayload(scratch, capacity, length);
}

CommandCOMMServer::CommandCOMMServer(unsigned short port, DWORD ipAddress, SessionFactory factory, void* context)
    : TCPIPSrv(port, ipAddress, factory), m_context(context),
      m_allowedPeers(PeerAllowList::WhenEmpty::AllowLoopback) {}

void CommandCOMMServer::SetAllowedPeers(const std::vector<DWORD>& addresses) { m_allowedPeers.Set(addresses); }

bool CommandCOMMServer::IsAllowedPeer(DWORD address) { return m_allowedPeers.Allows(address); }

int CommandCOMMServer::InitSession(TCPIPSession* session, const SOCKET& socket, const sockaddr_in& peer) {
    if (!IsAllowedPeer(peer.sin_addr.s_addr)) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        CvWarning("The command server refused a connection from %s, which is not an allowed command peer.\n", text);
        return 0;
    }
    auto* commandSession = dynamic_cast<CommandCOMMSession*>(session);
    if (!commandSession) return 0;
    commandSession->SetServer(this);
    return TCPIPSrv::InitSession(session, socket, peer);
}

int ParsePeerList(const char* text, std::vector<DWORD>& addresses, std::string& bad) {
    addresses.clear();
    bad.clear();
    if (!text) return 1;
    const char* p = text;
    while (*p) {
        while (*p == ',' || *p == ';' || *p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ',' && *p != ';' && *p != ' ' && *p != '\t') ++p;
        std::string entry(start, static_cast<size_t>(p - start));
        in_addr address{};
        if (inet_pton(AF_INET, entry.c_str(), &address) != 1) {
            bad = entry;
            addresses.clear();
            return 0;
        }
        addresses.push_back(address.s_addr);
    }
    return 1;
}

bool ApplyCommandAllowedPeers(CommandCOMMServer& server, const char* setting, bool found, const char* agent,
                              const char* senders) {
    std::vector<DWORD> peers;
    std::string bad;
    bool taken = false;
    if (!found) {
        CvWarning("Commands are accepted from this machine only: the CommandAllowedPeers setting of the %s is not "
                  "set. List the addresses of the %s that may send commands (separated by commas) in "
                  "CommandAllowedPeers to accept theirs.\n",
                  agent, senders);
    } else if (!ParsePeerList(setting, peers, bad)) {
        CvError("The CommandAllowedPeers setting holds '%s', which is not an IPv4 address; commands are accepted from "
                "this machine only until it is corrected.\n",
                bad.c_str());
        peers.clear();
    } else {
        taken = true;
    }
    server.SetAllowedPeers(peers);
    return taken;
}
