// The tape-format writer: every block and stream it writes carries a valid
// checksum, the chain of headers reaches the end of the file, and the
// manifest names the positions where the bytes really are.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MtfLayout.h"
#include "MtfWriter.h"

using namespace SqlServerImage;
namespace L = SqlServerImage::MtfLayout;

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Little-endian, as the tape format stores its integers. The caller must know that both bytes lie
// inside the buffer.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
// Little-endian over eight bytes: it starts at the highest byte, at + 7, and shifts down to the
// lowest.
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

struct Header {
    uint64_t position;
    std::string type;
    bool stream;
};

// Walks the file as a reader does: a descriptor block by its first-event
// offset, a stream by its length rounded up to 4.
std::vector<Header> Walk(const std::vector<uint8_t>& file) {
    std::vector<Header> out;
    uint64_t pos = 0;
    while (pos + L::kStreamHeaderSize <= file.size()) {
        std::string type(reinterpret_cast<const char*>(&file[pos]), 4);
        // The two kinds of header differ in length and in the place of their checksum, so the
        // checksum that fits tells which kind stands here.
        bool stream = MtfWriter::Checksum(&file[pos], L::kStreamHeaderSize) == U16(file, pos + L::kStreamChecksum);
        // The loop has made sure only of a stream header's bytes, so a block header needs its own
        // range test before it is summed.
        bool block = pos + L::kBlockHeaderSize <= file.size() &&
                     MtfWriter::Checksum(&file[pos], L::kBlockHeaderSize) == U16(file, pos + L::kBlockChecksum);
        // MSTL and MSCI are taken as blocks by name, whatever the two tests say. Other types need
        // a matching checksum, and when both match, the header counts as a stream.
        if (type == "MSTL" || type == "MSCI" || (!stream && block)) {
            out.push_back({pos, type, false});
            uint16_t step = U16(file, pos + L::kBlockFirstEvent);
            // A step of 0 would keep the walk on the same header for ever.
            if (step == 0) break;
            pos += step;
        } else if (stream) {
            out.push_back({pos, type, true});
            // Adding 3 and clearing the two low bits rounds up to a multiple of 4: an end at 1001
            // leads on to 1004, while an end at 1004 stays.
            pos = (pos + L::kStreamHeaderSize + U64(file, pos + L::kStreamLength) + 3) & ~3ull;
        } else {
            out.push_back({pos, "????", false});
            break;
        }
    }
    return out;
}

class MtfWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name of the running test is part of the path, so the tests of this fixture do not
        // remove or overwrite each other's files.
        m_dir = std::filesystem::temp_directory_path() /
                ("mtfwriter-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::filesystem::path m_dir;
};

// Writes one backup of each kind and checks it twice: by walking the headers from the start of the
// file, and by jumping to the positions that the manifest names.
TEST_F(MtfWriterTest, BackupKindsWalkToTheEndWithValidChecksums) {
    struct Case {
        const char* name;
        char type;
        int vlfs;
        int dataStreams;
        std::vector<std::string> expectedOrder;  // descriptor blocks in order
    };
    // The order follows the calls below, data streams before logs: each data stream adds an MSDA
    // and each log an MSTL. The differential case has no logs and so no MSTL. Stream headers are
    // not listed.
    const Case cases[] = {
        {"log", 'L', 2, 0, {"TAPE", "SFMB", "SSET", "VOLB", "MSCI", "MSTL", "MSTL", "MSLS", "SFMB", "ESET", "SFMB"}},
        {"full", 'D', 1, 1, {"TAPE", "SFMB", "SSET", "VOLB", "MSCI", "MSDA", "MSTL", "MSLS", "SFMB", "ESET", "SFMB"}},
        {"differential", 'I', 0, 2, {"TAPE", "SFMB", "SSET", "VOLB", "MSCI", "MSDA", "MSDA", "MSLS", "SFMB", "ESET", "SFMB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (m_dir / (std::string(c.name) + ".bak")).string();
        MtfWriter writer;
        MtfSetInfo info;
        info.backupType = c.type;
        info.databaseName = u"Ledger";
        info.lsnB = {7, 96, 3};
        ASSERT_TRUE(writer.Create(path));
        ASSERT_TRUE(writer.BeginSet(info));
        for (int d = 0; d < c.dataStreams; ++d) {
            // Size and fill differ per stream, so a mix-up would show: 8192 bytes of 0x11, then
            // 16384 bytes of 0x22.
            std::vector<uint8_t> pages(8192 * (d + 1), static_cast<uint8_t>(0x11 * (d + 1)));
            ASSERT_TRUE(writer.AddDataStream(pages.data(), pages.size()));
        }
        for (int v = 0; v < c.vlfs; ++v) {
            // The first log is 1024 bytes of 0x40 starting at 8192, the second 1536 bytes of 0x41
            // starting at 73728.
            std::vector<uint8_t> log(1024 + 512 * v, static_cast<uint8_t>(0x40 + v));
            ASSERT_TRUE(writer.AddLogVlf(8192 + 65536ull * v, log.data(), log.size()));
        }
        ASSERT_TRUE(writer.EndSet());
        ASSERT_TRUE(writer.Finish()) << writer.Error();

        const std::vector<uint8_t> file = ReadAll(path);
        // An assertion, since the checks below index into the file by positions from the manifest.
        ASSERT_EQ(file.size(), writer.Manifest().fileSize);
        const std::vector<Header> walk = Walk(file);
        std::vector<std::string> blocks;
        uint64_t last = 0;
        for (const Header& h : walk) {
            ASSERT_NE(h.type, "????") << "at " << h.position;
            if (!h.stream) blocks.push_back(h.type);
            last = h.position;
        }
        EXPECT_EQ(blocks, c.expectedOrder);
        // The last header found must be the closing filemark, a block of 512 bytes. A walk that
        // stopped early, or bytes after the filemark, would break the sum.
        EXPECT_EQ(last + 512, file.size()) << "the closing filemark ends the file";

        const MtfManifestSet& set = writer.Manifest().sets.at(0);
        ASSERT_EQ(set.vlfs.size(), static_cast<size_t>(c.vlfs));
        for (size_t v = 0; v < set.vlfs.size(); ++v) {
            const MtfManifestVlf& m = set.vlfs[v];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[m.mstlPosition]), 4), "MSTL");
            // The block stores a start and an end, and their distance must be the number of bytes
            // handed in: 1024 or 1536.
            EXPECT_EQ(U64(file, m.mstlPosition + L::kMstlEnd) - U64(file, m.mstlPosition + L::kMstlStart),
                      1024 + 512 * v);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[m.streamPosition]), 4), "MQTL");
            // The log payload begins on a 512-byte boundary, which is stricter than the 4-byte
            // rounding between streams.
            EXPECT_EQ(m.payloadPosition % 512, 0u);
            EXPECT_EQ(file[m.payloadPosition], 0x40 + v);
            // With the line above, this tests the first and the last byte of the log, so a payload
            // shifted by one byte at either end is noticed.
            EXPECT_EQ(file[m.payloadPosition + m.logEnd - m.logStart - 1], 0x40 + v);
        }
        ASSERT_EQ(set.data.size(), static_cast<size_t>(c.dataStreams));
        for (size_t d = 0; d < set.data.size(); ++d) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[set.data[d].streamPosition]), 4), "MQDA");
            EXPECT_EQ(file[set.data[d].payloadPosition], 0x11 * (d + 1));
            EXPECT_EQ(set.data[d].payloadLength, 8192 * (d + 1));
        }
        // The configuration data follows its stream header directly, and the offsets stored in it
        // count from this point.
        const uint64_t config = set.configStreamPosition + L::kStreamHeaderSize;
        EXPECT_EQ(std::memcmp(&file[config], "SCIN", 4), 0);
        EXPECT_EQ(file[config + L::kConfigBackupType], static_cast<uint8_t>(c.type));
        const uint16_t nameOffset = U16(file, config + L::kConfigNameOffset);
        // Ledger has six characters of two bytes each in UTF-16, hence 12. The sixth, r, starts at
        // byte 5 * 2 = 10.
        EXPECT_EQ(U16(file, config + L::kConfigNameBytes), 12);
        EXPECT_EQ(file[config + nameOffset], 'L');
        EXPECT_EQ(file[config + nameOffset + 10], 'r');
    }
}

// Runs the built program as a process of its own, so its command line and exit code are tested
// along with the writer.
TEST_F(MtfWriterTest, ToolWritesBackupAndManifestFromFiles) {
    const std::string log = (m_dir / "vlf.bin").string();
    {
        std::vector<char> bytes(2048, 0x40);
        // The stream is a temporary that is closed at the end of the statement, so the file is
        // complete before the tool reads it.
        std::ofstream(log, std::ios::binary).write(bytes.data(), bytes.size());
    }
    const std::string out = (m_dir / "tool.bak").string();
    const std::string manifest = (m_dir / "tool.manifest").string();
    // The LSN parts are hexadecimal on the command line and in the manifest, so 7:60:3 returns as
    // the same digits with leading zeros.
    const std::string command = std::string(VANTREL_BIN_DIR) + "/mtf-write --out " + out + " --manifest " + manifest +
                                " --type L --database Ledger --lsn-b 7:60:3 --vlf 8192:" + log;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(manifest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("type L database Ledger"), std::string::npos) << text;
    EXPECT_NE(text.find("lsnB 00000007:00000060:0003"), std::string::npos) << text;
    // The end is the start plus the length of the file: 8192 + 2048 = 10240.
    EXPECT_NE(text.find("logStart 8192 logEnd 10240"), std::string::npos) << text;
    EXPECT_GT(std::filesystem::file_size(out), 2048u);
    EXPECT_NE(std::system((std::string(VANTREL_BIN_DIR) + "/mtf-write --out " + out + " 2>/dev/null").c_str()), 0)
        << "a backup without a database name is refused";
}

}  // namespace
