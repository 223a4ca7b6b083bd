// Statements: execution (direct, prepared, with parameter arrays), result
// metadata, fetching into bound columns, SQLGetData, several results, and
// the catalogue functions. Every function posts on the statement's area.
#pragma once

#include <string>
#include <vector>

#include "Handles.h"

namespace SqlStandin {
namespace Driver {

// Parameter markers of a statement text, outside quotes and comments.
SQLSMALLINT CountParameterMarkers(const std::string& sql);

SQLRETURN ExecuteStatement(Stmt& s);
SQLRETURN RunCatalog(Stmt& s, const std::string& function, const std::vector<std::string>& args,
                     const std::vector<bool>& argNull);
// The columns of the current result, or of the prepared statement before it
// runs (asking the server once); null after an error, which is posted.
const std::vector<Wire::Column>* ResultColumns(Stmt& s);
SQLRETURN Fetch(Stmt& s);
SQLRETURN GetData(Stmt& s, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                  SQLLEN* indicator);
SQLRETURN MoreResults(Stmt& s);
SQLLEN RowCount(const Stmt& s);
void CloseCursor(Stmt& s);
// Sends a statement of the driver's own on the connection (SQL_ATTR_CURRENT_CATALOG).
SQLRETURN ExecuteOnConnection(Dbc& dbc, const std::string& sql);
// SQLSetCursorName: a name of at most 128 characters, not beginning "SQLCUR"
// or "SQL_CUR" and used by no other statement of the connection.
// `given` is false for a null name pointer (HY009).
SQLRETURN SetCursorName(Stmt& s, bool given, const std::string& name);

}  // namespace Driver
}  // namespace SqlStandin
