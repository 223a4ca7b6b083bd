// A log server session: serves one attach's files (SQL Server's own open
// descriptors, never closed or moved by the session) to the log reader, one
// request at a time. CLogServer is the named-pipe session, its pipe a
// message-mode Unix socket only the server's own user may connect to;
// CTCPLogServer (TCPServer.h) replaces how requests are read and data
// written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "AbstractThread.h"
#include "CvTypes.h"
#include "Event.h"
#include "LogServerProtocol.h"
#include "Mutex.h"

namespace ServerComponents {

struct FILE_INFO {
    int handle = -1;  // SQL Server's descriptor; -1 when not registered
    DWORD sectorSize = 0;
};

// Waits of the sessions; tests lower them.
struct LogServerTimeouts {
    static std::atomic<int> pipeConnectMs;  // a pipe client must connect within this (120000)
    static std::atomic<int> idleMs;         // a session without a request for this long ends (1800000)
    static std::atomic<int> listenWindowMs; // a TCP client must connect within this (6000)
};

class CLogServer {
public:
    // shutdownFlag: set by the component's Stop; read between requests.
    CLogServer(Win32::Event& shutdown, const std::atomic<bool>& shutdownFlag, uint32_t secret);
    virtual ~CLogServer();
    CLogServer(const CLogServer&) = delete;
    CLogServer& operator=(const CLogServer&) = delete;

    virtual bool isObjectReady() const { return m_buffer != nullptr; }
    bool SetFileInfo(int handle, DWORD sectorSize, unsigned id);
    bool SetDBFile(int handle, DWORD sectorSize, unsigned id);

    // Starts the session's thread, which owns the session from then on and
    // destroys it when it ends; the session is destroyed at once when the
    // thread cannot start. The listening event is set once the pipe waits
    // for its client.
    static bool Start(std::unique_ptr<CLogServer> session, const std::string& pipeName,
                      Win32::Event* listeningEvent);
    void Listen();
    void Dispatch();
    void ReadData(const FILE_INFO& entry, uint64_t offset, uint32_t length);
    bool Ack(uint32_t count);
    bool Nak(uint32_t code);

    static int GetSessionCnt();
    // Ends every pipe session that runs: each gives up its wait for the
    // client, for a request or for room to write a reply.
    static void StopPipeSessions();
    // The socket file of a pipe name.
    static std::string PipeSocketPath(const std::string& pipeName);

protected:
    // Reads one request into the buffer; false ends the session.
    virtual bool ReadCommand();
    virtual bool WriteData(const void* data, size_t length);
    // The reply header and its data: two messages on the pipe, as the
    // protocol has them; one write on a stream.
    virtual bool WriteReply(const uint8_t* header, const void* data, size_t length);
    // The attach's secret, the first bytes a client sends.
    bool CheckSecret();
    // Exactly `length` bytes: one message of that length on the pipe, the
    // next bytes of the stream on TCP.
    virtual bool ReadExactly(uint8_t* out, size_t length);
    bool WaitReadable(int fd);
    // Waits until `fd` has any of `events`; false on the shutdown event,
    // the session's own stop or after the idle time.
    bool WaitFor(int fd, short events, const char* what);

    uint8_t* m_buffer = nullptr;  // kSessionBufferSize + 1 bytes, page-aligned
    size_t m_bytesRead = 0;
    Win32::Event& m_shutdown;
    const std::atomic<bool>& m_shutdownFlag;
    Win32::Event m_stopSession;  // set when the log server stops this session

private:
    friend class CLogServerThread;
    bool CreatePipe();
    bool AcceptConnection();

protected:
    // Serves requests until the client leaves, the shutdown flag is seen or
    // reading fails.
    void Serve();

private:

    FILE_INFO m_logFiles[LogServerProtocol::kFileTableSize];
    unsigned m_logFileCount = 0;
    int m_maxLogFileId = -1;
    FILE_INFO m_dataFiles[LogServerProtocol::kFileTableSize];
    unsigned m_dataFileCount = 0;
    int m_maxDataFileId = -1;
    uint32_t m_secret;
    std::string m_pipeName;
    std::string m_pipePath;
    Win32::Event* m_listeningEvent = nullptr;
    int m_listenSocket = -1;
    int m_pipe = -1;  // the connected client
    uint8_t m_reply[LogServerProtocol::kReplyHeaderSize] = {};
};

// The thread of a pipe session: serves it, then destroys it.
class CLogServerThread : public Win32::AbstractThread {
public:
    explicit CLogServerThread(std::unique_ptr<CLogServer> session);
    ~CLogServerThread() override;

protected:
    void Run() override;

private:
    std::unique_ptr<CLogServer> m_session;
};

// The session threads of the library, kept until they have ended.
void KeepSessionThread(std::unique_ptr<Win32::AbstractThread> thread);
// Forgets every thread that ended; with wait, joins them all first, for at
// most `milliseconds` in all (-1: without limit). A thread that has not
// ended by then is kept. False when any was kept.
bool ReapSessionThreads(bool wait, int milliseconds = -1);

}  // namespace ServerComponents
