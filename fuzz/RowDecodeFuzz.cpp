// Row decoding over any bytes: the first input byte picks the table (a heap
// of fixed, variable and bit columns, or a table with a non-unique
// clustered key of a fixed and a variable column) and whether a base row
// follows; the second byte splits the rest into a raw log record and that
// base row. The record is decoded as an insert, delete, MODIFY_ROW and
// MODIFY_COLUMNS of it, on template rows and on the base row, and every
// getter and key text is read.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "QuietLogger.h"
#include "records/browse.h"
#include "rows/dataparser.h"

namespace {

struct Tables {
    std::unique_ptr<CColumnDesc> heap, clustered;
};

CColumn Column(const char16_t* name, uint16_t colid, uint8_t xtype, uint16_t length, int16_t xoffset,
               uint8_t bitpos = 0) {
    CColumn c;
    c.name = name;
    c.colid = colid;
    c.xtype = xtype;
    c.length = length;
    c.xoffset = xoffset;
    c.bitpos = bitpos;
    return c;
}

Tables& GetTables() {
    static Tables t = [] {
        Tables n;
        n.heap.reset(new CColumnDesc(nullptr, 8));
        n.heap->AddColumnInfo(Column(u"id", 1, XType::kInt, 4, 4));
        n.heap->AddColumnInfo(Column(u"flag", 2, XType::kBit, 1, 8, 0));
        n.heap->AddColumnInfo(Column(u"name", 3, XType::kVarChar, 40, -1));
        n.heap->AddColumnInfo(Column(u"body", 4, XType::kText, 16, -2));
        n.heap->AddColumnInfo(Column(u"price", 5, XType::kMoney, 8, 9));
        n.heap->BuildLayout(0);
        n.clustered.reset(new CColumnDesc(nullptr, 8));
        n.clustered->AddColumnInfo(Column(u"k", 1, XType::kInt, 4, 4));
        n.clustered->AddColumnInfo(Column(u"code", 2, XType::kVarChar, 10, -1));
        n.clustered->AddColumnInfo(Column(u"v", 3, XType::kNVarChar, 40, -2));
        n.clustered->BuildLayout(0);
        const uint8_t keys[8] = {1, 0, 0, 0, 2, 0, 0, 0};
        n.clustered->SetClusteredKey(2, 0, keys);
        n.clustered->BuildLayout(0);
        return n;
    }();
    return t;
}

void Drain(CDataParser& parser) {
    const char16_t* name = nullptr;
    const char *a = nullptr, *b = nullptr;
    int end = 0;
    for (int i = 0; i < 70000 && parser.GetNextColumnData(1, &name, &a, &end) && !end; ++i) {
    }
    end = 0;
    for (int i = 0; i < 70000 && parser.GetNextModifyData(0, &name, &a, &b, &end) && !end; ++i) {
    }
    end = 0;
    for (int i = 0; i < 70000 && parser.GetNextKeyData(&name, &a, &end) && !end; ++i) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    GetTables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Tables& tables = GetTables();
    const CColumnDesc* desc = (data[0] & 1) ? tables.clustered.get() : tables.heap.get();
    const bool withBase = (data[0] & 2) != 0;
    size_t split = size - 2;
    if (withBase) split = (size - 2) * data[1] / 255;
    // Exact-size copies, so that a read past either is one past its allocation.
    std::vector<uint8_t> record(data + 2, data + 2 + split);
    const std::vector<uint8_t> base(data + 2 + split, data + size);
    if (record.size() < kLogRecordHeaderSize || record.size() > 0xFFFF) return 0;
    ByteIo::PutU16(record.data() + kLogRecordLengthOffset, static_cast<uint16_t>(record.size()));

    CDataParser parser(nullptr, desc, nullptr);
    if (!parser.Initialize()) return 0;
    CModRow mod(desc);
    CDataRow row(desc);
    char key[512];
    for (const uint8_t op : {LOP_INSERT_ROWS, LOP_DELETE_ROWS, LOP_MODIFY_ROW, LOP_MODIFY_COLUMNS}) {
        record[kLogRecordOpcodeOffset] = op;
        record[kLogRecordContextOffset] = (data[0] & 4) ? LCX_CLUSTERED : LCX_HEAP;
        LOGREC_HDR h{};
        BuildLogRecord(LSN{1, 1, 1}, record.data(), &h, nullptr);
        if (parser.DecodeData(h, 0, nullptr, "", nullptr, nullptr, nullptr)) Drain(parser);
        if (withBase && parser.DecodeRowData(h, base.data(), static_cast<uint32_t>(base.size()))) Drain(parser);
        GetKeyFromMod(h, key, sizeof key, desc, &mod);
        DecodeRawRecordRow(record.data(), key, sizeof key, desc, &mod);
        if (!base.empty()) GetKeyFromRow(key, sizeof key, base.data(), static_cast<uint32_t>(base.size()), desc, &row);
        if (op == LOP_INSERT_ROWS) {
            LOGREC_HDR d = h;
            d.opcode = LOP_DELETE_ROWS;
            if (parser.DecodeInsDelPair(d, h)) Drain(parser);
        }
    }
    return 0;
}
