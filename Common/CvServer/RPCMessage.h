// One message of the child call channel (ChildProtocol.h) in memory: the
// length field, which writeToHandle fills in, then the body; and a read
// position for scanning the body, which starts behind the length field.
#pragma once

#include <cstdint>
#include <string>

#include "CrString.h"

namespace Corv {

class RPCMessage {
public:
    RPCMessage();
    RPCMessage(const RPCMessage& other);
    RPCMessage& operator=(const RPCMessage& other);

    void addUInt32(uint32_t value);
    // Wide text, sent as UTF-8.
    void addString(const std::u16string& text);

    // Each reads at the read position and moves past the field; throws
    // CvAppException when the field is not all there.
    uint32_t scanUInt32();
    bool scanBool();
    std::u16string scanString();
    // The first integer of the body, without moving the read position.
    uint32_t getErrorCode() const;
    bool isAtEnd() const;

    // Writes the whole message to a file descriptor; Win32::Exception on
    // failure.
    void writeToHandle(int handle);
    // Replaces the message with one read from a file descriptor, reading
    // until the body is whole (a pipe may deliver it in pieces). Refuses a
    // body above kRpcMaxBodySize and an end of input inside the message.
    void readFromHandle(int handle);

    // The message's bytes as they go on the channel (the length field as
    // last written).
    const BYTE* Bytes() const { return m_bytes.Ptr(); }
    int Length() const { return m_bytes.GetLength(); }

private:
    CrBuffer m_bytes;  // length field, then the body
    int m_position;    // read position, from the start of the length field
};

}  // namespace Corv
