// CvFTP: one file at a time over a TCP connection, from a sender to a
// receiving server, in blocks of at most 8192 bytes, each acknowledged
// before the next is sent, closed by a verification exchange and an end of
// transfer (wire format in CvFTPProtocol.h).
//
// Both ends use CvFTPSession. The server, CvFTPServer, runs the receiving
// side on one thread per connection and asks its owner, through
// ICvFTPServerParentCallback, where each file goes and whether it is
// refused, and tells it when the file has arrived. The sender connects a
// CvFTPSession with Connect and calls Put on its own thread.
//
// A file is received under a temporary name in the receive directory and
// gets its own name only once its last block has been written, flushed and
// verified; an unfinished file is removed. Only a bare file name is taken
// from the peer.
#pragma once

#include <vector>

#include "BufPool.h"
#include "CrString.h"
#include "CvFTPProtocol.h"
#include "CvTypes.h"
#include "Mutex.h"
#include "TCPIPSrv.h"

class CvFTPSession;

// Implemented by the owner of a CvFTPServer; called on the session threads,
// so an implementation is thread-safe across sessions. Each result is a
// Win32-style code, 0 for success.
class ICvFTPServerParentCallback {
public:
    // A read request; nonzero is sent back as ERROR, 0 lets the server
    // refuse the read itself (reading is not offered).
    virtual DWORD RRQCallback(CvFTPSession* session, char* fileName, char* mode) = 0;
    // A write request for a bare file name, before the file is created;
    // nonzero refuses it (183: the sender counts the file as delivered).
    // The callback may choose the directory with SetReceiveDirectory.
    virtual DWORD WRQCallback(CvFTPSession* session, char* fileName, char* mode) = 0;
    // flag 1: the file has arrived whole, under its name, closed; nonzero
    // is sent to the sender as ERROR instead of END. flag 0: the transfer
    // failed and the unfinished file is gone; fileName is empty when no
    // write request was accepted on the connection.
    virtual DWORD ReceiveCompleteCallback(CvFTPSession* session, char* fileName, DWORD flag) = 0;
    // Not called: reading is not offered.
    virtual DWORD SendCompleteCallback(CvFTPSession* session, char* fileName, DWORD flag) = 0;

protected:
    ~ICvFTPServerParentCallback() = default;
};

// One of a session's three rotating 64 KB file buffers.
struct _VectoredIOBufDesc {
    enum : DWORD { Empty = 0, Busy = 1, Full = 2 };

    Mutex m_lock;
    DWORD m_capacity = 0;
    DWORD m_used = 0;           // bytes of valid data
    DWORD m_state = Empty;
    DWORD m_eof = 0;            // the buffer ends the file
    DWORD m_fillPosition = 0;   // receiving side
    BYTE* m_buffer = nullptr;   // from TheCvFTPSessionReadBufPool
};

class CvFTPSession : public TCPIPSession {
public:
    CvFTPSession();
    ~CvFTPSession() override;

    // From TheCvFTPSessionBufPool; null when the pool has no buffer.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* session) noexcept;

    using TCPIPSession::Initialize;
    // Sending side: how many times a block is sent again after a failed
    // acknowledgement; makes the session idle. 1.
    int Initialize(unsigned short attempts);
    // Receiving side (the middle argument is not used). 1.
    int Initialize(const char* receiveDirectory, DWORD unused, ICvFTPServerParentCallback* callback);

    // Sends the file at path (after Connect); the mode text travels in the
    // write request. 1 when the server confirmed the file or already had
    // it; else 0 with the last error and message set.
    int Put(const char* path, const char* mode, void* unused);

    // The receiving loop, until the connection ends.
    int ProcessProtocol() override;

    // False when the file buffers could not be allocated.
    bool HasBuffers() const;

    const char* GetReceiveDirectory() const { return m_receiveDirectory; }
    // For WRQCallback: where the file of this request is stored. False
    // (nothing changed) for a directory of more than 259 characters.
    bool SetReceiveDirectory(const char* directory);
    const char* GetReceivedFileName() const { return m_receivedFileName; }
    DWORD GetLastError() const { return m_lastError; }
    const char* GetLastMessage() const { return m_lastMessage.safe_c_str(); }

    // Waits of the exchange, in milliseconds.
    static constexpr DWORD kWrqAckMs = 90000;
    static constexpr DWORD kDataAckMs = 20000;
    static constexpr DWORD kVerifyMs = 120000;
    static constexpr DWORD kTextByteMs = 3000;
    static constexpr DWORD kVerifyChecksumMs = 20000;
    static constexpr DWORD kEndMs = 120000;
    static constexpr DWORD kFieldMs = 5000;
    static constexpr DWORD kDataBytesMs = 10000;
    static constexpr DWORD kVerifyAckMs = 5000;

private:
    static constexpr int kBufferCount = 3;
    // Received bytes wait here until the protocol takes them, so that one
    // recv brings a whole packet and its fields cost no further calls.
    static constexpr DWORD kInputCapacity = CvFTPProtocol::kDataHeaderSize + CvFTPProtocol::kMaxBlockLength;

    // Sending side.
    int OpenFile(const char* path);
    int StartSend(const char* name, const char* mode, const char* path);
    int SendFile(const char* name, const char* mode);
    int SendWRQ(const char* name, const char* mode);
    int FillBuffer(_VectoredIOBufDesc& buffer);
    int SendNextBuffer();
    int TransferBuffer(_VectoredIOBufDesc& buffer);
    int SendAllBuffers();
    int WaitForTransferVerification(const char* name, bool& verified);
    int WaitForEndTransfer(const char* name);
    void ReadPeerError();

    // Receiving side.
    void ServerLoop(char* buffer);
    int ReadRequestTexts(char* name, char* mode);
    void HandleRequestRRQ();
    int HandleRequestWRQ();
    int HandleRequestDATA(char* buffer);
    int HandleRequestVERIFY();
    DWORD HandleRRQ();
    DWORD HandleWRQ(const char* name, const char* mode);
    int GetBlock(char* buffer, DWORD length, DWORD& received);
    int HandleDataBlock(DWORD block, const char* data, DWORD length, WORD last);
    int WritePacketToFileBuffer(const char* data, DWORD length, WORD last);
    int SwitchWriteBuffer();
    int WriteBuffer(_VectoredIOBufDesc& buffer);
    int WriteAllBuffers();
    int FinishReceivedFile(DWORD lastBlock);
    DWORD PublishReceivedFile();
    int HandleVerifyTransfer();
    int SendVerify(const char* name, DWORD blocksReceived, DWORD lastBlock);
    int SendEndTransfer();
    void HandleReceiveError();
    void AbortReceivedFile();
    void ResetReceiveState();

    // Both sides.
    // One receive into the input, which must be empty; `got` counts what
    // came. As receive: with quietTimeout a time-out returns 1 and nothing.
    // midPacket: part of the packet has come, so the rest is most likely
    // there already and is taken before any wait.
    int FillInput(DWORD timeoutMs, int quietTimeout, bool midPacket, DWORD& got);
    // Moves up to length bytes of the input to buffer; how many.
    DWORD TakeInput(char* buffer, DWORD length);
    // Waits until all of length bytes have arrived or the time passes;
    // `received` counts what came. 1 when the whole field arrived.
    int ReceiveField(char* buffer, DWORD length, DWORD timeoutMs, DWORD& received);
    int ReceiveField(char* buffer, DWORD length, DWORD timeoutMs);
    // One byte at a time, each within perByteMs, until a NUL: the count with
    // the NUL; 0 when a byte did not arrive; -1 when no NUL came within
    // capacity bytes.
    int ReadZeroTermString(char* buffer, DWORD capacity, DWORD perByteMs);
    int Ack(WORD value);
    int SendError(DWORD code);
    void CloseFile();
    void KeepMessage(const char* format, ...);
    void ResetBuffer(_VectoredIOBufDesc& buffer);

    int m_file;                                // the file being sent or received; -1 when none
    _VectoredIOBufDesc m_buffers[kBufferCount];
    WORD m_fillIndex;
    WORD m_sendIndex;                          // sending side only
    DWORD m_blockCounter;                      // next block number to send
    WORD m_attempts;
    char m_receiveDirectory[MAX_PATH];
    ULONGLONG m_fileOffset;                    // next position to read or write
    char m_receivedFileName[MAX_PATH];         // name of the accepted write request; empty when none
    DWORD m_blocksReceived;
    ICvFTPServerParentCallback* m_callback;    // null on the sending side
    DWORD m_lastError;
    CrString m_lastMessage;
    int m_directory;                           // receive directory of the open file; -1 when none
    char m_temporaryName[64];                  // temporary name of the file being received; empty when none
    const char* m_sendingPath;                 // the file of the current Put, for messages
    bool m_peerReportedError;                  // the receiver sent ERROR with its code
    DWORD m_inputStart;                        // m_input[m_inputStart, m_inputEnd): received, not yet taken
    DWORD m_inputEnd;
    char m_input[kInputCapacity];
};

class CvFTPServer : public TCPIPSrv {
public:
    CvFTPServer(unsigned short port, DWORD ipAddress, const char* receiveDirectory,
                ICvFTPServerParentCallback* callback);

    int InitSession(TCPIPSession* session, const SOCKET& socket, const sockaddr_in& peer) override;

    // Peers (IPv4 addresses in network order) whose connections are taken;
    // an empty list takes every peer. Others are closed before anything is
    // read from them.
    void SetAllowedPeers(const std::vector<DWORD>& addresses);

private:
    bool IsAllowedPeer(DWORD address);

    char m_receiveDirectory[MAX_PATH];
    ICvFTPServerParentCallback* m_callback;
    PeerAllowList m_allowedPeers;  // empty: every peer
};

// The session factory of CvFTPServer: a new CvFTPSession, or null when its
// pools cannot supply it.
ThreadSession* CvFTPAllocateObject();

// Session objects, one buffer per object.
extern BufPool TheCvFTPSessionBufPool;
