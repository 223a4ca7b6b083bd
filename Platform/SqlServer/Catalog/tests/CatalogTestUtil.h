// Temporary instance directories for the catalogue's tests.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Instance.h"

namespace CatalogTest {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/catalogXXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A fresh instance of the given version in its own directory.
class InstanceFixture : public ::testing::Test {
protected:
    void MakeInstance(int version = 8) {
        dir_ = tmp_.Path() + "/inst";
        SqlStandin::Catalog::InstanceConfig config;
        config.version = version;
        std::string err;
        ASSERT_TRUE(SqlStandin::Catalog::CreateInstance(dir_, config, err)) << err;
    }
    void SetUp() override { MakeInstance(); }

    TempDir tmp_;
    std::string dir_;
};

inline SqlStandin::Wire::Value IntValue(int64_t v) {
    SqlStandin::Wire::Value x;
    x.kind = SqlStandin::Wire::ValueKind::Int;
    x.i = v;
    return x;
}
inline SqlStandin::Wire::Value TextValue(const std::string& s) {
    SqlStandin::Wire::Value x;
    x.kind = SqlStandin::Wire::ValueKind::Text;
    x.bytes = s;
    return x;
}
inline SqlStandin::Wire::Value BlobValue(const std::string& s) {
    SqlStandin::Wire::Value x;
    x.kind = SqlStandin::Wire::ValueKind::Blob;
    x.bytes = s;
    return x;
}

}  // namespace CatalogTest
