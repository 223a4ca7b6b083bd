// A command port of the test's own: takes one connection, records the bytes
// of one request (header and the payload it announces) and answers with
// the bytes given, sent in pieces of the sizes given, each piece after the
// test releases it or at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace DeployTest {

// The request header the utility sends.
inline std::string Header(uint32_t command, uint32_t length) {
    std::string h = "CvCP";
    for (uint32_t v : {command, length})
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    return h;
}

// A loopback address of its own for a test that must use a fixed port.
inline std::string RandomLoopbackAddress() {
    std::random_device device;
    std::mt19937 pick(device());
    std::uniform_int_distribution<int> byte(1, 254);
    return "127." + std::to_string(byte(pick)) + "." + std::to_string(byte(pick)) + "." + std::to_string(byte(pick));
}

class FakeAgent {
public:
    // Listens on address:port (port 0: the system's choice).
    bool Listen(const std::string& address, uint16_t port) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0) return false;
        socklen_t size = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &size);
        m_port = ntohs(a.sin_port);
        return true;
    }
    uint16_t Port() const { return m_port; }

    // Serves one request with `reply` cut into `pieces` (sizes; the rest
    // goes last). With `hold`, the reply waits for Release().
    void Serve(std::string reply, std::vector<size_t> pieces, bool hold = false) {
        m_hold = hold;
        m_thread = std::thread([this, reply, pieces] {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            std::string got;
            auto need = [&](size_t n) {
                char buffer[4096];
                while (got.size() < n) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 120000) <= 0) return false;
                    ssize_t r = recv(fd, buffer, sizeof buffer, 0);
                    if (r <= 0) return false;
                    got.append(buffer, static_cast<size_t>(r));
                }
                return true;
            };
            if (need(12)) {
                uint32_t length;
                std::memcpy(&length, got.data() + 8, 4);
                need(12 + length);
            }
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_request = got;
                m_received = true;
                m_changed.notify_all();
                m_changed.wait_for(lock, std::chrono::minutes(3), [this] { return !m_hold; });
            }
            size_t at = 0;
            for (size_t piece : pieces) {
                if (at >= reply.size()) break;
                size_t n = std::min(piece, reply.size() - at);
                send(fd, reply.data() + at, n, MSG_NOSIGNAL);
                at += n;
                // Lets the utility's receive return with this piece alone.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (at < reply.size()) send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
            // Nothing more comes; then waits for the utility to close its end.
            shutdown(fd, SHUT_WR);
            char c;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 120000) > 0) (void)recv(fd, &c, 1, 0);
            close(fd);
        });
    }
    // Waits until a whole request has come; its bytes.
    std::string WaitForRequest() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(3), [this] { return m_received; });
        return m_request;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }
    ~FakeAgent() {
        Release();
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) close(m_listen);
    }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_request;
    bool m_received = false;
    bool m_hold = false;
};

}  // namespace DeployTest
