// What a virtual log asks of its database's server: the database option
// "trunc. log on chkpt.", the online log files of sysfiles, the server's
// list of VLFs and the checkpoint that brings the boot page up to date.
// The handle's ODBC connection answers (CVlogOdbcDatabase); the reader's
// tests give answers of their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class DB;

// One row of the server's VLF listing ("dbcc loginfo").
struct LOGINFO_ROW;

// A name in brackets with every "]" doubled, and a text in single quotes
// with every "'" doubled: outside names go into statements only so.
std::string SqlIdentifier(const std::string& name);
std::string SqlLiteral(const std::string& text);

class IVlogDatabase {
public:
    virtual ~IVlogDatabase() = default;
    // 1 with *on set from sp_dboption's answer, 0 when the server failed.
    virtual int ReadTruncLogOnChkpt(const std::string& database, int* on) = 0;
    // The online log files (file id, file name) in file-id order.
    virtual int ReadLogFiles(const std::string& database, std::vector<std::pair<uint16_t, std::u16string>>* files) = 0;
    virtual int ReadLogInfo(const std::string& database, std::vector<LOGINFO_ROW>* rows) = 0;
    // "use [db]; checkpoint"; its result is not tested.
    virtual void Checkpoint(const std::string& database) = 0;
};

class CVlogOdbcDatabase : public IVlogDatabase {
public:
    explicit CVlogOdbcDatabase(DB* connection) : m_db(connection) {}
    int ReadTruncLogOnChkpt(const std::string& database, int* on) override;
    int ReadLogFiles(const std::string& database, std::vector<std::pair<uint16_t, std::u16string>>* files) override;
    int ReadLogInfo(const std::string& database, std::vector<LOGINFO_ROW>* rows) override;
    void Checkpoint(const std::string& database) override;

private:
    DB* m_db;  // the handle's, not owned
};
