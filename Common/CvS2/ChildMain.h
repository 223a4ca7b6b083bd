// The child side of the call channel: the table of numbered functions and
// the loop that reads one request at a time from standard input, runs the
// function and writes the reply to standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "RPCMessage.h"

namespace Corv {

using ChildFunction = std::function<void(RPCMessage& request, RPCMessage& reply)>;

class ChildMain {
public:
    void Register(uint32_t id, ChildFunction function) { m_functions[static_cast<int32_t>(id)] = std::move(function); }
    // The request loop over the process's standard handles: 0 after an
    // answered stop request (0xFFFFFFFF), 1 when the channel fails or ends.
    int Main();
    // The same over the descriptors given.
    int Main(int input, int output);

private:
    std::map<int32_t, ChildFunction> m_functions;
};

}  // namespace Corv
