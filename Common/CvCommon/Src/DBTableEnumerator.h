// Cursors over configuration-database queries, shared by both agents. A
// CDBTableEnumerator holds a connection of its own, so a walk over rows
// never disturbs the statements of the connection that asked for it.
#pragma once

#include <memory>

#include "CvTypes.h"
#include "DB.h"

// The abstract cursor over a configuration-database query.
class CEnumerator {
public:
    virtual void Release() = 0;  // destroys the object
    virtual bool isGood() { return true; }

protected:
    virtual ~CEnumerator() = default;
};

// A cursor with a connection of its own. Protocol: make it with
// CAuditRepositoryServerConfigDB::GetEnumerator, pass it to a query or an
// enumeration repeatedly, and stop when the call returns 0 (error) or when
// GetPosition() is -1 (no further row: the call returned 1 without one).
class CDBTableEnumerator : public CEnumerator {
public:
    CDBTableEnumerator() = default;
    void Release() override;
    // Whether "select @@version" succeeds on the connection.
    bool isGood() override { return CheckConnection(); }

    int OpenConnection(const char* server, const char* database, const char* login, const char* password);
    void CloseConnection();
    bool CheckConnection();

    // A new cursor with its own connection at position 0; null (an
    // allocation failure logged) when it cannot be made or connect.
    static CDBTableEnumerator* Open(const char* server, const char* database, const char* login,
                                    const char* password);
    // The cursor behind an enumerator when it is a table cursor with a
    // connected connection; null otherwise.
    static CDBTableEnumerator* Connected(CEnumerator* cursor);
    // Fetches the next row of the query open on statement h of the cursor's
    // connection into the bound columns: 1 with the position moved on, or 1
    // with the position at -1 and the statement closed after the last row;
    // 0 on a failed fetch (logged; the statement closed, the position -1).
    int FetchRow(SQLHSTMT h);

    LONG GetPosition() const { return m_position; }
    void SetPosition(LONG position) { m_position = position; }
    DB* GetDB() const { return m_db.get(); }

    static void* operator new(size_t size);
    static void operator delete(void* block);

private:
    ~CDBTableEnumerator() override = default;

    LONG m_position = 0;  // 0 before the first row, then rows fetched; -1 = all rows read
    std::unique_ptr<DB> m_db;
};
