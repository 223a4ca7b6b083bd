/*
 * Turns log records into column values by handing each one to the parser of its table. The object
 * id in the record is resolved through the dictionary, and the parser is built on the cached
 * column descriptor and stays in a map until the sources change. The parser chosen last is shared
 * state that the value getters read, so a record has to be decoded before its values are fetched.
 * Column listings keep a cursor of their own and need no parser.
 */
#include "rows/decoder.h"

#include <new>

#include "ByteIo.h"
#include "log/SorbexFrame.h"
#include "records/browse.h"
#include "rows/column.h"
#include "rows/dataparser.h"

namespace {

// The decoder map's buckets.
constexpr size_t kDecoderBuckets = 1001;

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

}  // namespace

CHandleDecoding::~CHandleDecoding() { Clear(); }

// The parsers are owned and deleted here. The column list points into the column cache of the
// sources, so it has to be dropped together with them.
void CHandleDecoding::Clear() {
    for (auto& [id, parser] : m_decoders) delete parser;
    m_decoders.clear();
    m_current = nullptr;
    m_columnList = nullptr;
    m_columnCount = m_columnCursor = 0;
    m_sources = Sources();
}

// Clear() comes first because it also resets m_sources; after the copy it would wipe the new ones.
void CHandleDecoding::SetSources(const Sources& sources) {
    Clear();
    m_sources = sources;
    m_decoders.reserve(kDecoderBuckets);
}

// A result of 1 guarantees a descriptor that is not null, so callers use it unchecked.
int CHandleDecoding::Descriptor(uint32_t objectId, CColumnDesc** desc) {
    *desc = nullptr;
    if (m_sources.columns == nullptr) return Fail("Column descriptors are not loaded for this database");
    return m_sources.columns->GetColumnDesc(objectId, desc) && *desc != nullptr;
}

int CHandleDecoding::SelectDecoder(uint32_t objectId, CDataParser** out) {
    *out = nullptr;
    // Reset before any early return, so that an unknown table or a failure leaves the getters at
    // eof instead of on the previous record's values.
    m_current = nullptr;
    CDBObject* dictionary = m_sources.dictionary;
    uint32_t alias = 0;
    if (dictionary == nullptr) return 1;
    // A known id wins over an alias. The map is keyed by the resolved id, so a dropped table and
    // the object it is aliased to share one parser.
    if (!dictionary->IsKnownObject(objectId)) {
        if (!dictionary->GetObjectAlias(objectId, &alias)) return 1;
        objectId = alias;
    }
    CDataParser* parser = nullptr;
    auto it = m_decoders.find(objectId);
    if (it != m_decoders.end()) {
        parser = it->second;
    } else {
        CColumnDesc* desc = nullptr;
        if (!Descriptor(objectId, &desc)) return 0;
        try {
            parser = new CDataParser(m_sources.connection, desc, m_sources.vlog3);
        } catch (const std::bad_alloc&) {
            return Fail("new CDataParser returned NULL");
        }
        m_decoders[objectId] = parser;
        parser->SetHistoryDecoder(m_sources.history);
        if (!parser->Initialize()) return 0;
    }
    m_current = parser;
    *out = parser;
    return 1;
}

int CHandleDecoding::DecodeData(const LOGREC_HDR& record, int32_t flags) {
    if (!IsRowOperation(record.opcode)) return Fail("This operation contains no data");
    CDataParser* parser = nullptr;
    // The table is named by the object id inside the record's row locator.
    if (!SelectDecoder(ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset), &parser)) return 0;
    if (parser == nullptr) return 1;
    return parser->DecodeData(record, flags, m_sources.connection, m_sources.databaseName.c_str(), m_sources.proxy,
                              m_sources.sideVlog, m_sources.dictionary);
}

int CHandleDecoding::GetNextColumnData(int32_t noBlob, const char16_t** name, const char** value, int32_t* eof) {
    *name = nullptr;
    *value = nullptr;
    *eof = 1;
    if (m_current == nullptr) return 1;
    int end = 0;
    const int ok = m_current->GetNextColumnData(noBlob, name, value, &end);
    *eof = end;
    return ok;
}

int CHandleDecoding::GetNextModifyData(int32_t noBlob, const char16_t** name, uint32_t* length,
                                       const char** before, const char** after, int32_t* eof) {
    *name = nullptr;
    *length = 0;
    *before = *after = nullptr;
    *eof = 1;
    if (m_current == nullptr) return 1;
    int end = 0;
    const int ok = m_current->GetNextModifyData(noBlob, name, before, after, &end);
    *eof = end;
    return ok;
}

int CHandleDecoding::GetNextKeyData(const char16_t** name, const char** value, int32_t* eof) {
    *name = nullptr;
    *value = nullptr;
    *eof = 1;
    if (m_current == nullptr) return 1;
    int end = 0;
    const int ok = m_current->GetNextKeyData(name, value, &end);
    *eof = end;
    return ok;
}

int CHandleDecoding::ListColNames(const char16_t* tableName, int32_t* eof) {
    *eof = 0;
    // Dropped before the lookup, so after an unknown name GetNextColName() fails instead of going
    // on with an older list.
    m_columnList = nullptr;
    uint32_t objectId = 0;
    char type = 0;
    if (m_sources.dictionary == nullptr) return Fail("Table name not found");
    if (!m_sources.dictionary->GetObjectIdByName(m_sources.databaseName.c_str(), tableName, &objectId, &type))
        return 0;
    return ListColumns(static_cast<int32_t>(objectId), eof);
}

int CHandleDecoding::ListColumns(int32_t objectId, int32_t* eof) {
    *eof = 0;
    m_columnList = nullptr;
    m_columnCount = m_columnCursor = 0;
    CColumnDesc* desc = nullptr;
    if (!Descriptor(static_cast<uint32_t>(objectId), &desc)) return 0;
    m_columnList = desc;
    m_columnCount = desc->GetColCnt();
    return 1;
}

int CHandleDecoding::GetNextColName(const char16_t** name, int32_t* eof) {
    *name = nullptr;
    if (m_columnList == nullptr) return Fail("must call ListColumns() first");
    // With three columns, calls one to three give a name and eof 0; the fourth gives a null name,
    // eof 1 and still result 1.
    if (m_columnCursor >= m_columnCount) {
        *eof = 1;
        return 1;
    }
    *eof = 0;
    *name = m_columnList->GetColumn(m_columnCursor++).name;
    return 1;
}

// Leaves the list and its cursor alone, so it can be called in the middle of a listing.
int CHandleDecoding::GetColumnInfo(int32_t objectId, uint32_t* columns, int32_t* keyColumns) {
    *columns = 0;
    *keyColumns = 0;
    CColumnDesc* desc = nullptr;
    if (!Descriptor(static_cast<uint32_t>(objectId), &desc)) return 0;
    *columns = desc->GetColCnt();
    *keyColumns = static_cast<int32_t>(desc->GetKeyColCnt());
    return 1;
}
