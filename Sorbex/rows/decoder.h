// The row decoding of a session handle: one CDataParser per table, made on
// first use from the table's column descriptor and kept until detach, the
// decoder of the record decoded last, whose getters the exports serve, and
// the column list of Sbx_ListColNames and Sbx_ListColumns.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "log/SorbexRecords.h"
#include "rows/dbobject.h"
#include "rows/modrow.h"

class CColDescHash;
class CColumnDesc;
class CDataParser;
class CVlog;
class DB;
class IFileProxy;

class CHandleDecoding {
public:
    CHandleDecoding() = default;
    ~CHandleDecoding();
    CHandleDecoding(const CHandleDecoding&) = delete;
    CHandleDecoding& operator=(const CHandleDecoding&) = delete;

    // What the attach gives the decoding (none of it owned); a null
    // dictionary or column cache means no table is known. Frees the
    // decoders made with the sources before.
    struct Sources {
        CDBObject* dictionary = nullptr;
        CColDescHash* columns = nullptr;
        DB* connection = nullptr;
        std::string databaseName;
        IFileProxy* proxy = nullptr;
        CVlog* sideVlog = nullptr;  // the BLOB reader's log
        CVlog* vlog3 = nullptr;     // the decoders' own reads
        ModifyHistoryDecoder history = nullptr;  // decoding a modify record on its row's revisions
    };
    void SetSources(const Sources& sources);
    // Frees the decoders and forgets the sources (detach).
    void Clear();

    // Only row operations carry data: "This operation contains no data"
    // otherwise. An object the dictionary neither knows nor aliases decodes
    // to no decoder (the getters report eof).
    int DecodeData(const LOGREC_HDR& record, int32_t flags);
    // The object's decoder, made on first use, becomes the current one; 1
    // with *parser null (no current decoder) for an object the dictionary
    // neither knows nor aliases.
    int SelectDecoder(uint32_t objectId, CDataParser** parser);
    // Without a current decoder: eof 1, result 1.
    int GetNextColumnData(int32_t noBlob, const char16_t** name, const char** value, int32_t* eof);
    int GetNextModifyData(int32_t noBlob, const char16_t** name, uint32_t* length, const char** before,
                          const char** after, int32_t* eof);
    int GetNextKeyData(const char16_t** name, const char** value, int32_t* eof);

    int ListColNames(const char16_t* tableName, int32_t* eof);
    int ListColumns(int32_t objectId, int32_t* eof);
    int GetNextColName(const char16_t** name, int32_t* eof);
    int GetColumnInfo(int32_t objectId, uint32_t* columns, int32_t* keyColumns);

    size_t GetDecoderCount() const { return m_decoders.size(); }

private:
    struct KeyHash {
        size_t operator()(uint32_t key) const { return HashKey(key); }
    };
    int Descriptor(uint32_t objectId, CColumnDesc** desc);

    Sources m_sources;
    std::unordered_map<uint32_t, CDataParser*, KeyHash> m_decoders;  // owned
    CDataParser* m_current = nullptr;
    const CColumnDesc* m_columnList = nullptr;  // kept by ListColumns
    uint32_t m_columnCount = 0;
    uint32_t m_columnCursor = 0;
};
