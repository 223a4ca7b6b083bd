// An instance serving one live image, database "shop", built from the
// fixture's script, with a session on it.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "EngineFixture.h"
#include "LiveImage.h"
#include "LoggedChanges.h"
#include "../../Image/tests/LogWalk.h"
#include "../../Image/tests/RowDecode.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {

// The image most live-image tests start from: database shop with one
// table, notes (id int NOT NULL), and a small log.
inline constexpr const char kShopNotesImage[] =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n";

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
    // The image's manifest as the live database holds it now.
    const Image::ImageManifest& Manifest() {
        std::string err;
        m_live = OpenLiveDatabase(m_dataPath, "shop", err);
        EXPECT_TRUE(m_live) << err;
        return m_live->image->Manifest();
    }
    // A record of the served log as the builder tests' own walk reads it
    // (sector parity bytes put back, as a log reader sees it); empty when
    // the log does not hold it.
    std::vector<uint8_t> RecordBytes(const Image::Lsn& lsn) {
        const ImageTest::LogWalk walk = ImageTest::WalkLogFile(ImageTest::ReadAll(m_logPath));
        EXPECT_EQ(walk.error, "");
        for (const ImageTest::WalkedRecord& r : walk.records)
            if (r.lsn == lsn) return r.bytes;
        return {};
    }
    // The rows the served data file holds on the data pages that the IAM
    // chain of the table's index `indexId` (0 its heap, 1 its clustered
    // index) allocates, as "page:slot:bytes" in page order, the sectors'
    // torn bits put back as a reader sees them.
    std::vector<std::string> PageRows(const std::string& table, uint16_t indexId) {
        const Image::ImageManifest& m = Manifest();
        uint32_t object = 0;
        for (const Image::ManifestTable& t : m.tables)
            if (t.name == table && !t.dropped) object = t.objectId;
        std::set<uint32_t> allocated;
        for (const Image::ManifestIam& iam : m.iams) {
            if (iam.objectId != object || iam.indexId != indexId) continue;
            allocated.insert(iam.singlePages.begin(), iam.singlePages.end());
            for (uint32_t e : iam.extents)
                for (uint32_t p = e; p < e + 8; ++p) allocated.insert(p);
        }
        const std::string data = ReadFile(m_dataPath);
        std::vector<std::string> rows;
        for (const Image::ManifestDataPage& p : m.rowPages) {
            if (p.objectId != object || p.type != 1 || p.indexId != indexId || !allocated.count(p.page)) continue;
            const size_t start = static_cast<size_t>(p.page) * 8192;
            EXPECT_LE(start + 8192, data.size());
            if (start + 8192 > data.size()) continue;
            std::string page = data.substr(start, 8192);
            ImageTest::RestoreTornBits(reinterpret_cast<uint8_t*>(page.data()));
            for (const Image::ManifestSlot& s : p.slots)
                if (s.offset && s.offset + s.length <= page.size())
                    rows.push_back(std::to_string(p.page) + ":" + std::to_string(s.slot) + ":" +
                                   page.substr(s.offset, s.length));
        }
        return rows;
    }
    Wire::BatchReply Shop(const std::string& sql) { return Ok(sql, {}, m_shop.get()); }
    // A statement refused with SQL Server's error `native`, leaving the log
    // as it was.
    void ExpectRefused(const std::string& sql, int32_t native) {
        SCOPED_TRACE(sql);
        const size_t records = Manifest().records.size();
        Wire::BatchReply r = Exec(sql, {}, m_shop.get());
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, native) << e->message;
        EXPECT_EQ(Manifest().records.size(), records);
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

// A case run on a database of the instance ("audited") and on the live
// image alike; the parameter says which (true: the live image, spid
// `spid`; the plain database's session is spid + 1).
class PlainAndLiveTest : public LiveImageTest, public ::testing::WithParamInterface<bool> {
protected:
    PlainAndLiveTest(const char* script, int spid) : LiveImageTest(script, spid) {}
    void SetUp() override {
        LiveImageTest::SetUp();
        m_plain = NewSession("audited", m_spid + 1);
        ASSERT_TRUE(m_plain->Ok()) << m_plain->OpenError();
    }
    void TearDown() override {
        m_plain.reset();
        LiveImageTest::TearDown();
    }
    bool Live() const { return GetParam(); }
    Session* Db() { return Live() ? m_shop.get() : m_plain.get(); }
    Wire::BatchReply Run(const std::string& sql) { return Ok(sql, {}, Db()); }

    std::unique_ptr<Session> m_plain;
};

}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
