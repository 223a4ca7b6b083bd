// An instance serving one live image, database "shop", built from the
// fixture's script, with a session on it.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "EngineFixture.h"
#include "LiveImage.h"
#include "LoggedChanges.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LiveImageTest : public EngineTest {
protected:
    LiveImageTest(const char* script, int spid) : m_script(script), m_spid(spid) {}
    void SetUp() override {
        EngineTest::SetUp();
        Image::BuildOptions options;
        options.outputDir = m_dir + "/image";
        Image::ImageManifest manifest;
        std::string err;
        ASSERT_TRUE(Image::BuildLiveImage(m_script, options, manifest, err)) << err;
        Wire::Diag d;
        ASSERT_TRUE(Catalog::LoadDescription(m_dir, manifest.descriptionPath, d)) << d.message;
        m_dataPath = manifest.dataPath;
        m_logPath = manifest.logPath;
        m_shop = NewSession("shop", m_spid);
        ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    }
    void TearDown() override {
        m_shop.reset();
        m_live.reset();
        ReleaseLiveDatabase(m_dataPath);
        EngineTest::TearDown();
    }

    const char* m_script;
    int m_spid;
    std::string m_dataPath, m_logPath;
    std::unique_ptr<Session> m_shop;
    std::shared_ptr<LiveDatabase> m_live;
};

}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
