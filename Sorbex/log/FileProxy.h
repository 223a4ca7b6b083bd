// File proxies: the one interface through which the log reader reads log
// and data files. The online log's proxies read through the server-resident
// log server; the two local forms read a backup file on the local disk:
//
//   CFileProxy        the log server's named pipe (a message socket)
//   CTCPProxy         the log server over TCP
//   CBackupFileProxy  one log backup; file number 0 and every data-file
//                     request go to the online log's proxy (its parent)
//   CLocalFileProxy   one backup file for the backup data set
#pragma once

#include <memory>
#include <string>

#include "CvTypes.h"
#include "LogServerProtocol.h"
#include "log/PageCache.h"
#include "log/TCPSession.h"

class IFileProxy {
public:
    virtual ~IFileProxy() = default;

    // Opens the connection to the log server: server or address text, pipe
    // path or port text, number of online log files.
    virtual int Attach(const char* server, const char* pipeOrPort, uint32_t numberOfFiles) = 0;
    virtual int Detach() = 0;
    // Reads length bytes at offset of a log file (1 and up for the online
    // log files, 0 for the primary data file).
    virtual int ReadLogFile(uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                            uint32_t* bytesRead) = 0;
    // The descriptor of the pipe, socket or file; -1 when there is none.
    virtual int GetHandle() = 0;
    // One 8192-byte data page; *page is set to (or, for a local file, must
    // already designate) the page's bytes.
    virtual int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) = 0;
    virtual int ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                             uint32_t* bytesRead) = 0;
    virtual void SetReadAhead(int mode) = 0;
    virtual void FlushCache() = 0;
    // One request to the log server: kind 1 a log file, 2 a data file.
    virtual int ReadData(uint32_t kind, uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                         uint32_t* bytesRead) = 0;

    bool IsValid() const { return m_valid; }
    uint32_t GetNumberOfFiles() const { return m_numberOfFiles; }

protected:
    bool m_valid = false;
    uint32_t m_numberOfFiles = 0;
};

// Opens a file on the local disk for reading: the descriptor, or -1 after
// logging "Failed to open the backup file" with the system error.
int OpenBackupFileForReading(const std::u16string& fileName);
// Logs a failed file operation at error severity with the system error's
// code and text; the text also becomes the thread's last error text.
void ReportFileError(DWORD error, const std::string& text);
// Reads up to length bytes at offset, stopping only at the end of the file:
// 1 with the bytes read, 0 after logging "ReadFile() failed".
int ReadLocalFileAt(int fd, uint64_t offset, uint32_t length, void* buffer, uint32_t* bytesRead);

class CBackupFileProxy : public IFileProxy {
public:
    // The parent is the online log's proxy (not owned); it may be null when
    // no online log is attached, and then its requests fail.
    CBackupFileProxy(const std::u16string& fileName, IFileProxy* parent);
    ~CBackupFileProxy() override;
    CBackupFileProxy(const CBackupFileProxy&) = delete;
    CBackupFileProxy& operator=(const CBackupFileProxy&) = delete;

    // A backup file is never attached to a log server.
    int Attach(const char* server, const char* pipeOrPort, uint32_t numberOfFiles) override;
    int Detach() override;
    int ReadLogFile(uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                    uint32_t* bytesRead) override;
    int GetHandle() override { return m_fd; }
    int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) override;
    int ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                     uint32_t* bytesRead) override;
    void SetReadAhead(int mode) override;
    void FlushCache() override;
    int ReadData(uint32_t kind, uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                 uint32_t* bytesRead) override;

private:
    int m_fd;
    IFileProxy* m_parent;  // the online log's proxy, not owned
};

class CLocalFileProxy : public IFileProxy {
public:
    // Valid whether or not the file opened; every read then tests the file.
    explicit CLocalFileProxy(const std::u16string& fileName);
    ~CLocalFileProxy() override;
    CLocalFileProxy(const CLocalFileProxy&) = delete;
    CLocalFileProxy& operator=(const CLocalFileProxy&) = delete;

    int Attach(const char* server, const char* pipeOrPort, uint32_t numberOfFiles) override;
    int Detach() override;
    int ReadLogFile(uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                    uint32_t* bytesRead) override;
    int GetHandle() override { return m_fd; }
    // Reads the page at pageNumber * 8192 into the buffer that *page
    // designates; only a whole page succeeds.
    int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) override;
    int ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                     uint32_t* bytesRead) override;
    void SetReadAhead(int) override {}
    void FlushCache() override {}
    int ReadData(uint32_t kind, uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                 uint32_t* bytesRead) override;

private:
    int m_fd;
};

// What the two log-server proxies share: the request, its reply header and
// the page cache. A form supplies how a request goes out and how the reply
// header and its data come back.
class CLogServerProxy : public IFileProxy {
public:
    CLogServerProxy();
    ~CLogServerProxy() override;
    CLogServerProxy(const CLogServerProxy&) = delete;
    CLogServerProxy& operator=(const CLogServerProxy&) = delete;

    // The secret of the attach (its result row's Key): the first bytes the
    // proxy sends once it is connected.
    void SetAttachKey(uint32_t key) { m_key = key; }

    int ReadLogFile(uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                    uint32_t* bytesRead) override;
    int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) override;
    int ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer,
                     uint32_t* bytesRead) override;
    void SetReadAhead(int mode) override { m_cache.SetReadAheadMode(mode); }
    void FlushCache() override { m_cache.Flush(); }
    // One request and its reply. A refused request (Nak) leaves the
    // connection usable; a reply that announces more bytes than were asked
    // for, or that does not arrive whole, drops the connection.
    int ReadData(uint32_t kind, uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                 uint32_t* bytesRead) override;

    PageCache& GetPageCache() { return m_cache; }
    uint32_t GetSequenceNumber() const { return m_sequence; }

protected:
    virtual bool Connected() const = 0;
    // Sends bytes as one message (pipe) or on the stream (TCP).
    virtual bool SendBytes(const uint8_t* bytes, uint32_t length) = 0;
    // The 17-byte reply header; false after logging the failure.
    virtual bool ReceiveHeader(uint8_t* header) = 0;
    // The count bytes of data the header announced (count <= the buffer's
    // room); false after logging the failure.
    virtual bool ReceiveData(uint8_t* buffer, uint32_t count) = 0;
    // Drops the connection after a reply that cannot be trusted.
    virtual void Drop() = 0;
    // Sends the attach's key; false when the connection failed.
    bool SendKey();

private:
    uint32_t m_sequence = 0;
    uint32_t m_key = 0;
    PageCache m_cache;
};

// The named-pipe proxy. On this platform a pipe of the log server is a
// message-mode Unix socket (SOCK_SEQPACKET) in the pipe folder of the
// server's machine root.
class CFileProxy : public CLogServerProxy {
public:
    CFileProxy();
    ~CFileProxy() override;

    // server: the server the handle is connected to; pipe: the path the
    // attach returned ("\\HOST\pipe\NAME"). The pipe opens only when the
    // path has that form, HOST is the connected server's machine and NAME
    // one the log server gives its pipes for the attach's database (see
    // SetDatabaseName).
    int Attach(const char* server, const char* pipe, uint32_t numberOfFiles) override;
    int Detach() override;
    int GetHandle() override { return m_pipe; }
    // The database whose pipe may be opened.
    void SetDatabaseName(const std::string& name) { m_databaseName = name; }
    const std::string& GetSocketPath() const { return m_socketPath; }

    // The socket file of a pipe path returned for the database by the
    // server's attach; false when the path is not of that form.
    static bool PipeSocketPath(const char* server, const char* pipe, const std::string& database, std::string* path);

protected:
    bool Connected() const override { return m_pipe >= 0; }
    bool SendBytes(const uint8_t* bytes, uint32_t length) override;
    bool ReceiveHeader(uint8_t* header) override;
    bool ReceiveData(uint8_t* buffer, uint32_t count) override;
    void Drop() override;

private:
    // One message into the buffer; its whole length in *length (which may
    // exceed the room: the rest of it is gone).
    bool ReceiveMessage(uint8_t* buffer, uint32_t room, uint32_t* length);

    int m_pipe = -1;
    std::string m_pipePath;    // as the attach returned it
    std::string m_socketPath;  // the socket it names
    std::string m_databaseName;
};

// The TCP proxy: the log server's TCP listener, through a client session.
class CTCPProxy : public CLogServerProxy {
public:
    CTCPProxy();
    ~CTCPProxy() override;

    // address: the IPv4 address in network order as decimal text; port:
    // the port as decimal text.
    int Attach(const char* address, const char* port, uint32_t numberOfFiles) override;
    int Detach() override;
    int GetHandle() override { return m_session.GetSocket(); }
    TCPSession& GetSession() { return m_session; }
    // Whether the IPv4 address (network order) is one of the server's: of
    // this machine for a local server name, else the address the machine
    // map gives the server's machine or its name resolves to.
    static bool IsServerAddress(const char* server, uint32_t address);

protected:
    bool Connected() const override { return m_session.IsRunning(); }
    bool SendBytes(const uint8_t* bytes, uint32_t length) override;
    bool ReceiveHeader(uint8_t* header) override;
    bool ReceiveData(uint8_t* buffer, uint32_t count) override;
    void Drop() override { m_session.Stop(); }

private:
    bool ReadBytesFromSocket(uint8_t* buffer, uint32_t count);

    TCPSession m_session;
};
