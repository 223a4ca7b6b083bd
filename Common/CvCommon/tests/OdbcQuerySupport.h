// Helpers of the tests that talk to a database through the common ODBC
// classes: the batches of a T-SQL script and the rows of a query as texts.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "ODBC.h"
#include "TestSupport.h"

// The batches of a T-SQL script, split at lines holding only GO; comment
// lines are left out.
inline std::vector<std::string> SqlScriptBatches(const std::string& path) {
    std::istringstream in(ReadWholeFile(path));
    std::vector<std::string> batches;
    std::string batch, line;
    while (std::getline(in, line)) {
        std::string trimmed = line;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\r')) trimmed.pop_back();
        if (trimmed == "GO" || trimmed == "go") {
            batches.push_back(batch);
            batch.clear();
        } else if (trimmed.rfind("--", 0) != 0) {
            batch += line + "\n";
        }
    }
    if (batch.find_first_not_of(" \n") != std::string::npos) batches.push_back(batch);
    return batches;
}

// The rows of a query, each its columns as text joined by "|", NULL as
// "NULL". Errors are thrown.
inline std::vector<std::string> QueryRows(ODBC::Connection& connection, const std::string& sql) {
    std::vector<std::string> rows;
    ODBC::Statement statement(connection);
    statement.ExecDirect(sql.c_str());
    ODBC::ResultSet rs(statement);
    SQLSMALLINT columns = rs.GetColumnCount();
    while (rs.Fetch()) {
        std::string row;
        for (SQLSMALLINT c = 1; c <= columns; ++c) {
            char buffer[1024] = {};
            SQLLEN indicator = 0;
            rs.GetData(static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            row += (c > 1 ? "|" : "") + (indicator == SQL_NULL_DATA ? std::string("NULL") : std::string(buffer));
        }
        rows.push_back(row);
    }
    return rows;
}
