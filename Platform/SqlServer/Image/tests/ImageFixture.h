// A temporary output directory per test and a shortcut to build a script.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "ImageBuilder.h"

namespace ImageTest {

class ImageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        m_dir = std::filesystem::temp_directory_path() / ("image-builder-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Builds into a subdirectory; false with the builder's text in m_err.
    bool Build(const std::string& script, SqlStandin::Image::ImageManifest& manifest, const std::string& sub = "out") {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = (m_dir / sub).string();
        m_err.clear();
        return SqlStandin::Image::BuildImage(script, options, manifest, m_err);
    }

    std::filesystem::path m_dir;
    std::string m_err;
};

}  // namespace ImageTest
