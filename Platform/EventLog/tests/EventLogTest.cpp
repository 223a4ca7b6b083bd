/*
 * Runs the event log against temporary machine roots, mostly by writing through Register and
 * Report and checking what ReadAll returns. A Root object has to exist before Register is called,
 * because it creates the directory and points the environment at it. Other tests append damaged
 * lines by hand, look up machines by name or address, write from several threads, and format
 * records built in memory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "EventLog.h"

namespace {
// The environment belongs to the whole process, so the Root built last decides which machine is
// the local one. Its destructor removes the directory, so logs must be read while it lives.
struct Root {
    std::string path;
    Root() {
        // mkdtemp replaces the X characters in place and therefore needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-evt-XXXXXX").string();
        path = mkdtemp(pattern.data());
        setenv("VANTREL_MACHINE_ROOT", path.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "HOSTA", 1);
    }
    ~Root() { std::filesystem::remove_all(path); }
};
}  // namespace

using namespace Platform::EventLog;

TEST(EventLogTest, RecordsRoundTripWithEscapes) {
    Root root;
    Source* s = Register(nullptr, "CvRepAgt");
    ASSERT_NE(s, nullptr);
    // The text holds all four characters that are escaped, among them the newline that would
    // otherwise split the record in two.
    ASSERT_TRUE(Report(s, 0x0001, 0, 0xCFFF0003, {"line1\nline2\ttab\\slash\r"}));
    ASSERT_TRUE(Report(s, 0x0004, 3, 0x4FFF0001, {}));
    Deregister(s);

    std::vector<Record> records;
    ASSERT_TRUE(ReadAll(root.path, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].machine, "HOSTA");
    EXPECT_EQ(records[0].source, "CvRepAgt");
    EXPECT_EQ(records[0].strings.at(0), "line1\nline2\ttab\\slash\r");
    EXPECT_EQ(records[1].category, 3);
    EXPECT_TRUE(records[1].strings.empty());

    struct stat st;
    ASSERT_EQ(stat(LogPath(root.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EventLogTest, DamagedLinesAreSkipped) {
    Root root;
    Source* s = Register("", "CvAudit");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(Report(s, 2, 0, 0x8FFF0002, {"good"}));
    Deregister(s);
    {
        std::ofstream out(LogPath(root.path), std::ios::app);
        // Each line breaks one rule of ParseLine: no tabs at all, a type that is no number, an id
        // that is not hex, a type above 0xFFFF, and only five fields.
        out << "not a record\n"
            << "2026-01-01 00:00:00.000\tH\tS\tx\t0\t0x1\n"
            << "2026-01-01 00:00:00.000\tH\tS\t1\t0\t0xZZ\n"
            << "2026-01-01 00:00:00.000\tH\tS\t70000\t0\t0x1\n"
            << "2026-01-01 00:00:00.000\tH\tS\t1\t0\n";
    }
    std::vector<Record> records;
    ASSERT_TRUE(ReadAll(root.path, records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].strings.at(0), "good");
}

TEST(EventLogTest, UnknownMachineAndMissingSourceRefused) {
    Root root;
    // Cleared first, so that ENOENT can only come from the call under test.
    errno = 0;
    EXPECT_EQ(Register("OTHERHOST", "CvAudit"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Register(nullptr, ""), nullptr);
    // Leading backslashes and lower case still find HOSTA, the local name set by Root.
    Source* local = Register("\\\\hosta", "CvAudit");
    EXPECT_NE(local, nullptr);
    Deregister(local);
}

TEST(EventLogTest, RemoteMachineFromTheMachineMap) {
    Root local;
    Root remote;  // its constructor moved the environment to itself
    setenv("VANTREL_MACHINE_ROOT", local.path.c_str(), 1);
    {
        std::ofstream map(local.path + "/machines.map");
        map << "# name address root\n"
            << "HOSTB 10.0.0.2 " << remote.path << "\n";
    }
    // Three spellings of one machine, each adding one record to the same remote log.
    for (const char* name : {"HOSTB", "\\\\hostb", "10.0.0.2"}) {
        Source* s = Register(name, "CvAudit");
        ASSERT_NE(s, nullptr) << name;
        ASSERT_TRUE(Report(s, 4, 0, 0x4FFF0001, {name}));
        Deregister(s);
    }
    std::vector<Record> records;
    ASSERT_TRUE(ReadAll(remote.path, records));
    ASSERT_EQ(records.size(), 3u);
    // Records carry the name from the map, not the spelling passed to Register.
    for (const Record& r : records) EXPECT_EQ(r.machine, "HOSTB");
    ASSERT_TRUE(ReadAll(local.path, records));
    // Nothing may end up in the local log.
    EXPECT_TRUE(records.empty());
    errno = 0;
    EXPECT_EQ(Register("HOSTC", "CvAudit"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(EventLogTest, ConcurrentWritersNeverInterleave) {
    Root root;
    std::vector<std::thread> threads;
    // Every Report opens the file anew, and flock works between separate opens, so these threads
    // exclude each other just as processes would. Four threads with 200 records each make the 800
    // expected below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            Source* s = Register(nullptr, "CvExport");
            for (int i = 0; i < 200; ++i) Report(s, 4, 0, 0x4FFF0001, {std::string(300, static_cast<char>('a' + t))});
            Deregister(s);
        });
    for (auto& t : threads) t.join();
    std::vector<Record> records;
    ASSERT_TRUE(ReadAll(root.path, records));
    ASSERT_EQ(records.size(), 800u);
    // A record must be 300 copies of its own first letter; a piece from another thread would bring
    // in a different one.
    for (const Record& r : records) EXPECT_EQ(r.strings.at(0), std::string(300, r.strings.at(0)[0]));
}

TEST(EventLogTest, MessageCatalog) {
    Record r;
    r.source = "CvAudit";
    r.eventId = 0xCFFF0003;
    r.strings = {"the text"};
    EXPECT_EQ(FormatMessage(r), "the text");
    // An id outside the catalog gets the generic text with its low 16 bits: 0x0123 is 291.
    r.eventId = 0x40000123;
    EXPECT_EQ(FormatMessage(r),
              "The description for Event ID ( 291 ) in Source ( CvAudit ) cannot be found. The following information "
              "is part of the event: the text");
}
