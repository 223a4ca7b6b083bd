// Helpers of the ODBC tests: the project's odbcinst.ini, a SQLite database
// file per test and the sqlite3 command as an independent reader.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "TestSupport.h"

// unixODBC reads ODBCSYSINI once per process, so every test uses the same
// setting: the build's etc directory, and an empty odbc.ini of our own.
inline void UseProjectOdbcIni() {
    static std::once_flag once;
    std::call_once(once, [] {
        static TempDir home;
        std::ofstream(home / "odbc.ini").flush();
        setenv("ODBCSYSINI", VANTREL_BIN_DIR "/../etc", 1);
        setenv("ODBCINI", (home / "odbc.ini").c_str(), 1);
    });
}

// A fresh SQLite database file reached through the "SQLite3" driver.
struct SqliteDatabase {
    TempDir dir;
    std::string path;
    SqliteDatabase() : path(dir / "test.db") { UseProjectOdbcIni(); }
    std::string ConnectionString() const { return "DRIVER={SQLite3};DATABASE=" + path; }
    std::u16string WideConnectionString() const {
        std::string s = ConnectionString();
        return std::u16string(s.begin(), s.end());
    }
};

// Runs SQL with the sqlite3 command on the database file and returns its
// output with the last line end removed; "ERROR" when the command fails.
inline std::string RunSqlite3(const std::string& database, const std::string& sql) {
    TempDir work;
    std::string in = work / "in.sql", out = work / "out.txt";
    std::ofstream(in) << sql << "\n";
    std::string command = "sqlite3 -batch -noheader '" + database + "' < '" + in + "' > '" + out + "' 2>&1";
    if (std::system(command.c_str()) != 0) return "ERROR " + ReadWholeFile(out);
    std::string text = ReadWholeFile(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}
