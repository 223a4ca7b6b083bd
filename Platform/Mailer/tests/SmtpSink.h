// A real SMTP server for tests: the sink script (python3-aiosmtpd) started
// on 127.0.0.1 on a port it picks, stopped with the object. Each accepted
// message is a file in the sink's directory (see smtp-sink.py).
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// The object and the script share only the port line on a pipe and the directory of stored
// messages. Check Running() before using Port(): after a failed start the port is 0.
class SmtpSink {
public:
    // One stored file, taken apart by Messages(): the envelope comes from its leading lines,
    // content from what follows them.
    struct Message {
        std::string mailFrom;
        std::vector<std::string> recipients;
        std::string content;  // headers and body as received

        // The value of the first header of that name (no case), "" when absent.
        std::string Header(const std::string& name) const {
            std::istringstream in(content);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // The blank line ends the headers, so a body line such as "Subject: x" is never
                // matched.
                if (line.empty()) break;
                size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string key = line.substr(0, colon);
                // The sizes are compared first because std::equal reads as many characters of name
                // as key has.
                if (key.size() == name.size() &&
                    std::equal(key.begin(), key.end(), name.begin(),
                               [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); })) {
                    // Only the header's first line is returned; folded continuation lines are not
                    // joined to it.
                    size_t start = line.find_first_not_of(' ', colon + 1);
                    return start == std::string::npos ? std::string() : line.substr(start);
                }
            }
            return std::string();
        }
        // The headers' names in order.
        std::vector<std::string> HeaderNames() const {
            std::vector<std::string> names;
            std::istringstream in(content);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) break;
                // A line that starts with a blank or tab continues the header before it and has no
                // name of its own.
                if (line[0] == ' ' || line[0] == '\t') continue;
                names.push_back(line.substr(0, line.find(':')));
            }
            return names;
        }
        // The body with CRLF line ends made LF.
        std::string Body() const {
            // The first blank line parts headers from body, so later blank lines stay in the body.
            // Content with bare LF line ends is tried second, and with no blank line at all the
            // body is empty.
            size_t end = content.find("\r\n\r\n");
            size_t skip = 4;
            if (end == std::string::npos) {
                end = content.find("\n\n");
                skip = 2;
            }
            if (end == std::string::npos) return std::string();
            std::string body = content.substr(end + skip);
            std::string out;
            // Drops a CR only directly before an LF: "a\r\nb" becomes "a\nb", while a lone CR
            // stays.
            for (size_t i = 0; i < body.size(); ++i)
                if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) out += body[i];
            return out;
        }
    };

    // If the directory, the pipe or the process cannot be made, m_port stays 0 and Running() is
    // false.
    SmtpSink() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-smtp-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        m_directory = pattern;
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is redirected, so the script's errors still show among the test's
        // own output.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "/usr/bin/python3", script = VANTREL_SMTP_SINK;
        char* argv[] = {python.data(), script.data(), m_directory.data(), nullptr};
        // The destructor signals and waits for positive ids only, so -1 marks that there is no
        // process to stop.
        if (posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Without this, a script that died early would leave the loop below waiting for its full
        // timeout.
        close(out[1]);
        // The port line, or nothing when the sink could not start.
        std::string line;
        pollfd pfd{out[0], POLLIN, 0};
        // A read may bring only part of the line, so reading goes on to the line feed. The 60
        // seconds limit each wait, not the whole start.
        while (line.find('\n') == std::string::npos && poll(&pfd, 1, 60000) > 0) {
            char c[64];
            ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, (size_t)n);
        }
        close(out[0]);
        // An empty line converts to 0, the value for not running.
        m_port = std::atoi(line.c_str());
    }
    ~SmtpSink() {
        if (m_pid > 0) {
            // The wait comes before the directory is removed, so the script can no longer write
            // into it.
            kill(m_pid, SIGTERM);
            int status;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::error_code ec;
        if (!m_directory.empty()) std::filesystem::remove_all(m_directory, ec);
    }
    // A copy would stop the same process and remove the same directory a second time.
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    bool Running() const { return m_port > 0; }
    int Port() const { return m_port; }

    // The messages accepted so far, in order.
    std::vector<Message> Messages() const {
        // The directory is read afresh on each call. Its iteration order is unspecified, so the
        // order of the messages rests on file names that sort as they were accepted.
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_directory, ec))
            if (entry.path().extension() == ".eml") names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        std::vector<Message> messages;
        for (const std::string& name : names) {
            std::ifstream in(name, std::ios::binary);
            std::ostringstream all;
            all << in.rdbuf();
            std::string text = all.str();
            Message m;
            size_t pos = 0;
            for (;;) {
                size_t end = text.find('\n', pos);
                if (end == std::string::npos) break;
                std::string line = text.substr(pos, end - pos);
                pos = end + 1;
                if (line.empty()) break;
                // The prefix is 11 characters and the closing bracket one more: "MAIL FROM:<a@b>"
                // has 15, so 3 are kept, "a@b". For recipients the numbers are 9 and 10.
                if (line.rfind("MAIL FROM:<", 0) == 0) m.mailFrom = line.substr(11, line.size() - 12);
                else if (line.rfind("RCPT TO:<", 0) == 0) m.recipients.push_back(line.substr(9, line.size() - 10));
            }
            m.content = text.substr(pos);
            messages.push_back(m);
        }
        return messages;
    }

private:
    std::string m_directory;
    pid_t m_pid = -1;
    int m_port = 0;
};
