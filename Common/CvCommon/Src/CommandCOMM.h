// The command link's server and session frame, shared by both agents. The
// server listens on the agent's command port at its configured address,
// takes connections only from the peers it allows, and gives each one a
// session of the agent's own class (derived from CommandCOMMSession, which
// supplies ProcessProtocol) on a thread of its own. The session base reads
// frame headers and payloads and sends the two replies.
//
// Payloads are never logged: a restore request carries a password.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "BufPool.h"
#include "CommandCOMMProtocol.h"
#include "Mutex.h"
#include "TCPIPSrv.h"

class CommandCOMMServer;

class CommandCOMMSession : public TCPIPSession {
public:
    CommandCOMMSession();
    ~CommandCOMMSession() override;

    // Sessions come from TheCommandCOMMSessionPool; a class larger than
    // its blocks gets none (null).
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* session) noexcept;

    // The agent's request loop.
    int ProcessProtocol() override = 0;

    // Acknowledgement with `length` payload bytes. A nonzero length without
    // data sends nothing and gives 0; otherwise 1 when everything was sent.
    int Ack(DWORD length, const void* data);
    // Refusal with the text (null or empty: length 0); 1.
    int Nak(const char* text);

    // The server that accepted this session (set before the session runs).
    CommandCOMMServer* GetServer() const { return m_server; }
    void SetServer(CommandCOMMServer* server) { m_server = server; }

    static constexpr DWORD kPayloadMilliseconds = 10000;

protected:
    // Reads one whole header, waiting without a time limit however it is
    // split. 0 when the peer closed the connection or it broke.
    int ReadHeader(CommandCOMMHeader& header);
    // Reads exactly `length` payload bytes into `buffer` within
    // kPayloadMilliseconds. A length above `capacity` is refused before
    // anything is read: a refusal is sent, the session is stopped and the
    // result is 0. A payload that does not arrive in time logs
    // "receive() timedout\n" and stops the session (0).
    int ReadPayload(char* buffer, DWORD capacity, DWORD length);
    // Reads and drops `length` payload bytes (at most `capacity`, as
    // ReadPayload) through `scratch`.
    int DropPayload(char* scratch, DWORD capacity, DWORD length);
    // Sends pieces as one stream; on failure logs "send failed" and stops.
    int SendAll(const iovec* pieces, int count);

private:
    CommandCOMMServer* m_server;
};

class CommandCOMMServer : public TCPIPSrv {
public:
    // ipAddress in network order (0: every local address). The factory
    // makes the agent's session class; context is the agent's own object,
    // which its sessions read through GetContext.
    CommandCOMMServer(unsigned short port, DWORD ipAddress, SessionFactory factory, void* context);

    int InitSession(TCPIPSession* session, const SOCKET& socket, const sockaddr_in& peer) override;

    // Peers (IPv4 addresses in network order) whose connections are taken.
    // An empty list takes loopback peers only (127.0.0.0/8).
    void SetAllowedPeers(const std::vector<DWORD>& addresses);
    bool IsAllowedPeer(DWORD address);

    void* GetContext() const { return m_context; }

private:
    void* const m_context;
    PeerAllowList m_allowedPeers;  // empty: loopback peers only
};

// A list of peers from a setting: IPv4 addresses separated by commas,
// semicolons or blanks. 1 with the addresses (network order); 0 with the
// first entry that is not an address in `bad` (the list is then unusable).
int ParsePeerList(const char* text, std::vector<DWORD>& addresses, std::string& bad);

// Sets the server's peers from an agent's CommandAllowedPeers setting
// (`found` false when the value is absent). Absent, the server takes this
// machine only and a warning says which value opens it; a value that is
// not a list of addresses is logged as an error and leaves this machine
// only. `agent` names the agent ("collection agent") and `senders` the
// programs that send it commands ("consoles and deployment tools"). True
// when the setting's list was taken.
bool ApplyCommandAllowedPeers(CommandCOMMServer& server, const char* setting, bool found, const char* agent,
                              const char* senders);

// Blocks of command sessions; every agent's session class fits one.
constexpr int kCommandSessionBlockSize = 1024;
extern BufPool TheCommandCOMMSessionPool;
