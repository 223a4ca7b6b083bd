// A stand-in for CvS2 on the child side of the call channel, for the tests
// of CvServer until CvS2 exists. It serves functions 1 to 6 and 0xFFFFFFFF
// with CvS2's argument checks and texts, keeps the collection-lock count,
// and answers anything else "not found".
//
// CVS2_STANDIN_JOURNAL names a file that receives one line per request
// ("<id>" and, for 6, the lock count after it). CVS2_STANDIN_CONTROL names
// a file read before each request whose lines switch faults on:
//   die <id>       end at once (exit code 3) on that request
//   hang <id>      never answer that request
//   bad <id>       answer with a length field above the channel's limit
//   short <id>     answer with half a body, then end
//   pieces <id>    answer in three separate writes
//   linger         after answering 0xFFFFFFFF, stay instead of ending
//   exclusive      the collection lock is held exclusively
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ChildProtocol.h"
#include "CvException.h"
#include "RPCMessage.h"

using Corv::RPCMessage;

namespace {

struct Control {
    uint32_t die = 0, hang = 0, bad = 0, shortReply = 0, pieces = 0;
    bool linger = false, exclusive = false;
};

Control ReadControl() {
    Control c;
    const char* path = std::getenv("CVS2_STANDIN_CONTROL");
    if (!path) return c;
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        if (word == "linger")
            c.linger = true;
        else if (word == "exclusive")
            c.exclusive = true;
        else {
            unsigned long id = 0;
            in >> id;
            uint32_t v = static_cast<uint32_t>(id);
            if (word == "die")
                c.die = v;
            else if (word == "hang")
                c.hang = v;
            else if (word == "bad")
                c.bad = v;
            else if (word == "short")
                c.shortReply = v;
            else if (word == "pieces")
                c.pieces = v;
        }
    }
    return c;
}

void Journal(const std::string& line) {
    const char* path = std::getenv("CVS2_STANDIN_JOURNAL");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void ExpectEnd(RPCMessage& request, const char* text) {
    if (!request.isAtEnd()) throw CvAppException(text);
}

void WriteRaw(const BYTE* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n <= 0) std::_Exit(1);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

bool g_started = false;
unsigned g_lockCount = 0;

void Serve(uint32_t id, RPCMessage& request, RPCMessage& reply, const Control& control) {
    static const char kTwo[] = "Incorrect arguments: expected 2 arguments";
    static const char kNone[] = "Incorrect arguments: expected no arguments";
    switch (id) {
        case Corv::kChildStart: {
            try {
                request.scanString();
                request.scanBool();
            } catch (const CvException&) {
                throw CvAppException(kTwo);
            }
            ExpectEnd(request, kTwo);
            if (g_started) throw CvAppException("CvServer has already been initialized.");
            g_started = true;
            break;
        }
        case Corv::kChildStop:
        case Corv::kChildExit:
            ExpectEnd(request, kNone);
            g_started = false;
            break;
        case Corv::kChildRefreshConfig:
        case Corv::kChildPackageTraceData:
            ExpectEnd(request, kNone);
            break;
        case Corv::kChildSetDataFileShare: {
            try {
                request.scanString();
                request.scanString();
            } catch (const CvException&) {
                throw CvAppException(kTwo);
            }
            ExpectEnd(request, kTwo);
            if (g_lockCount > 0 || control.exclusive)
                throw CvAppException(
                    "Could not change the data file directory:  Vantrel is currently using the data file directory to "
                    "collect audit data.");
            break;
        }
        case Corv::kChildLock: {
            static const char kOne[] = "Incorrect arguments: expected 1 argument";
            uint32_t mode;
            try {
                mode = request.scanUInt32();
            } catch (const CvException&) {
                throw CvAppException(kOne);
            }
            ExpectEnd(request, kOne);
            if (mode == 1) {
                if (control.exclusive)
                    throw CvAppException(
                        "Cannot lock server for collection.  Another process is currently making configuration changes "
                        "to "
                        "the server.");
                ++g_lockCount;
            } else if (mode == 0) {
                if (g_lockCount > 0) --g_lockCount;
            } else {
                throw CvAppException("Incorrect arguments: expected '0' or '1' for first argument");
            }
            break;
        }
    }
    (void)reply;
}

}  // namespace

int main() {
    for (;;) {
        RPCMessage request;
        try {
            request.readFromHandle(0);
        } catch (const CvException& e) {
            std::fprintf(stderr, "[CvS2] Could not read request from parent process: %s\n", e.GetMessage());
            return 1;
        }
        Control control = ReadControl();
        uint32_t id = 0;
        RPCMessage reply;
        bool found = true;
        try {
            id = request.scanUInt32();
        } catch (const CvException&) {
            return 1;
        }
        std::ostringstream line;
        line << id;
        if (control.die == id) {
            Journal(line.str() + " die");
            std::_Exit(3);
        }
        if (control.hang == id) {
            Journal(line.str() + " hang");
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (id < Corv::kChildStart || (id > Corv::kChildLock && id != Corv::kChildExit)) found = false;
        if (!found) {
            char text[64];
            std::snprintf(text, sizeof text, "Function #%u not found", id);
            reply.addUInt32(Corv::kChildReplyNotFound);
            std::u16string wide;
            for (const char* p = text; *p; ++p) wide += static_cast<char16_t>(*p);
            reply.addString(wide);
        } else {
            RPCMessage result;
            try {
                Serve(id, request, result, control);
                reply.addUInt32(Corv::kChildReplySuccess);
            } catch (const CvException& e) {
                reply = RPCMessage();
                reply.addUInt32(Corv::kChildReplyFailed);
                std::u16string wide;
                for (const char* p = e.GetMessage(); *p; ++p) wide += static_cast<char16_t>(*p);
                reply.addString(wide);
            }
        }
        if (id == Corv::kChildLock) line << " count=" << g_lockCount;
        Journal(line.str());
        if (control.bad == id) {
            const BYTE huge[4] = {0x7F, 0xFF, 0xFF, 0xFF};
            WriteRaw(huge, 4);
            continue;
        }
        if (control.shortReply == id) {
            const BYTE half[6] = {0, 0, 0, 8, 0, 0};
            WriteRaw(half, sizeof half);
            return 1;
        }
        if (control.pieces == id) {
            // The length field is written when the message is; a copy through
            // a pipe gives the exact bytes to cut into pieces.
            int fds[2];
            if (pipe(fds) != 0) return 1;
            reply.writeToHandle(fds[1]);
            close(fds[1]);
            BYTE all[256];
            ssize_t n = read(fds[0], all, sizeof all);
            close(fds[0]);
            if (n < 6) return 1;
            size_t third = static_cast<size_t>(n) / 3;
            WriteRaw(all, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            WriteRaw(all + 2, third);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            WriteRaw(all + 2 + third, static_cast<size_t>(n) - 2 - third);
        } else {
            try {
                reply.writeToHandle(1);
            } catch (const CvException& e) {
                std::fprintf(stderr, "[CvS2] Error sending response to parent process: %s\n", e.GetMessage());
                return 1;
            }
        }
        if (id == Corv::kChildExit && !control.linger) return 0;
    }
}
