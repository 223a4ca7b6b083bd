// What the SELECT auditing trace watches: the audited databases and the
// audited tables and procedures of the instance's configuration database,
// and the server-side file trace built from them.
#pragma once

#include <set>
#include <string>

#include "CvTypes.h"
#include "Path.h"
#include "Trace.h"

namespace ODBC {
class Connection;
class ConnectionPool;
class Statement;
}  // namespace ODBC

namespace CvS2 {

class FbtConfig {
public:
    // Reads the audited procedures and the tables whose operation filter
    // names SELECT; extendedAuditing turns the trace on even when nothing
    // is named.
    void load(ODBC::ConnectionPool& pool, bool extendedAuditing);
    void load(ODBC::Connection& connection, bool extendedAuditing);

    // The trace definition for a file path that ends with ".trc".
    TraceDefinition BuildDefinition(const Path& file, DWORD dataFileMax, bool shutdownServerOnError) const;
    // Deletes any file at the path and creates the trace (stopped).
    void DefineTrace(ITrace& trace, ODBC::Statement& statement, const Path& file, DWORD dataFileMax,
                     bool shutdownServerOnError) const;

    bool IsEnabled() const { return m_enabled; }
    bool WatchesSelect() const { return m_watchSelect; }
    bool WatchesExecute() const { return m_watchExecute; }
    bool AllDatabases() const { return m_allDatabases; }
    bool AllObjects() const { return m_allObjects; }
    const std::set<std::u16string>& GetDatabases() const { return m_databases; }
    const std::set<std::u16string>& GetObjects() const { return m_objects; }

private:
    bool m_enabled = false;
    bool m_watchSelect = false;
    bool m_watchExecute = false;
    bool m_allDatabases = false;
    bool m_allObjects = false;
    std::set<std::u16string> m_databases;
    std::set<std::u16string> m_objects;
};

// The trace events and columns of the SELECT auditing trace, in order.
const std::vector<int>& FbtTraceEvents();
const std::vector<int>& FbtTraceColumns();

// A table name without its owner: the part after the last dot.
std::u16string TableNamePart(const std::u16string& name);
// A name as a trace LIKE pattern that matches only itself: the pattern
// characters '[', '%' and '_' each in brackets.
std::u16string TraceLikeLiteral(const std::u16string& name);

}  // namespace CvS2
