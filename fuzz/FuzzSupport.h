// Helpers of the fuzz targets: the input as a file that the readers open by
// descriptor or by name, without touching the disk.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace Fuzz {

// The input bytes in an anonymous memory file, open for reading at offset 0.
class InputFile {
public:
    InputFile(const uint8_t* data, size_t size) {
        m_fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (m_fd < 0) std::abort();
        for (size_t done = 0; done < size;) {
            ssize_t n = write(m_fd, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        if (lseek(m_fd, 0, SEEK_SET) != 0) std::abort();
    }
    ~InputFile() { close(m_fd); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int Descriptor() const { return m_fd; }
    // A name that opens the same file.
    std::string Path() const { return "/proc/self/fd/" + std::to_string(m_fd); }

private:
    int m_fd;
};

// The input as what a peer sent over a stream socket: the peer writes it,
// ends its half of the stream and reads whatever the other end answers
// until that end closes, so that the answers never wait for room.
class PeerStream {
public:
    PeerStream(const uint8_t* data, size_t size) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair) != 0) std::abort();
        m_peer = std::thread([this, data, size] {
            for (size_t done = 0; done < size;) {
                ssize_t n = send(m_pair[1], data + done, size - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            shutdown(m_pair[1], SHUT_WR);
            char answer[4096];
            while (recv(m_pair[1], answer, sizeof answer, 0) > 0) {
            }
        });
    }
    // Waits for the peer, which ends once the receiving end has been closed.
    ~PeerStream() {
        m_peer.join();
        close(m_pair[1]);
    }
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;
    // The receiving end; whoever takes it closes it.
    int ReceivingEnd() const { return m_pair[0]; }

private:
    int m_pair[2];
    std::thread m_peer;
};

}  // namespace Fuzz
