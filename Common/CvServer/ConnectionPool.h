// A pool of ODBC connections to one connection string, with an optional
// statement that tests an idle connection before it is handed out again;
// and a transaction scope on one connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Mutex.h"
#include "ODBC.h"

namespace ODBC {

class ConnectionPool {
public:
    // A null or empty test statement: connections are not tested.
    ConnectionPool(const char16_t* connectionString, unsigned maximum, const char16_t* testStatement);
    ~ConnectionPool();  // closes every connection, reporting those still in use
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An open connection, marked in use; opening errors reach the caller.
    Connection* GetConnection();
    // Gives a connection back: kept idle while fewer than the maximum are
    // open, else closed. One the pool did not hand out is only reported.
    void ReleaseConnection(Connection* connection);
    // Closes idle connections while more than the maximum are open.
    void Trim();

    size_t IdleCount() const;
    size_t InUseCount() const;

private:
    bool Test(Connection& connection);
    void Drop(Connection* connection);

    mutable Mutex m_lock;  // guards m_idle and m_inUse
    std::u16string m_connectionString;
    std::u16string m_testStatement;
    std::vector<std::unique_ptr<Connection>> m_idle;  // taken from the end
    std::vector<std::unique_ptr<Connection>> m_inUse;
    unsigned m_maximum;
};

class Transaction {
public:
    // Turns automatic commit off on the connection.
    explicit Transaction(Connection& connection);
    // Rolls back when neither Commit nor Rollback ran, then turns automatic
    // commit on again; never throws.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit();
    void Rollback();

private:
    Connection& m_connection;
    bool m_done = false;
};

}  // namespace ODBC
