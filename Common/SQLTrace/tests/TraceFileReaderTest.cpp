/*
 * Builds trace files byte by byte with TraceFileWriter, reads them back and checks the events, the
 * way the stream ends and the errors reported. Two readers are exercised: TraceFileReader, which
 * fills the columns a caller has bound, and PkgTraceFileReader, which gives ready TraceFileEvent
 * records and can also look for the start of a successor trace. A test typically fills a writer,
 * saves its bytes into the fixture's directory, opens a reader on that path and calls ReadEvent
 * until it returns null. GetEndKind then tells which kind of end was met. Damaged input shows up
 * as exceptions, and LoggedWarnings captures what is only logged. The last test reads real server
 * files from the fixtures directory instead.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CvException.h"
#include "SqlTraceFile.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "TraceTestSupport.h"

namespace {

using Corvane::EndOfFileException;
using Corvane::FileFormatException;

// The class Statement writes unless told otherwise. Several tests compare EventClass with it, so
// it must stay a class that neither ends the reading nor gets dropped, unlike class 5 and
// kClassAuditChangeAudit below.
constexpr WORD kSqlStmtCompleted = 41;

class TraceFileReaderTest : public ::testing::Test {
protected:
    std::string Save(const TraceFileWriter& writer, const std::string& name = "t.trc") {
        // The name defaults to t.trc, so a second Save in the same test replaces the first file. A
        // test that needs two files at once has to pass different names.
        return SaveBytes(writer.Bytes(), name);
    }
    std::string SaveBytes(const std::string& bytes, const std::string& name = "t.trc") {
        std::string path = dir / name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    static std::u16string Wide(const std::string& path) { return TStringToWideString(path); }

    // One statement event of the packager's columns.
    static void Statement(TraceFileWriter& w, DWORD spid, const std::u16string& text, WORD eventClass = kSqlStmtCompleted) {
        // Exactly five columns are written: SPID, StartTime, DatabaseID, ApplicationName and
        // TextData. DamagedFiles relies on ObjectName and NTUserName being absent, so adding
        // either one here would change what its repeat cases prove. The SPID comes first because a
        // repeat list is only accepted once the SPID is known.
        w.BeginEvent(eventClass);
        w.UInt32(TRACE_COL_SPID, spid);
        w.Timestamp(TRACE_COL_STARTTIME, MakeTime(2002, 5, 1, 10, 0, 0, 0));
        w.UInt32(TRACE_COL_DATABASEID, 5);
        w.WString(TRACE_COL_APPLICATIONNAME, u"Query Analyzer");
        w.WString(TRACE_COL_TEXTDATA, text);
        w.EndEvent();
    }

    // GoogleTest constructs a new fixture for each test, so each test has its own TempDir object.
    // LoggedWarnings puts its warnings.log here too, next to the trace files.
    TempDir dir;
};

TEST_F(TraceFileReaderTest, RecordsBeforeTheFirstEventAreSkipped) {
    TraceFileWriter w;
    w.UInt32(TRACE_COL_SPID, 9);  // definition-like records ahead of the events
    w.WString(TRACE_COL_TEXTDATA, u"not an event");
    std::string path = Save(w);
    {
        // The inner scope destroys this reader before the second Save overwrites the same t.trc.
        // The repeated ReadEvent checks that an ended stream keeps returning null instead of
        // failing.
        TraceFileReader reader(Wide(path));
        EXPECT_EQ(reader.ReadEvent(), nullptr);
        EXPECT_EQ(reader.GetEndKind(), TraceEndFull);
        EXPECT_EQ(reader.ReadEvent(), nullptr);
    }
    // The writer keeps its earlier bytes, so the second file is the first one plus a stop record.
    // That record alone turns the end kind from TraceEndFull to TraceEndStopped, though no event
    // was ever found.
    w.Stop();
    path = Save(w);
    TraceFileReader reader(Wide(path));
    EXPECT_EQ(reader.ReadEvent(), nullptr);
    EXPECT_EQ(reader.GetEndKind(), TraceEndStopped);
}

// Writes strings longer than the record's fields and expects them cut, not refused: 200 characters
// of ApplicationName become 128, and 9000 of TextData become 8191, which leaves room for the
// terminator in a buffer of 8192. Columns the packager does not bind are passed over without
// disturbing the ones around them.
TEST_F(TraceFileReaderTest, PackagerRecordFieldsAndCuts) {
    TraceFileWriter w;
    w.BeginEvent(kSqlStmtCompleted);
    w.UInt32(TRACE_COL_SPID, 53);
    w.Timestamp(TRACE_COL_STARTTIME, MakeTime(2002, 5, 1, 10, 20, 30, 456));
    w.UInt32(TRACE_COL_PERMISSIONS, 1);
    w.UInt32(TRACE_COL_SUCCESS, 1);
    w.UInt32(TRACE_COL_DATABASEID, 7);
    w.WString(TRACE_COL_APPLICATIONNAME, std::u16string(200, u'a'));
    w.WString(TRACE_COL_DATABASENAME, u"pubs");
    w.WString(TRACE_COL_OBJECTOWNER, u"dbo");
    w.WString(TRACE_COL_OBJECTNAME, u"authors");
    w.WString(TRACE_COL_TEXTDATA, std::u16string(9000, u'x'));
    w.WString(TRACE_COL_NTUSERNAME, u"unbound");  // not a packager column
    w.UInt32(60, 1);                              // beyond the table: skipped
    w.EndEvent();
    std::string path = Save(w);

    PkgTraceFileReader reader(Path(path), 0, std::nullopt, false);
    const TraceFileEvent* e = reader.ReadEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->EventClass, kSqlStmtCompleted);
    EXPECT_TRUE(e->HasSpid);
    EXPECT_EQ(e->Spid, 53u);
    EXPECT_TRUE(e->HasStartTime);
    EXPECT_EQ(e->StartTime.wMilliseconds, 456);
    EXPECT_EQ(e->StartTime.wMinute, 20);
    EXPECT_EQ(e->Permissions, 1u);
    EXPECT_EQ(e->DatabaseId, 7u);
    // The length is counted up to the first null character, so this also proves that a cut string
    // is still terminated.
    EXPECT_EQ(std::char_traits<char16_t>::length(e->ApplicationName), 128u);
    EXPECT_EQ(std::char_traits<char16_t>::length(e->Text), 8191u);
    EXPECT_EQ(Narrow(e->DatabaseName), "pubs");
    EXPECT_EQ(Narrow(e->OwnerName), "dbo");
    EXPECT_EQ(Narrow(e->ObjectName), "authors");
    EXPECT_EQ(reader.ReadEvent(), nullptr);
    EXPECT_EQ(reader.GetEndKind(), TraceEndFull);
}

// Interleaves two SPIDs to show that a repeat list looks back by SPID and not by position in the
// file. The third event follows one of SPID 52 whose ApplicationName is "other", yet must get
// "Query Analyzer" from the first event, the last one of SPID 51.
TEST_F(TraceFileReaderTest, RepeatedColumnsComeFromTheSameSpid) {
    TraceFileWriter w;
    Statement(w, 51, u"select 1");
    w.BeginEvent(kSqlStmtCompleted);
    w.UInt32(TRACE_COL_SPID, 52);
    w.WString(TRACE_COL_APPLICATIONNAME, u"other");
    w.EndEvent();
    w.BeginEvent(kSqlStmtCompleted);
    w.UInt32(TRACE_COL_SPID, 51);
    // NTUserName and 60 are in the list although the first event holds neither. They are not
    // bound, so they are ignored; a bound column missing from the earlier event is an error, as
    // DamagedFiles shows.
    w.Repeated({TRACE_COL_APPLICATIONNAME, TRACE_COL_DATABASEID, TRACE_COL_NTUSERNAME, 60});
    w.WString(TRACE_COL_TEXTDATA, u"select 2");
    w.EndEvent();
    // The copy is of the last event of SPID 51, itself filled by a copy.
    w.BeginEvent(kSqlStmtCompleted);
    w.UInt32(TRACE_COL_SPID, 51);
    w.Repeated({TRACE_COL_APPLICATIONNAME});
    w.EndEvent();
    std::string path = Save(w);

    PkgTraceFileReader reader(Path(path), 0, std::nullopt, false);
    const TraceFileEvent* e = reader.ReadEvent();
    ASSERT_NE(e, nullptr);
    e = reader.ReadEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Narrow(e->ApplicationName), "other");
    e = reader.ReadEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Spid, 51u);
    EXPECT_TRUE(e->HasApplicationName);
    EXPECT_EQ(Narrow(e->ApplicationName), "Query Analyzer");
    EXPECT_TRUE(e->HasDatabaseId);
    EXPECT_EQ(e->DatabaseId, 5u);
    EXPECT_EQ(Narrow(e->Text), "select 2");
    // Only listed columns are copied. StartTime was in the first event but not in the repeat list,
    // so its flag must be false and no old time may leak into this event.
    EXPECT_FALSE(e->HasStartTime);
    e = reader.ReadEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Narrow(e->ApplicationName), "Query Analyzer");
    EXPECT_FALSE(e->HasText);
    EXPECT_EQ(reader.ReadEvent(), nullptr);
}

// The first event has class 5, which ends the stream but is itself still given. The end kind is
// already set when that event is returned, and the statement after it is never reached.
TEST_F(TraceFileReaderTest, InteractiveEndGivesTheEvent) {
    TraceFileWriter w;
    Statement(w, 51, u"select 1", 5);
    Statement(w, 51, u"select 2");
    std::string path = Save(w);
    TraceFileReader reader(Wide(path));
    EXPECT_NE(reader.ReadEvent(), nullptr);
    EXPECT_EQ(reader.GetEndKind(), TraceEndInteractive);
    EXPECT_EQ(reader.ReadEvent(), nullptr);
}

// A file of damaged records: each case is refused cleanly (or, where the
// format allows it, read).
TEST_F(TraceFileReaderTest, DamagedFiles) {
    // Writes an EVENT_BEGIN by hand so that a case can choose its size and column count freely,
    // even a count that disagrees with the columns that follow. The data is the class and then the
    // count, both low byte first: begin(w, 10, 1, 2) gives 0a 00 01 00 00 00, where the last two
    // bytes are the extra ones.
    auto begin = [](TraceFileWriter& w, WORD eventClass, WORD columns, size_t extra) {
        std::string data(4 + extra, '\0');
        data[0] = static_cast<char>(eventClass & 0xFF);
        data[1] = static_cast<char>(eventClass >> 8);
        data[2] = static_cast<char>(columns & 0xFF);
        data[3] = static_cast<char>(columns >> 8);
        w.Column(SqlTraceFile::kEventBegin, data.data(), static_cast<uint32_t>(data.size()));
    };
    // Each outcome stands for the handler that caught the exception, and Reads means that both
    // readers got through the file. A null detail goes with Reads, where there is no message to
    // search.
    enum Outcome { Reads, FormatError, AppError, EndOfFile };
    struct Case {
        const char* name;
        std::function<void(TraceFileWriter&)> make;
        Outcome outcome;
        const char* detail;
    } cases[] = {
        {"short length 255 with a small u32",
         [&](TraceFileWriter& w) {
             // The last argument of Column asks for the long form: a length byte of 255 followed
             // by the real length in four bytes. The reader must accept it even for a length of 4,
             // which would fit in the single byte.
             begin(w, 10, 1, 0);
             DWORD spid = 51;
             w.Column(TRACE_COL_SPID, &spid, 4, true);
         },
         Reads, nullptr},
        {"6-byte EVENT_BEGIN accepted", [&](TraceFileWriter& w) { begin(w, 10, 1, 2); w.UInt32(TRACE_COL_SPID, 51); },
         Reads, nullptr},
        {"2-byte EVENT_BEGIN refused",
         [&](TraceFileWriter& w) { w.Column(SqlTraceFile::kEventBegin, "\x0a\x00", 2); }, FormatError,
         "The initial column of a trace event must be 4 bytes in size."},
        {"repeated columns before the SPID",
         [&](TraceFileWriter& w) {
             // The earlier event of SPID 51 exists, so the order inside the second event is the
             // only thing wrong: the list comes before the SPID that is needed to look up the
             // event to copy from.
             Statement(w, 51, u"x");
             w.BeginEvent(10);
             w.Repeated({TRACE_COL_APPLICATIONNAME});
             w.UInt32(TRACE_COL_SPID, 51);
         },
         FormatError, "but the SPID field has not been found yet or is 0."},
        {"repeated columns in the first event of a SPID",
         [&](TraceFileWriter& w) {
             Statement(w, 51, u"x");
             w.BeginEvent(10);
             w.UInt32(TRACE_COL_SPID, 52);
             w.Repeated({TRACE_COL_APPLICATIONNAME});
         },
         FormatError, "there was no previous event on the same SPID."},
        {"repeated column the previous event lacks",
         [&](TraceFileWriter& w) {
             // ObjectName is bound by the packager's reader but never written by Statement, so
             // there is nothing to copy. The next case differs only in naming an unbound column,
             // which makes the same absence harmless.
             Statement(w, 51, u"x");
             w.BeginEvent(10);
             w.UInt32(TRACE_COL_SPID, 51);
             w.Repeated({TRACE_COL_OBJECTNAME});
         },
         FormatError, "but that event doesn't contain the column."},
        {"an unbound column in the repeat list",
         [&](TraceFileWriter& w) {
             Statement(w, 51, u"x");
             w.BeginEvent(10);
             w.UInt32(TRACE_COL_SPID, 51);
             w.Repeated({TRACE_COL_NTUSERNAME});
         },
         Reads, nullptr},
        {"record length beyond the file",
         [&](TraceFileWriter& w) {
             w.BeginEvent(10);
             // The bytes are column id 1, the long-form mark ff, and the length fffffff0 with its
             // low byte first. That is 4294967280, while only three bytes of data follow.
             w.Raw(std::string("\x01\x00\xff\xf0\xff\xff\xff", 7));  // TextData of 4 GiB - 16
             w.Raw("abc");
         },
         FormatError, "is longer than the rest of the file."},
        {"column of the wrong size",
         [&](TraceFileWriter& w) {
             w.BeginEvent(10);
             w.Column(TRACE_COL_SPID, "\x01\x00", 2);
         },
         FormatError, "A column of an unexpected size was found."},
        {"something other than an event",
         [&](TraceFileWriter& w) {
             // A loose column record is skipped before the first event, as
             // RecordsBeforeTheFirstEventAreSkipped shows, but is an error after one. The complete
             // statement ahead of it is what makes this case fail.
             Statement(w, 51, u"x");
             w.UInt32(TRACE_COL_SPID, 51);
         },
         FormatError, "The start of a trace event was expected, but other data was found."},
        {"cut inside a column record's length",
         [&](TraceFileWriter& w) {
             // Two columns are announced but only the SPID is whole. The second stops after the ff
             // mark and one of its four length bytes, so the file ends within a record header,
             // which is reported differently from a length that is too large.
             begin(w, 10, 2, 0);
             w.UInt32(TRACE_COL_SPID, 51);
             w.Raw(std::string("\x01\x00\xff\x10", 4));
         },
         AppError, "End of file reached."},
        {"zeros followed by data",
         [&](TraceFileWriter& w) {
             Statement(w, 51, u"x");
             w.Zeros(5);
             w.Raw("\x01");
         },
         AppError, "An unexpected run of 5 bytes of zeroes appears in the file at offset 0x"},
        {"zeros inside an event",
         [&](TraceFileWriter& w) {
             // Three columns are announced and one is present before the zeros run to the end of
             // the file. The packager's reader, told below that the file is truncated, takes this
             // as a quiet end, so the expected exception comes from the plain reader in the second
             // pass.
             begin(w, 10, 3, 0);
             w.UInt32(TRACE_COL_SPID, 51);
             w.Zeros(40);
         },
         EndOfFile, "Unexpected end of file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceFileWriter w;
        c.make(w);
        w.EndEvent();
        std::string path = Save(w);
        Outcome got = Reads;
        std::string message;
        try {
            // Both readers go over the same file, but the plain one runs only if the packager's
            // reader did not throw. For an error case the first exception decides the outcome; a
            // Reads case must pass both.
            PkgTraceFileReader reader(Path(path), 0, std::nullopt, true);
            while (reader.ReadEvent()) {
            }
            TraceFileReader raw(Wide(path));
            raw.SetRecordSize(sizeof(TraceFileEvent));
            while (raw.ReadEvent()) {
            }
        } catch (const EndOfFileException& e) {
            got = EndOfFile;
            message = e.GetMessage();
        } catch (const FileFormatException& e) {
            got = FormatError;
            message = e.GetMessage();
        } catch (const CvAppException& e) {
            got = AppError;
            message = e.GetMessage();
        }
        EXPECT_EQ(got, c.outcome) << message;
        if (c.detail) {
            EXPECT_NE(message.find(c.detail), std::string::npos) << message;
        }
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix: each format error must open with the general sentence, and the detail follows
        // it.
        if (got == FormatError) {
            EXPECT_EQ(message.rfind("Unable to parse trace file.  The format of the trace file is incorrect or "
                                    "unexpected.\n", 0), 0u);
        }
    }
}

// Checks the values and not just the acceptance of long-form lengths, for a number and for a
// string. The string's length is in bytes: "app" is 3 UTF-16 units, hence 6.
TEST_F(TraceFileReaderTest, LongLengthBelow255IsRead) {
    TraceFileWriter w;
    w.BeginEvent(10);
    DWORD spid = 77;
    w.Column(TRACE_COL_SPID, &spid, 4, true);
    std::u16string name = u"app";
    w.Column(TRACE_COL_APPLICATIONNAME, name.data(), 6, true);
    w.EndEvent();
    PkgTraceFileReader reader(Path(Save(w)), 0, std::nullopt, false);
    const TraceFileEvent* e = reader.ReadEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Spid, 77u);
    EXPECT_EQ(Narrow(e->ApplicationName), "app");
}

// A record length under the end of a large file but above any column is
// refused before it sizes the buffer.
TEST_F(TraceFileReaderTest, RecordLongerThanTheCapIsRefused) {
    TraceFileWriter w;
    w.Column(SqlTraceFile::kEventBegin, "\x0a\x00\x01\x00", 4);
    // One more than the largest accepted length, so the test meets the limit exactly and follows
    // it if the constant changes. The loop below appends the length low byte first, as the long
    // form needs.
    uint32_t length = SqlTraceFile::kMaxColumnBytes + 1;
    std::string head("\x01\x00\xff", 3);
    for (int i = 0; i < 4; ++i) head += static_cast<char>((length >> (8 * i)) & 0xFF);
    w.Raw(head);
    // The file must be saved before truncate can extend it. Growing it past the end of the
    // announced record matters: otherwise the check against the rest of the file could refuse the
    // record first, with another message.
    std::string path = Save(w);
    // A sparse tail makes the file longer than the record without writing it.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(w.Bytes().size()) + length + 16), 0);
    TraceFileReader reader(Wide(path));
    try {
        reader.ReadEvent();
        FAIL() << "read a record above the cap";
    } catch (const FileFormatException& e) {
        EXPECT_NE(std::string(e.GetMessage()).find("is longer than any trace column"), std::string::npos);
    }
}

// One file cut at chosen offsets gives each way a stream can end.
TEST_F(TraceFileReaderTest, EndKindsOfOneFileCut) {
    TraceFileWriter w;
    Statement(w, 51, u"select 1");
    size_t afterFirst = w.Bytes().size();
    Statement(w, 52, u"select 2");
    size_t afterSecond = w.Bytes().size();
    const std::string& full = w.Bytes();
    // A short record has a 3-byte header, two for the id and one for the length. EVENT_BEGIN holds
    // 4 more bytes, so the SPID record starts 7 bytes into the event. It is 7 bytes long itself,
    // so adding 7 below cuts cleanly between two columns, and adding 8 leaves one byte of the next
    // header.
    size_t secondSpidRecord = afterFirst + 3 + 4;  // past the second event's EVENT_BEGIN
    const char truncation[] = "appears to have been truncated.";

    struct Case {
        const char* name;
        std::string bytes;
        // Tells the reader that the file is already known to be truncated. The two cases with
        // zeros inside an event have the same bytes and differ only in this flag: without it the
        // loss is logged, with it nothing is.
        bool truncatedFlag;
        size_t events;
        const char* warning;  // null: no warning
        const char* error;    // null: the stream ends normally
    } cases[] = {
        {"clean end", full, false, 2, nullptr, nullptr},
        {"zero padding after the last event", full + std::string(300, '\0'), false, 2, nullptr, nullptr},
        {"zero padding inside an event", full.substr(0, secondSpidRecord + 7) + std::string(100, '\0'), false, 1,
         truncation, nullptr},
        {"zero padding inside an event, known truncated", full.substr(0, secondSpidRecord + 7) + std::string(100, '\0'),
         true, 1, nullptr, nullptr},
        {"cut inside a record's header", full.substr(0, secondSpidRecord + 7 + 1), false, 1, nullptr,
         "End of file reached."},
        {"zeros and then data", full.substr(0, afterSecond) + std::string(6, '\0') + "x", false, 2, nullptr,
         "(An unexpected run of 6 bytes of zeroes appears in the file at offset 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = SaveBytes(c.bytes);
        size_t events = 0;
        std::string error;
        std::string warnings = LoggedWarnings(dir, [&] {
            try {
                PkgTraceFileReader reader(Path(path), 0, std::nullopt, c.truncatedFlag);
                while (reader.ReadEvent()) ++events;
                // The end kind is only checked where the stream ends whole. Cases that expect an
                // error never get here, since ReadEvent throws first.
                if (!c.warning && !c.truncatedFlag) {
                    EXPECT_EQ(reader.GetEndKind(), TraceEndFull);
                }
            } catch (const CvException& e) {
                error = e.GetMessage();
            }
        });
        EXPECT_EQ(events, c.events);
        if (c.warning) {
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
            EXPECT_NE(warnings.find(path), std::string::npos) << warnings;
        } else {
            // Looks only for the words of the truncation warning, so other lines in the log do not
            // fail the case.
            EXPECT_EQ(warnings.find("Trace file"), std::string::npos) << warnings;
        }
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
    }
    // The zero run's count runs from its id up to the first other byte, at
    // the id's offset.
    std::string path = SaveBytes(full + std::string(6, '\0') + "x");
    PkgTraceFileReader reader(Path(path), 0, std::nullopt, false);
    char expected[128];
    // The zeros are appended directly to the full stream, so the first zero lies at an offset
    // equal to its size. The closing parenthesis is matched as well, which proves that the number
    // ends there.
    std::snprintf(expected, sizeof expected, "of 6 bytes of zeroes appears in the file at offset 0x%zx.)", full.size());
    try {
        while (reader.ReadEvent()) {
        }
        FAIL() << "zeros followed by data were read";
    } catch (const CvAppException& e) {
        EXPECT_NE(std::string(e.GetMessage()).find(expected), std::string::npos) << e.GetMessage();
    }
}

// With -s 7 -x T: the Audit Change Audit event that starts trace 7 ends the
// reading when its start time plus 10 ms is not before T.
TEST_F(TraceFileReaderTest, SuccessorRule) {
    SYSTEMTIME successor = MakeTime(2002, 5, 1, 12, 0, 0, 500);
    // Makes a file of three events: a statement, the audit event, and another statement. Reading
    // that stops at the successor gives 1 event, and reading past it gives 2, as the audit event
    // itself is never handed out. A negative msBefore puts the start after T, and an empty
    // textOverride selects the usual command with traceId in it.
    auto make = [&](DWORD traceId, int msBefore, const std::u16string& textOverride) {
        TraceFileWriter w;
        Statement(w, 51, u"select 1");
        SYSTEMTIME start = successor;
        if (msBefore >= 0) {
            SubtractTimeMS(start, static_cast<DWORD>(msBefore));
        } else {
            AddTimeMS(start, static_cast<DWORD>(-msBefore));
        }
        w.BeginEvent(SqlTraceFile::kClassAuditChangeAudit);
        w.UInt32(TRACE_COL_SPID, 51);
        w.Timestamp(TRACE_COL_STARTTIME, start);
        std::u16string text = textOverride.empty()
                                  ? u"EXEC master..sp_trace_setstatus " + TStringToWideString(std::to_string(traceId)) + u", 1"
                                  : textOverride;
        w.WString(TRACE_COL_TEXTDATA, text);
        w.EndEvent();
        Statement(w, 51, u"select 2");
        return Save(w);
    };
    struct Case {
        const char* name;
        DWORD traceId;
        int msBefore;
        std::u16string text;
        bool truncated;
        size_t events;  // events given
        bool reached;
    } cases[] = {
        {"trace 7 at T-10 ms", 7, 10, u"", false, 1, true},
        {"trace 7 after T", 7, -200, u"", false, 1, true},
        {"trace 8", 8, 10, u"", false, 2, false},
        {"trace 7 at T-11 ms", 7, 11, u"", false, 2, false},
        {"comments between the tokens", 7, 0, u"exec /* x */ MASTER . . sp_trace_setstatus 7 -- go", false, 1, true},
        {"number not whole", 7, 0, u"exec master..sp_trace_setstatus 7x", false, 2, false},
        {"other procedure", 7, 0, u"exec master..sp_trace_create 7", false, 2, false},
        {"missing the database", 7, 0, u"exec sp_trace_setstatus 7", false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make(c.traceId, c.msBefore, c.text);
        std::vector<PkgEvent> events;
        std::string warnings = LoggedWarnings(dir, [&] {
            PkgTraceFileReader reader(Path(path), 7, successor, c.truncated);
            events = ReadAllPkg(reader);
            // Once the successor has ended the reading, a further call must not go on to the
            // second statement, which is still in the file.
            EXPECT_EQ(reader.ReadEvent(), nullptr);
        });
        ASSERT_EQ(events.size(), c.events);
        for (const PkgEvent& e : events) EXPECT_NE(e.eventClass, SqlTraceFile::kClassAuditChangeAudit);
        // Reading on to the end without the successor's start warns of the gap.
        bool warned = warnings.find("does not contain a record of the next trace being started.") != std::string::npos;
        EXPECT_EQ(warned, !c.reached) << warnings;
    }

    // Without a successor the Audit Change Audit event is dropped all the same.
    std::string path = make(7, 10, u"");
    PkgTraceFileReader plain(Path(path), 0, std::nullopt, false);
    std::vector<PkgEvent> events = ReadAllPkg(plain);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "select 2");

    // The id alone, without a time, decides too.
    PkgTraceFileReader byId(Path(path), 7, std::nullopt, false);
    EXPECT_EQ(ReadAllPkg(byId).size(), 1u);
    // The time alone: any Audit Change Audit late enough is the successor.
    PkgTraceFileReader byTime(Path(make(8, 5, u"")), 0, successor, false);
    EXPECT_EQ(ReadAllPkg(byTime).size(), 1u);
}

// A binding is checked when it is made: the column must exist and have the type of the Bind
// method, or CvAssertException is thrown. The good binding comes after the refused ones to show
// that they leave the reader usable.
TEST_F(TraceFileReaderTest, BindingsMustMatchTheColumnTable) {
    TraceFileWriter w;
    Statement(w, 51, u"x");
    TraceFileReader reader(Wide(Save(w)));
    TraceFileEvent e{};
    reader.SetRecordSize(sizeof e);
    EXPECT_THROW(reader.BindUInt32(TRACE_COL_TEXTDATA, &e, &e.HasSpid, &e.Spid), CvAssertException);
    EXPECT_THROW(reader.BindWString(45, &e, &e.HasText, e.Text, 8192), CvAssertException);
    EXPECT_THROW(reader.BindWString(0, &e, &e.HasText, e.Text, 8192), CvAssertException);
    EXPECT_THROW(reader.BindTimestamp(TRACE_COL_SPID, &e, &e.HasStartTime, &e.StartTime), CvAssertException);
    EXPECT_NO_THROW(reader.BindUInt32(TRACE_COL_SPID, &e, &e.HasSpid, &e.Spid));
    // The values are read through the returned pointer, cast to the type whose size and fields
    // were given to the reader.
    const auto* got = static_cast<const TraceFileEvent*>(reader.ReadEvent());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Spid, 51u);
    EXPECT_FALSE(got->HasText);  // unbound here
}

// Two failures of the constructor are kept apart. A file that cannot be opened gives a
// Win32::Exception with code 2, file not found, and the path in its text; a file of 3 bytes opens
// but is too short and gives a CvAppException.
TEST_F(TraceFileReaderTest, MissingFileIsReported) {
    try {
        TraceFileReader reader(Wide(dir / "none.trc"));
        FAIL() << "opened a missing file";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.GetCode(), 2u);
        EXPECT_NE(std::string(e.GetMessage()).find("none.trc' for read"), std::string::npos) << e.GetMessage();
    }
    std::string path = SaveBytes("abc");
    EXPECT_THROW(TraceFileReader reader(Wide(path)), CvAppException);
}

// Real files of a later SQL Server: the header's version is the later one's,
// and the record layer is read event by event.
TEST_F(TraceFileReaderTest, RealFilesOfALaterServer) {
    std::string real = VANTREL_FIXTURES_DIR;
    {
        TraceFileReader reader(Wide(real + "/log_2.trc"));
        EXPECT_EQ(reader.GetLayout(), TraceFileLayout::Later);
        EXPECT_EQ(reader.GetServerMajorVersion(), 13);  // the README: major 13, build 4001
        EXPECT_EQ(reader.GetServerBuild(), 4001);
        EXPECT_EQ(reader.GetStreamOffset(), 0x290u);
    }
    PkgTraceFileReader small(Path(real + "/log_2.trc"), 0, std::nullopt, false);
    const TraceFileEvent* e = small.ReadEvent();
    ASSERT_NE(e, nullptr);
    // Audit Server Starts and Stops, as the bytes at 0x938 hold it.
    EXPECT_EQ(e->EventClass, 18u);
    EXPECT_EQ(e->Spid, 4u);
    ASSERT_TRUE(e->HasStartTime);
    EXPECT_EQ(e->StartTime.wYear, 2018);
    EXPECT_EQ(e->StartTime.wMonth, 2);
    EXPECT_EQ(e->StartTime.wDay, 4);
    EXPECT_EQ(e->StartTime.wHour, 20);
    EXPECT_EQ(e->StartTime.wMinute, 58);
    EXPECT_EQ(e->StartTime.wSecond, 54);
    EXPECT_EQ(e->StartTime.wMilliseconds, 910);
    EXPECT_TRUE(e->HasSuccess);
    EXPECT_EQ(e->Success, 1u);
    EXPECT_EQ(small.ReadEvent(), nullptr);
    EXPECT_EQ(small.GetEndKind(), TraceEndFull);  // the file ends in its zero run

    PkgTraceFileReader big(Path(real + "/log.trc"), 0, std::nullopt, false);
    // Events are copied by value, so the checks after the loop do not depend on what the reader
    // does with its record on later calls.
    std::vector<TraceFileEvent> events;
    while (const TraceFileEvent* ev = big.ReadEvent()) events.push_back(*ev);
    // 40 events in the file: the definition first, the trace stop last.
    ASSERT_EQ(events.size(), 38u);
    EXPECT_EQ(big.GetEndKind(), TraceEndStopped);
    EXPECT_EQ(events[0].EventClass, 18u);
    // Object:Altered of msdb's syscsrowgroups.
    EXPECT_EQ(events[1].EventClass, 164u);
    EXPECT_EQ(Narrow(events[1].ObjectName), "syscsrowgroups");
    EXPECT_EQ(Narrow(events[1].DatabaseName), "msdb");
    EXPECT_EQ(events[1].DatabaseId, 4u);
    // The last login, of SPID 51 from the Management Studio machine.
    const TraceFileEvent& last = events.back();
    EXPECT_EQ(last.EventClass, 18u);
    EXPECT_EQ(last.Spid, 51u);
    EXPECT_EQ(Narrow(last.ApplicationName), "Microsoft SQL Server");
    // Configuration changes carry their message text.
    bool configuration = false;
    for (const TraceFileEvent& ev : events)
        if (ev.EventClass == 22 && Narrow(ev.Text).find("Configuration option 'show advanced options'") != std::string::npos)
            configuration = true;
    EXPECT_TRUE(configuration);
}

}  // namespace
