// Images with database backups for the data-set and salvage tests: the
// builder's script run in a fresh directory, and the column cache of the
// system tables the data set reads (SystemSchema.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "SystemSchema.h"
#include "rows/column.h"
#include "log/SorbexFrame.h"
#include "rows/dbobject.h"

namespace SorbexTesting {

namespace fs = std::filesystem;

class DataSetImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("sbx-dataset-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    bool Build(const std::string& script) {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = m_dir.string();
        return SqlStandin::Image::BuildImage(script, options, m_manifest, m_err);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    // The column cache of the system tables; the dictionary names them.
    void MakeSystemColumnCache() {
        const fs::path path = m_dir / "system.cvs";
        std::string err;
        ASSERT_TRUE(WriteSystemTablesSchema(path, err)) << err;
        m_dictionary = std::make_unique<CDBObject>(path.u16string());
        ASSERT_EQ(m_dictionary->Load("T"), 1) << SbxGetLastErrorMsg();
        m_columns = std::make_unique<CColDescHash>(path.u16string(), "T", m_dictionary.get());
        ASSERT_TRUE(m_columns->IsLoaded());
    }

    std::vector<uint8_t> ReadBytes(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path m_dir;
    SqlStandin::Image::ImageManifest m_manifest;
    std::string m_err;
    std::unique_ptr<CDBObject> m_dictionary;
    std::unique_ptr<CColDescHash> m_columns;
};

}  // namespace SorbexTesting
