/*
 * Lends out ODBC connections and takes them back for reuse, and wraps a unit of work on one
 * connection in a transaction. The pool owns each connection throughout: it sits in the idle list
 * or the in-use list, and callers get a plain pointer that they hand back with ReleaseConnection.
 * One mutex guards both lists, but opening, testing and closing happen outside it, so a slow
 * server does not hold up other threads. Transaction relies on its scope: leaving it without a
 * commit rolls the work back.
 */
#include "ConnectionPool.h"

#include <algorithm>

#include "Logger.h"

namespace ODBC {

namespace {

// Call with the pool's lock held. Only addresses are compared, so a pointer that is not in the
// list is not dereferenced and gives null.
std::unique_ptr<Connection> TakeFrom(std::vector<std::unique_ptr<Connection>>& list, Connection* c) {
    auto it =
        std::find_if(list.begin(), list.end(), [c](const std::unique_ptr<Connection>& p) { return p.get() == c; });
    if (it == list.end()) return nullptr;
    std::unique_ptr<Connection> taken = std::move(*it);
    list.erase(it);
    return taken;
}

}  // namespace

ConnectionPool::ConnectionPool(const char16_t* connectionString, unsigned maximum, const char16_t* testStatement)
    : m_connectionString(connectionString ? connectionString : u""),
      m_testStatement(testStatement ? testStatement : u""),
      m_maximum(maximum) {}

ConnectionPool::~ConnectionPool() {
    // The connections move here so that they close after the lock is released and after the report
    // below.
    std::vector<std::unique_ptr<Connection>> all;
    size_t inUse;
    {
        MutexHolder hold(m_lock);
        inUse = m_inUse.size();
        for (auto& c : m_idle) all.push_back(std::move(c));
        for (auto& c : m_inUse) all.push_back(std::move(c));
        m_idle.clear();
        m_inUse.clear();
    }
    if (inUse)
        CvDebug(
            "While cleaning up connection pool:  It appears %d ODBC connections are still in use.  These "
            "connections will now be closed.",
            static_cast<int>(inUse));
}

bool ConnectionPool::Test(Connection& connection) {
    try {
        Statement statement(connection);
        statement.ExecDirect(m_testStatement.c_str());
        // Takes over the statement's results, if the test gave any, before the connection is
        // handed on.
        ResultSet close(statement);
        return true;
    } catch (const CvException& e) {
        CvDebug(
            u"ConnectionPool::testConnection():  The connection to '%ls' at 0x%08lx is broken.  The connection "
            u"pool will drop this connection.\n%hs",
            m_connectionString.c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(connection.GetHandle())),
            e.GetMessage());
        return false;
    }
}

void ConnectionPool::Drop(Connection* connection) {
    // Declared outside the locked block so that the broken connection closes after the lock is
    // released.
    std::unique_ptr<Connection> dropped;
    {
        MutexHolder hold(m_lock);
        dropped = TakeFrom(m_inUse, connection);
    }
    if (!dropped) CvDebug("ODBC::ConnectionPool::drop(): The connection was not found in the in-use list.");
}

// The maximum does not limit this call: with no usable idle connection it opens another. It
// governs only how many are kept on release and by Trim.
Connection* ConnectionPool::GetConnection() {
    for (;;) {
        Connection* candidate = nullptr;
        {
            MutexHolder hold(m_lock);
            if (m_idle.empty()) break;
            // Moved to the in-use list before the test, so no other thread can be given the same
            // connection while the test runs unlocked.
            m_inUse.push_back(std::move(m_idle.back()));
            m_idle.pop_back();
            candidate = m_inUse.back().get();
        }
        if (m_testStatement.empty() || Test(*candidate)) return candidate;
        // Each failed test removes one connection, so the loop ends with a working one or an empty
        // idle list.
        Drop(candidate);
    }
    std::unique_ptr<Connection> opened;
    try {
        opened = std::make_unique<Connection>(m_connectionString.c_str());
    } catch (const std::bad_alloc&) {
        throw CvOutOfMemoryException(__FILE__, __LINE__);
    }
    Connection* c = opened.get();
    MutexHolder hold(m_lock);
    m_inUse.push_back(std::move(opened));
    return c;
}

void ConnectionPool::ReleaseConnection(Connection* connection) {
    std::unique_ptr<Connection> closing;
    {
        MutexHolder hold(m_lock);
        std::unique_ptr<Connection> released = TakeFrom(m_inUse, connection);
        if (!released) {
            CvDebug("ODBC::ConnectionPool::ReleaseConnection(): The connection was not found in the in-use list.");
            return;
        }
        // The returned connection is already out of both lists. With a maximum of 5, it is kept if
        // 4 others are open and closed if 5 are.
        if (m_idle.size() + m_inUse.size() >= m_maximum)
            closing = std::move(released);
        else
            m_idle.push_back(std::move(released));
    }
    // `closing` closes the connection here, outside the lock.
}

void ConnectionPool::Trim() {
    std::vector<std::unique_ptr<Connection>> extra;
    {
        MutexHolder hold(m_lock);
        size_t open = m_idle.size() + m_inUse.size();
        if (open <= m_maximum) return;
        // Connections in use are left alone. With 12 open, a maximum of 10 and 1 idle, only that 1
        // is closed.
        size_t n = std::min(open - m_maximum, m_idle.size());
        for (size_t i = 0; i < n; ++i) {
            extra.push_back(std::move(m_idle.back()));
            m_idle.pop_back();
        }
    }
    CvDebug("ODBC::ConnectionPool: Closing %lu extra connections.", static_cast<unsigned long>(extra.size()));
}

size_t ConnectionPool::IdleCount() const {
    MutexHolder hold(m_lock);
    return m_idle.size();
}

size_t ConnectionPool::InUseCount() const {
    MutexHolder hold(m_lock);
    return m_inUse.size();
}

Transaction::Transaction(Connection& connection) : m_connection(connection) {
    m_connection.SetAttr(SQL_ATTR_AUTOCOMMIT, reinterpret_cast<void*>(static_cast<uintptr_t>(SQL_AUTOCOMMIT_OFF)), 0);
}

Transaction::~Transaction() {
    // The rollback has to come before autocommit is restored, because ODBC commits an open
    // transaction when autocommit is switched on.
    if (!m_done) {
        CvDebug("Automatic rollback of transaction.");
        try {
            m_connection.Rollback();
        } catch (const CvException& e) {
            CvDebug("Error during automatic rollback of transaction: %s", e.GetMessage());
        } catch (...) {
            CvDebug("Unexpected error during automatic rollback of transaction.");
        }
    }
    try {
        m_connection.SetAttr(SQL_ATTR_AUTOCOMMIT, reinterpret_cast<void*>(static_cast<uintptr_t>(SQL_AUTOCOMMIT_ON)),
                             0);
    } catch (const CvException& e) {
        CvDebug("Error trying to turn autocommit back on for connection: %s", e.GetMessage());
    } catch (...) {
        CvDebug(
            "Unexpected error while trying to turn autocommit back on for connection (cleaning up after "
            "transaction).");
    }
}

void Transaction::Commit() {
    m_connection.Commit();
    // Set only once the commit has succeeded; if it throws, the destructor still rolls back.
    // Nothing clears the flag, so one object serves one transaction.
    m_done = true;
}

void Transaction::Rollback() {
    m_connection.Rollback();
    m_done = true;
}

}  // namespace ODBC
