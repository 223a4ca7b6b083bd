#include "CvFTP.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteIo.h"
#include "CvException.h"
#include "CvFormat.h"
#include "CvFTPProtocol.h"
#include "Logger.h"
#include "Path.h"
#include "RuntimeHelpers.h"
#include "StringUtil.h"
#include "Win32Error.h"

using namespace CvFTPProtocol;
using ByteIo::GetU16;
using ByteIo::GetU32;
using ByteIo::PutU16;
using ByteIo::PutU32;

BufPool TheCvFTPSessionBufPool __attribute__((init_priority(103)))(static_cast<int>(sizeof(CvFTPSession)), 0);

namespace {

// A name the receiver may create: one file name, nothing that walks out of
// the receive directory or names a device or stream.
bool IsBareFileName(const char* name) {
    size_t length = std::strlen(name);
    if (length == 0 || length >= kTextFieldSize) return false;
    if (std::strcmp(name, ".") == 0 || std::strstr(name, "..")) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F || *p == '/' || *p == '\\' || *p == ':') return false;
    }
    return true;
}

// Temporary names hold a ':', which no accepted peer name holds, so a peer
// can never name (or collide with) a file that is still being received.
std::atomic<unsigned> g_temporaryNameCounter{0};

}  // namespace

// ------------------------------------------------------------ CvFTPSession

CvFTPSession::CvFTPSession()
    : m_file(-1),
      m_fillIndex(0),
      m_sendIndex(0),
      m_blockCounter(0),
      m_attempts(0),
      m_receiveDirectory{},
      m_fileOffset(0),
      m_receivedFileName{},
      m_blocksReceived(0),
      m_callback(nullptr),
      m_lastError(0),
      m_directory(-1),
      m_temporaryName{},
      m_sendingPath(""),
      m_peerReportedError(false),
      m_inputStart(0),
      m_inputEnd(0) {
    for (_VectoredIOBufDesc& buffer : m_buffers) {
        buffer.m_buffer = static_cast<BYTE*>(TheCvFTPSessionReadBufPool.getBuf());
        buffer.m_capacity = buffer.m_buffer ? static_cast<DWORD>(TheCvFTPSessionReadBufPool.GetBufSiz()) : 0;
    }
}

CvFTPSession::~CvFTPSession() {
    AbortReceivedFile();
    CloseFile();
    for (_VectoredIOBufDesc& buffer : m_buffers)
        if (buffer.m_buffer) TheCvFTPSessionReadBufPool.freeBuf(buffer.m_buffer);
}

void* CvFTPSession::operator new(std::size_t size) noexcept {
    if (size > static_cast<std::size_t>(TheCvFTPSessionBufPool.GetBufSiz())) return nullptr;
    return TheCvFTPSessionBufPool.getBuf();
}

void CvFTPSession::operator delete(void* session) noexcept {
    if (session) TheCvFTPSessionBufPool.freeBuf(session);
}

ThreadSession* CvFTPAllocateObject() {
    CvFTPSession* session = new CvFTPSession;
    if (session && !session->HasBuffers()) {
        delete session;
        session = nullptr;
    }
    return session;
}

bool CvFTPSession::HasBuffers() const {
    for (const _VectoredIOBufDesc& buffer : m_buffers)
        if (!buffer.m_buffer) return false;
    return true;
}

int CvFTPSession::Initialize(unsigned short attempts) {
    m_attempts = attempts;
    ThreadSession::Initialize();
    return 1;
}

int CvFTPSession::Initialize(const char* receiveDirectory, DWORD, ICvFTPServerParentCallback* callback) {
    StrCopy(m_receiveDirectory, sizeof m_receiveDirectory, receiveDirectory ? receiveDirectory : "");
    m_lastError = 0;
    m_lastMessage = "";
    m_callback = callback;
    return 1;
}

bool CvFTPSession::SetReceiveDirectory(const char* directory) {
    if (!directory || std::strlen(directory) >= sizeof m_receiveDirectory) return false;
    StrCopy(m_receiveDirectory, sizeof m_receiveDirectory, directory);
    return true;
}

void CvFTPSession::KeepMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = CvVFormat(format, args);
    va_end(args);
    m_lastMessage = text.c_str();
}

void CvFTPSession::ResetBuffer(_VectoredIOBufDesc& buffer) {
    MutexHolder hold(buffer.m_lock);
    buffer.m_state = _VectoredIOBufDesc::Empty;
    buffer.m_used = 0;
    buffer.m_eof = 0;
    buffer.m_fillPosition = 0;
    if (buffer.m_buffer) std::memset(buffer.m_buffer, 0, buffer.m_capacity);
}

void CvFTPSession::CloseFile() {
    if (m_file < 0) return;
    close(m_file);
    m_file = -1;
}

// Called only once everything received has been taken, so each receive
// has the whole input to fill.
int CvFTPSession::FillInput(DWORD timeoutMs, int quietTimeout, bool midPacket, DWORD& got) {
    m_inputStart = m_inputEnd = 0;
    got = 0;
    if (midPacket && !ReceiveReady(m_input, kInputCapacity, got)) return 0;
    if (got == 0 && !receive(m_input, kInputCapacity, got, timeoutMs, quietTimeout)) return 0;
    m_inputEnd = got;
    return 1;
}

DWORD CvFTPSession::TakeInput(char* buffer, DWORD length) {
    DWORD take = m_inputEnd - m_inputStart;
    if (take > length) take = length;
    std::memcpy(buffer, m_input + m_inputStart, take);
    m_inputStart += take;
    return take;
}

int CvFTPSession::ReceiveField(char* buffer, DWORD length, DWORD timeoutMs, DWORD& received) {
    received = TakeInput(buffer, length);
    const bool limited = timeoutMs != kInfiniteWait;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    while (received < length) {
        DWORD wait = kInfiniteWait;
        if (limited) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            wait = left > 0 ? static_cast<DWORD>(left) : 0;
        }
        DWORD got = 0;
        if (!FillInput(wait, 0, received > 0, got)) return 0;
        // Nothing and success: the session was stopped meanwhile; the next
        // receive reports it.
        received += TakeInput(buffer + received, length - received);
    }
    return 1;
}

int CvFTPSession::ReceiveField(char* buffer, DWORD length, DWORD timeoutMs) {
    DWORD received = 0;
    return ReceiveField(buffer, length, timeoutMs, received);
}

int CvFTPSession::ReadZeroTermString(char* buffer, DWORD capacity, DWORD perByteMs) {
    for (DWORD count = 0; count < capacity; ++count) {
        if (!ReceiveField(buffer + count, 1, perByteMs)) {
            buffer[count] = '\0';
            return 0;
        }
        if (buffer[count] == '\0') return static_cast<int>(count + 1);
    }
    buffer[capacity - 1] = '\0';
    return -1;
}

int CvFTPSession::Ack(WORD value) {
    char packet[kShortPacketSize];
    PutU16(packet + kOpcodeOffset, kOpACK);
    PutU16(packet + kShortPacketValueOffset, value);
    return send(packet, sizeof packet, 0);
}

int CvFTPSession::SendError(DWORD code) {
    char packet[kShortPacketSize];
    PutU16(packet + kOpcodeOffset, kOpERROR);
    PutU16(packet + kShortPacketValueOffset, static_cast<uint16_t>(code & 0xFFFF));
    return send(packet, sizeof packet, 0);
}

// ------------------------------------------------------------ sending side

int CvFTPSession::Put(const char* path, const char* mode, void*) {
    if (!path || !mode) return 0;
    m_sendingPath = path;
    m_peerReportedError = false;
    if (!OpenFile(path)) return 0;

    // Only the file's name travels. A bare name has no directory to split
    // off; a name without a dot is sent as it is.
    const char* file = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') file = p + 1;
    std::string splittable = file == path ? std::string("./") + path : std::string(path);
    char base[MAX_PATH];
    char extension[4];
    char name[MAX_PATH];
    if (!ParsePath(splittable.c_str(), nullptr, 0, base, sizeof base, extension, sizeof extension) ||
        !StrFormat(name, sizeof name, std::strchr(file, '.') ? "%s.%s" : "%s", base, extension)) {
        m_lastError = ERROR_INVALID_NAME;
        CvSysError(m_lastError, "ParsePath() failed for file '%s'\n", path);
        CloseFile();
        return 0;
    }
    int result = StartSend(name, mode, path);
    CloseFile();
    return result;
}

int CvFTPSession::OpenFile(const char* path) {
    CvDebug("CvFTPSession::OpenFile, Opening file '%s' for reading.\n", path);
    std::string diskPath = LocalDiskPath(TStringToWideString(path));
    m_file = open(diskPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_file < 0) {
        m_lastError = Win32ErrorFromErrno(errno);
        KeepMessage("CvFTPSession::OpenFile CreateFile() on '%s' failed\n", path);
        CvSysError(m_lastError, "CvFTPSession::OpenFile CreateFile() on '%s' failed\n", path);
        return 0;
    }
    return 1;
}

int CvFTPSession::StartSend(const char* name, const char* mode, const char* path) {
    int result = 0;
    if (m_file >= 0) {
        result = SendFile(name, mode);
    } else {
        CvError("CvFTPSession::StartReader, m_hFile == IHV for file '%s'\n", path);
    }
    if (!result) CvSysError(m_lastError, "StartSend() failed for file '%s'.\n", path);
    return result;
}

int CvFTPSession::SendFile(const char* name, const char* mode) {
    CvDebug("CvFTPSession::SendFile() - THREAD STARTED, TID = %x\n\tSending WRQ for file '%s'\n\t", GetCurrentThreadId(),
            name);
    if (!SendWRQ(name, mode)) {
        if (m_lastError != ERROR_ALREADY_EXISTS) return 0;
        CvWarning("Unexpected transfer state.  %s already exists on repository side.  Assuming successful transfer.\n",
                  name);
        m_lastError = 0;
        m_lastMessage = "";
        return 1;
    }

    m_fileOffset = 0;
    m_fillIndex = 0;
    m_sendIndex = 0;
    for (;;) {
        _VectoredIOBufDesc& buffer = m_buffers[m_fillIndex];
        if (buffer.m_state == _VectoredIOBufDesc::Full && !SendNextBuffer()) {
            m_lastError = ERROR_NET_WRITE_FAULT;
            KeepMessage("SendFile failed during SendNextBuffer() for file %s.\n", name);
            CvSysError(m_lastError, "%s", m_lastMessage.safe_c_str());
            return 0;
        }
        if (!FillBuffer(buffer)) {
            if (m_lastError) CvSysError(m_lastError, "%s", m_lastMessage.safe_c_str());
            else CvError("%s", m_lastMessage.safe_c_str());
            return 0;
        }
        bool endOfFile = buffer.m_eof != 0;
        m_fillIndex = static_cast<WORD>((m_fillIndex + 1) % kBufferCount);
        if (endOfFile) break;
    }
    int allSent = SendAllBuffers();
    m_fillIndex = 0;
    m_sendIndex = 0;
    if (!allSent) {
        m_lastError = ERROR_NET_WRITE_FAULT;
        KeepMessage("SendFile failed during SendNextBuffer() for file %s.\n", name);
        CvSysError(m_lastError, "%s", m_lastMessage.safe_c_str());
        return 0;
    }

    bool verified = false;
    if (!WaitForTransferVerification(name, verified)) {
        KeepMessage("CvFTPSession::SendFile Wait for transfer verification failed for file '%s': ", name);
        CvSysError(m_lastError, "%s", m_lastMessage.safe_c_str());
        return 0;
    }
    if (!verified) {
        m_lastError = ERROR_INVALID_DATA;
        KeepMessage("CvFTPSession::SendFile Verification failed for file '%s': ", name);
        CvSysError(m_lastError, "%s", m_lastMessage.safe_c_str());
        return 0;
    }
    if (!WaitForEndTransfer(name)) {
        // The receiver's own code, when it sent one, says more than a
        // missing END.
        if (!m_peerReportedError) m_lastError = WAIT_TIMEOUT_CODE;
        KeepMessage("CvFTPSession::SendFile File transfer is verified, but wait for end transfer failed for file '%s': ",
                    name);
        CvSysError(m_lastError, "%s", m_lastMessage.safe_c_str());
        return 0;
    }
    CvDebug("CvFTPSession::SendFile() - THREAD EXIT EOF, TID = %x, file successfully sent '%s'\n", GetCurrentThreadId(),
            name);
    return 1;
}

int CvFTPSession::SendWRQ(const char* name, const char* mode) {
    char opcode[kOpcodeSize];
    PutU16(opcode, kOpWRQ);
    const char* failure = nullptr;
    if (!send(opcode, sizeof opcode, 0)) failure = "Error sending write request operator for file '%s'.\n";
    else if (!send(name, static_cast<int>(std::strlen(name) + 1), 0))
        failure = "Error sending write request filename for file '%s'.\n";
    else if (!send(mode, static_cast<int>(std::strlen(mode) + 1), 0))
        failure = "Error sending write request mode for file '%s'.\n";
    if (failure) {
        m_lastError = ERROR_DDE_FAIL;
        KeepMessage(failure, name);
        CvSysError(m_lastError, failure, name);
        return 0;
    }
    char reply[kShortPacketSize];
    if (!ReceiveField(reply, sizeof reply, kWrqAckMs)) {
        m_lastError = ERROR_DDE_FAIL;
        KeepMessage("Write request not acknowledged for file '%s'.\n", name);
        CvSysError(m_lastError, "Write request not acknowledged for file '%s'.\n", name);
        return 0;
    }
    uint16_t value = GetU16(reply + kShortPacketValueOffset);
    if (GetU16(reply + kOpcodeOffset) == kOpACK && value == 0) {
        CvDebug("WRQ ack received for file '%s'.\n", name);
        return 1;
    }
    m_lastError = value;
    KeepMessage("Write request failed for file '%s'.\n", name);
    CvSysError(m_lastError, "Write request failed for file '%s'.\n", name);
    return 0;
}

// Reads stay synchronous: a buffered read of the next 64 KB is quick next
// to the stop-and-wait exchange of the blocks before it.
int CvFTPSession::FillBuffer(_VectoredIOBufDesc& buffer) {
    MutexHolder hold(buffer.m_lock);
    buffer.m_state = _VectoredIOBufDesc::Busy;
    while (buffer.m_used < buffer.m_capacity && !buffer.m_eof) {
        ssize_t got = pread(m_file, buffer.m_buffer + buffer.m_used, buffer.m_capacity - buffer.m_used,
                            static_cast<off_t>(m_fileOffset));
        if (got < 0) {
            if (errno == EINTR) continue;
            m_lastError = Win32ErrorFromErrno(errno);
            KeepMessage("While attempting to transfer the file '%s':\nUnable to read from the file.  ReadFile() failed.\n",
                        m_sendingPath);
            return 0;
        }
        if (got == 0) {
            buffer.m_eof = 1;
            break;
        }
        buffer.m_used += static_cast<DWORD>(got);
        m_fileOffset += static_cast<ULONGLONG>(got);
    }
    buffer.m_state = _VectoredIOBufDesc::Full;
    return 1;
}

int CvFTPSession::SendNextBuffer() {
    _VectoredIOBufDesc& buffer = m_buffers[m_sendIndex];
    if (buffer.m_state != _VectoredIOBufDesc::Full) return 1;
    CvDebug("CvFTPSession::StartSenderThread(), TID = %x, Sending Buffer - %d\n", GetCurrentThreadId(),
            static_cast<int>(m_sendIndex));
    if (!TransferBuffer(buffer)) {
        CvError("CvFTPSession::StartSenderThread(), TID = %x, TransferBuffer FAILED! Buffer %d\n", GetCurrentThreadId(),
                static_cast<int>(m_sendIndex));
        return 0;
    }
    CvDebug("CvFTPSession::StartSenderThread(), TID = %x, Finished Sending Buffer - %d\n", GetCurrentThreadId(),
            static_cast<int>(m_sendIndex));
    m_sendIndex = static_cast<WORD>((m_sendIndex + 1) % kBufferCount);
    return 1;
}

int CvFTPSession::TransferBuffer(_VectoredIOBufDesc& buffer) {
    {
        MutexHolder hold(buffer.m_lock);
        buffer.m_state = _VectoredIOBufDesc::Busy;
    }
    DWORD offset = 0;
    do {
        DWORD remaining = buffer.m_used - offset;
        DWORD length = remaining <= kMaxBlockLength ? remaining : static_cast<DWORD>(kMaxBlockLength);
        WORD last = remaining <= kMaxBlockLength && buffer.m_eof ? 1 : 0;
        DWORD block = m_blockCounter++;
        char header[kDataHeaderSize];
        PutU16(header + kOpcodeOffset, kOpDATA);
        PutU32(header + kDataBlockNumberOffset, block);
        PutU16(header + kDataLastFlagOffset, last);
        PutU16(header + kDataLengthOffset, static_cast<uint16_t>(length));
        // The header and the data leave in one call.
        const iovec packet[] = {{header, sizeof header}, {buffer.m_buffer + offset, length}};
        for (WORD tries = 0;; ++tries) {
            if (!send(packet, 2, 1)) {
                CvError("CvFTP::TransferBuffer, TID=%x, send data failed on block number %d", GetCurrentThreadId(),
                        block);
                return 0;
            }
            char reply[kShortPacketSize];
            if (ReceiveField(reply, sizeof reply, kDataAckMs)) {
                uint16_t opcode = GetU16(reply + kOpcodeOffset);
                uint16_t value = GetU16(reply + kShortPacketValueOffset);
                if (opcode == kOpACK && value == (block & 0xFFFF)) break;
                if (opcode == kOpACK) {
                    m_lastError = value;
                    CvWarning("CvFTP::TransferBuffer send data received bad acknowledgement.\n\tExpected block id: "
                              "%d\tReceived block id: %d\t block length: %d",
                              block & 0xFFFF, static_cast<int>(value), length);
                } else {
                    CvWarning("CvFTP::TransferBuffer send data received something other than an acknowledgement.\n"
                              "\tExpected block id: %d\t block length: %d\n\tReceived opcode: %d",
                              block & 0xFFFF, length, static_cast<int>(opcode));
                }
            } else {
                CvWarning("CvFTP::TransferBuffer send data received no acknowledgement.\n\tExpected block id: %d\t "
                          "block length: %d",
                          block & 0xFFFF, length);
            }
            if (tries >= m_attempts) {
                m_lastError = WAIT_TIMEOUT_CODE;
                CvError("CvFTP::TransferBuffer failed to send block number %d after %d attempts.\n", block,
                        static_cast<int>(tries) + 1);
                return 0;
            }
        }
        offset += length;
    } while (offset < buffer.m_used);
    ResetBuffer(buffer);
    return 1;
}

int CvFTPSession::SendAllBuffers() {
    for (int sent = 0; sent < kBufferCount; ++sent) {
        _VectoredIOBufDesc& buffer = m_buffers[m_sendIndex];
        if (buffer.m_state != _VectoredIOBufDesc::Full) break;
        bool endOfFile = buffer.m_eof != 0;
        if (!SendNextBuffer()) return 0;
        if (endOfFile) break;
    }
    return 1;
}

void CvFTPSession::ReadPeerError() {
    char code[kShortPacketValueSize];
    if (ReceiveField(code, sizeof code, kFieldMs)) {
        m_lastError = GetU16(code);
        m_peerReportedError = true;
        CvError("CvFTP: the receiver refused file '%s' with error %lu.\n", m_sendingPath, m_lastError);
    }
}

int CvFTPSession::WaitForTransferVerification(const char* name, bool& verified) {
    verified = false;
    char opcodeField[kOpcodeSize];
    if (!ReceiveField(opcodeField, sizeof opcodeField, kVerifyMs)) {
        m_lastError = WAIT_TIMEOUT_CODE;
        CvError("CvFTP::WaitForTransferVerification failed to receive a transfer verification packet for file '%s'.\n",
                name);
        return 0;
    }
    uint16_t opcode = GetU16(opcodeField);
    if (opcode != kOpVERIFY) {
        m_lastError = ERROR_BAD_PIPE;
        CvError("CvFTP::WaitForTransferVerification failed to receive a transfer verification packet for file '%s'.  "
                "Received unexpected opcode x%x instead.\n",
                name, static_cast<unsigned>(opcode));
        if (opcode == kOpERROR) ReadPeerError();
        return 0;
    }
    char verifiedName[kTextFieldSize];
    int length = ReadZeroTermString(verifiedName, sizeof verifiedName, kTextByteMs);
    if (length <= 0) {
        m_lastError = length < 0 ? ERROR_INVALID_NAME : ERROR_DDE_FAIL;
        CvError("CvFTP::WaitForTransferVerification failed to receive the file name of the verification for file "
                "'%s'.\n",
                name);
        return 0;
    }
    char tail[kServerVerifyTailSize];
    if (!ReceiveField(tail, sizeof tail, kVerifyChecksumMs)) {
        m_lastError = ERROR_DDE_FAIL;
        CvError("Error verifying transferred file, did not receive checksum for file: '%s'.\n", name);
        return 0;
    }
    if (strcasecmp(verifiedName, name) == 0) {
        Ack(0);
        verified = true;
    } else {
        CvWarning("Verified that a file was transferred, but there was a filename mismatch. \n\tExpected:'%s'\n\t"
                  "Verified:'%s'.\n",
                  name, verifiedName);
        CvDebug("File names not verified\n");
    }
    return 1;
}

int CvFTPSession::WaitForEndTransfer(const char* name) {
    char opcodeField[kOpcodeSize];
    if (!ReceiveField(opcodeField, sizeof opcodeField, kEndMs)) {
        CvError("Wait for end transfer failed while receiving file '%s'.\n", name);
        return 0;
    }
    uint16_t opcode = GetU16(opcodeField);
    if (opcode == kOpEND) return 1;
    CvWarning("Wait for end transfer failed while receiving file '%s'.\nExpected a Transfer Success message.  Received "
              "message opcode = x%x\n",
              name, static_cast<unsigned>(opcode));
    if (opcode == kOpERROR) ReadPeerError();
    return 0;
}

// ---------------------------------------------------------- receiving side

int CvFTPSession::ProcessProtocol() {
    m_lastError = 0;
    m_lastMessage = "";
    void* buffer = TheCVCOMMONBufPool.getBuf();
    if (!buffer) {
        logger.Log(LogError, "TCPIPSession::Start(), cannot allocate buffer", __FILE__, __LINE__);
        return 0;
    }
    ServerLoop(static_cast<char*>(buffer));
    TheCVCOMMONBufPool.freeBuf(buffer);
    return 1;
}

void CvFTPSession::ServerLoop(char* buffer) {
    m_inputStart = m_inputEnd = 0;
    for (;;) {
        char opcodeField[kOpcodeSize];
        if (!ReceiveField(opcodeField, sizeof opcodeField, kInfiniteWait)) {
            KeepMessage("CvFTP Server, session termination\n");
            CvInfo("%s", m_lastMessage.safe_c_str());
            AbortReceivedFile();
            Stop();
            return;
        }
        switch (GetU16(opcodeField)) {
            case kOpRRQ:
                HandleRequestRRQ();
                if (!IsRunning()) return;
                break;
            case kOpWRQ:
                if (!HandleRequestWRQ()) return;
                break;
            case kOpDATA:
                if (!HandleRequestDATA(buffer)) return;
                break;
            case kOpACK:
                break;
            case kOpERROR: {
                char code[kShortPacketValueSize];
                if (!ReceiveField(code, sizeof code, kFieldMs)) {
                    CvWarning("CvFTP Server received an empty error packet during receive for file %s.\n",
                              m_receivedFileName);
                    AbortReceivedFile();
                    Stop();
                    return;
                }
                m_lastError = GetU16(code);
                CvInfo("CvFTP Server received error %d during receive for file %s.\n", static_cast<int>(m_lastError),
                       m_receivedFileName);
                break;
            }
            case kOpVERIFY:
                if (!HandleRequestVERIFY()) return;
                break;
            default:
                SendError(0);
                break;
        }
    }
}

// Reads the name and the mode of a request into fields of kTextFieldSize
// bytes. A text that does not arrive or does not fit ends the session.
int CvFTPSession::ReadRequestTexts(char* name, char* mode) {
    name[0] = '\0';
    mode[0] = '\0';
    int length = ReadZeroTermString(name, kTextFieldSize, kTextByteMs);
    if (length > 0) length = ReadZeroTermString(mode, kTextFieldSize, kTextByteMs);
    if (length > 0) return 1;
    if (length < 0) {
        m_lastError = ERROR_INVALID_NAME;
        KeepMessage("CvFTP Server, a request carried a file name or mode longer than %d characters.\n",
                    static_cast<int>(kTextFieldSize - 1));
    } else {
        m_lastError = ERROR_DDE_FAIL;
        KeepMessage("CvFTP Server, the file name or mode of a request did not arrive.\n");
    }
    HandleReceiveError();
    return 0;
}

void CvFTPSession::HandleRequestRRQ() {
    char name[kTextFieldSize];
    char mode[kTextFieldSize];
    if (!ReadRequestTexts(name, mode)) return;
    DWORD code = m_callback ? m_callback->RRQCallback(this, name, mode) : 0;
    if (code == 0) code = HandleRRQ();
    KeepMessage("Read request failed for file '%s'.\n", name);
    m_lastError = code;
    SendError(code);
}

DWORD CvFTPSession::HandleRRQ() { return E_NOTIMPL; }

int CvFTPSession::HandleRequestWRQ() {
    char name[kTextFieldSize];
    char mode[kTextFieldSize];
    if (!ReadRequestTexts(name, mode)) return 0;
    if (m_file >= 0 || m_temporaryName[0]) {
        CvWarning("CvFTP Server, write request for file '%s' while file '%s' was still being received; the "
                  "unfinished file is discarded.\n",
                  name, m_receivedFileName);
        AbortReceivedFile();
    }
    ResetReceiveState();
    DWORD code = 0;
    if (!IsBareFileName(name)) code = ERROR_INVALID_NAME;
    else if (m_callback) code = m_callback->WRQCallback(this, name, mode);
    if (code == 0) code = HandleWRQ(name, mode);
    if (code) {
        m_lastError = code;
        m_receivedFileName[0] = '\0';
        KeepMessage("Write request failed for file '%s'.  See application event log for details.\n", name);
        CvSysError(code, "%s", m_lastMessage.safe_c_str());
        SendError(code);
    } else {
        Ack(0);
    }
    return IsRunning() ? 1 : 0;
}

DWORD CvFTPSession::HandleWRQ(const char* name, const char*) {
    StrCopy(m_receivedFileName, sizeof m_receivedFileName, name);
    m_blocksReceived = 0;
    m_fileOffset = 0;
    std::string directory = LocalDiskPath(TStringToWideString(m_receiveDirectory));
    std::string path = directory + "/" + name;
    CvDebug("CvFTP::HandleWRQ, Opening file '%s' for writing", path.c_str());

    DWORD code = 0;
    int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
        code = Win32ErrorFromErrno(errno);
    } else {
        // The file is created new: any entry of that name, a symbolic link
        // too, refuses the request.
        struct stat existing;
        if (fstatat(directoryFd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) code = ERROR_ALREADY_EXISTS;
        else if (errno != ENOENT) code = Win32ErrorFromErrno(errno);
    }
    if (!code) {
        std::snprintf(m_temporaryName, sizeof m_temporaryName, "~cvftp:%u:%u.part", static_cast<unsigned>(getpid()),
                      g_temporaryNameCounter.fetch_add(1));
        m_file = openat(directoryFd, m_temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (m_file < 0) {
            code = Win32ErrorFromErrno(errno);
            m_temporaryName[0] = '\0';
        }
    }
    if (code) {
        if (directoryFd >= 0) close(directoryFd);
        CvSysError(code, "HandleWRQ(), CreateFile() on '%s' failed\n", path.c_str());
        return code;
    }
    m_directory = directoryFd;
    CvDebug("CvFTPSession::HandleWRQ, File opened for writing '%s'", path.c_str());
    m_fillIndex = 0;
    m_sendIndex = 0;
    for (_VectoredIOBufDesc& buffer : m_buffers) ResetBuffer(buffer);
    MutexHolder hold(m_buffers[0].m_lock);
    m_buffers[0].m_state = _VectoredIOBufDesc::Busy;
    return 0;
}

int CvFTPSession::HandleRequestDATA(char* buffer) {
    char field[kDataBlockNumberSize];
    DWORD got = 0;
    if (!ReceiveField(field, kDataBlockNumberSize, kFieldMs, got)) {
        if (got == 0)
            KeepMessage("CvFTP Server, receive() failed for '%s'.  Could not parse the block number.\n",
                        m_receivedFileName);
        else
            KeepMessage("CvFTP Server, receive() returned invalid packet length for the block number in file '%s'\n",
                        m_receivedFileName);
        HandleReceiveError();
        return 0;
    }
    DWORD block = GetU32(field);
    if (!ReceiveField(field, kDataLastFlagSize, kFieldMs, got)) {
        if (got == 0)
            KeepMessage("CvFTP Server, receive() failed for file '%s'.  Could not find the last block identifier.\n",
                        m_receivedFileName);
        else
            KeepMessage("CvFTP Server, receive() returned invalid packet length for the last block identifier in file "
                        "'%s'.\n",
                        m_receivedFileName);
        HandleReceiveError();
        return 0;
    }
    WORD last = GetU16(field);
    if (!ReceiveField(field, kDataLengthSize, kFieldMs, got)) {
        if (got == 0)
            KeepMessage("CvFTP Server, receive() failed for file '%s'.\nCould not get the block length.\n",
                        m_receivedFileName);
        else
            KeepMessage("CvFTP Server, receive() returned invalid packet length for the block length in file '%s'.\n",
                        m_receivedFileName);
        HandleReceiveError();
        return 0;
    }
    DWORD length = GetU16(field);
    if (length > kMaxBlockLength) {
        KeepMessage("CvFTP Server, receive() returned invalid packet length. The block length is too large for file "
                    "'%s'.\n",
                    m_receivedFileName);
        HandleReceiveError();
        return 0;
    }
    DWORD received = 0;
    if (!GetBlock(buffer, length, received)) {
        KeepMessage("CvFTP Server, GetBlock() failed while receiving data for file '%s'.\n", m_receivedFileName);
        HandleReceiveError();
        return 0;
    }
    if (received < length) {
        KeepMessage("CvFTP Server, receive() returned invalid packet length of for file '%s'.\n\tExpected length: "
                    "%d\n\tReceived length: %d",
                    m_receivedFileName, length, received);
        HandleReceiveError();
        return 0;
    }
    ++m_blocksReceived;
    if (!HandleDataBlock(block, buffer, length, last)) {
        bool fileLost = m_file >= 0;
        m_lastError = ERROR_INVALID_DATA;
        CvError("CvFTP Server, receive() failed to handle data block %d for file '%s'.\n", block, m_receivedFileName);
        if (fileLost) {
            // A block that could not be written leaves a file that can never
            // be completed: it goes, and the owner learns of it.
            AbortReceivedFile();
            if (m_callback) m_callback->ReceiveCompleteCallback(this, m_receivedFileName, 0);
            m_lastError = ERROR_INVALID_DATA;
        }
        SendError(ERROR_INVALID_DATA);
        return IsRunning() ? 1 : 0;
    }
    Ack(static_cast<WORD>(block & 0xFFFF));
    if (!last) {
        if (length != kMaxBlockLength) {
            m_lastError = ERROR_INVALID_DATA;
            KeepMessage("Invalid block size during cvftp transfer, blocknum= %d, blocksize= %d for file '%s'.\n", block,
                        length, m_receivedFileName);
            HandleReceiveError();
            return 0;
        }
        return IsRunning() ? 1 : 0;
    }
    return FinishReceivedFile(block);
}

int CvFTPSession::GetBlock(char* buffer, DWORD length, DWORD& received) {
    received = TakeInput(buffer, length);
    while (received < length) {
        DWORD got = 0;
        if (!FillInput(kDataBytesMs, 1, true, got)) return 0;
        if (got == 0) break;  // quiet time-out: what has arrived
        received += TakeInput(buffer + received, length - received);
    }
    return 1;
}

int CvFTPSession::HandleDataBlock(DWORD block, const char* data, DWORD length, WORD last) {
    if (m_file < 0) {
        KeepMessage("HandleDataBlock - %d failed due to invalid file handle\n", block);
        return 0;
    }
    return WritePacketToFileBuffer(data, length, last);
}

int CvFTPSession::WritePacketToFileBuffer(const char* data, DWORD length, WORD last) {
    _VectoredIOBufDesc& buffer = m_buffers[m_fillIndex];
    {
        MutexHolder hold(buffer.m_lock);
        DWORD room = buffer.m_capacity - buffer.m_fillPosition;
        if (room < length) {
            std::memcpy(buffer.m_buffer + buffer.m_fillPosition, data, room);
            buffer.m_fillPosition += room;
            if (!SwitchWriteBuffer()) return 0;
            if (!WritePacketToFileBuffer(data + room, length - room, last)) {
                CvError("WritePacketToFileBuffer() failed\n");
                return 0;
            }
            return 1;
        }
        std::memcpy(buffer.m_buffer + buffer.m_fillPosition, data, length);
        buffer.m_fillPosition += length;
    }
    if (last) {
        _VectoredIOBufDesc& current = m_buffers[m_fillIndex];
        MutexHolder hold(current.m_lock);
        current.m_state = _VectoredIOBufDesc::Full;
        current.m_used = current.m_fillPosition;
        current.m_eof = 1;
    }
    return 1;
}

int CvFTPSession::SwitchWriteBuffer() {
    _VectoredIOBufDesc& buffer = m_buffers[m_fillIndex];
    {
        MutexHolder hold(buffer.m_lock);
        buffer.m_state = _VectoredIOBufDesc::Full;
        buffer.m_used = buffer.m_fillPosition;
    }
    if (!WriteBuffer(buffer)) return 0;
    m_fillIndex = static_cast<WORD>((m_fillIndex + 1) % kBufferCount);
    _VectoredIOBufDesc& next = m_buffers[m_fillIndex];
    MutexHolder hold(next.m_lock);
    next.m_state = _VectoredIOBufDesc::Busy;
    next.m_fillPosition = 0;
    next.m_used = 0;
    next.m_eof = 0;
    return 1;
}

// Ordinary positional writes: any length, including a tail that is not a
// whole sector, and every byte is accounted for.
int CvFTPSession::WriteBuffer(_VectoredIOBufDesc& buffer) {
    MutexHolder hold(buffer.m_lock);
    if (buffer.m_state != _VectoredIOBufDesc::Full) return 1;
    buffer.m_state = _VectoredIOBufDesc::Busy;
    DWORD written = 0;
    while (written < buffer.m_used) {
        ssize_t done = pwrite(m_file, buffer.m_buffer + written, buffer.m_used - written,
                              static_cast<off_t>(m_fileOffset + written));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            m_lastError = done < 0 ? Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
            CvSysError(m_lastError, "CvFTPSession::SwitchWriteBuffer, Error Writing File '%s'.\n", m_receivedFileName);
            return 0;
        }
        written += static_cast<DWORD>(done);
    }
    m_fileOffset += buffer.m_used;
    buffer.m_state = _VectoredIOBufDesc::Empty;
    buffer.m_used = 0;
    buffer.m_eof = 0;
    buffer.m_fillPosition = 0;
    std::memset(buffer.m_buffer, 0, buffer.m_capacity);
    return 1;
}

int CvFTPSession::WriteAllBuffers() { return WriteBuffer(m_buffers[m_fillIndex]); }

int CvFTPSession::FinishReceivedFile(DWORD lastBlock) {
    // The end of the file must be on disk before the sender is told that
    // the file is whole.
    bool stored = WriteAllBuffers() != 0;
    if (stored && fsync(m_file) != 0) {
        m_lastError = Win32ErrorFromErrno(errno);
        stored = false;
    }
    if (stored && close(m_file) != 0) {
        m_file = -1;
        m_lastError = Win32ErrorFromErrno(errno);
        stored = false;
    }
    if (!stored) {
        DWORD code = m_lastError ? m_lastError : ERROR_WRITE_FAULT;
        KeepMessage("CvFTP Server, the end of file '%s' could not be written; the transfer failed.\n",
                    m_receivedFileName);
        SendError(code);
        HandleReceiveError();
        if (!m_callback) m_lastError = code;
        return 0;
    }
    m_file = -1;

    if (!SendVerify(m_receivedFileName, m_blocksReceived, lastBlock)) {
        HandleReceiveError();
        return 0;
    }
    DWORD code = PublishReceivedFile();
    if (code) {
        m_lastError = code;
        KeepMessage("CvFTP Server, file '%s' was received but could not be given its name.\n", m_receivedFileName);
        SendError(code);
        HandleReceiveError();
        return 0;
    }
    if (m_callback) {
        m_lastError = m_callback->ReceiveCompleteCallback(this, m_receivedFileName, 1);
        if (m_lastError) {
            CvError("CvFTP Server, receive data verification notification failed for file '%s'.\n", m_receivedFileName);
            SendError(m_lastError);
        } else {
            SendEndTransfer();
        }
    } else {
        SendEndTransfer();
    }
    ResetReceiveState();
    return IsRunning() ? 1 : 0;
}

// The verified file takes its name; an entry that appeared under that name
// meanwhile is never replaced.
DWORD CvFTPSession::PublishReceivedFile() {
    if (renameat2(m_directory, m_temporaryName, m_directory, m_receivedFileName, RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err != EINVAL && err != ENOSYS) return Win32ErrorFromErrno(err);
        // A file system without no-replace renames: a hard link refuses an
        // existing name too.
        if (linkat(m_directory, m_temporaryName, m_directory, m_receivedFileName, 0) != 0)
            return Win32ErrorFromErrno(errno);
        unlinkat(m_directory, m_temporaryName, 0);
    }
    m_temporaryName[0] = '\0';
    close(m_directory);
    m_directory = -1;
    return 0;
}

int CvFTPSession::SendVerify(const char* name, DWORD blocksReceived, DWORD lastBlock) {
    CvDebug("VERIFYING TRANSFERED FILE: %s, %d, %d\n", name, blocksReceived, lastBlock);
    if (static_cast<ULONGLONG>(blocksReceived) != static_cast<ULONGLONG>(lastBlock) + 1) {
        m_lastError = ERROR_INVALID_DATA;
        KeepMessage("Error verifying transferred file, there are missing blocks for file: '%s', received blocks: %d, "
                    "last block: %d\n",
                    name, blocksReceived, lastBlock + 1);
        return 0;
    }
    char opcode[kOpcodeSize];
    PutU16(opcode, kOpVERIFY);
    char tail[kServerVerifyTailSize];
    PutU16(tail + kServerVerifyChecksumOffset, 0);
    const char* failure = nullptr;
    if (!send(opcode, sizeof opcode, 0))
        failure = "Error verifying transferred file, could not send verify operation for file: '%s'";
    else if (!send(name, static_cast<int>(std::strlen(name) + 1), 0))
        failure = "Error verifying transferred file, could not send verify filename for file: '%s'";
    else if (!send(tail, sizeof tail, 0))
        failure = "Error verifying transferred file, could not send checksum for file: '%s'";
    if (failure) {
        m_lastError = ERROR_DDE_FAIL;
        KeepMessage(failure, name);
        return 0;
    }
    char reply[kShortPacketSize];
    if (!ReceiveField(reply, sizeof reply, kVerifyAckMs)) {
        m_lastError = ERROR_DDE_FAIL;
        KeepMessage("Error verifying transferred file, did not receive acknowledgement of verify for filename for "
                    "file: '%s'",
                    name);
        return 0;
    }
    if (GetU16(reply + kOpcodeOffset) != kOpACK) {
        m_lastError = ERROR_DDE_FAIL;
        KeepMessage("Error verifying transferred file, did not receive acknowledgement of verify for file: '%s'", name);
        return 0;
    }
    uint16_t value = GetU16(reply + kShortPacketValueOffset);
    if (value != 0) {
        m_lastError = value;
        KeepMessage("Error verifying transferred file, received negative acknowledgement of verify for file: '%s'",
                    name);
        return 0;
    }
    return 1;
}

int CvFTPSession::SendEndTransfer() {
    char opcode[kOpcodeSize];
    PutU16(opcode, kOpEND);
    if (send(opcode, sizeof opcode, 0)) return 1;
    m_lastError = ERROR_DDE_FAIL;
    CvError("Error sending transfer success status for file: '%s'", m_receivedFileName);
    return 0;
}

int CvFTPSession::HandleRequestVERIFY() {
    char name[kTextFieldSize];
    int length = ReadZeroTermString(name, sizeof name, kTextByteMs);
    if (length <= 0) {
        m_lastError = length < 0 ? ERROR_INVALID_NAME : ERROR_DDE_FAIL;
        KeepMessage("CvFTP Server, TransferVerification failed to receive the file name of a verification for file "
                    "'%s'.\n",
                    m_receivedFileName);
        HandleReceiveError();
        return 0;
    }
    char field[kBlockCountSize];
    if (!ReceiveField(field, kBlockCountSize, kFieldMs)) {
        m_lastError = ERROR_BAD_PIPE;
        KeepMessage("CvFTP Server, TransferVerification failed to receive a valid number of blocks for file '%s'.\n",
                    name);
        HandleReceiveError();
        return 0;
    }
    if (!ReceiveField(field, kChecksumSize, kFieldMs)) {
        m_lastError = ERROR_DDE_FAIL;
        KeepMessage("CvFTP Server, Error verifying transferred file, did not receive checksum for file: '%s'.\n", name);
        HandleReceiveError();
        return 0;
    }
    HandleVerifyTransfer();
    Ack(0);
    return IsRunning() ? 1 : 0;
}

int CvFTPSession::HandleVerifyTransfer() { return 1; }

void CvFTPSession::HandleReceiveError() {
    CvError("%s", m_lastMessage.safe_c_str());
    AbortReceivedFile();
    if (m_callback) m_lastError = m_callback->ReceiveCompleteCallback(this, m_receivedFileName, 0);
    Stop();
}

// Closes the file being received and removes it: only a verified file
// keeps a name in the receive directory.
void CvFTPSession::AbortReceivedFile() {
    // The directory is open exactly while a received file has no name yet.
    if (m_directory < 0) return;
    CloseFile();
    if (m_temporaryName[0] && unlinkat(m_directory, m_temporaryName, 0) != 0 && errno != ENOENT)
        CvSysError(Win32ErrorFromErrno(errno), "CvFTP Server, the unfinished file '%s' could not be removed.\n",
                   m_temporaryName);
    close(m_directory);
    m_directory = -1;
    m_temporaryName[0] = '\0';
}

void CvFTPSession::ResetReceiveState() {
    m_fillIndex = 0;
    m_sendIndex = 0;
    m_receivedFileName[0] = '\0';
    m_blocksReceived = 0;
}

// ------------------------------------------------------------- CvFTPServer

CvFTPServer::CvFTPServer(unsigned short port, DWORD ipAddress, const char* receiveDirectory,
                         ICvFTPServerParentCallback* callback)
    : TCPIPSrv(port, ipAddress, CvFTPAllocateObject), m_receiveDirectory{}, m_callback(callback),
      m_allowedPeers(PeerAllowList::WhenEmpty::AllowAll) {
    StrCopy(m_receiveDirectory, sizeof m_receiveDirectory, receiveDirectory ? receiveDirectory : "");
}

void CvFTPServer::SetAllowedPeers(const std::vector<DWORD>& addresses) { m_allowedPeers.Set(addresses); }

bool CvFTPServer::IsAllowedPeer(DWORD address) { return m_allowedPeers.Allows(address); }

int CvFTPServer::InitSession(TCPIPSession* session, const SOCKET& socket, const sockaddr_in& peer) {
    if (!IsAllowedPeer(peer.sin_addr.s_addr)) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        CvWarning("CvFTP Server refused a connection from %s, which is not an allowed peer.\n", text);
        return 0;
    }
    CvFTPSession* ftpSession = dynamic_cast<CvFTPSession*>(session);
    if (!ftpSession) return 0;
    ftpSession->Initialize(m_receiveDirectory, 512, m_callback);
    return TCPIPSrv::InitSession(session, socket, peer);
}
