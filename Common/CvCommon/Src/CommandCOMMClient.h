// The client side of the command link: one connection to an agent's command
// port, requests sent whole, and replies read until the header and the
// bytes it announces have arrived, however the network splits them, or
// until the time-out ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CommandCOMMProtocol.h"
#include "TCPIPSrv.h"

class CommandCOMMClient {
public:
    CommandCOMMClient() = default;
    ~CommandCOMMClient();
    CommandCOMMClient(const CommandCOMMClient&) = delete;
    CommandCOMMClient& operator=(const CommandCOMMClient&) = delete;

    // host: a machine of the machine map (its address), this computer
    // (loopback), a dotted address or a host name. 1 when connected.
    int Connect(const char* host, unsigned short port);
    // The header and the payload as one stream; 1 when all was sent.
    int Send(uint32_t command, const void* payload, uint32_t length);
    // Exactly `length` bytes within timeoutMs of the call; 0 when the
    // connection ended or the time ran out first.
    int ReceiveExact(void* buffer, size_t length, DWORD timeoutMs);
    int ReceiveHeader(CommandCOMMHeader& header, DWORD timeoutMs);
    // Reads and drops `length` bytes within timeoutMs.
    int Drop(size_t length, DWORD timeoutMs);
    void Close();

private:
    TCPIPSession m_session;
};

// The address through which this computer reaches a machine by its name:
// loopback for this computer, the machine map's address for a machine in
// it, else the name itself.
std::string CommandHostAddress(const char* machine);
