// The audit path over any log: the input is a flag byte, the length (u32)
// of a log backup, that backup, then 8 KB data pages. The handle connects
// to a fixed schema file (a clustered table and a heap, AuditPathTable.h),
// attaches the backup for auditing and reads it backward from its end as
// the collection task does: each record applied to the before-image table,
// an update pair's partner looked up and decoded with it, each modify
// record's key and its row before and after it decoded (its base
// reconstructed from the log, or from the live table's pages), each insert's
// and delete's row decoded. With flag bit 0 the pages the reconstruction
// and the row history ask for are answered, as the log server answers them,
// from the input's pages (the page whose header names the page asked for);
// without it no page is there, as under a schema file. Refusals are fine;
// no read or write outside what the reader was given is.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AuditPathTable.h"
#include "ByteIo.h"
#include "CSorbex.h"
#include "FuzzSupport.h"
#include "QuietLogger.h"
#include "SchemaFileWriter.h"
#include "history/RollbackCacheMM.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "rows/column.h"

namespace {

constexpr int kMaxRecords = 5000;
constexpr int kMaxColumns = 64;
constexpr size_t kMaxPages = 64;

std::u16string g_schema;

// The data pages of the input, each in an allocation of its own size, so
// that a read past one is a read past its allocation.
class PageProxy : public IFileProxy {
public:
    PageProxy(const uint8_t* data, size_t size) {
        m_valid = true;
        m_numberOfFiles = 1;
        for (size_t at = 0; at < size && m_pages.size() < kMaxPages; at += Page::kSize) {
            std::vector<BYTE> page(Page::kSize, 0);
            std::memcpy(page.data(), data + at, std::min<size_t>(Page::kSize, size - at));
            m_pages.push_back(std::move(page));
        }
    }
    int Attach(const char*, const char*, uint32_t) override { return 1; }
    int Detach() override { return 1; }
    int ReadLogFile(uint32_t, uint64_t, uint32_t, void*, uint32_t* bytesRead) override {
        *bytesRead = 0;
        return 0;
    }
    int GetHandle() override { return -1; }
    int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t, BYTE** page) override {
        for (auto& p : m_pages)
            if (ByteIo::GetU32(p.data() + Page::kPageNumberOffset) == pageNumber &&
                ByteIo::GetU16(p.data() + Page::kFileIdOffset) == fileId) {
                *page = p.data();
                return 1;
            }
        return 0;
    }
    int ReadDataFile(uint32_t, uint64_t, uint32_t, void*, uint32_t* bytesRead) override {
        *bytesRead = 0;
        return 0;
    }
    void SetReadAhead(int) override {}
    void FlushCache() override {}
    int ReadData(uint32_t, uint32_t, uint64_t, uint32_t, void*, uint32_t* bytesRead) override {
        *bytesRead = 0;
        return 0;
    }

private:
    std::vector<std::vector<BYTE>> m_pages;
};

// The handle with the log server's proxy standing in: the reconstruction
// and the row history read pages through it.
class FuzzHandle : public CSorbex {
public:
    void ServePages(IFileProxy* proxy) { m_pFileProxy = proxy; }
};

// Reads every text a getter hands out until its end, as the caller copies
// them.
template <typename Next> void Drain(Next next) {
    for (int i = 0; i < kMaxColumns; ++i) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int32_t eof = 0;
        if (next(&name, &value, &eof) != 1 || eof) return;
        if (name != nullptr) (void)std::char_traits<char16_t>::length(name);
        if (value != nullptr) (void)std::strlen(value);
    }
}

void DrainModify(CSorbex& h) {
    for (int i = 0; i < kMaxColumns; ++i) {
        const char16_t* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        uint32_t length = 0;
        int32_t eof = 0;
        if (h.GetDecoding().GetNextModifyData(0, &name, &length, &before, &after, &eof) != 1 || eof) return;
        if (name != nullptr) (void)std::char_traits<char16_t>::length(name);
        if (before != nullptr) (void)std::strlen(before);
        if (after != nullptr) (void)std::strlen(after);
    }
}

void DrainRow(CSorbex& h) {
    Drain([&](const char16_t** n, const char** v, int32_t* e) { return h.GetDecoding().GetNextColumnData(1, n, v, e); });
}

void DrainKey(CSorbex& h) {
    Drain([&](const char16_t** n, const char** v, int32_t* e) { return h.GetDecoding().GetNextKeyData(n, v, e); });
}

// The table's descriptor, with its clustered key; null when the columns do
// not make one.
std::unique_ptr<CColumnDesc> Describe(const Fuzz::AuditPath::Table& t) {
    using namespace Fuzz::AuditPath;
    auto desc = std::make_unique<CColumnDesc>(nullptr, 8);
    for (const TableColumn& tc : t.columns) {
        CColumn c;
        c.name = tc.name;
        c.colid = tc.colid;
        c.xtype = tc.xtype;
        c.length = tc.length;
        c.xoffset = tc.xoffset;
        if (!desc->AddColumnInfo(c)) return nullptr;
    }
    if (!desc->BuildLayout(0)) return nullptr;
    if (t.clustered) {
        uint8_t key[4] = {};
        ByteIo::PutU16(key, t.columns.front().colid);
        constexpr uint32_t kUniqueIndex = 0x2;
        if (!desc->SetClusteredKey(1, kUniqueIndex, key) || !desc->BuildLayout(0)) return nullptr;
    }
    return desc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    using namespace Fuzz::AuditPath;
    SorbexTesting::SchemaFileWriter w;
    w.Database(u"Audited");
    w.User(1, u"dbo");
    for (const Table& t : Tables()) w.Object(t.objectId, 'U', t.name);
    for (const Table& t : Tables()) w.Index(t.objectId, t.clustered ? 1 : 0, t.name);
    for (const Table& t : Tables()) {
        const auto desc = Describe(t);
        if (!desc) __builtin_trap();
        for (uint32_t i = 0; i < desc->GetColCnt(); ++i)
            w.Column(desc->GetColumn(i), t.objectId, t.clustered ? 1 : 0, desc->GetColumn(i).name);
    }
    const std::filesystem::path schema = std::filesystem::path(Fuzz::ScratchDirectory()) / "audited.cvs";
    w.Write(schema);
    g_schema = schema.u16string();
    // As Sbx_Initialize makes it: the process's before-image cache.
    const uint64_t cache = 16ull << 20, space = 16ull << 20;
    if (InitRollbackCacheMM(&cache, &space) != 1) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t flags = data[0];
    const uint32_t declared = ByteIo::GetU32(data + 1);
    const size_t backupSize = std::min<size_t>(declared, size - 5);
    const uint8_t* backup = data + 5;
    Fuzz::InputFile input(backup, backupSize);
    PageProxy pages(backup + backupSize, size - 5 - backupSize);

    const std::string path = input.Path();
    const std::u16string name(path.begin(), path.end());
    const char16_t* names[] = {name.c_str()};
    FuzzHandle h;
    if (h.DictionaryConnect(g_schema.c_str()) != 1) __builtin_trap();
    int32_t internal = 0, flag = 0, complete = 0;
    if (h.Audit_Attach(Fuzz::AuditPath::kDatabase, 0, 1, names, 0, &internal, &flag, &complete) == 1) {
        if (flags & 1) h.ServePages(&pages);
        for (int i = 0; i < kMaxRecords; ++i) {
            LOGREC_HDR r{};
            int eof = 0, status = -1;
            if (h.Audit_GetNextLogRecord(&r, 1, &eof, &status) != 1 || eof) break;
            if (r.opcode == LOP_INSERT_ROWS || r.opcode == LOP_DELETE_ROWS) {
                if (r.opcode == LOP_INSERT_ROWS) {
                    LOGREC_HDR partner{};
                    int notFound = -1;
                    if (h.Audit_GetInsDelPartner(r, &partner, &notFound) == 1 && notFound == 0 &&
                        h.Audit_DecodeData2(partner, r) == 1)
                        DrainModify(h);
                }
                if (h.Audit_DecodeData(r, status) == 1) DrainRow(h);
            } else if (r.opcode == LOP_MODIFY_ROW || r.opcode == LOP_MODIFY_COLUMNS) {
                if (h.Audit_DecodeKey(r, status) == 1) DrainKey(h);
                if (h.Audit_DecodeData(r, status) == 1) DrainModify(h);
            }
        }
    }
    h.Disconnect();
    return 0;
}
