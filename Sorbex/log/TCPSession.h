// TCPSession: the log reader's client end of a TCP connection to the log
// server: connect, send, receive with an optional time-out, stop.
#pragma once

#include <cstdint>

#include "CvTypes.h"
#include "Mutex.h"

struct sockaddr_in;

class TCPSession {
public:
    enum State { S_IDLE = 0, S_RUNNING = 2, S_STOPPING = 3 };
    static constexpr int kSocketBufferSize = 8192;

    TCPSession() = default;
    ~TCPSession() { Stop(); }
    TCPSession(const TCPSession&) = delete;
    TCPSession& operator=(const TCPSession&) = delete;

    // address: IPv4 in network order; port: in host order. 1, or 0 after
    // logging the step that failed.
    int Connect(uint32_t address, uint16_t port);
    // All length bytes; waitWritable waits for room before each send.
    int Send(const void* bytes, int length, bool waitWritable);
    // Up to size bytes, at least one; timeoutMs -1 waits without limit. 0
    // when the peer closed, the wait timed out or the socket failed.
    int Receive(void* buffer, int size, int* length, int timeoutMs);
    // The service routine of an accepted socket (which the session then
    // owns): records the socket's buffer sizes and the peer, runs, and
    // sends every received run of bytes back until a receive or a send
    // fails. 1; 0 with "TCPSession::Start, cannot allocate buffer" when no
    // buffer can be had, or for an invalid socket.
    int Start(int socket, const sockaddr_in& peer);
    // Closes the socket; nothing when idle or already stopping.
    void Stop();

    bool IsRunning() const;
    int GetSocket() const;
    int GetSendSize() const { return m_sendSize; }
    int GetReceiveSize() const { return m_receiveSize; }

private:
    // The size of one of the socket's buffers after asking for 8 KB.
    int SetBufferSize(int option, const char* setText, const char* smallText);
    // The size of one of the socket's buffers as the system reports it
    // (8 KB when it cannot say).
    int ReadBufferSize(int option) const;

    mutable Mutex m_lock;
    int m_socket = -1;      // guarded by m_lock
    int m_state = S_IDLE;   // guarded by m_lock
    uint32_t m_address = 0; // peer, network order
    uint16_t m_port = 0;
    int m_sendSize = 0;
    int m_receiveSize = 0;
};
