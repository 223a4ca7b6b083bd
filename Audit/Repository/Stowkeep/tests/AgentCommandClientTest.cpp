// The archive listing and restore requests against an agent of the test's
// own on 127.0.0.1: the frames sent, the replies read however they are
// split, and what each failure prints.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "AgentCommandClient.h"
#include "ByteIo.h"
#include "CommandCOMMProtocol.h"
#include "Email.h"
#include "FakeRepositoryAgent.h"
#include "ImportTestSupport.h"
#include "StrPool.h"
#include "Stowkeep.h"

namespace {

// The explicit length of 4 keeps zero bytes: U32(3) stays four bytes, where a string built from
// the bare pointer would end at the first NUL.
std::string U32(uint32_t value) {
    char bytes[4];
    ByteIo::PutU32(bytes, value);
    return std::string(bytes, 4);
}

// The length is only what the header claims. It is not checked against what a test appends, so a
// reply can announce 5 bytes and send 3.
std::string Header(uint32_t command, uint32_t length) {
    char bytes[kCommandHeaderSize];
    EncodeCommandHeader(bytes, command, length);
    return std::string(bytes, sizeof bytes);
}

// The name follows its record without a closing NUL, and the record carries the name's full
// length. Cutting the finished entry with substr therefore gives a record that promises more bytes
// than arrive.
std::string Entry(bool present, const std::string& name) {
    char record[kArchiveFileRecordSize];
    EncodeArchiveFileRecord(record, present, static_cast<uint32_t>(name.size()));
    return std::string(record, sizeof record) + name;
}

// One request's agent.
class FakeAgent : public FakeRepositoryAgent {
public:
    // One reply in the list means one connection served. The base constructor starts the listening
    // thread and sets the port variable, so the object must exist before the client call is made.
    explicit FakeAgent(std::string reply, bool slowly = false) : FakeRepositoryAgent({std::move(reply)}, slowly) {}
    // Requests() joins the agent's thread first, so this belongs after the client call; before it,
    // the join would wait for a connection not yet made. The result is empty when the request did
    // not arrive whole.
    std::string Request() {
        const std::vector<std::string>& requests = Requests();
        return requests.empty() ? std::string() : requests[0];
    }
};

// Names are copied in list order, so the expected vectors also check that the order of the reply
// is kept. The list is not released here; that stays with the test.
std::vector<std::string> Names(IStringList* list) {
    std::vector<std::string> names;
    for (DWORD i = 0; i < list->count(); ++i) names.push_back(list->at(i));
    return names;
}

class AgentCommandClientTest : public ::testing::Test {
protected:
    AgentCommandClientTest() : m_name("VANTREL_MACHINE_NAME", "SRV"), m_root("VANTREL_MACHINE_ROOT", m_dir.path()) {}

    // The end time has 7 milliseconds so that the zero padding shows in the request: it must be
    // sent as 23:59:58.007.
    int List(const char* server, IStringList** present, IStringList** missing) {
        SYSTEMTIME start = Time(2004, 1, 1, 0, 0, 0), end = Time(2004, 2, 1, 23, 59, 58, 7);
        return ListArchiveFiles(server, "db1", &start, &end, present, missing);
    }
    // The default password serves the tests that look only at the reply; the test of the sent
    // bytes passes its own.
    int Restore(const char* password = "pw") {
        SYSTEMTIME start = Time(2004, 1, 1, 0, 0, 0), end = Time(2004, 2, 1, 0, 0, 0);
        return RestoreRepository("SRV\\I", "db1", &start, &end, "DST\\J", "ghost", "sa", password);
    }

    // Declared before m_root, which takes its path: members are built in this order and destroyed
    // in reverse, so the folder outlives the variable that points to it.
    TempDir m_dir;
    ScopedEnv m_name;
    ScopedEnv m_root;
};

TEST_F(AgentCommandClientTest, TheClientIsMadeFromTheServerName) {
    AgentCommandClient client("SRV\\INST", "db1");
    EXPECT_EQ(client.Host(), "SRV");
    EXPECT_EQ(client.RepositoryName(), "SRV\\INST:db1");
    AgentCommandClient plain("SRV", "db1");
    EXPECT_EQ(plain.Host(), "SRV");
    // The variable is overridden first, so that a port set in the surroundings of the test run
    // cannot change the expected 19538.
    ScopedEnv none("VANTREL_REPAGENT_COMMAND_PORT", "");
    EXPECT_EQ(AgentCommandClient("SRV", "db1").Port(), 19538);
}

// srv\inst connects to the machine srv and names the repository with the
// instance; the times are written in full.
TEST_F(AgentCommandClientTest, ListSendsCommand28WithThreeTextsAndSplitsTheFilesByFlag) {
    // The header's length of 4 covers the count alone, although three entries follow. The client
    // must read the entries by the count and not stop at the header's length.
    const std::string reply = Header(CMD_ACK, 4) + U32(3) + Entry(true, "a.tmp") + Entry(true, "b.tmp") +
                              Entry(false, "c.tmp");
    FakeAgent agent(reply);
    IStringList* present = nullptr;
    IStringList* missing = nullptr;
    ASSERT_EQ(List("SRV\\I", &present, &missing), 1);
    // The lengths are given because a plain literal would end at its first NUL. Each counts the
    // text and one NUL: 9 + 1 for the repository name and 23 + 1 for each time, 58 bytes in all.
    const std::string payload = std::string("SRV\\I:db1\0", 10) + std::string("2004-01-01 00:00:00.000\0", 24) +
                                std::string("2004-02-01 23:59:58.007\0", 24);
    EXPECT_EQ(agent.Request(), Header(CMD_LIST_ARCHIVE_FILES, static_cast<uint32_t>(payload.size())) + payload);
    EXPECT_EQ(Names(present), (std::vector<std::string>{"a.tmp", "b.tmp"}));
    EXPECT_EQ(Names(missing), (std::vector<std::string>{"c.tmp"}));
    present->Release();
    missing->Release();
}

// The reply comes one byte a segment: header, count and every record are
// read whole all the same.
TEST_F(AgentCommandClientTest, AReplySplitIntoSingleBytesIsReadWhole) {
    // The missing file comes first here, so the flag of each entry, and not its place in the
    // reply, must decide which list it joins.
    const std::string reply = Header(CMD_ACK, 4) + U32(2) + Entry(false, "x.tmp") + Entry(true, "yy.tmp");
    FakeAgent agent(reply, true);
    IStringList* present = nullptr;
    IStringList* missing = nullptr;
    ASSERT_EQ(List("SRV", &present, &missing), 1);
    EXPECT_EQ(Names(present), (std::vector<std::string>{"yy.tmp"}));
    EXPECT_EQ(Names(missing), (std::vector<std::string>{"x.tmp"}));
    present->Release();
    missing->Release();
}

TEST_F(AgentCommandClientTest, ACountOfZeroGivesTwoEmptyLists) {
    FakeAgent agent(Header(CMD_ACK, 4) + U32(0));
    IStringList* present = nullptr;
    IStringList* missing = nullptr;
    ASSERT_EQ(List("SRV", &present, &missing), 1);
    // An empty answer still gives two real lists, so a caller releases them just as it does after
    // a longer one.
    ASSERT_NE(present, nullptr);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(present->count(), 0u);
    EXPECT_EQ(missing->count(), 0u);
    present->Release();
    missing->Release();
}

// What each damaged or refused list reply prints; no list is handed out.
TEST_F(AgentCommandClientTest, FailedListRepliesPrintTheirReasonAndGiveNoLists) {
    const std::string noResponse = "Error: Failed to receive response from the repository agent on 'SRV'\n";
    struct Case {
        const char* name;
        std::string reply;
        std::string printed;
    };
    // The replies fail at successive stages of reading: the command, the header, the count, an
    // entry, a name. The last one is complete and is refused only because 780 is over the limit of
    // 779.
    const std::vector<Case> cases = {
        {"refused", Header(CMD_NAK, 0),
         "Error: The repository agent on 'SRV' returned a failure.  See the event log on host 'SRV' for details.\n"},
        {"header cut short", Header(CMD_ACK, 4).substr(0, 7), noResponse},
        {"no count", Header(CMD_ACK, 4), noResponse},
        {"fewer entries than counted", Header(CMD_ACK, 4) + U32(2) + Entry(true, "a.tmp"), noResponse},
        {"name cut short", Header(CMD_ACK, 4) + U32(1) + Entry(true, "abcdef").substr(0, 10), noResponse},
        {"name longer than an archive name", Header(CMD_ACK, 4) + U32(1) + Entry(true, std::string(780, 'n')),
         "Error: The repository agent on 'SRV' sent a file name of 780 bytes, longer than 779.\n"},
    };
    for (const Case& c : cases) {
        FakeAgent agent(c.reply);
        // The pointers start as non-null so that the null checks below prove the function cleared
        // them itself. The value 1 is only a marker and must not be used as a list.
        IStringList* present = reinterpret_cast<IStringList*>(1);
        IStringList* missing = reinterpret_cast<IStringList*>(1);
        testing::internal::CaptureStdout();
        int result = List("SRV", &present, &missing);
        // Text still in the C library's buffer is pushed out before the captured output is read.
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        // The agent has finished with this case before its results are judged. A client that never
        // connected would hold the join until the agent's accept runs out at kGenerous.
        agent.Join();
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(present, nullptr) << c.name;
        EXPECT_EQ(missing, nullptr) << c.name;
    }
}

TEST_F(AgentCommandClientTest, AnAgentThatIsNotThereIsReportedWithHostAndPort) {
    unsigned short port;
    {
        // The listener lives only in this block and just its port number is kept, which gives a
        // port that was free a moment ago and has nobody listening on it.
        RawListener closed;
        port = closed.port();
    }
    ScopedEnv portVariable("VANTREL_REPAGENT_COMMAND_PORT", std::to_string(port));
    IStringList* present = nullptr;
    IStringList* missing = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(List("SRV\\I", &present, &missing), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: Failed to connect to repository agent on host 'SRV' and port '" + std::to_string(port) + "'\n");
}

TEST_F(AgentCommandClientTest, RestoreSendsCommand26WithEightTextsAndAnEmptySuffix) {
    FakeAgent agent(Header(CMD_ACK, 0));
    ASSERT_EQ(Restore("secret pw"), 1);
    std::string payload;
    // Each text is followed by one NUL, and the empty sixth text still takes that one byte, so the
    // fields after it keep their places. The NUL is appended as a string of length 1 because
    // appending the literal "\0" would add nothing.
    for (const char* text : {"SRV\\I:db1", "2004-01-01 00:00:00.000", "2004-02-01 00:00:00.000", "DST\\J", "ghost", "",
                             "sa", "secret pw"})
        payload += std::string(text) + std::string(1, '\0');
    EXPECT_EQ(agent.Request(), Header(CMD_RESTORE_REPOSITORY, static_cast<uint32_t>(payload.size())) + payload);
}

TEST_F(AgentCommandClientTest, RestoreRepliesAndTheirResults) {
    const std::string noResponse = "Error: Failed to receive response from the repository agent on 'SRV'\n";
    struct Case {
        const char* name;
        std::string reply;
        bool slowly;
        int result;
        std::string printed;
    };
    // An accepted reply counts only once its announced payload has been read: 5 bytes announced
    // and "hello" sent gives 1, but "hel" gives 0. A refusal prints the same text whether or not
    // it carries a payload.
    const std::vector<Case> cases = {
        {"no payload, nothing more read", Header(CMD_ACK, 0), false, 1, ""},
        {"payload read and ignored", Header(CMD_ACK, 5) + "hello", false, 1, ""},
        {"header in single bytes", Header(CMD_ACK, 2) + "ok", true, 1, ""},
        {"payload shorter than its length", Header(CMD_ACK, 5) + "hel", false, 0, noResponse},
        {"refused", Header(CMD_NAK, 4) + "nope", false, 0,
         "Error: The repository agent on 'SRV' returned a failure.  See the event log on host 'SRV' for details.\n"},
        {"header cut short", Header(CMD_ACK, 0).substr(0, 11), false, 0, noResponse},
    };
    for (const Case& c : cases) {
        FakeAgent agent(c.reply, c.slowly);
        testing::internal::CaptureStdout();
        int result = Restore();
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        agent.Join();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
    }
}

// What the shared library exports, read in a child process: the names of
// the list missing from it and the inner names it shows, each on a line,
// then the count of names in the list. The child ends without the exit-time
// leak check, which cannot walk the thread-local storage of a library loaded
// with dlopen on this C library (its tracer takes a fault in the middle of
// the walk, more often on a loaded machine).
std::string ReadExportsInAChild() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed\n";
    const pid_t child = fork();
    if (child == 0) {
        // The child only writes, so it drops the reading end.
        close(fds[0]);
        std::string report;
        // RTLD_NOW resolves the library's function references at load, so an unresolved one fails
        // here with a dlerror text and not later at a call.
        void* library = dlopen(STOWKEEP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            report = std::string("dlopen: ") + dlerror() + "\n";
        } else {
            std::ifstream list(STOWKEEP_EXPORTS_LIST);
            std::string line;
            int names = 0;
            while (std::getline(list, line)) {
                if (line.empty() || line[0] == '#') continue;
                ++names;
                if (dlsym(library, line.c_str()) == nullptr) report += "missing " + line + "\n";
            }
            // dlsym looks names up exactly as the linker stores them, so the C++ functions are
            // given in their mangled form. Finding one of them is the failure.
            for (const char* inner :
                 {"_Z18StringToSYSTEMTIMER10SYSTEMTIMEPKc", "kStowkeepExports", "_ZN10CRunScript3RunEv"})
                if (dlsym(library, inner) != nullptr) report += std::string("shown ") + inner + "\n";
            // This part has no newline and comes last, so a run without findings reports exactly
            // "names 8".
            report += "names " + std::to_string(names);
        }
        size_t at = 0;
        while (at < report.size()) {
            // write may take fewer bytes than offered, so the loop goes on from where the last
            // call stopped and gives up on an error.
            const ssize_t n = write(fds[1], report.data() + at, report.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // program, which would otherwise run a second time.
        _exit(0);
    }
    // While the parent holds a writing end open, reading the pipe would never reach its end.
    close(fds[1]);
    std::string report;
    // The pipe is emptied before waitpid: with a report larger than the pipe holds, the child
    // would block in write while the parent waited for it to end.
    ReadPipeFully(report, fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "\nthe child did not end normally";
    return report;
}

// The shared library exports the eight functions and nothing of the
// libraries inside it.
TEST(StowkeepLibrary, ExportsExactlyItsEightFunctions) {
    // One comparison covers everything: a missing export, a visible inner name, a failed load or a
    // child that crashed each changes the text.
    EXPECT_EQ(ReadExportsInAChild(), "names 8");
}

}  // namespace
