// The backup pool: listing, moving and deleting log backups on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BackupFiles.h"

namespace fs = std::filesystem;

namespace {

class BackupFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/backuppool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_pool = m_root + "/pool";
        fs::create_directory(m_pool);
    }
    void TearDown() override { fs::remove_all(m_root); }

    void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

    // The listed paths, sorted, freed afterwards.
    std::vector<std::string> List(const std::string& directory, uint32_t capacity, int& result) {
        std::vector<char*> files(capacity + 1, nullptr);
        uint32_t count = 99;
        result = GetBackupFiles(directory.c_str(), files.data(), capacity, count);
        std::vector<std::string> paths(files.begin(), files.begin() + count);
        CleanupBackupFileArray(const_cast<const char**>(files.data()), count);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::string m_root;
    std::string m_pool;
};

TEST_F(BackupFilesTest, ListsOnlyPlainFiles) {
    Write(m_pool + "/a.bak", "a");
    Write(m_pool + "/b.trn", "b");
    Write(m_pool + "/.hidden", "h");
    fs::create_directory(m_pool + "/sub");
    Write(m_pool + "/sub/c.bak", "c");
    int result = 0;
    const std::vector<std::string> expected{m_pool + "\\a.bak", m_pool + "\\b.trn"};
    EXPECT_EQ(List(m_pool, 16, result), expected);
    EXPECT_EQ(result, 1);
    // With a trailing backslash the same paths.
    EXPECT_EQ(List(m_pool + "\\", 16, result), expected);
    EXPECT_EQ(result, 1);
}

TEST_F(BackupFilesTest, EmptyMissingAndFullPools) {
    int result = 0;
    EXPECT_TRUE(List(m_pool, 4, result).empty());
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(List("", 4, result).empty());
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(List(m_root + "/missing", 4, result).empty());
    EXPECT_EQ(result, 0);
    uint32_t count = 5;
    EXPECT_EQ(GetBackupFiles(nullptr, nullptr, 0, count), 0);
    EXPECT_EQ(count, 0u);
    for (int i = 0; i < 5; ++i) Write(m_pool + "/f" + std::to_string(i) + ".bak", "x");
    EXPECT_EQ(List(m_pool, 3, result).size(), 3u);  // cut at the capacity, reported, still a list
    EXPECT_EQ(result, 1);
}

TEST_F(BackupFilesTest, MovesIntoThePostDirectoryWithoutReplacing) {
    Write(m_pool + "/a.bak", "a");
    Write(m_pool + "/b.bak", "pool b");
    const std::string post = m_root + "/done";
    fs::create_directory(post);
    Write(post + "/b.bak", "older b");
    const std::string a = m_pool + "\\a.bak", b = m_pool + "\\b.bak";
    const char* files[] = {a.c_str(), nullptr, b.c_str()};
    EXPECT_EQ(RenameBackupFiles(files, 3, post.c_str()), 1);
    EXPECT_FALSE(fs::exists(m_pool + "/a.bak"));
    EXPECT_TRUE(fs::exists(post + "/a.bak"));
    // The colliding file stays in the pool and the older one is kept.
    EXPECT_TRUE(fs::exists(m_pool + "/b.bak"));
    std::ifstream older(post + "/b.bak");
    std::string content;
    std::getline(older, content);
    EXPECT_EQ(content, "older b");
}

TEST_F(BackupFilesTest, CreatesThePostDirectoryAndRefusesAnUnusableOne) {
    Write(m_pool + "/a.bak", "a");
    const std::string a = m_pool + "\\a.bak";
    const char* files[] = {a.c_str()};
    EXPECT_EQ(RenameBackupFiles(files, 1, ""), 0);
    EXPECT_TRUE(fs::exists(m_pool + "/a.bak"));
    const std::string blocked = m_root + "/file";
    Write(blocked, "not a directory");
    EXPECT_EQ(RenameBackupFiles(files, 1, (blocked + "/x").c_str()), 0);
    EXPECT_TRUE(fs::exists(m_pool + "/a.bak"));
    EXPECT_EQ(RenameBackupFiles(files, 1, (m_root + "/new\\").c_str()), 1);
    EXPECT_TRUE(fs::exists(m_root + "/new/a.bak"));
    EXPECT_EQ(RenameBackupFiles(nullptr, 0, ""), 1);
}

TEST_F(BackupFilesTest, DeletesAndIgnoresFailures) {
    Write(m_pool + "/a.bak", "a");
    const std::string a = m_pool + "\\a.bak", missing = m_pool + "\\gone.bak";
    const char* files[] = {a.c_str(), missing.c_str(), nullptr};
    EXPECT_EQ(DeleteBackupFiles(files, 3), 1);
    EXPECT_FALSE(fs::exists(m_pool + "/a.bak"));
}

}  // namespace
