/*
 * Checks the functions that judge and decode a single raw import row: splitting compound
 * hexadecimal numbers, escaping key parts, refusing rows by type and version, and reading binary
 * activity records. The tests work on small buffers built in place, need no database and share no
 * state, so their order doesn't matter. Check and ReadActivityRecord answer with a null pointer
 * for a good row and a non-null one for a refused row, while ParseCompound answers yes or no.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImportRowFormat.h"
#include "ImportRowReader.h"

namespace {

// The parts are hexadecimal in either letter case and fill 32 bits, so "ffffffff" becomes -1. The
// number of parts must match the count exactly, and none may be empty.
TEST(ParseCompound, ReadsEachPartAsASigned32BitNumber) {
    struct Case {
        const char* text;
        char separator;
        unsigned count;
        bool ok;
        // Left empty for refused texts, whose output is not compared.
        std::vector<int32_t> parts;
    } cases[] = {
        {"0000:00000000", ':', 2, true, {0, 0}},
        {"001a:000000ff", ':', 2, true, {26, 255}},
        {"ffffffff:00000010:0002", ':', 3, true, {-1, 16, 2}},
        {"0001.00000010.0002", '.', 3, true, {1, 16, 2}},
        {"001A:000000FF", ':', 2, true, {26, 255}},
        {"001a000000ff", ':', 2, false, {}},
        {"001a:", ':', 2, false, {}},
        {":00ff", ':', 2, false, {}},
        {"0001:0000:00", ':', 2, false, {}},  // a third part is not a hexadecimal digit
        {"1:123456789", ':', 2, false, {}},   // nine digits do not fit
        {"0000000000001:1", ':', 2, true, {1, 1}},  // leading zeros do not count
        {"00zz:0001", ':', 2, false, {}},
        {"", ':', 2, false, {}},
    };
    for (const Case& c : cases) {
        // Three places, the largest count in the table.
        int32_t parts[3] = {};
        EXPECT_EQ(ImportRow::ParseCompound(c.text, c.separator, c.count, parts), c.ok) << c.text;
        if (!c.ok) continue;
        for (unsigned i = 0; i < c.count; ++i) {
            EXPECT_EQ(parts[i], c.parts[i]) << c.text << " part " << i;
        }
    }
}

// Escaping keeps a joined key unambiguous: the single part "a;b" becomes a\;b and can't be taken
// for two parts a and b.
TEST(EscapeKeyPart, PutsABackslashBeforeSeparatorsAndBackslashes) {
    EXPECT_EQ(ImportRow::EscapeKeyPart("a;b"), "a\\;b");
    EXPECT_EQ(ImportRow::EscapeKeyPart("c\\d"), "c\\\\d");
    EXPECT_EQ(ImportRow::EscapeKeyPart(""), "");
}

TEST(CheckRow, RefusesWhatItsHandlerWouldReadPastAndAcceptsRowsNoHandlerReads) {
    // The explicit length 8 keeps the embedded NULs: four fields of one letter, each with its NUL.
    // Shorter lengths passed below cut the same buffer.
    const std::string four = std::string("a\0b\0c\0d\0", 8);
    const auto* row = reinterpret_cast<const unsigned char*>(four.data());
    EXPECT_EQ(ImportRow::Check(ImportRow::kSchemaObject, 2, row, 8), nullptr);
    EXPECT_NE(ImportRow::Check(ImportRow::kSchemaObject, 2, row, 7), nullptr) << "no final NUL";
    EXPECT_NE(ImportRow::Check(ImportRow::kSchemaObject, 2, row, 6), nullptr) << "three fields";
    EXPECT_NE(ImportRow::Check(ImportRow::kLogin, 2, row, 8), nullptr) << "a session row needs nine";
    EXPECT_EQ(ImportRow::Check(7, 2, row, 8), nullptr) << "no handler reads type 7";
    // The 3 bytes end in an unterminated field, yet the row passes because in version 1 nothing
    // would read it.
    EXPECT_EQ(ImportRow::Check(ImportRow::kExistingSession, 1, row, 3), nullptr) << "version 1 has no type 15";
    // The same four fields fail here since version 1 reads type 13 as a session row, which needs
    // nine.
    EXPECT_NE(ImportRow::Check(ImportRow::kSelect, 1, row, 8), nullptr) << "version 1: type 13 is a session";
    // Types 0 and 18 are refused for the type alone; the same 8 bytes pass as type 7.
    EXPECT_NE(ImportRow::Check(0, 2, row, 8), nullptr);
    EXPECT_NE(ImportRow::Check(18, 2, row, 8), nullptr);
    EXPECT_NE(ImportRow::Check(ImportRow::kSchemaObject, 2, row, 0), nullptr);
    EXPECT_NE(ImportRow::Check(ImportRow::kSchemaObject, 2, nullptr, 8), nullptr);
}

TEST(ReadActivityRecord, ReadsAnExecuteWithoutObjectsAndASelectWithThem) {
    // A fixed head of 25 bytes, all zero but for the values set below; with the two bytes of text
    // the record has 27.
    std::string exec(25, '\0');
    exec[0] = 60;
    // Numbers are little-endian: 0xea then 0x07 give 0x07ea, which is 2026.
    exec[4] = static_cast<char>(0xea);  // year 2026
    exec[5] = 0x07;
    exec[20] = 1;
    // Byte 21 starts the text length, 2 for "hi".
    exec[21] = 2;
    exec += "hi";
    ImportRow::ActivityRecord r;
    ASSERT_EQ(ImportRow::ReadActivityRecord(reinterpret_cast<const unsigned char*>(exec.data()), 27,
                                            ImportRow::kExecute, r), nullptr);
    EXPECT_EQ(r.spid, 60u);
    EXPECT_EQ(r.time.wYear, 2026);
    EXPECT_TRUE(r.failed);
    // The text is taken with its length, as no NUL follows it in the record.
    EXPECT_EQ(std::string(r.text, r.textLength), "hi");
    // A select carries the object count and then four bytes for each id: 2, then 1, then 02 01 00
    // 00, which is 0x102.
    std::string select = exec + std::string("\2\0\0\0\x01\0\0\0\x02\x01\0\0", 12);
    ASSERT_EQ(ImportRow::ReadActivityRecord(reinterpret_cast<const unsigned char*>(select.data()),
                                            static_cast<uint32_t>(select.size()), ImportRow::kSelect, r), nullptr);
    ASSERT_EQ(r.objectCount, 2u);
    EXPECT_EQ(r.ObjectId(0), 1u);
    EXPECT_EQ(r.ObjectId(1), 0x102u);
    // One byte less cuts the second object id, though the count still claims two.
    EXPECT_NE(ImportRow::ReadActivityRecord(reinterpret_cast<const unsigned char*>(select.data()),
                                            static_cast<uint32_t>(select.size() - 1), ImportRow::kSelect, r), nullptr);
    // With 26 bytes the text length of 2 reaches one byte past the end.
    EXPECT_NE(ImportRow::ReadActivityRecord(reinterpret_cast<const unsigned char*>(exec.data()), 26,
                                            ImportRow::kExecute, r), nullptr);
}

}  // namespace
