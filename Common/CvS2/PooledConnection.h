// A connection of the component manager's pool for the length of a scope.
#pragma once

#include "ConnectionPool.h"

namespace CvS2 {

class PooledConnection {
public:
    explicit PooledConnection(ODBC::ConnectionPool& pool) : m_pool(pool), m_connection(pool.GetConnection()) {}
    ~PooledConnection() { m_pool.ReleaseConnection(m_connection); }
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ODBC::Connection& operator*() { return *m_connection; }

private:
    ODBC::ConnectionPool& m_pool;
    ODBC::Connection* m_connection;
};

}  // namespace CvS2
