// The per-table front of row decoding: decodes one public log record by its
// operation and serves the column, change and key getters of the handle's
// exports; and the key texts of rows and modify records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/SorbexRecords.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/modrow.h"

class DB;
class CVlog;
class IFileProxy;
class CDBObject;

constexpr const char* kBlobNotCaptured =
    "Corvane Vantrel: Vantrel did not capture column values for this column because it is a BLOB (text, ntext, "
    "image).";

class CDataParser {
public:
    CDataParser(DB* connection, const CColumnDesc* desc, CVlog* vlog);
    ~CDataParser();
    CDataParser(const CDataParser&) = delete;
    CDataParser& operator=(const CDataParser&) = delete;
    // Parsers come from TheDataParserPool.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    // Creates the row decoders: 0 with "new CDataRow returned NULL" or "new
    // CModRow returned NULL".
    int Initialize();
    void FreeRows();

    // history: a modify record is decoded on its row's revision chain,
    // through the decoder SetHistoryDecoder gave (none: the record fails).
    int DecodeData(const LOGREC_HDR& record, int history, DB* connection, const char* databaseName, IFileProxy* proxy,
                   CVlog* vlog, CDBObject* dictionary);
    void SetHistoryDecoder(ModifyHistoryDecoder history) { m_history = history; }
    int DecodeInsDelPair(const LOGREC_HDR& deleteRecord, const LOGREC_HDR& insertRecord);
    // Insert and delete records read their columns from the supplied row;
    // a modify record's change is applied to it.
    int DecodeRowData(const LOGREC_HDR& record, const uint8_t* base, uint32_t baseLength);
    int DecodeRow(const uint8_t* row, uint32_t length);

    // noBlob: the handle's NoreconstBlobs setting.
    int GetNextColumnData(int noBlob, const char16_t** name, const char** value, int* end);
    // A text, ntext or image column's values are read as GetNextColumnData
    // reads them, on both sides of the change.
    int GetNextModifyData(int noBlob, const char16_t** name, const char** before, const char** after, int* end);
    int GetNextKeyData(const char16_t** name, const char** value, int* end);

    const CColumnDesc* GetDesc() const { return m_desc; }
    uint8_t GetOpcode() const { return m_opcode; }

private:
    int RequireInitialized() const;
    int BlobValueText(CDataRow& row, uint32_t index, uint8_t type, int noBlob, const char** value);

    DB* m_db;
    CVlog* m_vlog;
    IFileProxy* m_proxy = nullptr;
    const CColumnDesc* m_desc;
    CDataRow* m_row = nullptr;
    CModRow* m_mod = nullptr;
    ModifyHistoryDecoder m_history = nullptr;
    CDBObject* m_dictionary = nullptr;
    bool m_initialized = false;
    bool m_noData = true;
    uint8_t m_opcode = 0;
    // What the BLOB reader needs of the decoded record.
    // The pointers of the caller's record are not kept: they are good only
    // until the caller's next read.
    struct BlobSource {
        LOGREC_HDR record{};
        void Keep(const LOGREC_HDR& from) {
            record = LOGREC_HDR{};
            record.opcode = from.opcode;
            record.context = from.context;
            record.lsn = from.lsn;
            record.beginLsn = from.beginLsn;
            record.xactId = from.xactId;
            for (size_t i = 0; i < sizeof from.rowLocator; ++i) record.rowLocator[i] = from.rowLocator[i];
        }
    } m_blobSource;
};

// The key text of a row: each key column's value text, then the
// uniqueifier (0 for a unique key or a heap), as CKeyText writes them into
// text (capacity bytes). 1, or 0 with the last error.
int GetKeyFromRow(char* text, uint32_t capacity, const uint8_t* row, uint32_t rowLength, const CColumnDesc* desc,
                  CDataRow* decoder);
// The key text of a modify record, from its key element.
int GetKeyFromMod(const LOGREC_HDR& record, char* text, uint32_t capacity, const CColumnDesc* desc, CModRow* decoder);
// A public record built from a raw one (operation, context, body, length;
// the rest zero), then GetKeyFromMod.
int DecodeRawRecordRow(const uint8_t* raw, char* text, uint32_t capacity, const CColumnDesc* desc,
                       CModRow* decoder);
