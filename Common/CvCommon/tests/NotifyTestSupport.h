// The service manager's end of the notification protocol, for the tests
// of programs on the service frame: a datagram socket that collects what
// they send.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// A datagram socket that plays the service manager's end.
class NotifySocket {
public:
    // A path in the file system, or an abstract name when abstractName is set.
    explicit NotifySocket(const std::string& name, bool abstractName = false) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + (abstractName ? 1 : 0), name.data(), name.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstractName ? 1 : 0));
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        m_name = abstractName ? "@" + name : name;
    }
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    const std::string& name() const { return m_name; }

    // Collects datagrams until one holds the line, within the time; every
    // datagram received so far stays in messages().
    bool WaitFor(const std::string& line, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (const std::string& message : m_messages)
                if (HasLine(message, line)) return true;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, left) <= 0) return false;
            char buffer[4096];
            ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) m_messages.emplace_back(buffer, static_cast<size_t>(got));
        }
    }
    // The index of the first datagram holding the line, -1 when none.
    int IndexOf(const std::string& line) const {
        for (size_t i = 0; i < m_messages.size(); ++i)
            if (HasLine(m_messages[i], line)) return static_cast<int>(i);
        return -1;
    }
    bool Has(const std::string& line) const { return IndexOf(line) >= 0; }
    const std::vector<std::string>& messages() const { return m_messages; }

private:
    static bool HasLine(const std::string& message, const std::string& line) {
        size_t at = 0;
        while (at <= message.size()) {
            size_t end = message.find('\n', at);
            if (end == std::string::npos) end = message.size();
            if (message.compare(at, end - at, line) == 0) return true;
            at = end + 1;
        }
        return false;
    }

    int m_fd = -1;
    std::string m_name;
    std::vector<std::string> m_messages;
};
