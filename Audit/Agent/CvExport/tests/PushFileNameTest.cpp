// The push file's name: the form, and names that would leave the
// intermediate directory or overrun the path.
#include <gtest/gtest.h>

#include <string>

#include "PushFileName.h"

namespace {

// SYSTEMTIME puts the day of the week between month and day: the 1 is Monday and 28 is the day,
// hence 2005_03_28 in the names.
const SYSTEMTIME kNow{2005, 3, 1, 28, 18, 30, 5, 0};

TEST(PushFileNameTest, Names) {
    // Separators and other characters not allowed in a name become underscores, while dots inside
    // a longer name stay. A database named just ".." loses its dots as well: SRV, an underscore,
    // two replaced dots and the underscore before the date give "SRV____2005". A backslash at the
    // end of the directory is not doubled.
    struct Case {
        const char* directory;
        std::string server;
        std::string database;
        const char* name;
    } cases[] = {
        {"D:\\queue", "SRV1\\INST1", "Sales", "D:\\queue\\SRV1_INST1_Sales_2005_03_28_18_30_05.tmp"},
        {"D:\\queue\\", "SRV1", "Sales", "D:\\queue\\SRV1_Sales_2005_03_28_18_30_05.tmp"},
        {"/var/q", "HOST\\INST", "Sales", "/var/q\\HOST_INST_Sales_2005_03_28_18_30_05.tmp"},
        // A second backslash no longer makes a directory.
        {"/var/q", "A\\B\\C", "db", "/var/q\\A_B_C_db_2005_03_28_18_30_05.tmp"},
        {"/var/q", "SRV", "..\\..\\etc", "/var/q\\SRV_.._.._etc_2005_03_28_18_30_05.tmp"},
        {"/var/q", "SRV", "../x/y", "/var/q\\SRV_.._x_y_2005_03_28_18_30_05.tmp"},
        {"/var/q", "SRV", "a:b*c?d\"e<f>g|h\ni", "/var/q\\SRV_a_b_c_d_e_f_g_h_i_2005_03_28_18_30_05.tmp"},
        {"/var/q", "SRV", "..", "/var/q\\SRV____2005_03_28_18_30_05.tmp"},
    };
    for (const Case& c : cases) {
        std::string name, reason;
        ASSERT_TRUE(MakePushFileName(c.directory, c.server, c.database, kNow, name, reason)) << reason;
        EXPECT_EQ(name, c.name);
    }
}

TEST(PushFileNameTest, LongNamesAreBounded) {
    std::string name, reason;
    const std::string directory = "/var/queue";
    ASSERT_TRUE(MakePushFileName(directory, "SRV\\INST", std::string(400, 'd'), kNow, name, reason));
    // The names are shortened just as far as needed, so the result fills the limit exactly.
    EXPECT_EQ(name.size(), kPushFileNameMax);
    EXPECT_EQ(name.rfind(directory + "\\SRV_INST_ddd", 0), 0u);
    // The date and extension are 24 characters and must survive the cut whole.
    EXPECT_EQ(name.substr(name.size() - 24), "_2005_03_28_18_30_05.tmp");
    ASSERT_TRUE(MakePushFileName(directory, std::string(300, 's'), std::string(300, 'd'), kNow, name, reason));
    EXPECT_EQ(name.size(), kPushFileNameMax);
    // "s_d" can occur just where the shortened server name meets the database name.
    EXPECT_NE(name.find("s_d"), std::string::npos) << "both names keep a part";
    // The directory itself is not shortened; when it leaves too little room the call fails, gives
    // a reason and empties the name left from the previous call.
    EXPECT_FALSE(MakePushFileName(std::string(250, 'q'), "SRV", "db", kNow, name, reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(MakePushFileName("", "SRV", "db", kNow, name, reason));
}

}  // namespace
