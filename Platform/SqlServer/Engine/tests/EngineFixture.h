// A fresh stand-in instance in a temporary directory and sessions on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Instance.h"
#include "Session.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {

inline Wire::Value Int(int64_t v) {
    Wire::Value x;
    x.kind = Wire::ValueKind::Int;
    x.i = v;
    return x;
}
inline Wire::Value Text(const std::string& s) {
    Wire::Value x;
    x.kind = Wire::ValueKind::Text;
    x.bytes = s;
    return x;
}
inline Wire::Value Blob(const std::string& s) {
    Wire::Value x;
    x.kind = Wire::ValueKind::Blob;
    x.bytes = s;
    return x;
}
inline Wire::Value Real(double d) {
    Wire::Value x;
    x.kind = Wire::ValueKind::Real;
    x.r = d;
    return x;
}
inline Wire::Param P(const Wire::Value& v) {
    Wire::Param p;
    p.value = v;
    return p;
}

// A value as the tests compare it: NULL, the number, the text, or binary
// as 0x and lower-case hex.
inline std::string ShowValue(const Wire::Value& v) {
    char buf[64];
    switch (v.kind) {
        case Wire::ValueKind::Null: return "NULL";
        case Wire::ValueKind::Int: return std::to_string(v.i);
        case Wire::ValueKind::Real: std::snprintf(buf, sizeof buf, "%g", v.r); return buf;
        case Wire::ValueKind::Text: return v.bytes;
        case Wire::ValueKind::Blob: {
            std::string s = "0x";
            for (unsigned char c : v.bytes) {
                std::snprintf(buf, sizeof buf, "%02x", c);
                s += buf;
            }
            return s;
        }
    }
    return "";
}

// The first error diagnostic of a reply, or nullptr.
inline const Wire::Diag* FirstError(const Wire::BatchReply& r) {
    for (const Wire::Diag& d : r.diags)
        if (d.severity > 10) return &d;
    for (const Wire::Result& res : r.results)
        for (const Wire::Diag& d : res.diags)
            if (d.severity > 10) return &d;
    return nullptr;
}

inline std::string Describe(const Wire::BatchReply& r) {
    std::string s;
    for (const Wire::Diag& d : r.diags) s += " [" + std::to_string(d.native) + " " + d.message + "]";
    for (const Wire::Result& res : r.results)
        for (const Wire::Diag& d : res.diags) s += " [" + std::to_string(d.native) + " " + d.message + "]";
    return s;
}

// Results that carry rows.
inline std::vector<const Wire::Result*> RowSets(const Wire::BatchReply& r) {
    std::vector<const Wire::Result*> out;
    for (const Wire::Result& res : r.results)
        if (res.hasRows) out.push_back(&res);
    return out;
}

// The rows of a reply's first row set, each as its values joined by ','.
inline std::vector<std::string> Lines(const Wire::BatchReply& r) {
    std::vector<std::string> out;
    auto sets = RowSets(r);
    if (sets.empty()) return out;
    for (const auto& row : sets[0]->rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "," : "") + ShowValue(row[i]);
        out.push_back(line);
    }
    return out;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmplBuf = (std::filesystem::temp_directory_path() / "engine-test-XXXXXX").string();
        char* tmpl = tmplBuf.data();
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config.name = "MSSQLSERVER";
        m_config.serverName = "TESTHOST";
        m_config.version = m_version;
        std::string err;
        ASSERT_TRUE(Catalog::CreateInstance(m_dir, m_config, err)) << err;
        Wire::Diag d;
        ASSERT_TRUE(Catalog::CreateDatabase(m_dir, "audited", d)) << d.message;
        ASSERT_TRUE(Catalog::AddLogin(m_dir, "sa", "secret", "", err)) << err;
        m_session = NewSession("master");
        ASSERT_TRUE(m_session->Ok()) << m_session->OpenError();
    }
    void TearDown() override {
        m_session.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::unique_ptr<Session> NewSession(const std::string& db, int spid = 51) {
        return std::make_unique<Session>(m_dir, m_config, spid, "sa", db);
    }
    Wire::BatchReply Exec(const std::string& sql, std::vector<Wire::Param> params = {}, Session* s = nullptr) {
        Wire::ExecRequest req;
        req.sql = sql;
        req.params = std::move(params);
        return (s ? s : m_session.get())->Execute(req);
    }
    // Runs a batch that must succeed.
    Wire::BatchReply Ok(const std::string& sql, std::vector<Wire::Param> params = {}, Session* s = nullptr) {
        Wire::BatchReply r = Exec(sql, std::move(params), s);
        EXPECT_FALSE(r.failed) << sql << Describe(r);
        EXPECT_EQ(FirstError(r), nullptr) << sql << Describe(r);
        return r;
    }
    int64_t Count(const std::string& sql, Session* s = nullptr) {
        Wire::BatchReply r = Ok(sql, {}, s);
        auto sets = RowSets(r);
        if (sets.empty() || sets[0]->rows.empty()) return -1;
        return sets[0]->rows[0][0].i;
    }

    int m_version = 8;
    std::string m_dir;
    Catalog::InstanceConfig m_config;
    std::unique_ptr<Session> m_session;
};

}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
