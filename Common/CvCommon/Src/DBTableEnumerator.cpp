#include "DBTableEnumerator.h"

#include <new>

#include "BufPool.h"
#include "Logger.h"
#include "OdbcApi.h"
#include "Win32Error.h"

namespace {

BufPool& EnumeratorPool() {
    static BufPool* pool = new BufPool(static_cast<int>(sizeof(CDBTableEnumerator)), 0);
    return *pool;
}

}  // namespace

void* CDBTableEnumerator::operator new(size_t size) {
    if (size > sizeof(CDBTableEnumerator)) throw std::bad_alloc();
    void* block = EnumeratorPool().getBuf();
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void CDBTableEnumerator::operator delete(void* block) {
    if (block != nullptr) EnumeratorPool().freeBuf(block);
}

void CDBTableEnumerator::Release() { delete this; }

int CDBTableEnumerator::OpenConnection(const char* server, const char* database, const char* login,
                                       const char* password) {
    std::unique_ptr<DB> db;
    try {
        db = std::make_unique<DB>(server, database, login, password, nullptr);
    } catch (const std::bad_alloc&) {
        logger.Log(LogError, "Allocation Failure\n", ERROR_NOT_ENOUGH_MEMORY, __FILE__, __LINE__);
        return 0;
    }
    if (!db->isObjectReady()) return 0;
    m_db = std::move(db);
    m_position = 0;
    return 1;
}

void CDBTableEnumerator::CloseConnection() {
    m_db.reset();
    m_position = 0;
}

bool CDBTableEnumerator::CheckConnection() {
    if (!m_db || !m_db->isObjectReady()) return false;
    SQLHSTMT h = m_db->hstmt[1];
    bool ok = m_db->SQLSuccess(SQLExecDirect(h, SqlText("select @@version"), SQL_NTS), h) != 0;
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return ok;
}

CDBTableEnumerator* CDBTableEnumerator::Open(const char* server, const char* database, const char* login,
                                             const char* password) {
    CDBTableEnumerator* cursor = nullptr;
    try {
        cursor = new CDBTableEnumerator();
    } catch (const std::bad_alloc&) {
        logger.Log(LogError, "Allocation Failure\n", ERROR_NOT_ENOUGH_MEMORY, __FILE__, __LINE__);
        return nullptr;
    }
    if (!cursor->OpenConnection(server, database, login, password)) {
        cursor->Release();
        return nullptr;
    }
    return cursor;
}

CDBTableEnumerator* CDBTableEnumerator::Connected(CEnumerator* cursor) {
    auto* table = dynamic_cast<CDBTableEnumerator*>(cursor);
    if (table == nullptr || table->GetDB() == nullptr || !table->GetDB()->isObjectReady()) return nullptr;
    return table;
}

int CDBTableEnumerator::FetchRow(SQLHSTMT h) {
    auto reset = [h] {
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        SQLFreeStmt(h, SQL_RESET_PARAMS);
    };
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) {
        reset();
        m_position = -1;
        return 1;
    }
    if (!m_db->SQLSuccess(rc, h)) {
        m_db->LogError(__FILE__, __LINE__);
        reset();
        m_position = -1;
        return 0;
    }
    ++m_position;
    return 1;
}
