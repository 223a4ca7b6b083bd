// File proxies: the one interface through which the log reader reads log
// and data files. The online log's proxies read through the server-resident
// log server; the two forms here read a backup file on the local disk:
//
//   CBackupFileProxy  one log backup; file number 0 and every data-file
//                     request go to the online log's proxy (its parent)
//   CLocalFileProxy   one backup file for the backup data set
#pragma once

#include <string>

#include "CvTypes.h"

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
