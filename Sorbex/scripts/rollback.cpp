#include "scripts/rollback.h"

#include <algorithm>
#include <cstring>

#include "ByteIo.h"
#include "CvFormat.h"
#include "DB.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "log/StatusCallback.h"
#include "rows/blob.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "log/PageFormat.h"
#include "rows/dataparser.h"
#include "rows/datarow.h"
#include "records/filter.h"
#include "log/logblock.h"
#include "rows/modrow.h"
#include "rows/page.h"
#include "history/reconstruct.h"
#include "history/rowrev.h"
#include "TimeUtil.h"
#include "records/browse.h"
#include "events/ddlevent.h"
#include "records/transdesc.h"
#include "log/vlog.h"
#include "scripts/scriptblob.h"
#include "scripts/scriptstmt.h"

namespace {

// Statement handles of the main connection: the general one (the script
// pass keeps its result open) and the prepared work-row insert.
constexpr int kGeneralStatement = 0;
constexpr int kInsertStatement = 1;
constexpr uint32_t kImageBytes = 65536;
enum Image { kData = 0, kBase = 1, kPrev = 2 };

SQLHSTMT Fresh(DB& db, int index) {
    SQLHSTMT h = db.hstmt[index];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return h;
}

std::string QuoteDatabase(const std::string& name) {
    std::string out = "[";
    for (char c : name) {
        out.push_back(c);
        if (c == ']') out.push_back(']');
    }
    return out + "]";
}

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// The table's name as the statements write it: 0 with "TableId not found"
// for an id the dictionary does not know, or with the refusal of a name a
// script cannot write, whose reason stays the last error.
int TableText(CDBObject* dictionary, uint32_t objectId, std::u16string* table) {
    int found = 0;
    char kind = 0;
    if (dictionary == nullptr || dictionary->GetObjectName(objectId, &kind, &found) == nullptr || !found)
        return Fail(kTableIdNotFound);
    return ScriptTableName(*dictionary, objectId, table, nullptr);
}

}  // namespace

CRollback::CRollback(IFileProxy* pageReader, DB* main, DB* second, const char* databaseName, CDBObject* dictionary,
                     CVlog* mainLog, CVlog* secondLog, CVlog* thirdLog)
    : m_pageReader(pageReader),
      m_db(main),
      m_second(second != nullptr ? second : main),
      m_databaseName(databaseName != nullptr ? databaseName : ""),
      m_dictionary(dictionary),
      m_mainLog(mainLog),
      m_secondLog(secondLog),
      m_thirdLog(thirdLog),
      m_workTable(kWorkTableBase),
      m_blobTable(kBlobWorkTableBase) {}

CRollback::~CRollback() {
    if (m_db != nullptr) {
        Exec("set nocount on", false);
        if (m_initialized) Exec(CvFormat("drop table %s", m_workTable.c_str()), false);
        for (int statement = 1; statement <= 4; ++statement) {
            Fresh(*m_db, statement);
            SQLFreeStmt(m_db->hstmt[statement], SQL_RESET_PARAMS);
        }
    }
    if (m_scriptBlob && m_initialized) m_scriptBlob->DropTable();
    m_scriptBlob.reset();
    m_script.Close();
    for (uint8_t*& image : m_images)
        if (image != nullptr) {
            TheSqlBufPool.freeBuf(image);
            image = nullptr;
        }
}

int CRollback::Exec(const std::string& statement, bool logFailure) {
    SQLHSTMT h = Fresh(*m_db, kGeneralStatement);
    int ok = m_db->SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h);
    if (!ok && logFailure) ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    Fresh(*m_db, kGeneralStatement);
    return ok;
}

int CRollback::Initialize(CFilter* filter, CColDescHash* columns, int identity, int stopOnError, int blob, int merge) {
    if (m_db == nullptr) return Fail("A Server connection is needed for this function");
    if (!Exec("set nocount on")) return 0;
    m_filter = filter;
    m_columns = columns;
    m_identity = identity;
    m_stopOnError = stopOnError;
    m_blob = blob;
    m_merge = merge;
    m_rowsWritten = 0;
    m_identityTable.clear();
    for (uint8_t*& image : m_images) {
        if (image == nullptr) image = static_cast<uint8_t*>(TheSqlBufPool.getBuf());
        if (image == nullptr) return Fail("TheSqlBufPool.getBuf() returned NULL");
    }
    m_scriptBlob = std::make_unique<CScriptBlob>(m_second, m_blobTable);
    Exec(CvFormat("drop table %s", m_workTable.c_str()), false);
    if (!Exec(CvFormat("create table %s (RowId timestamp, type char, Rid int, TableId int, filenum smallint, pagenum "
                       "int, slot smallint, data image NULL, base image NULL, prev image NULL)",
                       m_workTable.c_str())) ||
        !Exec(CvFormat("create index idx1 on %s (TableId, filenum, pagenum, slot)", m_workTable.c_str())) ||
        !m_scriptBlob->CreateTable())
        return 0;
    m_initialized = true;
    m_ridCounter = 0;
    SQLHSTMT h = Fresh(*m_db, kInsertStatement);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    std::string insert = CvFormat("insert into %s values (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)", m_workTable.c_str());
    if (!m_db->SQLSuccess(SQLPrepare(h, SqlText(insert.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 1, 0, m_boundType, 2, nullptr),
                          h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_boundRid, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_bound.objectId, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, &m_bound.file, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 5, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_bound.page, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 6, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, &m_bound.slot, 0, nullptr), h))
        return ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    m_prepared = true;
    return 1;
}

int CRollback::AddWorkRow(char type, const WorkRowLocator& locator, const uint8_t* data, uint32_t dataLength,
                          const uint8_t* base, uint32_t baseLength, const uint8_t* prev, uint32_t prevLength) {
    if (!m_prepared) return Fail("The script writer is not initialised");
    m_bound = locator;
    m_boundRid = static_cast<int32_t>(++m_ridCounter);
    m_boundType[0] = type;
    SQLHSTMT h = m_db->hstmt[kInsertStatement];
    SQLFreeStmt(h, SQL_CLOSE);
    const uint8_t* images[3] = {data, base, prev};
    const uint32_t lengths[3] = {dataLength, baseLength, prevLength};
    SQLLEN indicators[3];
    static uint8_t empty = 0;
    for (int i = 0; i < 3; ++i) {
        indicators[i] = lengths[i] == 0 ? SQL_NULL_DATA : static_cast<SQLLEN>(lengths[i]);
        SQLPOINTER bytes = lengths[i] == 0 ? &empty : const_cast<uint8_t*>(images[i]);
        if (!m_db->SQLSuccess(SQLBindParameter(h, static_cast<SQLUSMALLINT>(7 + i), SQL_PARAM_INPUT, SQL_C_BINARY,
                                               SQL_LONGVARBINARY, lengths[i] != 0 ? lengths[i] : 1, 0, bytes,
                                               static_cast<SQLLEN>(lengths[i]), &indicators[i]),
                              h))
            return ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    }
    if (!m_db->SQLSuccess(SQLExecute(h), h)) return ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    return 1;
}

int CRollback::OpenScript(const char* scriptFile) {
    if (!m_script.Open(scriptFile)) return 0;
    return m_script.WriteBom();
}

int CRollback::CloseScript() { return m_script.Close() == 0 ? 0 : 1; }

int CRollback::GetDesc(uint32_t objectId, CColumnDesc** desc) {
    *desc = nullptr;
    if (m_columns == nullptr) return Fail(kTableIdNotFound);
    return m_columns->GetColumnDesc(objectId, desc) && *desc != nullptr;
}

int CRollback::WriteIdentitySwitch(const std::u16string& table, bool on) {
    return m_script.Write(CvFormat(on ? u"set identity_insert %ls on\r\n" : u"set identity_insert %ls off\r\n",
                                   table.c_str())
                              .c_str());
}

int CRollback::EndIdentityInsert() {
    if (m_identityTable.empty()) return 1;
    int ok = WriteIdentitySwitch(m_identityTable, false);
    m_identityTable.clear();
    return ok;
}

int CRollback::WriteRowStatement(char kind, uint32_t objectId, const uint8_t* row, uint32_t length, uint32_t rid) {
    CColumnDesc* desc = nullptr;
    std::u16string table;
    if (!TableText(m_dictionary, objectId, &table)) return 0;
    if (!GetDesc(objectId, &desc)) return 0;
    CScriptStmt stmt(row, length, desc);
    const char16_t* text = nullptr;
    if (kind == 'D') {
        if (!stmt.BuildDelete(table.c_str(), &text)) return 0;
        if (*text == 0) return 1;
        return m_script.WriteLine(text);
    }
    CBlob* source = nullptr;
    if (m_blob && desc->HasBlob() && m_scriptBlob) {
        m_scriptBlob->SetRid(rid);
        source = m_scriptBlob.get();
    }
    if (!stmt.BuildInsert(source, table.c_str(), m_identity, &text)) return 0;
    if (desc->HasIdentity() && m_identity && table != m_identityTable) {
        if (!EndIdentityInsert()) return 0;
        m_identityTable = table;
        if (!WriteIdentitySwitch(table, true)) return 0;
    }
    if (stmt.BlobValuesPending() && source != nullptr)
        return stmt.WriteInsertWithBlobs(m_script, text, table.c_str(), source);
    return m_script.WriteLine(text);
}

int CRollback::WriteUpdateStatement(uint32_t objectId, const uint8_t* base, uint32_t baseLength,
                                    const uint8_t* expected, uint32_t expectedLength, const uint8_t* newer,
                                    uint32_t newLength) {
    CColumnDesc* desc = nullptr;
    std::u16string table;
    if (!TableText(m_dictionary, objectId, &table)) return 0;
    if (!GetDesc(objectId, &desc)) return 0;
    CScriptStmt stmt(base, baseLength, desc);
    const char16_t* text = nullptr;
    if (!stmt.BuildUpdate(table.c_str(), expected, expectedLength, newer, newLength, m_merge, &text)) return 0;
    if (*text == 0) return 1;
    return m_script.WriteLine(text);
}

int CRollback::ScriptPass(int updatesAllowed) {
    m_identityTable.clear();
    SQLHSTMT h = Fresh(*m_db, kGeneralStatement);
    std::string select = CvFormat(
        "select type, Rid, TableId, filenum, pagenum, slot, data, base, prev from %s (nolock) order by RowId",
        m_workTable.c_str());
    char type[2] = {};
    int32_t rid = 0, tableId = 0, page = 0;
    int16_t file = 0, slot = 0;
    SQLLEN lengths[9] = {};
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(select.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, type, sizeof type, &lengths[0]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &rid, 0, &lengths[1]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 3, SQL_C_SLONG, &tableId, 0, &lengths[2]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 4, SQL_C_SSHORT, &file, 0, &lengths[3]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 5, SQL_C_SLONG, &page, 0, &lengths[4]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 6, SQL_C_SSHORT, &slot, 0, &lengths[5]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 7, SQL_C_BINARY, m_images[kData], kImageBytes, &lengths[6]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 8, SQL_C_BINARY, m_images[kBase], kImageBytes, &lengths[7]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 9, SQL_C_BINARY, m_images[kPrev], kImageBytes, &lengths[8]), h)) {
        ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
        Fresh(*m_db, kGeneralStatement);
        return 0;
    }
    auto imageLength = [](SQLLEN indicator) {
        return indicator > 0 ? static_cast<uint32_t>(std::min<SQLLEN>(indicator, kImageBytes)) : 0u;
    };
    int result = 1;
    uint32_t done = 0;
    for (;;) {
        if (g_StatusCallback.CheckCancelled()) {
            result = 0;
            break;
        }
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!m_db->SQLSuccess(rc, h)) {
            result = ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
            break;
        }
        g_StatusCallback.Current().kind = 3;
        g_StatusCallback.Current().recordCount = done++;
        g_StatusCallback.Report();
        const uint32_t dataLength = imageLength(lengths[6]);
        const uint32_t baseLength = imageLength(lengths[7]);
        uint32_t prevLength = imageLength(lengths[8]);
        const bool marked = prevLength == 1 && m_images[kPrev][0] == 'U';
        if (marked) prevLength = 0;
        const uint32_t id = static_cast<uint32_t>(tableId);
        int ok = 1;
        if (type[0] == 'D') {
            ok = WriteRowStatement('D', id, m_images[kData], dataLength, static_cast<uint32_t>(rid));
        } else if (type[0] == 'I' && (baseLength == 0 || !updatesAllowed)) {
            ok = WriteRowStatement('I', id, m_images[kData], dataLength, static_cast<uint32_t>(rid));
        } else if (type[0] == 'I') {
            CColumnDesc* desc = nullptr;
            ok = GetDesc(id, &desc);
            if (ok && !desc->HasIdentity() && (!m_blob || prevLength != 0 || !desc->HasBlob() || marked)) {
                ok = WriteUpdateStatement(id, m_images[kBase], baseLength,
                                          prevLength != 0 ? m_images[kPrev] : m_images[kBase],
                                          prevLength != 0 ? prevLength : baseLength, m_images[kData], dataLength);
            } else if (ok) {
                ok = WriteRowStatement('D', id, m_images[kBase], baseLength, static_cast<uint32_t>(rid)) &&
                     WriteRowStatement('I', id, m_images[kData], dataLength, static_cast<uint32_t>(rid));
            }
        } else {
            result = Fail(kUnknownWorkRowType);
            break;
        }
        if (!ok && m_stopOnError) {
            result = 0;
            break;
        }
        ++m_rowsWritten;
    }
    Fresh(*m_db, kGeneralStatement);
    if (result && !EndIdentityInsert()) result = 0;
    return result;
}

int CRollback::RollbackOperation(const LOGREC_HDR& record, const char* scriptFile) {
    if (m_db == nullptr) return Fail("A Server connection is needed for this function");
    if (!Exec(CvFormat("use %s; checkpoint", QuoteDatabase(m_databaseName).c_str()))) return 0;
    if (!OpenScript(scriptFile)) return 0;
    int ok = 1;
    if (record.opcode == LOP_INSERT_ROWS || record.opcode == LOP_DELETE_ROWS) {
        uint16_t length = 0;
        const uint8_t* row = GetLogRecordRow(record, &length);
        if (row == nullptr || length == 0) return Fail(kNoDataAvailable);
        const uint32_t objectId = ByteIo::GetU32(record.rowLocator + 8);
        // The values of a deleted row's BLOB columns come from the log into
        // the BLOB work table under Rid 1.
        std::unique_ptr<CLogBlob> reader;
        if (record.opcode == LOP_DELETE_ROWS && m_blob && m_scriptBlob) {
            CColumnDesc* desc = nullptr;
            if (GetDesc(objectId, &desc) && desc->HasBlob()) {
                reader = std::make_unique<CLogBlob>(m_pageReader, m_thirdLog, record);
                reader->SetNext(m_scriptBlob.get(), false);
                reader->SetRid(1);
            }
        }
        if (record.opcode == LOP_INSERT_ROWS) {
            ok = WriteRowStatement('D', objectId, row, length, 1);
        } else if (reader) {
            CColumnDesc* desc = nullptr;
            std::u16string table;
            ok = TableText(m_dictionary, objectId, &table) ? GetDesc(objectId, &desc) : 0;
            if (ok) {
                CScriptStmt stmt(row, length, desc);
                const char16_t* text = nullptr;
                ok = stmt.BuildInsert(reader.get(), table.c_str(), m_identity, &text);
                if (ok && desc->HasIdentity() && m_identity) {
                    m_identityTable = table;
                    ok = WriteIdentitySwitch(table, true);
                }
                if (ok)
                    ok = stmt.BlobValuesPending() ? stmt.WriteInsertWithBlobs(m_script, text, table.c_str(), reader.get())
                                                  : m_script.WriteLine(text);
            }
        } else {
            ok = WriteRowStatement('I', objectId, row, length, 1);
        }
    } else if (record.opcode == LOP_MODIFY_ROW || record.opcode == LOP_MODIFY_COLUMNS) {
        ok = RollbackModifyOperation(record);
    }
    if (ok) ok = EndIdentityInsert();
    if (!CloseScript()) ok = 0;
    return ok;
}

int CRollback::RollbackModifyOperation(const LOGREC_HDR& record) {
    const uint32_t objectId = ByteIo::GetU32(record.rowLocator + 8);
    CColumnDesc* desc = nullptr;
    int found = 0;
    const char16_t* name = m_dictionary != nullptr ? m_dictionary->GetObjectName(objectId, nullptr, &found) : nullptr;
    if (!found) return Fail("Table name not found");
    if (!GetDesc(objectId, &desc)) return 0;
    std::unique_ptr<CRowRev> chain(new CRowRev(m_db, m_databaseName.c_str(), name, objectId, m_pageReader));
    if (!chain->Initialize(nullptr, m_thirdLog, desc, 1) || !chain->SetBase(record, 1, 1))
        return Fail("Base row not found");
    // The walk hands the current row first, then after each revision the
    // row as it was before it: the one before the record's revision is the
    // image to go back to, the one handed before that the image it wrote.
    uint8_t* current = m_images[kBase];
    uint8_t* after = m_images[kPrev];
    uint8_t* before = m_images[kData];
    uint32_t currentLength = 0, afterLength = 0, beforeLength = 0;
    ROW_REVISION revision{};
    int end = 0;
    if (!chain->GetNextRow(&revision, current, kImageBytes, &currentLength, &end) || end)
        return Fail("Base row not found");
    std::memcpy(after, current, currentLength);
    afterLength = currentLength;
    for (;;) {
        if (!chain->GetNextRow(&revision, before, kImageBytes, &beforeLength, &end)) return 0;
        if (end) return Fail("Revision row is not found");
        if (std::memcmp(&revision.readLsn, &record.lsn, sizeof(LSN)) == 0) break;
        std::memcpy(after, before, beforeLength);
        afterLength = beforeLength;
    }
    return WriteUpdateStatement(objectId, current, currentLength, after, afterLength, before, beforeLength);
}

// ---- Work rows -------------------------------------------------------------------

uint64_t KeyTextHash(const char* text) {
    const size_t length = std::strlen(text);
    uint64_t hash = 0;
    for (size_t at = 0, k = 0; at < length; at += 8, ++k) {
        uint8_t group[8] = {};
        std::memcpy(group, text + at, std::min<size_t>(8, length - at));
        if (k < 64) hash += ByteIo::GetU64(group) << k;
    }
    return hash;
}

LSN LsnAt(const uint8_t* bytes) {
    LSN l;
    l.vlfNum = ByteIo::GetU32(bytes);
    l.blockNum = ByteIo::GetU32(bytes + 4);
    l.slotNum = ByteIo::GetU16(bytes + 8);
    return l;
}

void HashToLocator(uint64_t hash, WorkRowLocator* locator) {
    locator->page = static_cast<int32_t>(static_cast<uint32_t>(hash));
    locator->file = static_cast<int16_t>(static_cast<uint16_t>(hash >> 32));
    locator->slot = static_cast<int16_t>(static_cast<uint16_t>(hash >> 48));
}

namespace {

constexpr int kLookupStatement = 2;
constexpr int kDeleteStatement = 3;
constexpr uint32_t kKeyTextBytes = 65536;
enum KeyImage { kKeyText = 3, kSecondKeyText = 4 };
// Bit 0 of the row flags of an INSERT_ROWS or DELETE_ROWS: one half of an
// update that removed the row and inserted it again in one transaction.
constexpr uint32_t kRowFlagsBodyOffset = 26;

bool IsPairHalf(const LOGREC_HDR& record) {
    return record.length >= kLogRecordHeaderSize + kRowFlagsBodyOffset + 2 &&
           (ByteIo::GetU16(record.body + kRowFlagsBodyOffset) & 1) != 0;
}

bool IsClustered(const CColumnDesc* desc) { return desc->GetKeyColCnt() != 0 && desc->GetKeyDesc() != nullptr; }

WorkRowLocator RecordLocator(const LOGREC_HDR& record) {
    WorkRowLocator l;
    l.page = static_cast<int32_t>(ByteIo::GetU32(record.rowLocator));
    l.file = static_cast<int16_t>(ByteIo::GetU16(record.rowLocator + 4));
    l.slot = static_cast<int16_t>(ByteIo::GetU16(record.rowLocator + 6));
    l.objectId = static_cast<int32_t>(ByteIo::GetU32(record.rowLocator + 8));
    return l;
}

bool SameLsn(const LSN& a, const LSN& b) { return CompareLsn(a, b) == 0; }
bool IsZeroLsn(const LSN& l) { return l.vlfNum == 0 && l.blockNum == 0 && l.slotNum == 0; }

}  // namespace

std::string CRollback::LocatorCondition(const WorkRowLocator& l, const char* separator) const {
    return CvFormat("where TableId = %d%sand filenum = %hd and pagenum = %d and slot = %hd", l.objectId, separator,
                    l.file, l.page, l.slot);
}

int CRollback::KeyOfRow(const uint8_t* row, uint32_t length, const CColumnDesc* desc, char* text) {
    if (!m_rowDecoder) m_rowDecoder = std::make_unique<CDataRow>(desc);
    return GetKeyFromRow(text, kKeyTextBytes, row, length, desc, m_rowDecoder.get());
}

int CRollback::FindWorkRow(const WorkRowLocator& locator, const char* keyText, const CColumnDesc* desc,
                           WorkRow* out) {
    *out = WorkRow{};
    SQLHSTMT h = m_db->hstmt[kLookupStatement];
    SQLFreeStmt(h, SQL_CLOSE);
    if (!m_lookupPrepared) {
        SQLFreeStmt(h, SQL_UNBIND);
        SQLFreeStmt(h, SQL_RESET_PARAMS);
        const std::string select = CvFormat(
            "select type, Rid, data, base, prev from %s (nolock) where TableId = ? and filenum = ? and pagenum = ? "
            "and slot = ?",
            m_workTable.c_str());
        if (!m_db->SQLSuccess(SQLPrepare(h, SqlText(select.c_str()), SQL_NTS), h) ||
            !m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                               &m_bound.objectId, 0, nullptr),
                              h) ||
            !m_db->SQLSuccess(
                SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, &m_bound.file, 0, nullptr),
                h) ||
            !m_db->SQLSuccess(
                SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_bound.page, 0, nullptr),
                h) ||
            !m_db->SQLSuccess(
                SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, &m_bound.slot, 0, nullptr),
                h))
            return ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
        m_lookupPrepared = true;
    }
    m_bound = locator;
    char type[2] = {};
    int32_t rid = 0;
    SQLLEN lengths[5] = {};
    if (!m_db->SQLSuccess(SQLExecute(h), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, type, sizeof type, &lengths[0]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &rid, 0, &lengths[1]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 3, SQL_C_BINARY, m_images[kData], kImageBytes, &lengths[2]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 4, SQL_C_BINARY, m_images[kBase], kImageBytes, &lengths[3]), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 5, SQL_C_BINARY, m_images[kPrev], kImageBytes, &lengths[4]), h)) {
        ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        return 0;
    }
    auto length = [](SQLLEN indicator) {
        return indicator > 0 ? static_cast<uint32_t>(std::min<SQLLEN>(indicator, kImageBytes)) : 0u;
    };
    int result = 1;
    for (;;) {
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!m_db->SQLSuccess(rc, h)) {
            result = ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
            break;
        }
        if (keyText != nullptr) {
            // Keys that share a hash are told apart by their texts.
            char* other = reinterpret_cast<char*>(m_images[kSecondKeyText]);
            if (!KeyOfRow(m_images[kData], length(lengths[2]), desc, other) || std::strcmp(other, keyText) != 0)
                continue;
        }
        out->found = true;
        out->type = type[0];
        out->rid = rid;
        out->dataLength = length(lengths[2]);
        out->baseLength = length(lengths[3]);
        out->prevLength = length(lengths[4]);
        break;
    }
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return result;
}

int CRollback::LocatorOf(const LOGREC_HDR& record, CColumnDesc* desc, WorkRowLocator* locator,
                         const char** keyText) {
    *locator = RecordLocator(record);
    *keyText = nullptr;
    if (!IsClustered(desc)) return 1;
    char* text = reinterpret_cast<char*>(m_images[kKeyText]);
    int ok = 0;
    if (record.opcode == LOP_INSERT_ROWS || record.opcode == LOP_DELETE_ROWS) {
        uint16_t length = 0;
        const uint8_t* row = GetLogRecordRow(record, &length);
        if (row == nullptr) return Fail("GetRow() returned NULL");
        ok = KeyOfRow(row, length, desc, text);
    } else {
        if (!m_modDecoder) m_modDecoder = std::make_unique<CModRow>(desc);
        ok = GetKeyFromMod(record, text, kKeyTextBytes, desc, m_modDecoder.get());
    }
    if (!ok) return 0;
    HashToLocator(KeyTextHash(text), locator);
    *keyText = text;
    return 1;
}

int CRollback::FindForRecord(const LOGREC_HDR& record, CColumnDesc* desc, WorkRowLocator* locator, WorkRow* row) {
    const char* key = nullptr;
    if (!LocatorOf(record, desc, locator, &key)) return 0;
    return FindWorkRow(*locator, key, desc, row);
}

int CRollback::DeleteWorkRows(const WorkRowLocator& locator, const char* keyText, const CColumnDesc* desc) {
    if (keyText == nullptr)
        return Exec(CvFormat("delete %s %s", m_workTable.c_str(), LocatorCondition(locator).c_str()));
    // Every work row of the key, through a cursor over the rows of its hash.
    SQLHSTMT h = Fresh(*m_db, kGeneralStatement);
    SQLHSTMT del = m_db->hstmt[kDeleteStatement];
    SQLFreeStmt(del, SQL_CLOSE);
    std::string select = CvFormat("select data from %s %s", m_workTable.c_str(), LocatorCondition(locator, " ").c_str());
    SQLLEN length = 0;
    if (!m_db->SQLSuccess(SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0),
                          h) ||
        !m_db->SQLSuccess(SQLSetStmtAttr(h, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0),
                          h) ||
        !m_db->SQLSuccess(SQLSetCursorName(h, SqlText("HashKey"), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLExecDirect(h, SqlText(select.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_BINARY, m_images[kData], kImageBytes, &length), h)) {
        ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
        Fresh(*m_db, kGeneralStatement);
        return 0;
    }
    const std::string positioned = CvFormat("delete %s where CURRENT OF HashKey", m_workTable.c_str());
    int result = 1;
    char* other = reinterpret_cast<char*>(m_images[kSecondKeyText]);
    for (;;) {
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!m_db->SQLSuccess(rc, h)) {
            result = ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
            break;
        }
        const uint32_t n = length > 0 ? static_cast<uint32_t>(std::min<SQLLEN>(length, kImageBytes)) : 0;
        if (!KeyOfRow(m_images[kData], n, desc, other) || std::strcmp(other, keyText) != 0) continue;
        if (!m_db->SQLSuccess(SQLExecDirect(del, SqlText(positioned.c_str()), SQL_NTS), del)) {
            result = ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
            break;
        }
        SQLFreeStmt(del, SQL_CLOSE);
    }
    SQLFreeStmt(del, SQL_CLOSE);
    Fresh(*m_db, kGeneralStatement);
    SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
    SQLSetStmtAttr(h, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
    return result;
}

int CRollback::ExecWithImage(const std::string& statement, const uint8_t* image, uint32_t length) {
    SQLHSTMT h = Fresh(*m_db, kGeneralStatement);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    static uint8_t empty = 0;
    SQLLEN indicator = length == 0 ? SQL_NULL_DATA : static_cast<SQLLEN>(length);
    int ok = m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                                               length != 0 ? length : 1, 0,
                                               length != 0 ? const_cast<uint8_t*>(image) : &empty,
                                               static_cast<SQLLEN>(length), &indicator),
                              h) &&
             m_db->SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h);
    if (!ok) ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    Fresh(*m_db, kGeneralStatement);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return ok;
}

int CRollback::SetWorkRow(const char* assignments, const WorkRowLocator& locator, int32_t rid, const uint8_t* data,
                          uint32_t dataLength) {
    const std::string statement = CvFormat("update %s set %s %s and Rid = %d", m_workTable.c_str(), assignments,
                                           LocatorCondition(locator, assignments[0] == 't' ? "  " : " ").c_str(), rid);
    if (data == nullptr) return Exec(statement);
    return ExecWithImage(statement, data, dataLength);
}

// ---- Undo scan --------------------------------------------------------------------

int CRollback::Rollback(const char* scriptFile, const LOGREC_HDR* transaction) {
    if (m_db == nullptr || m_pageReader == nullptr || m_mainLog == nullptr)
        return Fail("A Server connection is needed for this function");
    if (!m_prepared) return Fail("The script writer is not initialised");
    if (!Exec(CvFormat("use %s; checkpoint", QuoteDatabase(m_databaseName).c_str()))) return 0;
    if (!OpenScript(scriptFile)) return 0;
    g_StatusCallback.Reset();
    if (!m_committed) m_committed = std::make_unique<CTransDesc>();
    m_committed->Clear();
    m_rangeStart = m_mainLog->GetStartLogLsn();
    if (!PositionForUndo(transaction)) return 0;
    const SYSTEMTIME* startTime = m_filter != nullptr && IsTimeSet(m_filter->GetStartTime()) ? &m_filter->GetStartTime()
                                                                                              : nullptr;
    for (;;) {
        if (g_StatusCallback.CheckCancelled()) return Fail(kCancelled);
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!m_mainLog->GetPrevRecord(&raw, &lsn)) return 0;
        if (raw == nullptr || m_mainLog->GetBeforeRange()) break;
        // The backward read starts with the record at the end position.
        if (m_endExclusive && CompareLsn(lsn, m_endPosition) >= 0) continue;
        const uint8_t op = RecordOpcode(raw);
        const XactId xact = RecordXactId(raw);
        if (op == LOP_END_CKPT) {
            LOGREC_HDR h;
            BuildLogRecord(lsn, raw, &h, nullptr);
            if (startTime != nullptr && IsTimeSet(h.endTime) && CompareTime(&h.endTime, startTime) <= 0) break;
        } else if (op == LOP_COMMIT_XACT) {
            if (transaction != nullptr) continue;
            LOGREC_HDR h;
            BuildLogRecord(lsn, raw, &h, nullptr);
            const LSN begin = LsnAt(raw + kEndXactBeginLsnOffset);
            if (CompareLsn(begin, m_rangeStart) < 0) continue;
            if (startTime != nullptr && IsTimeSet(h.endTime) && CompareTime(&h.endTime, startTime) < 0) continue;
            CTdesc desc = EmptyTdesc();
            desc.state = kTdescCommitted;
            desc.beginLsn = begin;
            if (!m_committed->Insert(xact, desc)) return 0;
        } else if (op == LOP_BEGIN_XACT) {
            m_committed->Remove(xact);
            if (transaction != nullptr && xact.low == transaction->xactId.low && xact.high == transaction->xactId.high)
                break;
        } else if (op == LOP_DELETE_SPLIT) {
            m_committed->Remove(xact);
        } else {
            LOGREC_HDR h;
            int selected = 0;
            if (!SelectOperation(raw, lsn, &h, &selected)) return 0;
            m_mainLog->ReportReadProgress(raw, lsn);
            if (!selected) continue;
            if (!RecordUndo(h) && m_stopOnError) return 0;
        }
    }
    int ok = ScriptPass(1);
    if (!CloseScript()) ok = 0;
    return ok;
}

int CRollback::PositionForUndo(const LOGREC_HDR* transaction) {
    m_currentState = false;
    m_endExclusive = false;
    m_endPosition = LSN{};
    if (transaction != nullptr) {
        if (!TransactionStart(*transaction)) return 0;
        m_endPosition = m_mainLog->GetPosition();
        return 1;
    }
    if (m_filter != nullptr && IsTimeSet(m_filter->GetEndTime())) {
        const SYSTEMTIME& end = m_filter->GetEndTime();
        if (!m_mainLog->SetTimePosition(end)) return 0;
        // Forward over the timed records before the end time. The first
        // record at or after it ends the range and is not undone itself;
        // without one the range runs to the end of the log, whose rows are
        // the state being undone.
        for (;;) {
            const uint8_t* raw = nullptr;
            LSN lsn{};
            if (!m_mainLog->GetNextRecord(&raw, &lsn)) return 0;
            if (raw == nullptr) {
                if (!m_mainLog->PositionAtEnd()) return 0;
                m_currentState = true;
                return 1;
            }
            LOGREC_HDR h;
            BuildLogRecord(lsn, raw, &h, nullptr);
            if (IsTimeSet(h.endTime) && CompareTime(&h.endTime, &end) >= 0) {
                if (!m_mainLog->SetPosition(lsn)) return 0;
                break;
            }
        }
        m_endPosition = m_mainLog->GetPosition();
        m_endExclusive = true;
        return 1;
    }
    if (!m_mainLog->PositionAtEnd()) return 0;
    m_currentState = true;
    return 1;
}

int CRollback::TransactionStart(const LOGREC_HDR& transaction) {
    LSN first = transaction.lsn;
    if (IsZeroLsn(first)) {
        // The transaction's first record, from the start of the range.
        if (!m_mainLog->Rewind()) return 0;
        for (;;) {
            const uint8_t* raw = nullptr;
            LSN lsn{};
            if (!m_mainLog->GetNextRecord(&raw, &lsn)) return 0;
            if (raw == nullptr) return m_mainLog->Rewind();
            const XactId x = RecordXactId(raw);
            if (x.low == transaction.xactId.low && x.high == transaction.xactId.high) {
                first = lsn;
                break;
            }
        }
    }
    if (!m_mainLog->SetPosition(first)) return 0;
    CSearch search;
    search.SetVlog(m_mainLog);
    SEARCH_REQUEST request;
    request.key = transaction.xactId;
    int eof = 0;
    if (!search.FindTransEnd(request, &eof)) return 0;
    if (eof || request.endKind == 0) return m_mainLog->SetPosition(first);
    if (request.endKind != LOP_COMMIT_XACT) return Fail(kNotCommitted);
    if (!m_mainLog->SetPosition(request.endLsn)) return 0;
    if (CompareLsn(first, m_rangeStart) < 0) return 1;
    CTdesc desc = EmptyTdesc();
    desc.state = kTdescCommitted;
    desc.beginLsn = request.beginLsn;
    if (IsZeroLsn(desc.beginLsn)) desc.beginLsn = first;
    return m_committed->Insert(transaction.xactId, desc);
}

int CRollback::SelectOperation(const uint8_t* raw, const LSN& lsn, LOGREC_HDR* hdr, int* selected) {
    *selected = 0;
    const XactId xact = RecordXactId(raw);
    CTdesc* entry = m_committed->Lookup(xact);
    if (entry == nullptr) return 1;
    const uint8_t op = RecordOpcode(raw);
    if (op != LOP_INSERT_ROWS && op != LOP_DELETE_ROWS && op != LOP_MODIFY_ROW && op != LOP_MODIFY_COLUMNS) return 1;
    BuildLogRecord(lsn, raw, hdr, m_dictionary);
    if (!hdr->isUserRow) return 1;
    // Only the rows of user tables are put back.
    char type = 0;
    int found = 0;
    if (m_dictionary != nullptr) m_dictionary->GetObjectName(ByteIo::GetU32(hdr->rowLocator + 8), &type, &found);
    if (!found || (type != 'U' && type != 'u')) return 1;
    // The BEGIN_XACT LSN from the committed table: the BLOB readers search
    // the transaction's records from it.
    hdr->beginLsn = entry->beginLsn;
    if (m_filter == nullptr) {
        *selected = 1;
        return 1;
    }
    if (m_filter->FiltersByUserOrProcess()) {
        if ((entry->flags & kTdescBeginCopied) == 0) {
            const uint8_t* begin = nullptr;
            LSN at{};
            CVlog* log = m_secondLog != nullptr ? m_secondLog : m_mainLog;
            if (!log->SetPosition(entry->beginLsn) || !log->GetNextRecord(&begin, &at) || begin == nullptr)
                return Fail("Start of transaction is not found");
            if (RecordOpcode(begin) != LOP_BEGIN_XACT) return Fail("start of trans is not BEGIN_XACT");
            CopyBeginXact(begin, at, entry);
            // The walk of the second log may have moved the main log's
            // shared reader; the main scan keeps its own position.
        }
        hdr->uid = entry->uid;
        hdr->spid = entry->spid;
    }
    int eof = 0;
    *selected = m_filter->FilterRecord(*hdr, &eof);
    return 1;
}

int CRollback::RecordUndo(const LOGREC_HDR& record) {
    CColumnDesc* desc = nullptr;
    if (!GetDesc(ByteIo::GetU32(record.rowLocator + 8), &desc)) return 0;
    switch (record.opcode) {
        case LOP_INSERT_ROWS: return RollbackInsert(record, desc);
        case LOP_DELETE_ROWS: return RollbackDelete(record, desc);
        case LOP_MODIFY_ROW:
        case LOP_MODIFY_COLUMNS: return RollbackModify(record, desc);
        default: return 1;
    }
}

std::unique_ptr<CRowRev> CRollback::NewChain(const LOGREC_HDR& record, CColumnDesc* desc) {
    const uint32_t objectId = ByteIo::GetU32(record.rowLocator + 8);
    int found = 0;
    const char16_t* name = m_dictionary != nullptr ? m_dictionary->GetObjectName(objectId, nullptr, &found) : nullptr;
    if (!found) {
        Fail("Table name not found");
        return nullptr;
    }
    std::unique_ptr<CRowRev> chain(new CRowRev(m_db, m_databaseName.c_str(), name, objectId, m_pageReader));
    if (!chain->Initialize(nullptr, m_thirdLog != nullptr ? m_thirdLog : m_mainLog, desc, 1)) return nullptr;
    return chain;
}

int CRollback::RowGoneByEnd(const LOGREC_HDR& record, CColumnDesc* desc, bool* gone) {
    *gone = false;
    if (m_currentState) return 1;
    std::unique_ptr<CRowRev> chain = NewChain(record, desc);
    if (!chain) return 0;
    if (!chain->SetBase(record, 1, 1)) {
        *gone = true;
        return 1;
    }
    const ROW_REVISION& base = chain->GetBaseRevision();
    if (base.opcode != 0 && CompareLsn(base.readLsn, m_endPosition) <= 0) return 1;
    XactId lastInsert{};
    bool insertMet = false;
    for (;;) {
        ROW_REVISION revision{};
        int end = 0;
        if (!chain->GetNextRevision(&revision, &end)) return 0;
        if (end || CompareLsn(revision.readLsn, m_endPosition) < 0) return 1;
        if (revision.opcode == LOP_INSERT_ROWS) {
            lastInsert = revision.xactId;
            insertMet = true;
        } else if (revision.opcode == LOP_DELETE_ROWS &&
                   (!insertMet || revision.xactId.low != lastInsert.low || revision.xactId.high != lastInsert.high)) {
            *gone = true;
            return 1;
        }
    }
}

int CRollback::RollbackInsert(const LOGREC_HDR& record, CColumnDesc* desc) {
    WorkRowLocator locator;
    WorkRow found;
    if (IsClustered(desc)) {
        uint16_t length = 0;
        if (GetLogRecordRow(record, &length) == nullptr) return Fail("GetRow() returned NULL");
        const char* key = nullptr;
        if (!LocatorOf(record, desc, &locator, &key) || !FindWorkRow(locator, key, desc, &found)) return 0;
        const bool pair = desc->IsUniqueKey() && IsPairHalf(record);
        if (found.found && found.type == 'I' && found.baseLength == 0) return DeleteWorkRows(locator, key, desc);
        if (found.found && pair) {
            if (!DeleteWorkRows(locator, key, desc)) return 0;
            found.found = false;
        }
        if (found.found) {
            if (found.baseLength == 0) return Fail("base is null in RollbackInsert");
            return SetWorkRow("type = 'D', data = base", locator, found.rid, nullptr, 0);
        }
        if (pair) {
            uint16_t n = 0;
            const uint8_t* row = GetLogRecordRow(record, &n);
            WorkRowLocator zero;
            zero.objectId = locator.objectId;
            return AddWorkRow('D', zero, row, n, nullptr, 0, nullptr, 0);
        }
        std::unique_ptr<CRowRev> chain = NewChain(record, desc);
        if (!chain) return 0;
        if (!chain->SetBase(record, 1, 1)) return 1;  // no base row: nothing to take back
        uint32_t n = 0;
        const uint8_t* current = chain->GetRow(&n);
        if (current == nullptr || n == 0) return Fail("Clustered base row not found");
        if (GetRowType(current) != Row::kPrimary) return 1;
        std::vector<uint8_t> copy(current, current + n);
        return AddWorkRow('D', locator, copy.data(), n, copy.data(), n, nullptr, 0);
    }
    locator = RecordLocator(record);
    if (!FindWorkRow(locator, nullptr, desc, &found)) return 0;
    bool gone = false;
    if (!RowGoneByEnd(record, desc, &gone)) return 0;
    if (found.found && (gone || (found.type == 'I' && found.baseLength == 0)))
        return DeleteWorkRows(locator, nullptr, desc);
    if (gone) return 1;
    if (found.found) {
        if (found.baseLength == 0) return Fail("base is null in RollbackInsert");
        return Exec(CvFormat("update %s set type = 'D', data = base %s", m_workTable.c_str(),
                             LocatorCondition(locator).c_str()));
    }
    std::vector<uint8_t> page(kSqlPageSize);
    BYTE* at = page.data();
    const BYTE* row = nullptr;
    if (!ReadPageRow(m_pageReader, static_cast<uint32_t>(locator.objectId), static_cast<uint16_t>(locator.file),
                     static_cast<uint32_t>(locator.page), static_cast<uint16_t>(locator.slot), &at, &row))
        return 0;
    if (row == nullptr) return 1;
    const uint32_t length = GetRowLength(row, static_cast<uint32_t>(at + kSqlPageSize - row));
    const uint8_t type = GetRowType(row);
    if (length == 0 || (type != Row::kPrimary && type != Row::kForwarded)) return 1;
    std::vector<uint8_t> copy(row, row + length);
    return AddWorkRow('D', locator, copy.data(), length, nullptr, 0, nullptr, 0);
}

int CRollback::CaptureBlobs(const LOGREC_HDR& record, CColumnDesc* desc, const uint8_t* row, uint32_t length,
                            int32_t rid) {
    if (!m_blob || !desc->HasBlob() || !m_scriptBlob) return 1;
    // Building the row's INSERT with the log as its BLOB source reads every
    // BLOB value of the row; the script object behind the reader keeps the
    // fragments under the work row's Rid.
    CLogBlob reader(m_pageReader, m_thirdLog != nullptr ? m_thirdLog : m_mainLog, record);
    reader.SetNext(m_scriptBlob.get(), false);
    reader.SetRid(static_cast<uint32_t>(rid));
    std::vector<uint8_t> copy(row, row + length);
    CScriptStmt stmt(copy.data(), length, desc);
    const char16_t* text = nullptr;
    return stmt.BuildInsert(&reader, u"[t]", m_identity, &text);
}

int CRollback::RollbackDelete(const LOGREC_HDR& record, CColumnDesc* desc) {
    uint16_t n = 0;
    const uint8_t* row = GetLogRecordRow(record, &n);
    if (row == nullptr) return Fail("GetRow() returned NULL");
    std::vector<uint8_t> deleted(row, row + n);
    WorkRowLocator locator;
    WorkRow found;
    if (IsClustered(desc) && desc->IsUniqueKey() && IsPairHalf(record)) {
        const char* key = nullptr;
        if (!LocatorOf(record, desc, &locator, &key)) return 0;
    } else if (!FindForRecord(record, desc, &locator, &found)) {
        return 0;
    }
    int32_t rid = 0;
    if (!found.found) {
        if (!AddWorkRow('I', locator, deleted.data(), n, nullptr, 0, nullptr, 0)) return 0;
        rid = static_cast<int32_t>(m_ridCounter);
    } else {
        if (m_blob && desc->HasBlob() && m_scriptBlob && !m_scriptBlob->DeleteFragments(static_cast<uint32_t>(found.rid)))
            return 0;
        if (!SetWorkRow("type = 'I', data = ?", locator, found.rid, deleted.data(), n)) return 0;
        rid = found.rid;
    }
    return CaptureBlobs(record, desc, deleted.data(), n, rid);
}

int CRollback::RebuildImages(CRowRev& chain, const LSN& lsn, uint8_t* current, uint32_t* currentLength,
                             uint8_t* after, uint32_t* afterLength, uint8_t* before, uint32_t* beforeLength,
                             bool* reinserted) {
    // The walk hands the current row first, then after each revision the
    // row as it was before it: the one before the record's revision is the
    // image to go back to, the one handed before that the image it wrote.
    ROW_REVISION revision{};
    int end = 0;
    *reinserted = false;
    if (!chain.GetNextRow(&revision, current, kImageBytes, currentLength, &end) || end)
        return Fail("Base row not found");
    std::memcpy(after, current, *currentLength);
    *afterLength = *currentLength;
    XactId lastInsert{};
    bool insertMet = false;
    for (;;) {
        if (!chain.GetNextRow(&revision, before, kImageBytes, beforeLength, &end)) return 0;
        if (end) return Fail("Revision row is not found");
        if (SameLsn(revision.readLsn, lsn)) return 1;
        if (revision.opcode == LOP_INSERT_ROWS) {
            lastInsert = revision.xactId;
            insertMet = true;
        } else if (revision.opcode == LOP_DELETE_ROWS && !IsZeroLsn(m_endPosition) &&
                   CompareLsn(revision.readLsn, m_endPosition) >= 0 &&
                   (!insertMet || revision.xactId.low != lastInsert.low || revision.xactId.high != lastInsert.high)) {
            *reinserted = true;
        }
        std::memcpy(after, before, *beforeLength);
        *afterLength = *beforeLength;
    }
}

int CRollback::RollbackModify(const LOGREC_HDR& record, CColumnDesc* desc) {
    WorkRowLocator locator;
    WorkRow found;
    if (!FindForRecord(record, desc, &locator, &found)) return 0;
    CReconstruct undo(nullptr, nullptr, nullptr, nullptr, nullptr, m_databaseName.c_str());
    if (found.found && found.type == 'I') {
        if (found.dataLength == 0) return 1;
        uint16_t length = static_cast<uint16_t>(found.dataLength);
        if (!undo.Reconstruct(record, m_images[kData], kImageBytes, &length)) return 0;
        std::vector<uint8_t> data(m_images[kData], m_images[kData] + length);
        return SetWorkRow("data = ?", locator, found.rid, data.data(), length);
    }
    std::unique_ptr<CRowRev> chain = NewChain(record, desc);
    if (!chain) return 0;
    if (!chain->SetBase(record, 1, 1)) return 1;  // no base row: nothing to take back
    const ROW_REVISION& base = chain->GetBaseRevision();
    const bool baseOlder = base.opcode != 0 && !IsZeroLsn(m_endPosition) && CompareLsn(base.readLsn, m_endPosition) < 0;
    if (m_currentState || baseOlder) {
        uint32_t n = 0;
        const uint8_t* current = chain->GetRow(&n);
        if (current == nullptr || n == 0) return Fail("Base Row not found");
        std::vector<uint8_t> baseRow(current, current + n);
        std::vector<uint8_t> data(kImageBytes);
        std::memcpy(data.data(), current, n);
        uint16_t length = static_cast<uint16_t>(n);
        if (!undo.Reconstruct(record, data.data(), kImageBytes, &length)) return 0;
        return AddWorkRow('I', locator, data.data(), length, baseRow.data(), n, nullptr, 0);
    }
    std::vector<uint8_t> current(kImageBytes), after(kImageBytes), before(kImageBytes);
    uint32_t currentLength = 0, afterLength = 0, beforeLength = 0;
    bool reinserted = false;
    if (!RebuildImages(*chain, record.lsn, current.data(), &currentLength, after.data(), &afterLength, before.data(),
                       &beforeLength, &reinserted))
        return 0;
    if (reinserted) return 1;
    return AddWorkRow('I', locator, before.data(), beforeLength, current.data(), currentLength, after.data(),
                      afterLength);
}

int CRollback::RollbackRow(CRowRev* chain, const LSN& lsn, const char* scriptFile) {
    if (!OpenScript(scriptFile)) return 0;
    if (chain == nullptr) return Fail("m_pRowRev == NULL");
    std::vector<uint8_t> current(kImageBytes), image(kImageBytes);
    uint32_t currentLength = 0, imageLength = 0;
    ROW_REVISION revision{};
    int end = 0;
    if (!chain->GetNextRow(&revision, current.data(), kImageBytes, &currentLength, &end) || end ||
        revision.opcode != 0)
        return Fail("Base Row not found");
    for (;;) {
        if (!chain->GetNextRow(&revision, image.data(), kImageBytes, &imageLength, &end)) return 0;
        if (end) return Fail("Revision row is not found");
        if (SameLsn(revision.readLsn, lsn)) break;
    }
    int ok = WriteUpdateStatement(chain->GetObjectId(), current.data(), currentLength, current.data(), currentLength,
                                  image.data(), imageLength);
    if (ok) ok = EndIdentityInsert();
    if (!CloseScript()) ok = 0;
    return ok;
}
