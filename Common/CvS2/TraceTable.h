// The event-data table corvAuditCollectEventData of the configuration
// database: one row for every event of the alerts trace that the alert
// generator keeps and one for every change of the trace's status. Its
// columns follow the columns of the trace.
#pragma once

#include <string>
#include <vector>

#include "CvTypes.h"

class TraceEvent;
namespace ODBC {
class Connection;
}

namespace CvS2 {

class Alert;

constexpr WORD kStatusChangeEventClass = 0xFFFF;

class TraceTable {
public:
    TraceTable(ODBC::Connection& connection, const std::u16string& database, const std::u16string& table,
               const std::vector<int>& columns);

    // Creates the table when the database has none of that name.
    void Create();
    // Writes one row; alert may be null. Errors propagate.
    void Insert(const TraceEvent& event, const class Alert* alert);

    const std::u16string& GetInsertText() const { return m_insert; }

private:
    ODBC::Connection& m_connection;
    std::u16string m_database;
    std::u16string m_table;
    std::vector<int> m_columns;
    std::u16string m_insert;
};

// An identifier as it goes into a statement: as it is when it is regular,
// else in square brackets.
std::u16string TraceTableIdentifier(const std::u16string& name);

}  // namespace CvS2
