// The message catalogue: its parser against damaged catalogues, the
// formatter's insertion sequences and line wrapping, and the shipped alert
// texts.
#include <gtest/gtest.h>

#include "Alert.h"
#include "CvException.h"
#include "MessageModule.h"
#include "StringUtil.h"

namespace {

using CvS2::MessageModule;

std::string Format(const MessageModule& m, DWORD id, std::vector<std::string> strings, DWORD width = 0) {
    return m.FormatMessageA(id, MessageModule::kDefaultLanguage, strings.empty() ? nullptr : &strings, width);
}

TEST(MessageModuleTest, DamagedCataloguesAreRefusedWithTheirLine) {
    struct Case {
        const char* what;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"text never ended", "MessageId=0x1\nLanguage=English\nhello\n", "line 3: message 1 is not ended"},
        {"language first", "Language=English\nx\n.\n", "line 1: Language before MessageId"},
        {"id not a number", "MessageId=abc\n", "line 1: MessageId is not a 32-bit number"},
        {"id too large", "MessageId=0x100000000\n", "line 1: MessageId is not a 32-bit number"},
        {"id negative", "MessageId=-1\n", "line 1: MessageId is not a 32-bit number"},
        {"id without value", "MessageId=\n", "line 1: MessageId without a value"},
        {"id without text", "MessageId=0x1\n", "line 1: MessageId without a text"},
        {"stray line", "; fine\nhello\n", "line 2: unexpected line"},
        {"twice", "MessageId=1\nLanguage=English\na\n.\nMessageId=1\nLanguage=English\nb\n.\n",
         "line 8: message 1 is defined twice"},
        {"not UTF-8", "MessageId=1\nLanguage=English\n\xff\xfe\n.\n", "line 4: the text of message 1 is not UTF-8"},
    };
    for (const Case& c : cases) {
        MessageModule m;
        std::string error;
        EXPECT_FALSE(m.Parse(c.text, error)) << c.what;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
        EXPECT_EQ(m.Size(), 0u) << c.what;
    }
}

TEST(MessageModuleTest, InsertionSequencesAndLineEnds) {
    MessageModule m;
    std::string error;
    ASSERT_TRUE(m.Parse("; comment\r\n"
                        "MessageId=0x10\r\nSymbolicName=MSG_A\r\nLanguage=English\r\n"
                        "%1 met %2%%, %3!s! left.\r\nsecond line%0\r\n.\r\n"
                        "MessageId=17\nLanguage=English\na%nb%tc%r%.%! %12\n.\n",
                        error))
        << error;
    EXPECT_EQ(Format(m, 0x10, {"Ann", "Bob", "Cy"}), "Ann met Bob%, Cy left.\r\nsecond line");
    std::vector<std::string> twelve(12, "x");
    twelve[11] = "twelve";
    EXPECT_EQ(Format(m, 17, twelve), "a\r\nb\tc\r.! twelve\r\n");
    // Without strings the inserts stay as they are.
    EXPECT_EQ(Format(m, 0x10, {}), "%1 met %2%, %3 left.\r\nsecond line");
    EXPECT_THROW(Format(m, 0x10, {"only one"}), CvWin32Exception);
    EXPECT_THROW(Format(m, 99, {"a"}), CvWin32Exception);
}

TEST(MessageModuleTest, WidthJoinsTheTextsLinesAndBreaksAtBlanks) {
    MessageModule m;
    std::string error;
    ASSERT_TRUE(m.Parse("MessageId=1\nLanguage=English\none two three\nfour five%nsix %1\n.\n", error)) << error;
    EXPECT_EQ(Format(m, 1, {"seven"}, 0), "one two three\r\nfour five\r\nsix seven\r\n");
    // Width 9: the text's own line break became a blank; %n stays.
    EXPECT_EQ(Format(m, 1, {"seven"}, 9), "one two\r\nthree\r\nfour five\r\nsix seven ");
    // A word longer than the width stands alone; inserted line ends stay.
    EXPECT_EQ(Format(m, 1, {"abcdefghijklmno\r\nx"}, 9), "one two\r\nthree\r\nfour five\r\nsix\r\nabcdefghijklmno\r\nx ");
}

TEST(MessageModuleTest, ShippedAlertTextsHaveEveryTypeAndFormat) {
    MessageModule m;
    std::string error;
    ASSERT_TRUE(m.LoadFile(std::string(CVS2_SOURCE_DIR) + "/CvAlertMsg.mc", error)) << error;
    const int types[] = {101,  102,  201,  202,  203,  301,  302,  303,  304,  305,  306,  307,  308,  309,
                         310,  401,  402,  403,  404,  405,  501,  502,  601,  602,  701,  801,  901,  1001,
                         1101, 1201, 1301, 1302, 1401, 1501, 1502, 1503, 1504, 1601, 1701, 1702, 1703, 1704,
                         1801, 1802, 1803, 1804, 1805, 1901, 2001, 2101};
    std::vector<std::string> strings = {"SRV", "db", "login", "host", "app", "s1", "s2", "s3", "text"};
    for (int t : types) {
        std::vector<int> variants = {t};
        if (t != 1001 && t != 1101 && (t < 1701 || t > 1704)) variants.push_back(t + 50);
        for (int v : variants) {
            for (DWORD id : {CvS2::kAlertMessageBase + v, CvS2::kAlertMessageBase + CvS2::kAlertSubjectOffset + v}) {
                ASSERT_TRUE(m.Has(id)) << "type " << v << " id " << std::hex << id;
                EXPECT_NO_THROW(Format(m, id, strings)) << "type " << v;
            }
        }
    }
    for (DWORD id : {9000u, 9002u, 9003u, 9004u, 9005u}) ASSERT_TRUE(m.Has(CvS2::kAlertMessageBase + id)) << id;
    std::string batch = Format(m, CvS2::kMsgBatchSubject, {"SRV\\INST", "25"});
    EXPECT_NE(batch.find("25"), std::string::npos);
    EXPECT_NE(batch.find("SRV\\INST"), std::string::npos);
}

TEST(AlertTextTest, WithoutTheLibraryTextsAreNotAvailable) {
    CvS2::FreeAlertsLibrary();
    CvS2::Alert alert(1001);
    alert.AddString(u"SRV");
    EXPECT_EQ(alert.BodyText(0), u"<message not available>");
    EXPECT_EQ(alert.SubjectText(), u"<message not available>");
    EXPECT_EQ(alert.GetDatabaseName(), u"");
    alert.AddString(u"db");
    EXPECT_EQ(alert.GetDatabaseName(), u"db");
}

TEST(AlertTextTest, LibraryLoadsFromTheInstallDirectory) {
    try {
        CvS2::InitAlertsLibrary(u"/nonexistent/dir");
        FAIL() << "loaded from a missing directory";
    } catch (const CvAppException& e) {
        EXPECT_EQ(std::string(e.GetMessage())
                      .rfind("While loading the message library that contains message templates for alerts "
                             "(/nonexistent/dir\\CvAlertMsg.mc):\n    ",
                             0),
                  0u)
            << e.GetMessage();
    }
    EXPECT_THROW(CvS2::InitAlertsLibrary(std::u16string(260, u'd')), CvAppException);
    CvS2::InitAlertsLibrary(TStringToWideString(CVS2_SOURCE_DIR));
    CvS2::Alert alert(351);
    for (const char16_t* s : {u"SRV", u"sales", u"ann", u"ws1", u"isql", u"GRANT CREATE TABLE TO bob"}) alert.AddString(s);
    std::u16string subject = alert.SubjectText();
    EXPECT_FALSE(subject.empty());
    EXPECT_NE(alert.BodyText(0).find(u"GRANT CREATE TABLE TO bob"), std::u16string::npos);
    CvS2::FreeAlertsLibrary();
}

}  // namespace
