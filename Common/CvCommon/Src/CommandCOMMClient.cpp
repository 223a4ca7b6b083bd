#include "CommandCOMMClient.h"

#include <chrono>
#include <vector>

#include "Machine.h"

CommandCOMMClient::~CommandCOMMClient() { Close(); }

std::string CommandHostAddress(const char* machine) {
    if (machine == nullptr || *machine == '\0' || Platform::Machine::IsLocal(machine)) return "127.0.0.1";
    Platform::Machine::MachineEntry entry;
    if (Platform::Machine::FindMachine(machine, entry) && !entry.address.empty()) return entry.address;
    return machine;
}

int CommandCOMMClient::Connect(const char* host, unsigned short port) {
    if (!m_session.Initialize()) return 0;
    return m_session.Connect(CommandHostAddress(host).c_str(), port);
}

int CommandCOMMClient::Send(uint32_t command, const void* payload, uint32_t length) {
    char header[kCommandHeaderSize];
    EncodeCommandHeader(header, command, length);
    iovec pieces[2] = {{header, sizeof header}, {const_cast<void*>(payload), length}};
    return m_session.send(pieces, length != 0 && payload != nullptr ? 2 : 1, 1);
}

int CommandCOMMClient::ReceiveExact(void* buffer, size_t length, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* bytes = static_cast<char*>(buffer);
    size_t have = 0;
    while (have < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        DWORD received = 0;
        const size_t want = length - have;
        if (!m_session.receive(bytes + have, static_cast<DWORD>(want > 65536 ? 65536 : want), received,
                               static_cast<DWORD>(left.count()), 1))
            return 0;
        have += received;
    }
    return 1;
}

int CommandCOMMClient::ReceiveHeader(CommandCOMMHeader& header, DWORD timeoutMs) {
    char bytes[kCommandHeaderSize];
    if (!ReceiveExact(bytes, sizeof bytes, timeoutMs)) return 0;
    header = DecodeCommandHeader(bytes);
    return 1;
}

int CommandCOMMClient::Drop(size_t length, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> scratch(length < 65536 ? length : 65536);
    while (length > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        const size_t piece = length < scratch.size() ? length : scratch.size();
        if (!ReceiveExact(scratch.data(), piece, static_cast<DWORD>(left.count()))) return 0;
        length -= piece;
    }
    return 1;
}

void CommandCOMMClient::Close() { m_session.Stop(); }
