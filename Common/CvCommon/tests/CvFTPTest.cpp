/*
 * Tests the CvFTP file transfer over loopback from both ends, with real sessions and with packets
 * built by hand. A good upload runs WRQ, ACK 0, DATA blocks each answered by an ACK, then VERIFY
 * from the receiver, ACK 0 from the sender and END. ServerFixture runs a server inside the test
 * process and RecordingCallback notes what it asks and tells its owner, so a test can compare the
 * wire, the directories and the callbacks. RecordTransfer swaps the roles and plays the receiver
 * against a real sender. The later tests start cvftp-peer processes and judge them by exit status,
 * output lines and files. Shared callback settings must be in place before a transfer starts.
 */
#include "CvFTP.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ByteIo.h"
#include "CvFTPProtocol.h"
#include "Logger.h"
#include "NetTestSupport.h"
#include "TestSupport.h"
#include "Win32Error.h"

namespace fs = std::filesystem;
using namespace CvFTPProtocol;

namespace {

// Held in network byte order, the form in which the server constructor and the numeric Connect
// overload are given it.
const DWORD kLoopback = htonl(INADDR_LOOPBACK);
const std::string kPeer = std::string(VANTREL_BIN_DIR) + "/cvftp-peer";

// Silences the shared logger for the lifetime of the object. The old thresholds are read in the
// initializer list, before the constructor body overwrites them, and the destructor puts them back
// even when a failed ASSERT leaves the test early.
class QuietLogger {
public:
    QuietLogger() : m_debug(logger.GetDebugOutputThreshold()), m_stderr(logger.GetStderrThreshold()) {
        logger.SetDebugOutputThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
    }
    ~QuietLogger() {
        logger.SetDebugOutputThreshold(m_debug);
        logger.SetStderrThreshold(m_stderr);
    }

private:
    uint32_t m_debug;
    uint32_t m_stderr;
};

// ------------------------------------------------------ hand-made packets

std::string U16(uint16_t v) {
    // The string is sized first because PutU16 writes straight into its buffer. The byte order is
    // whatever ByteIo uses, so these packets agree with the readers below by construction.
    std::string s(2, '\0');
    ByteIo::PutU16(s.data(), v);
    return s;
}
std::string U32(uint32_t v) {
    std::string s(4, '\0');
    ByteIo::PutU32(s.data(), v);
    return s;
}
// The terminator is appended as a one-character string. Appending the literal "\0" would add
// nothing, since a C string stops at its first NUL.
std::string Text(const std::string& s) { return s + std::string(1, '\0'); }
// There is no bounds check: the caller must already hold at least at + 2 bytes, or at + 4 for
// ReadU32. RecordTransfer ensures this by reading the full opcode or header first.
uint16_t ReadU16(const std::string& s, size_t at) { return ByteIo::GetU16(s.data() + at); }
uint32_t ReadU32(const std::string& s, size_t at) { return ByteIo::GetU32(s.data() + at); }

// Layout is the opcode, the name with its NUL, then the mode with its NUL. Wrq("a") is therefore 2
// + 2 + 5 = 9 bytes with the default mode.
std::string Wrq(const std::string& name, const std::string& mode = "repo") { return U16(kOpWRQ) + Text(name) + Text(mode); }
std::string Rrq(const std::string& name) { return U16(kOpRRQ) + Text(name) + Text("repo"); }
std::string Ack(uint16_t value) { return U16(kOpACK) + U16(value); }
// Two 16-bit fields, so only the low half of a wider error code fits. The read_request case masks
// E_NOTIMPL with 0xFFFF for this reason: 0x80004001 travels as 0x4001.
std::string Error(uint16_t code) { return U16(kOpERROR) + U16(code); }
std::string Verify(const std::string& name) { return U16(kOpVERIFY) + Text(name) + U16(0); }
std::string End() { return U16(kOpEND); }
std::string Payload(size_t length, char seed) {
    std::string s(length, '\0');
    // Each byte is 7 more than the one before, cut to eight bits: seed 'a' (97) gives 97, 104, 111
    // and so on. As 7 is odd, the pattern repeats only after 256 bytes, so a shifted or dropped
    // byte changes the content.
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}
// The fields take 2 + 4 + 2 + 2 = 10 bytes. Length is passed separately from any payload, which
// lets a case announce a length of its own choosing.
std::string DataHeader(uint32_t block, uint16_t last, uint16_t length) {
    std::string h = U16(kOpDATA) + U32(block) + U16(last) + U16(length);
    // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
    // It catches this hand-made layout drifting away from the protocol header.
    EXPECT_EQ(h.size(), kDataHeaderSize);
    return h;
}
// The length field is taken from the payload, so a payload must stay below 65536 bytes or the cast
// would wrap.
std::string Data(uint32_t block, uint16_t last, const std::string& payload) {
    return DataHeader(block, last, static_cast<uint16_t>(payload.size())) + payload;
}

std::string RandomBytes(size_t size, unsigned seed) {
    // The generator is seeded by the caller, so the same size and seed give the same bytes on each
    // run and a failure can be repeated.
    std::mt19937 generator(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(generator() & 0xFF);
    return s;
}

// Replaces an existing file. The stream is closed when the function returns, so the bytes are
// flushed before a sender opens the path.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists one level only and does not follow links, so a symbolic link counts by its own name even
// when its target is missing. The sorted set makes comparisons independent of directory order.
std::set<std::string> Entries(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// ---------------------------------------------------------- the owner

class RecordingCallback : public ICvFTPServerParentCallback {
public:
    struct Completion {
        std::string name;
        DWORD flag;
        DWORD lastError;
    };

    // Zero, the default, leaves the read request unsupported and the peer gets the E_NOTIMPL code;
    // a nonzero value is sent to the peer as the error code.
    DWORD RRQCallback(CvFTPSession*, char*, char*) override { return m_rrqResult; }
    DWORD WRQCallback(CvFTPSession* session, char* fileName, char*) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_writeRequests.push_back(fileName);
        // The directory is changed before the name is judged, and for each request while
        // m_redirectDirectory is set. Failure to change it is itself answered with a nonzero code,
        // so the file is not accepted into the wrong place.
        if (!m_redirectDirectory.empty() && !session->SetReceiveDirectory(m_redirectDirectory.c_str())) return 87;
        // Zero accepts the file. Until Refuse is called m_refusal is zero, so even a name equal to
        // m_refusedName is accepted.
        return fileName == m_refusedName ? m_refusal : 0;
    }
    DWORD ReceiveCompleteCallback(CvFTPSession* session, char* fileName, DWORD flag) override {
        std::lock_guard<std::mutex> hold(m_lock);
        // The name is copied into a std::string and the session's error is read now, while the
        // session is at hand; the test looks at both after the session has gone.
        m_completions.push_back({fileName, flag, session->GetLastError()});
        return 0;
    }
    DWORD SendCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }

    // Returns a copy made under the lock, so the caller can walk it while sessions go on
    // recording. WriteRequests does the same.
    std::vector<Completion> Completions() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_completions;
    }
    std::vector<std::string> WriteRequests() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_writeRequests;
    }
    // Drops the records but keeps the preset answers, so one server can serve many table cases
    // with a single configuration.
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_completions.clear();
        m_writeRequests.clear();
    }
    // Call this before a peer connects: the two fields are written here without m_lock. Only one
    // name can be refused at a time, and a second call replaces the first.
    void Refuse(const std::string& name, DWORD code) {
        m_refusedName = name;
        m_refusal = code;
    }
    DWORD m_rrqResult = 0;
    std::string m_redirectDirectory;  // set by WRQCallback when not empty

private:
    std::mutex m_lock;
    std::vector<Completion> m_completions;
    std::vector<std::string> m_writeRequests;
    std::string m_refusedName;
    DWORD m_refusal = 0;
};

// An in-process server receiving into <temp>/recv, with <temp>/outside
// beside it to show that nothing escapes.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_receive = m_temp / "recv";
        m_outside = m_temp / "outside";
        fs::create_directory(m_receive);
        fs::create_directory(m_outside);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The real
        // number exists only after Initialize, which is why getAddress comes last.
        m_server = std::make_unique<CvFTPServer>(0, kLoopback, m_receive.c_str(), &m_callback);
        ASSERT_EQ(m_server->Initialize(), 1);
        m_server->getAddress(nullptr, &m_port);
    }
    void TearDown() override {
        // The pointer is still null if SetUp stopped before creating the server.
        if (m_server) m_server->Shutdown(1);
    }
    // Waits until the server has no sessions left. Checks that something did not happen, such as a
    // callback or a leftover file, need this first, since a running session could still cause it.
    bool SessionsEnded() {
        return WaitUntil([this] { return m_server->GetSessionCount() == 0; }, 3000);
    }
    // Sends a file with a client session of this process.
    int PutFile(const std::string& path, DWORD* lastError = nullptr) {
        // Returns Put's result, 1 on success. When the connection fails it returns 0 and leaves
        // lastError untouched, so callers preset that variable to a value the expected outcome
        // would change.
        CvFTPSession session;
        session.Initialize(static_cast<unsigned short>(0));
        if (!session.Connect("127.0.0.1", m_port)) return 0;
        int result = session.Put(path.c_str(), "repo", nullptr);
        if (lastError) *lastError = session.GetLastError();
        session.Stop();
        return result;
    }

    // Members are destroyed in reverse order, so the server goes before the callback it points to
    // and before the directory it writes into, and logging comes back last of all.
    QuietLogger m_quiet;
    TempDir m_temp;
    std::string m_receive;
    std::string m_outside;
    RecordingCallback m_callback;
    std::unique_ptr<CvFTPServer> m_server;
    unsigned short m_port = 0;
};

// ------------------------------------------------------ hostile peers

struct Step {
    enum Kind { Send, SendSlowly, Expect, HalfClose, ExpectClosed } kind;
    std::string bytes;
};

// Marks a case whose completion must be reported but whose error code is not compared.
constexpr DWORD kAnyError = 0xFFFFFFFF;

// One scripted conversation and the state it must leave behind. The steps are a function because
// the path of the outside directory is known only once the fixture has made it. completionError
// matters only when completionFlag is not negative, and finalName is then also the name the
// callback must report.
struct HostileCase {
    const char* name;
    std::function<std::vector<Step>(const std::string& outside)> steps;
    std::string finalName;       // must not exist afterwards unless `arrives`
    std::string arrives;         // the file's bytes when the transfer is good
    int completionFlag;          // -1: no ReceiveCompleteCallback expected
    DWORD completionError;       // the session's last error at that call
    std::function<void(const std::string& receive, const std::string& outside)> setUp;
};

// Script for a request that is answered with an error and nothing more. The peer ends the talk
// itself by half-closing, and ExpectClosed then also proves that no further bytes followed the
// error.
std::vector<Step> Refused(const std::string& request, uint16_t code) {
    return {{Step::Send, request}, {Step::Expect, Error(code)}, {Step::HalfClose, ""}, {Step::ExpectClosed, ""}};
}

// A block of the greatest allowed length, needed wherever a script sends a block that is not the
// last, since a shorter one there is an error of its own.
const std::string kFull = Payload(kMaxBlockLength, 'a');

std::vector<HostileCase> HostileCases() {
    const std::string slowPayload = Payload(100, 's');
    return {
        {"dotdot_name", [](const std::string&) { return Refused(Wrq("../escape.bin"), ERROR_INVALID_NAME); },
         "", "", -1, 0, nullptr},
        {"dotdot_inside_name", [](const std::string&) { return Refused(Wrq("a..b"), ERROR_INVALID_NAME); }, "", "",
         -1, 0, nullptr},
        {"slash_name", [](const std::string&) { return Refused(Wrq("sub/escape.bin"), ERROR_INVALID_NAME); }, "", "",
         -1, 0, nullptr},
        {"absolute_name",
         [](const std::string& outside) { return Refused(Wrq(outside + "/abs.bin"), ERROR_INVALID_NAME); }, "", "",
         -1, 0, nullptr},
        {"backslash_name", [](const std::string&) { return Refused(Wrq("..\\escape.bin"), ERROR_INVALID_NAME); },
         "", "", -1, 0, nullptr},
        {"colon_name", [](const std::string&) { return Refused(Wrq("C:escape.bin"), ERROR_INVALID_NAME); }, "", "",
         -1, 0, nullptr},
        {"control_character_name",
         [](const std::string&) { return Refused(Wrq(std::string("esc\x01ape.bin")), ERROR_INVALID_NAME); },
         "esc\x01ape.bin", "", -1, 0, nullptr},
        {"line_break_name", [](const std::string&) { return Refused(Wrq("line\nbreak.bin"), ERROR_INVALID_NAME); },
         "line\nbreak.bin", "", -1, 0, nullptr},
        {"dot_name", [](const std::string&) { return Refused(Wrq("."), ERROR_INVALID_NAME); }, "", "", -1, 0,
         nullptr},
        {"empty_name", [](const std::string&) { return Refused(Wrq(""), ERROR_INVALID_NAME); }, "", "", -1, 0,
         nullptr},
        {"name_of_70000_bytes_without_nul",
         [](const std::string&) {
             // The name never ends, so the server has to give up while still reading the field. It
             // closes without an ERROR packet and reports a failed completion with an empty name.
             return std::vector<Step>{{Step::Send, U16(kOpWRQ) + std::string(70000, 'A')}, {Step::ExpectClosed, ""}};
         },
         "", "", 0, ERROR_INVALID_NAME, nullptr},
        {"mode_of_70000_bytes",
         [](const std::string&) {
             // Here the name is complete and valid and only the mode runs on. The outcome is the
             // same as for an endless name, and the completion again carries no name.
             return std::vector<Step>{{Step::Send, U16(kOpWRQ) + Text("mode.bin") + std::string(70000, 'm')},
                                      {Step::ExpectClosed, ""}};
         },
         "", "", 0, ERROR_INVALID_NAME, nullptr},
        {"existing_file_is_refused",
         [](const std::string&) { return Refused(Wrq("exists.bin"), ERROR_ALREADY_EXISTS); }, "", "", -1, 0,
         [](const std::string& receive, const std::string&) { WriteFile(receive + "/exists.bin", "old"); }},
        {"symbolic_link_name_is_refused",
         [](const std::string&) { return Refused(Wrq("link.bin"), ERROR_ALREADY_EXISTS); }, "", "", -1, 0,
         [](const std::string& receive, const std::string& outside) {
             // The link dangles, as target.bin is never created. A server that followed it would
             // create the file in the outside directory, which the table check requires to be
             // empty.
             fs::create_symlink(outside + "/target.bin", receive + "/link.bin");
         }},
        {"read_request", [](const std::string&) { return Refused(Rrq("x.bin"), E_NOTIMPL & 0xFFFF); }, "", "", -1, 0,
         nullptr},
        {"unknown_opcode", [](const std::string&) { return Refused(U16(9), 0); }, "", "", -1, 0, nullptr},
        {"data_without_write_request",
         [](const std::string&) { return Refused(Data(0, 1, "tiny"), ERROR_INVALID_DATA); }, "", "", -1, 0,
         nullptr},
        {"data_length_8193",
         [](const std::string&) {
             // One byte over the largest block of 8192. The payload really is sent, so the refusal
             // must come from the length itself: no ACK follows, only the close.
             return std::vector<Step>{{Step::Send, Wrq("big.bin")},
                                      {Step::Expect, Ack(0)},
                                      {Step::Send, DataHeader(0, 1, 8193) + Payload(8193, 'b')},
                                      {Step::ExpectClosed, ""}};
         },
         "big.bin", "", 0, kAnyError, nullptr},
        {"short_block_that_is_not_last",
         [](const std::string&) {
             // The block of 4096 bytes is acknowledged before the transfer fails, so the peer sees
             // ACK 0 twice, once for the request and once for the block. A short block is valid
             // only with the last flag set.
             return std::vector<Step>{{Step::Send, Wrq("short.bin")},
                                      {Step::Expect, Ack(0)},
                                      {Step::Send, Data(0, 0, Payload(4096, 'c'))},
                                      {Step::Expect, Ack(0)},
                                      {Step::ExpectClosed, ""}};
         },
         "short.bin", "", 0, ERROR_INVALID_DATA, nullptr},
        {"every_field_one_byte_at_a_time",
         [slowPayload](const std::string&) {
             // Splits each field across many small arrivals, including the final ACK, so a server
             // that took one receive for one packet would fail here. The file must still arrive
             // whole.
             return std::vector<Step>{{Step::SendSlowly, Wrq("slow.bin")},   {Step::Expect, Ack(0)},
                                      {Step::SendSlowly, Data(0, 1, slowPayload)}, {Step::Expect, Ack(0)},
                                      {Step::Expect, Verify("slow.bin")},     {Step::SendSlowly, Ack(0)},
                                      {Step::Expect, End()},                  {Step::HalfClose, ""},
                                      {Step::ExpectClosed, ""}};
         },
         "slow.bin", slowPayload, 1, 0, nullptr},
        {"packets_sent_at_once",
         [](const std::string&) {
             // The reverse of the slow case: request and data come in one send, and the server
             // must keep the bytes after the request for its next read. The first ACK 0 answers
             // the request and the second answers block 0.
             return std::vector<Step>{{Step::Send, Wrq("batch.bin") + Data(0, 1, "batched")},
                                      {Step::Expect, Ack(0) + Ack(0)},
                                      {Step::Expect, Verify("batch.bin")},
                                      {Step::Send, Ack(0)},
                                      {Step::Expect, End()},
                                      {Step::HalfClose, ""},
                                      {Step::ExpectClosed, ""}};
         },
         "batch.bin", "batched", 1, 0, nullptr},
        {"error_without_its_code",
         [](const std::string&) {
             // The opcode arrives and the connection ends where the code should be. The stored
             // block is discarded and the owner hears of no completion.
             return std::vector<Step>{{Step::Send, Wrq("err.bin")}, {Step::Expect, Ack(0)},
                                      {Step::Send, Data(0, 0, kFull)}, {Step::Expect, Ack(0)},
                                      {Step::Send, U16(kOpERROR)},  {Step::HalfClose, ""},
                                      {Step::ExpectClosed, ""}};
         },
         "err.bin", "", -1, 0, nullptr},
        {"close_in_mid_file",
         [](const std::string&) {
             // Two full blocks arrive but none carries the last flag. The peer's close ends the
             // session without a completion call, and the partial file must not remain.
             return std::vector<Step>{{Step::Send, Wrq("mid.bin")},     {Step::Expect, Ack(0)},
                                      {Step::Send, Data(0, 0, kFull)},  {Step::Expect, Ack(0)},
                                      {Step::Send, Data(1, 0, kFull)},  {Step::Expect, Ack(1)},
                                      {Step::HalfClose, ""},            {Step::ExpectClosed, ""}};
         },
         "mid.bin", "", -1, 0, nullptr},
        {"block_sent_twice_fails_the_count",
         [](const std::string&) {
             // Both copies of block 0 are acknowledged, and the mismatch shows only at the end:
             // three blocks have come, while a last block numbered 1 stands for two. The server
             // closes instead of sending VERIFY.
             return std::vector<Step>{{Step::Send, Wrq("dup.bin")},         {Step::Expect, Ack(0)},
                                      {Step::Send, Data(0, 0, kFull)},      {Step::Expect, Ack(0)},
                                      {Step::Send, Data(0, 0, kFull)},      {Step::Expect, Ack(0)},
                                      {Step::Send, Data(1, 1, "end")},      {Step::Expect, Ack(1)},
                                      {Step::ExpectClosed, ""}};
         },
         "dup.bin", "", 0, ERROR_INVALID_DATA, nullptr},
        {"negative_acknowledgement_of_verify",
         [](const std::string&) {
             // The data is complete, but the sender answers VERIFY with 5 instead of 0. That value
             // becomes the session's last error, and the file is not kept under its name.
             return std::vector<Step>{{Step::Send, Wrq("neg.bin")},    {Step::Expect, Ack(0)},
                                      {Step::Send, Data(0, 1, "x")},   {Step::Expect, Ack(0)},
                                      {Step::Expect, Verify("neg.bin")}, {Step::Send, Ack(5)},
                                      {Step::ExpectClosed, ""}};
         },
         "neg.bin", "", 0, 5, nullptr},
    };
}

class HostilePeerTest : public ServerFixture {};

// Runs the whole table against one server, so damage done by one case shows up in the next. An
// ASSERT that fails ends the table, while an EXPECT lets the remaining cases run.
TEST_F(HostilePeerTest, CaseTable) {
    int good = 0;
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        m_callback.Clear();
        if (c.setUp) c.setUp(m_receive, m_outside);
        // Taken after setUp and before connecting. Good files from earlier cases pile up in this
        // directory, so the result is judged against this snapshot and not against an empty
        // directory.
        std::set<std::string> prepared = Entries(m_receive);

        RawSocket socket;
        ASSERT_TRUE(socket.Connect(m_port));
        for (const Step& step : c.steps(m_outside)) {
            std::string got;
            switch (step.kind) {
                // The result is not asserted, because the server may close the connection while a
                // long request is still being sent. The following steps decide whether the case
                // passed.
                case Step::Send: socket.Send(step.bytes); break;
                case Step::SendSlowly: ASSERT_TRUE(socket.SendSlowly(step.bytes)); break;
                case Step::Expect:
                    // Reads exactly as many bytes as expected and leaves the rest for the next
                    // step, so replies that arrive together can still be checked one by one.
                    ASSERT_TRUE(socket.ReadExact(step.bytes.size(), got, 3000));
                    EXPECT_EQ(got, step.bytes);
                    break;
                case Step::HalfClose: socket.HalfClose(); break;
                case Step::ExpectClosed:
                    EXPECT_TRUE(socket.WaitClosed(got, 3000));
                    EXPECT_TRUE(got.empty()) << got.size() << " unexpected bytes";
                    break;
            }
        }
        socket.Close();
        // The directory and the completions are read only after the session has ended; before that
        // it might still be removing a file or calling the owner.
        ASSERT_TRUE(SessionsEnded());

        // Nothing outside the receive directory, no unfinished file, no
        // file under the final name unless it arrived whole.
        EXPECT_EQ(Entries(m_temp.path()), (std::set<std::string>{"recv", "outside"}));
        EXPECT_TRUE(Entries(m_outside).empty());
        std::set<std::string> after = Entries(m_receive);
        std::set<std::string> expected = prepared;
        // Only a good transfer may add a name, and exactly one. An unfinished file under a
        // temporary name would make the sets differ too.
        if (!c.arrives.empty()) expected.insert(c.finalName);
        EXPECT_EQ(after, expected);
        if (!c.arrives.empty()) {
            EXPECT_EQ(ReadWholeFile(m_receive + "/" + c.finalName), c.arrives);
        }
        if (c.name == std::string("existing_file_is_refused")) {
            EXPECT_EQ(ReadWholeFile(m_receive + "/exists.bin"), "old");
        }

        std::vector<RecordingCallback::Completion> completions = m_callback.Completions();
        if (c.completionFlag < 0) {
            EXPECT_TRUE(completions.empty());
        } else {
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_EQ(completions[0].flag, static_cast<DWORD>(c.completionFlag));
            EXPECT_EQ(completions[0].name, c.finalName);
            if (c.completionError != kAnyError) {
                EXPECT_EQ(completions[0].lastError, c.completionError);
            }
        }
        // Names that are not bare never reach the owner.
        for (const std::string& name : m_callback.WriteRequests()) {
            EXPECT_EQ(name.find_first_of("/\\:\x01\n"), std::string::npos) << name;
            EXPECT_EQ(name.find(".."), std::string::npos) << name;
        }

        // And the server still serves the next good transfer.
        std::string source = m_outside + "/good-" + std::to_string(good) + ".bin";
        // Size and seed change with the counter, so each round has its own content. At 9000 bytes
        // and up the file needs two blocks, the second of 808 bytes in the first round.
        std::string bytes = RandomBytes(9000 + static_cast<size_t>(good), static_cast<unsigned>(good));
        WriteFile(source, bytes);
        ASSERT_EQ(PutFile(source), 1);
        // Removed at once, because the next case expects the outside directory to be empty.
        fs::remove(source);
        // The counter moves on only here, after the source name and the bytes were made from it.
        // The new number keeps the next round from hitting a file that already exists.
        std::string name = "good-" + std::to_string(good++) + ".bin";
        EXPECT_EQ(ReadWholeFile(m_receive + "/" + name), bytes);
    }
}

// -------------------------------------------------- owner's decisions

TEST_F(ServerFixture, OwnerAnswering183CountsAsDelivered) {
    m_callback.Refuse("known.bin", ERROR_ALREADY_EXISTS);
    std::string source = m_outside + "/known.bin";
    WriteFile(source, RandomBytes(20000, 3));
    DWORD lastError = 99;
    EXPECT_EQ(PutFile(source, &lastError), 1);
    EXPECT_EQ(lastError, 0u);
    EXPECT_FALSE(fs::exists(m_receive + "/known.bin"));
    // Wait first, then look for completions: without the wait a late callback would go unseen and
    // the check for none would mean nothing.
    EXPECT_TRUE(SessionsEnded());
    EXPECT_TRUE(m_callback.Completions().empty());
}

// Any other refusal code makes Put return 0, and the same code reaches the sender through the
// ERROR packet.
TEST_F(ServerFixture, OwnerRefusalFailsThePut) {
    m_callback.Refuse("refused.bin", ERROR_ACCESS_DENIED);
    std::string source = m_outside + "/refused.bin";
    WriteFile(source, "data");
    DWORD lastError = 0;
    EXPECT_EQ(PutFile(source, &lastError), 0);
    EXPECT_EQ(lastError, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(m_receive + "/refused.bin"));
}

TEST_F(ServerFixture, OwnerAnswerToReadRequestIsSent) {
    m_callback.m_rrqResult = ERROR_FILE_NOT_FOUND;
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(m_port));
    ASSERT_TRUE(socket.Send(Rrq("x.bin")));
    std::string got;
    ASSERT_TRUE(socket.ReadExact(kShortPacketSize, got, 3000));
    EXPECT_EQ(got, Error(ERROR_FILE_NOT_FOUND));
}

TEST_F(ServerFixture, CompletedFileIsClosedAndNamedWhenTheOwnerHearsOfIt) {
    std::string source = m_outside + "/done.bin";
    std::string bytes = RandomBytes(70000, 5);
    WriteFile(source, bytes);
    ASSERT_EQ(PutFile(source), 1);
    // Nothing waits between PutFile and this call, so the test also requires that the owner is
    // told before the sender's Put returns.
    auto completions = m_callback.Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].name, "done.bin");
    EXPECT_EQ(completions[0].flag, 1u);
    EXPECT_EQ(ReadWholeFile(m_receive + "/done.bin"), bytes);
}

TEST_F(ServerFixture, OwnerChoosesTheDirectoryOfAFile) {
    // Lies beside the receive directory and not within it, so finding that one empty shows that
    // the file was placed there and not copied.
    std::string chosen = m_temp / "chosen";
    fs::create_directory(chosen);
    m_callback.m_redirectDirectory = chosen;
    std::string source = m_outside + "/placed.bin";
    WriteFile(source, "placed");
    ASSERT_EQ(PutFile(source), 1);
    EXPECT_EQ(ReadWholeFile(chosen + "/placed.bin"), "placed");
    EXPECT_TRUE(Entries(m_receive).empty());
}

// The sender accepts paths with either separator; only the name travels.
TEST_F(ServerFixture, PutTakesSlashAndBackslashPaths) {
    fs::create_directory(m_outside + "/dir");
    struct {
        std::string path;
        std::string name;
    } cases[] = {{m_outside + "/dir/slash.bin", "slash.bin"},
                 {m_outside + "/dir\\back.dat", "back.dat"},
                 {m_outside + "/dir/noextension", "noextension"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string disk = c.path;
        // On this file system a backslash is an ordinary character in a name, so the file is
        // written under the slash form while Put is handed the original path.
        for (char& ch : disk)
            if (ch == '\\') ch = '/';
        WriteFile(disk, c.name);
        ASSERT_EQ(PutFile(c.path), 1);
        EXPECT_EQ(ReadWholeFile(m_receive + "/" + c.name), c.name);
    }
}

TEST_F(ServerFixture, PeersOutsideTheAllowListAreClosedBeforeAnythingIsRead) {
    // The list takes addresses in network byte order, as inet_addr returns them. Both peers run on
    // this machine and differ only in the loopback address they connect from.
    m_server->SetAllowedPeers({inet_addr("127.0.0.2")});
    RawSocket stranger;
    ASSERT_TRUE(stranger.Connect(m_port, "127.0.0.1"));
    // The result is ignored, since the server may already have closed the connection. What counts
    // is that no reply comes and the owner is never asked.
    stranger.Send(Wrq("stranger.bin"));
    std::string got;
    EXPECT_TRUE(stranger.WaitClosed(got, 3000));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(m_callback.WriteRequests().empty());

    RawSocket friendly;
    ASSERT_TRUE(friendly.Connect(m_port, "127.0.0.2"));
    ASSERT_TRUE(friendly.Send(Wrq("friend.bin")));
    ASSERT_TRUE(friendly.ReadExact(kShortPacketSize, got, 3000));
    EXPECT_EQ(got, Ack(0));
}

// ------------------------------------- file sizes across processes

struct SizeCase {
    const char* name;
    size_t size;
    size_t blocks;      // DATA blocks the sender produces
    size_t lastLength;  // bytes in the final block
};

// Sizes sit on and around the limits of 8192 and 65536 bytes. 5000000 bytes are 610 full blocks
// (4997120) and a last one of 2880. A file of 8192 bytes ends with its single full block, but
// 65536 bytes give eight full blocks and then an empty ninth that carries the last flag; 1 << 20
// likewise gives 128 + 1.
const SizeCase kSizeCases[] = {
    {"empty", 0, 1, 0},
    {"one_byte", 1, 1, 1},
    {"one_short_of_a_block", 8191, 1, 8191},
    {"one_block", 8192, 1, 8192},
    {"one_past_a_block", 8193, 2, 1},
    {"ten_kilobytes", 10240, 2, 2048},
    {"one_buffer", 65536, 9, 0},
    {"one_mebibyte", 1 << 20, 129, 0},
    {"five_megabytes", 5000000, 611, 2880},
};

// The sender's blocks, seen by a hand-made receiver that answers as the
// server does (VERIFY with the name in `verifyName`).
struct SeenTransfer {
    std::string name;
    std::string mode;
    std::vector<std::tuple<uint32_t, uint16_t, uint16_t>> blocks;  // number, last flag, length
    std::string data;
    bool complete = false;
};

// Plays the server's part for one connection. Any timeout or unexpected packet makes it return
// with complete still false, so the thread ends by itself and the test judges the result.
void RecordTransfer(RawListener& listener, const std::string& verifyName, SeenTransfer& seen) {
    RawSocket socket(listener.Accept(5000));
    if (socket.fd() < 0) return;
    std::string got;
    // Reads a field one byte at a time up to its NUL, because its length is not known beforehand
    // and reading further would swallow the start of the next field.
    auto readText = [&](std::string& text) {
        text.clear();
        for (;;) {
            if (!socket.ReadExact(1, got, 5000)) return false;
            if (got[0] == '\0') return true;
            text += got;
        }
    };
    if (!socket.ReadExact(kOpcodeSize, got, 5000) || ReadU16(got, 0) != kOpWRQ) return;
    if (!readText(seen.name) || !readText(seen.mode)) return;
    socket.Send(Ack(0));
    for (;;) {
        std::string header;
        if (!socket.ReadExact(kDataHeaderSize, header, 5000) || ReadU16(header, 0) != kOpDATA) return;
        uint32_t block = ReadU32(header, kDataBlockNumberOffset);
        uint16_t last = ReadU16(header, kDataLastFlagOffset);
        uint16_t length = ReadU16(header, kDataLengthOffset);
        // An empty block has no bytes after its header, so there is nothing to read; got would
        // otherwise still hold older bytes.
        if (length && !socket.ReadExact(length, got, 5000)) return;
        if (length) seen.data += got;
        seen.blocks.emplace_back(block, last, length);
        // The ACK has only 16 bits for a 32-bit block number, so block 65536 would be acknowledged
        // as 0.
        socket.Send(Ack(static_cast<uint16_t>(block & 0xFFFF)));
        if (last) break;
    }
    socket.Send(Verify(verifyName));
    // A sender that rejects the name does not answer ACK 0, and the transfer then stays incomplete
    // and no END is sent.
    if (!socket.ReadExact(kShortPacketSize, got, 5000) || got != Ack(0)) return;
    socket.Send(End());
    seen.complete = true;
}

// All sizes at once, each sent by its own cvftp-peer process to one
// cvftp-peer server, which receives them on concurrent sessions.
TEST(CvFTPSizeTest, FilesArriveByteIdenticalAcrossProcesses) {
    QuietLogger quiet;
    TempDir temp;
    std::string receive = temp / "recv";
    fs::create_directory(receive);
    ChildProcess server;
    ASSERT_TRUE(server.Start({kPeer, "serve", "--dir", receive, "--port", "0"}));
    std::string port;
    // The first line the server prints is its port, which the senders need; the later lines report
    // completions.
    ASSERT_TRUE(server.ReadLine(port, 10000));

    std::vector<std::unique_ptr<ChildProcess>> senders;
    std::set<std::string> expectedLines;
    for (const SizeCase& c : kSizeCases) {
        std::string name = std::string(c.name) + ".bin";
        WriteFile(temp / name, RandomBytes(c.size, static_cast<unsigned>(c.size)));
        senders.push_back(std::make_unique<ChildProcess>());
        // Each sender is started without waiting for the one before, so the transfers overlap.
        ASSERT_TRUE(senders.back()->Start({kPeer, "put", temp / name, "127.0.0.1", port, "repo"}));
        expectedLines.insert("complete 1 0 " + name);
    }
    for (size_t i = 0; i < senders.size(); ++i) EXPECT_EQ(senders[i]->Wait(), 0) << kSizeCases[i].name;
    // Lines come in the order in which the transfers finish, which can differ from run to run, so
    // they are compared as a set. Each reads "complete", the flag, the error and the name.
    std::set<std::string> lines;
    for (size_t i = 0; i < senders.size(); ++i) {
        std::string line;
        ASSERT_TRUE(server.ReadLine(line, 10000));
        lines.insert(line);
    }
    EXPECT_EQ(lines, expectedLines);
    EXPECT_EQ(server.Terminate(), 0);

    std::set<std::string> names;
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string(c.name) + ".bin";
        names.insert(name);
        EXPECT_EQ(fs::file_size(receive + "/" + name), c.size);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(ReadWholeFile(receive + "/" + name) == ReadWholeFile(temp / name));
    }
    EXPECT_EQ(Entries(receive), names);
}

TEST(CvFTPSizeTest, SenderBlockLayout) {
    QuietLogger quiet;
    TempDir temp;
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string(c.name) + ".bin";
        std::string bytes = RandomBytes(c.size, static_cast<unsigned>(c.size) + 1);
        WriteFile(temp / name, bytes);
        RawListener listener;
        ASSERT_TRUE(listener.ok());
        SeenTransfer seen;
        // The receiver needs its own thread because Put blocks until the other side has
        // acknowledged and verified the file.
        std::thread receiver([&] { RecordTransfer(listener, name, seen); });
        CvFTPSession session;
        session.Initialize(static_cast<unsigned short>(0));
        ASSERT_EQ(session.Connect(kLoopback, listener.port()), 1);
        EXPECT_EQ(session.Put((temp / name).c_str(), "the-repo", nullptr), 1);
        session.Stop();
        receiver.join();
        ASSERT_TRUE(seen.complete);
        EXPECT_EQ(seen.name, name);
        EXPECT_EQ(seen.mode, "the-repo");
        ASSERT_EQ(seen.blocks.size(), c.blocks);
        // Numbers run from 0 without gaps, and only the final block has the last flag or may be
        // shorter. For 10240 bytes that is (0, 0, 8192) and then (1, 1, 2048).
        for (size_t i = 0; i < seen.blocks.size(); ++i) {
            auto [number, last, length] = seen.blocks[i];
            EXPECT_EQ(number, i);
            bool final = i + 1 == seen.blocks.size();
            EXPECT_EQ(last, final ? 1 : 0) << i;
            EXPECT_EQ(length, final ? c.lastLength : kMaxBlockLength) << i;
        }
        EXPECT_TRUE(seen.data == bytes);
    }
}

// ----------------------------------------------- verification by name

TEST(CvFTPVerifyTest, NameInOtherCaseVerifiesAndAnotherNameFails) {
    QuietLogger quiet;
    TempDir temp;
    std::string source = temp / "Push.dat";
    WriteFile(source, "abc");
    struct {
        const char* verifyName;
        int status;
    } cases[] = {{"PUSH.DAT", 0}, {"other.dat", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verifyName);
        RawListener listener;
        SeenTransfer seen;
        std::thread receiver([&] { RecordTransfer(listener, c.verifyName, seen); });
        int status = RunProgram({kPeer, "put", source, "127.0.0.1", std::to_string(listener.port()), "repo"});
        receiver.join();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(seen.complete, c.status == 0);
    }
}

// ------------------------------------------- the final write fails

// A receiver that may not write more than 10,000 bytes: the whole file sits
// in one buffer, so only its final write fails. The sender must hear of it
// and the owner with it; nothing is left under the name.
TEST(CvFTPWriteFailureTest, FailedFinalWriteIsReportedToOwnerAndSender) {
    QuietLogger quiet;
    TempDir temp;
    std::string receive = temp / "recv";
    fs::create_directory(receive);
    std::string big = temp / "big.bin";
    std::string small = temp / "small.bin";
    WriteFile(big, RandomBytes(20000, 1));
    WriteFile(small, RandomBytes(5000, 2));

    ChildProcess server;
    // The limit of 10000 bytes lies between the two files: the one of 20000 must fail and the one
    // of 5000 must pass on the same server.
    ASSERT_TRUE(server.Start({kPeer, "serve", "--dir", receive, "--port", "0", "--max-file-size", "10000"}));
    std::string port;
    ASSERT_TRUE(server.ReadLine(port, 10000));
    EXPECT_NE(RunProgram({kPeer, "put", big, "127.0.0.1", port, "repo"}), 0);
    std::string line;
    ASSERT_TRUE(server.ReadLine(line, 10000));
    // rfind with position 0 tests for a prefix. The error number after the flag is left open and
    // only shown if the check fails.
    EXPECT_EQ(line.rfind("complete 0 ", 0), 0u) << line;
    EXPECT_NE(line.find("big.bin"), std::string::npos) << line;
    EXPECT_TRUE(Entries(receive).empty());

    // Sent to the same process, to show that a failed write neither stops the server nor spoils
    // later transfers.
    EXPECT_EQ(RunProgram({kPeer, "put", small, "127.0.0.1", port, "repo"}), 0);
    ASSERT_TRUE(server.ReadLine(line, 10000));
    EXPECT_EQ(line, "complete 1 0 small.bin");
    EXPECT_EQ(server.Terminate(), 0);
    EXPECT_EQ(ReadWholeFile(receive + "/small.bin"), ReadWholeFile(small));
}

// Stops a server that still has a connection open, then starts another on the same port. The port
// string lives outside the inner block because the second server is given the number the first one
// chose.
TEST(CvFTPPeerTest, RestartedServeGetsItsPortBack) {
    QuietLogger quiet;
    TempDir temp;
    std::string source = temp / "one.bin";
    WriteFile(source, RandomBytes(30000, 9));
    std::string port;
    {
        ChildProcess server;
        fs::create_directory(temp / "first");
        ASSERT_TRUE(server.Start({kPeer, "serve", "--dir", temp / "first", "--port", "0"}));
        ASSERT_TRUE(server.ReadLine(port, 10000));
        EXPECT_EQ(RunProgram({kPeer, "put", source, "127.0.0.1", port, "repo"}), 0);
        // A connection still open when the server stops: the server closes
        // it first, leaving it in TIME_WAIT on the server's port.
        RawSocket idle;
        ASSERT_TRUE(idle.Connect(static_cast<unsigned short>(std::stoi(port))));
        std::string rest;
        // An unknown opcode draws an answer without starting a transfer. Receiving it proves that
        // the server has accepted the connection, which a successful connect alone would not.
        ASSERT_TRUE(idle.Send(U16(9)));
        ASSERT_TRUE(idle.ReadExact(kShortPacketSize, rest, 3000));  // ERROR 0: its session runs
        EXPECT_EQ(server.Terminate(), 0);
        EXPECT_TRUE(idle.WaitClosed(rest, 3000));
    }
    ChildProcess restarted;
    // A fresh directory is used because the first one already holds one.bin, and a second upload
    // of that name would be refused as existing.
    std::string receive = temp / "second";
    fs::create_directory(receive);
    ASSERT_TRUE(restarted.Start({kPeer, "serve", "--dir", receive, "--port", port}));
    std::string again;
    ASSERT_TRUE(restarted.ReadLine(again, 10000));
    // The same number means that the new server could bind the port in spite of the connection
    // left over from the first. The transfer that follows shows it also accepts peers there.
    EXPECT_EQ(again, port);
    EXPECT_EQ(RunProgram({kPeer, "put", source, "127.0.0.1", again, "repo"}), 0);
    EXPECT_EQ(ReadWholeFile(receive + "/one.bin"), ReadWholeFile(source));
}

}  // namespace
