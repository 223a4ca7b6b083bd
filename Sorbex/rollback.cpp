#include "rollback.h"

#include <algorithm>
#include <cstring>

#include "ByteIo.h"
#include "CvFormat.h"
#include "DB.h"
#include "LogFormat.h"
#include "SorbexFrame.h"
#include "SorbexPools.h"
#include "StatusCallback.h"
#include "blob.h"
#include "column.h"
#include "dbobject.h"
#include "page.h"
#include "rowrev.h"
#include "scriptblob.h"
#include "scriptstmt.h"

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
        Fresh(*m_db, kInsertStatement);
        SQLFreeStmt(m_db->hstmt[kInsertStatement], SQL_RESET_PARAMS);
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
    if (m_dictionary == nullptr || !ScriptTableName(*m_dictionary, objectId, &table, nullptr))
        return Fail(kTableIdNotFound);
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
    if (m_dictionary == nullptr || !ScriptTableName(*m_dictionary, objectId, &table, nullptr))
        return Fail(kTableIdNotFound);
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
            ok = ScriptTableName(*m_dictionary, objectId, &table, nullptr) ? GetDesc(objectId, &desc)
                                                                           : Fail(kTableIdNotFound);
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
