// A repository agent of a test's own on 127.0.0.1: it answers one
// connection per scripted reply, in order, each after reading the
// request's header and payload, and then takes no more. The port goes to
// the clients through the variable the command client reads.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "CommandCOMMProtocol.h"
#include "NetTestSupport.h"
#include "TestSupport.h"

class FakeRepositoryAgent {
public:
    static constexpr int kGenerous = 120000;

    explicit FakeRepositoryAgent(std::vector<std::string> replies, bool slowly = false)
        : m_port("VANTREL_REPAGENT_COMMAND_PORT", std::to_string(m_listener.port())),
          m_replies(std::move(replies)), m_slowly(slowly) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeRepositoryAgent() { Join(); }
    FakeRepositoryAgent(const FakeRepositoryAgent&) = delete;
    FakeRepositoryAgent& operator=(const FakeRepositoryAgent&) = delete;

    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // The requests served, each its header and payload.
    const std::vector<std::string>& Requests() {
        Join();
        return m_requests;
    }
    // True when a further connection is waiting (none should be, once the
    // client has ended).
    bool AnotherConnectionWaits() {
        Join();
        int fd = m_listener.Accept(0);
        if (fd < 0) return false;
        RawSocket closeIt(fd);
        return true;
    }

private:
    void Serve() {
        for (const std::string& reply : m_replies) {
            RawSocket peer(m_listener.Accept(kGenerous));
            std::string header;
            if (!peer.ReadExact(kCommandHeaderSize, header, kGenerous)) return;
            CommandCOMMHeader decoded = DecodeCommandHeader(header.data());
            std::string payload;
            if (!peer.ReadExact(decoded.length, payload, kGenerous)) return;
            m_requests.push_back(header + payload);
            if (m_slowly) peer.SendSlowly(reply);
            else peer.Send(reply);
        }
    }

    RawListener m_listener;
    ScopedEnv m_port;
    std::vector<std::string> m_replies;
    bool m_slowly;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
