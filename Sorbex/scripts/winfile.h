// A thin file object over an operating-system file handle, in the shape of
// the Win32 calls the log reader was written against, and its buffered form
// with a lock that makes one object usable from several threads.
//
// The schema file of remote analysis is written through CBufferedWinFile;
// the schema-file readers open it with CWinFile and read it through its
// handle. The handle is a POSIX descriptor, -1 while no file is open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "CvTypes.h"

// Access, sharing, creation and attribute values of Open, as CreateFile
// takes them. Sharing and attributes have no POSIX meaning and are accepted
// as given.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001u;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000u;
// Seek methods.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

class CWinFile {
public:
    static constexpr int kInvalidHandle = -1;

    CWinFile() = default;
    virtual ~CWinFile();
    CWinFile(const CWinFile&) = delete;
    CWinFile& operator=(const CWinFile&) = delete;

    // Opens (or creates, by the disposition) the file; 1 when a handle was
    // obtained, else 0 with the Win32 error as the thread's last error.
    // The name is a UTF-8 path; '\' separators are taken as '/'.
    virtual int Open(const char* name, DWORD access, DWORD shareMode, void* securityAttributes,
                     DWORD creationDisposition, DWORD flagsAndAttributes);
    // -1 when no file is open; else closes the handle: 1, or 0 when the
    // close reported an error.
    virtual int Close();
    // 0 when no file is open; a null buffer or a count of 0 writes nothing
    // and succeeds. Otherwise 1 when every byte was written.
    virtual int Write(const void* buffer, DWORD count, DWORD* written);
    // *read receives the count read (0 when no file is open); the result is
    // always 0, the count is the only outcome.
    virtual int Read(void* buffer, DWORD count, DWORD* read);
    // Moves the file position by the 64-bit distance from the method's
    // origin; 1 on success, 0 when no file is open or the seek failed.
    virtual int Seek(LONG distanceLow, LONG distanceHigh, DWORD method);
    // The current position; 1 on success.
    virtual int Tell(uint64_t* position);

    int Handle() const { return m_hFile; }
    bool IsOpen() const { return m_hFile != kInvalidHandle; }

protected:
    int m_hFile = kInvalidHandle;
};

// The buffered, locked form. Write, Flush, Seek, Tell and Close take the
// lock with a wait of 50 minutes; a wait that times out does nothing and
// returns 0 (Close: the time-out code 258, without closing). Open and Read
// take no lock; FlushAndRead holds it only during its flush.
//
// A flush that fails keeps the buffered bytes and makes Flush fail, and
// with it the Seek, Tell or Close that called it: a Seek or Tell after a
// failed flush would report a position the file does not have, and a Close
// would lose the bytes silently. Close still closes the handle.
class CBufferedWinFile : public CWinFile {
public:
    static constexpr DWORD kLockWaitMs = 3000000;
    static constexpr int kWaitTimeout = 258;

    // No buffer and no lock: every write goes straight to the file.
    CBufferedWinFile();
    // Allocates the buffer and the lock; when the buffer cannot be had
    // there is neither.
    explicit CBufferedWinFile(DWORD capacity);
    CBufferedWinFile(const char* name, DWORD access, DWORD shareMode, void* securityAttributes,
                     DWORD creationDisposition, DWORD flagsAndAttributes, DWORD capacity);
    ~CBufferedWinFile() override;

    int Open(const char* name, DWORD access, DWORD shareMode, void* securityAttributes,
             DWORD creationDisposition, DWORD flagsAndAttributes) override;
    int Close() override;
    // A write that does not fit in the free space flushes first; one larger
    // than the whole buffer then goes straight to the file. When the flush
    // that should make room fails, the write fails and nothing of it is
    // taken, so the buffer never holds bytes out of their order.
    int Write(const void* buffer, DWORD count, DWORD* written) override;
    int Read(void* buffer, DWORD count, DWORD* read) override;
    int Seek(LONG distanceLow, LONG distanceHigh, DWORD method) override;
    // After a successful flush the position counts the bytes that were
    // buffered.
    int Tell(uint64_t* position) override;
    virtual int FlushAndRead(void* buffer, DWORD count, DWORD* read);

    // Writes the buffered bytes; 1, or 0 with the bytes kept.
    int Flush();

    DWORD Capacity() const { return m_capacity; }
    DWORD Used() const { return m_used; }

private:
    class LockHolder;
    void Allocate(DWORD capacity);

    // Recursive for its owner, as a Win32 mutex is; null without buffer.
    std::unique_ptr<std::recursive_timed_mutex> m_lock;
    std::unique_ptr<BYTE[]> m_buffer;  // guarded by m_lock
    DWORD m_capacity = 0;
    DWORD m_used = 0;  // guarded by m_lock
};

// A script file: UTF-16 little-endian text after the byte-order mark FF FE,
// no terminating zeros, each line ended by CR LF. Written through the
// runtime library's buffered stream by one writer at a time. A failed open
// or write sets the last error text ("Failed to open the output file, %s",
// "Failed to write to the output file, %s" with the runtime library's text
// for the error); the file is complete only when Close succeeded, which
// includes writing out what the stream still buffers.
class CScriptFile {
public:
    CScriptFile() = default;
    ~CScriptFile();
    CScriptFile(const CScriptFile&) = delete;
    CScriptFile& operator=(const CScriptFile&) = delete;

    // Creates the file (an existing one is replaced). '\' separators are
    // taken as '/'.
    int Open(const char* name);
    bool IsOpen() const { return m_stream != nullptr; }
    int WriteBom();
    int Write(const char16_t* text, size_t units);
    int Write(const char16_t* text);
    int WriteLineEnd();
    // The text and a line end.
    int WriteLine(const char16_t* text);
    // 1, or 0 when the final flush or the close failed; -1 when not open.
    int Close();

private:
    int Failed(int err);

    std::FILE* m_stream = nullptr;
};
