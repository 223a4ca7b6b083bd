// The stand-in's wire protocol from an untrusted peer. The first input byte
// chooses how the rest is read: 0, as the payload of a message of every type
// in turn, each decoded by its own decoder; 1, as a stream of frames read
// from a socket and each decoded by the decoder of its message type.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "Protocol.h"

using namespace SqlStandin::Wire;

namespace {

template <typename M> void DecodeAs(const std::string& payload) {
    Decoder d(payload.data(), payload.size());
    M message;
    Decode(d, message);
}

void DecodeByType(MessageType type, const std::string& payload) {
    switch (type) {
        case MessageType::Login: return DecodeAs<LoginRequest>(payload);
        case MessageType::ExecDirect: return DecodeAs<ExecRequest>(payload);
        case MessageType::Prepare: return DecodeAs<PrepareRequest>(payload);
        case MessageType::SetAutocommit: return DecodeAs<SetAutocommitRequest>(payload);
        case MessageType::EndTran: return DecodeAs<EndTranRequest>(payload);
        case MessageType::Catalog: return DecodeAs<CatalogRequest>(payload);
        case MessageType::LoginReply: return DecodeAs<LoginReply>(payload);
        case MessageType::BatchReply: return DecodeAs<BatchReply>(payload);
        case MessageType::DescribeReply: return DecodeAs<DescribeReply>(payload);
        case MessageType::StatusReply: return DecodeAs<StatusReply>(payload);
        case MessageType::StreamRows: return DecodeAs<StreamRowsReply>(payload);
        default: return;
    }
}

void DecodeAsEveryType(const std::string& payload) {
    for (int type = 0; type < 256; ++type) DecodeByType(static_cast<MessageType>(type), payload);
}

void ReadFrames(const std::string& stream) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    std::thread peer([&] {
        for (size_t done = 0; done < stream.size();) {
            ssize_t n = send(pair[1], stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(pair[1]);
    });
    MessageType type;
    std::string payload;
    while (RecvFrame(pair[0], type, payload)) DecodeByType(type, payload);
    close(pair[0]);
    peer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 0)
        DecodeAsEveryType(rest);
    else if (data[0] == 1)
        ReadFrames(rest);
    return 0;
}
