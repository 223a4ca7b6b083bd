// The attached file list as the collection task reads it: the backup list
// full while the online list still takes names, names cut to 259
// characters, and a list released on another thread than its builder's.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "log/filelist.h"

namespace {

// These tests fill a CFileList through AddFile, whose first argument picks the backup list (0) or
// the online list (1), and read the names back as narrow strings. The list is counted by
// references: each test takes one after new, and the Release that returns 0 ends its use.
TEST(AttachedFileListTest, AFullBackupListStillTakesOnlineFiles) {
    CFileList* list = new CFileList();
    list->AddRef();
    for (uint32_t i = 0; i < CFileList::kMaxFiles; ++i) {
        // The names repeat after 26 files and are still counted one by one. The last name asked
        // for below, "bj.trn", has j, the tenth letter, so its index leaves 9 when divided by 26.
        const std::u16string name = std::u16string(u"b").append(1, static_cast<char16_t>(u'a' + i % 26)).append(u".trn");
        ASSERT_EQ(list->AddFile(0, name.c_str()), 1) << i;
    }
    EXPECT_EQ(list->AddFile(0, u"one-too-many.trn"), 0);
    EXPECT_EQ(list->GetBackupFileCount(), CFileList::kMaxFiles);
    EXPECT_EQ(list->AddFile(1, u"ledger_log.ldf"), 1);
    EXPECT_EQ(list->GetOnlineFileCount(), 1u);
    EXPECT_STREQ(list->GetOnlineFileNames()[0], "ledger_log.ldf");
    EXPECT_STREQ(list->GetBackupFileNames()[CFileList::kMaxFiles - 1], "bj.trn");
    EXPECT_EQ(list->Release(), 0u);
}

TEST(AttachedFileListTest, NamesAreCutTo259Characters) {
    CFileList* list = new CFileList();
    list->AddRef();
    const std::u16string longName = u"D:\\backup\\" + std::u16string(400, u'n') + u".trn";
    ASSERT_EQ(list->AddFile(0, longName.c_str()), 1);
    const std::string kept = list->GetBackupFileNames()[0];
    EXPECT_EQ(kept.size(), CFileList::kMaxNameChars);
    // The folder prefix takes 10 characters, so 249 of the n's remain and the extension is lost.
    EXPECT_EQ(kept, "D:\\backup\\" + std::string(CFileList::kMaxNameChars - 10, 'n'));
    EXPECT_EQ(list->Release(), 0u);
}

TEST(AttachedFileListTest, ReleasedOnAnotherThread) {
    CFileList* list = new CFileList();
    list->AddRef();
    list->AddRef();
    ASSERT_EQ(list->AddFile(0, u"ledger1.trn"), 1);
    DWORD left = 99;
    std::thread other([&] { left = list->Release(); });
    // The join must come before left is read: it orders the other thread's write before the check.
    other.join();
    EXPECT_EQ(left, 1u);
    EXPECT_STREQ(list->GetBackupFileNames()[0], "ledger1.trn") << "one reference is left";
    EXPECT_EQ(list->Release(), 0u);
}

}  // namespace
