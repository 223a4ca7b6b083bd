/*
 * Builds and takes apart length-prefixed messages in one buffer and moves them over a file
 * descriptor. The add methods append big-endian integers and counted UTF-8 text at the end, while
 * the scan methods read the same layout from a separate read position, so fields must be scanned
 * in the order they were added. The length field stays provisional until writeToHandle fills it in
 * just before sending. readFromHandle collects a whole message before it replaces the old one.
 * System call failures and a cut-off input surface as Win32::Exception, a field that is not there
 * as CvAppException.
 */
#include "RPCMessage.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "ByteIo.h"
#include "ChildProtocol.h"
#include "CvException.h"
#include "CvFormat.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace Corv {

namespace {

constexpr unsigned kUtf8CodePage = 65001;

uint32_t GetBE32(const BYTE* p) {
    // The bytes are widened before the shift because a byte of 0x80 or more, promoted to int,
    // would overflow when shifted by 24. The bytes 00 00 01 02 give 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutBE32(BYTE* p, uint32_t v) {
    p[0] = BYTE(v >> 24);
    p[1] = BYTE(v >> 16);
    p[2] = BYTE(v >> 8);
    p[3] = BYTE(v);
}

// Reads exactly `size` bytes, across as many reads as the pipe needs.
// Returns the number read before the end of input; -1 with errno on error.
ssize_t ReadFully(int fd, BYTE* data, size_t size) {
    // A short count tells the caller that the input ended early, which is different from the -1 of
    // a failed read. A size of 0 returns 0 without touching the descriptor.
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the
// host process with SIGPIPE: the signal is blocked for this thread during
// the write and a pending one taken away.
ssize_t WriteNoSignal(int fd, const BYTE* data, size_t size) {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    size_t done = 0;
    ssize_t result = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The clean-up calls below may change errno, and callers turn it into their exception, so it
    // is kept here and put back last.
    int saved = errno;
    if (result < 0 && saved == EPIPE) {
        // A zero timeout makes this a poll: it takes the pending SIGPIPE if there is one and
        // returns at once otherwise. It must come before the old mask is restored, or the signal
        // would be delivered at that moment.
        timespec zero = {0, 0};
        sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return result < 0 ? -1 : static_cast<ssize_t>(done);
}

}  // namespace

// A new message has an empty body: the length field holds 0 and the read position stands right
// behind it, so isAtEnd is true at once.
RPCMessage::RPCMessage() : m_position(kRpcLengthFieldSize) {
    m_bytes.SetSize(64, false);
    m_bytes.SetLength(kRpcLengthFieldSize);
    PutBE32(m_bytes.Ptr(), 0);
}

// The read position is copied too, so a copy goes on scanning where the source stood.
RPCMessage::RPCMessage(const RPCMessage& other) : m_bytes(other.m_bytes), m_position(other.m_position) {}

RPCMessage& RPCMessage::operator=(const RPCMessage& other) {
    if (this != &other) {
        m_bytes = other.m_bytes;
        m_position = other.m_position;
    }
    return *this;
}

// Appends at the end whatever the read position is, and leaves the length field untouched until
// the message is written.
void RPCMessage::addUInt32(uint32_t value) {
    BYTE field[4];
    PutBE32(field, value);
    m_bytes.Memcat(field, 4);
}

void RPCMessage::addString(const std::u16string& text) {
    // The count sent is in UTF-8 bytes, not characters, and no terminator follows: a lone U+00E9
    // goes out as 00 00 00 02 C3 A9.
    std::string utf8 = StrEncode(text, kUtf8CodePage);
    addUInt32(static_cast<uint32_t>(utf8.size()));
    m_bytes.Memcat(utf8.data(), static_cast<int>(utf8.size()));
}

uint32_t RPCMessage::scanUInt32() {
    if (m_bytes.GetLength() - m_position < 4)
        throw CvAppException("Could not read a 32-bit integer from the RPC message.  Already at end of message.");
    uint32_t v = GetBE32(m_bytes.Ptr() + m_position);
    m_position += 4;
    return v;
}

bool RPCMessage::scanBool() { return scanUInt32() != 0; }

// Checks the count and the text before moving, so a failed scan leaves the read position where it
// was.
std::u16string RPCMessage::scanString() {
    static const char kNoString[] =
        "Could not read a string from the RPC message.  Already at end of message, or the message doesn't actually "
        "contain a string here.";
    int left = m_bytes.GetLength() - m_position;
    if (left < 4) throw CvAppException(kNoString);
    uint32_t count = GetBE32(m_bytes.Ptr() + m_position);
    // Compared unsigned, before the cast to int below, so a huge count is refused instead of
    // turning negative. With 10 bytes left, a count of 6 fits exactly and 7 throws.
    if (count > static_cast<uint32_t>(left - 4)) throw CvAppException(kNoString);
    const char* text = reinterpret_cast<const char*>(m_bytes.Ptr() + m_position + 4);
    m_position += 4 + static_cast<int>(count);
    return StrDecode(text, count, kUtf8CodePage);
}

// Reads at a fixed offset, so it gives the same answer before, during and after scanning, and
// throws on an empty body.
uint32_t RPCMessage::getErrorCode() const {
    if (m_bytes.GetLength() < static_cast<int>(kRpcLengthFieldSize) + 4)
        throw CvAppException("Could not read a 32-bit integer from the RPC message.  Already at end of message.");
    return GetBE32(m_bytes.Ptr() + kRpcLengthFieldSize);
}

bool RPCMessage::isAtEnd() const { return m_position == m_bytes.GetLength(); }

void RPCMessage::writeToHandle(int handle) {
    CV_ASSERT(m_bytes.GetSize() >= static_cast<int>(kRpcLengthFieldSize));
    CV_ASSERT(m_bytes.GetLength() >= static_cast<int>(kRpcLengthFieldSize));
    // The length leaves out the field itself: a message with one integer is 8 bytes long and
    // carries the length 4.
    PutBE32(m_bytes.Ptr(), static_cast<uint32_t>(m_bytes.GetLength()) - kRpcLengthFieldSize);
    ssize_t n = WriteNoSignal(handle, m_bytes.Ptr(), static_cast<size_t>(m_bytes.GetLength()));
    if (n < 0) throw Win32::Exception(Win32ErrorFromErrno(errno), "write RPC message to handle");
    if (n != m_bytes.GetLength())
        throw Win32::Exception(ERROR_MORE_DATA, "write RPC message to handle (couldn't write all data)");
}

void RPCMessage::readFromHandle(int handle) {
    BYTE field[kRpcLengthFieldSize];
    ssize_t n = ReadFully(handle, field, sizeof field);
    if (n < 0) throw Win32::Exception(Win32ErrorFromErrno(errno), "read RPC message from handle");
    if (n != static_cast<ssize_t>(sizeof field))
        throw Win32::Exception(ERROR_HANDLE_EOF, "read RPC message from handle (expected 4 bytes)");
    uint32_t body = GetBE32(field);
    // The length comes from the other end, so it is checked before any memory is sized by it and
    // before the additions and casts to int.
    if (body > kRpcMaxBodySize) {
        std::string what = CvFormat("read RPC message from handle (a body of %u bytes is above the limit of %u)", body,
                                    kRpcMaxBodySize);
        throw Win32::Exception(ERROR_INVALID_DATA, what.c_str());
    }
    // The message is gathered in a local buffer, so an exception during the body read leaves this
    // object's old bytes and read position as they were.
    CrBuffer bytes;
    bytes.SetSize(static_cast<int>(kRpcLengthFieldSize + body), false);
    bytes.Memset(field, sizeof field);
    n = ReadFully(handle, bytes.Ptr() + kRpcLengthFieldSize, body);
    if (n < 0) throw Win32::Exception(Win32ErrorFromErrno(errno), "read RPC message body from handle");
    if (n != static_cast<ssize_t>(body))
        throw Win32::Exception(ERROR_HANDLE_EOF,
                               "read RPC message body from handle (the input ended before the whole body arrived)");
    bytes.SetLength(static_cast<int>(kRpcLengthFieldSize + body));
    m_bytes = bytes;
    // Scanning starts afresh; the old position has no meaning in the new bytes.
    m_position = kRpcLengthFieldSize;
}

}  // namespace Corv
