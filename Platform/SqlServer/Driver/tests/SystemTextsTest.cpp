// The statements the system sends, as its modules write them (printf formats
// filled with this test's names and values), through the real unixODBC
// driver manager and the stand-in's driver to a running stand-in server.
// Each is run the way its module runs it (SQLExecDirect, or SQLPrepare with
// bound parameters and SQLExecute) and checked for the result shape the
// module reads, or for the error the module expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>
#include <unistd.h>

#include "../../Engine/tests/SqlTextFill.h"
#include "../../Image/LogLayout.h"
#include "OdbcTestSupport.h"

using namespace SqlStandin::DriverTesting;
namespace Image = SqlStandin::Image;

namespace {

using SqlStandin::Testing::Fill;

std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A parameter as the modules bind them.
struct Param {
    enum Kind { Int, Time, Wide, ReturnInt } kind;
    int32_t i = 0;
    std::string text;  // Time: "YYYY-MM-DD hh:mm:ss.fff"; Wide: UTF-8 of the value
};
Param PInt(int32_t v) { return {Param::Int, v, ""}; }
Param PTime(const std::string& t) { return {Param::Time, 0, t}; }
Param PWide(const std::string& s) { return {Param::Wide, 0, s}; }
Param PReturn() { return {Param::ReturnInt, 0, ""}; }

struct ResultSet {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;  // values as text, "<null>" for NULL
    SQLLEN rowCount = -1;                         // of a result without columns
};

constexpr const char* kNull = "<null>";

// What one run of a text gave.
struct Outcome {
    SQLRETURN rc = SQL_ERROR;   // of SQLExecDirect / SQLExecute
    std::vector<DiagRec> diags; // of that call
    std::vector<ResultSet> results;
    std::vector<DiagRec> laterDiags;  // of SQLMoreResults
    SQLRETURN laterRc = SQL_NO_DATA;  // the last SQLMoreResults
    int32_t returnValue = -12345;
    SQLLEN returnIndicator = 0;

    bool Succeeded() const { return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA; }
    // The results that have columns.
    std::vector<const ResultSet*> RowSets() const {
        std::vector<const ResultSet*> out;
        for (const ResultSet& r : results)
            if (!r.columns.empty()) out.push_back(&r);
        return out;
    }
    const DiagRec* FirstError() const {
        for (const DiagRec& d : diags)
            if (d.state.compare(0, 2, "01") != 0) return &d;
        for (const DiagRec& d : laterDiags)
            if (d.state.compare(0, 2, "01") != 0) return &d;
        return nullptr;
    }
    std::string Text() const {
        std::string s = "rc " + std::to_string(rc);
        for (const DiagRec& d : diags) s += "\n  " + d.state + ":" + std::to_string(d.native) + ":" + d.message;
        for (const DiagRec& d : laterDiags) s += "\n  later " + d.state + ":" + std::to_string(d.native) + ":" + d.message;
        for (const ResultSet& r : results) {
            s += "\n  result";
            for (const std::string& c : r.columns) s += " [" + c + "]";
            s += " rows " + std::to_string(r.rows.size()) + " count " + std::to_string(r.rowCount);
        }
        return s;
    }
};

void ReadResults(SQLHSTMT stmt, Outcome& out) {
    for (;;) {
        ResultSet set;
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt, &columns);
        if (columns > 0) {
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                char name[256] = {};
                SQLSMALLINT length = 0;
                SQLDescribeCol(stmt, static_cast<SQLUSMALLINT>(c), reinterpret_cast<SQLCHAR*>(name), sizeof name,
                               &length, nullptr, nullptr, nullptr, nullptr);
                set.columns.push_back(name);
            }
            SQLRETURN rc;
            while (SQL_SUCCEEDED(rc = SQLFetch(stmt))) {
                std::vector<std::string> row;
                for (SQLSMALLINT c = 1; c <= columns; ++c) {
                    char value[2048] = {};
                    SQLLEN ind = 0;
                    SQLGetData(stmt, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, value, sizeof value, &ind);
                    row.push_back(ind == SQL_NULL_DATA ? kNull : value);
                }
                set.rows.push_back(std::move(row));
            }
            if (rc == SQL_ERROR) {
                for (DiagRec& d : Diags(SQL_HANDLE_STMT, stmt)) out.laterDiags.push_back(d);
            }
        } else {
            SQLRowCount(stmt, &set.rowCount);
        }
        out.results.push_back(std::move(set));
        out.laterRc = SQLMoreResults(stmt);
        if (out.laterRc == SQL_SUCCESS_WITH_INFO || out.laterRc == SQL_ERROR)
            for (DiagRec& d : Diags(SQL_HANDLE_STMT, stmt)) out.laterDiags.push_back(d);
        if (!SQL_SUCCEEDED(out.laterRc)) break;
    }
}

// Runs `sql` on `stmt`: prepared with `params` bound when `prepare` is set
// or there are parameters, else directly.
Outcome RunText(SQLHSTMT stmt, const std::string& sql, const std::vector<Param>& params, bool prepare) {
    Outcome out;
    std::vector<SQL_TIMESTAMP_STRUCT> times(params.size());
    std::vector<std::u16string> wides(params.size());
    std::vector<int32_t> ints(params.size());
    std::vector<SQLLEN> inds(params.size());
    if (prepare || !params.empty()) {
        SQLRETURN rc = SQLPrepare(stmt, N(sql), SQL_NTS);
        if (!SQL_SUCCEEDED(rc)) {
            out.rc = rc;
            out.diags = Diags(SQL_HANDLE_STMT, stmt);
            return out;
        }
        for (size_t i = 0; i < params.size(); ++i) {
            const Param& p = params[i];
            SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
            SQLRETURN b = SQL_ERROR;
            switch (p.kind) {
            case Param::Int:
                ints[i] = p.i;
                inds[i] = 0;
                b = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ints[i], 0,
                                     &inds[i]);
                break;
            case Param::ReturnInt:
                ints[i] = 0;  // initialised to 0 before the call, as the module does
                b = SQLBindParameter(stmt, number, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ints[i], 0,
                                     &out.returnIndicator);
                break;
            case Param::Time: {
                SQL_TIMESTAMP_STRUCT& t = times[i];
                unsigned year, month, day, hour, minute, second, ms;
                std::sscanf(p.text.c_str(), "%u-%u-%u %u:%u:%u.%u", &year, &month, &day, &hour, &minute, &second,
                            &ms);
                t.year = static_cast<SQLSMALLINT>(year);
                t.month = static_cast<SQLUSMALLINT>(month);
                t.day = static_cast<SQLUSMALLINT>(day);
                t.hour = static_cast<SQLUSMALLINT>(hour);
                t.minute = static_cast<SQLUSMALLINT>(minute);
                t.second = static_cast<SQLUSMALLINT>(second);
                t.fraction = ms * 1000000u;
                inds[i] = 0;
                b = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                     &t, 0, &inds[i]);
                break;
            }
            case Param::Wide:
                wides[i] = U(p.text);
                inds[i] = SQL_NTS;
                b = SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 255, 0,
                                     W(wides[i]), 0, &inds[i]);
                break;
            }
            if (!SQL_SUCCEEDED(b)) {
                out.rc = b;
                out.diags = Diags(SQL_HANDLE_STMT, stmt);
                return out;
            }
        }
        out.rc = SQLExecute(stmt);
    } else {
        out.rc = SQLExecDirect(stmt, N(sql), SQL_NTS);
    }
    out.diags = Diags(SQL_HANDLE_STMT, stmt);
    if (SQL_SUCCEEDED(out.rc)) ReadResults(stmt, out);
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].kind == Param::ReturnInt) out.returnValue = ints[i];
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    return out;
}

constexpr const char* kScript =
    "version 8\n"
    "servername TESTHOST\n"
    "login sa secret\n"
    // The system's components connect with a sysadmin login.
    "login auditor Audit0r! sysadmin\n"
    "database audited\n"
    "database corvane\n";

const char* kFixture[] = {
    "use [audited]",
    // The login table of the profiler: a login and a logout of spid 55, a
    // login of spid 60 without logout, a later login of spid 55.
    "create table twAuditCollectEventData (seqnum int identity(1,1), eventtime datetime NULL, alerttypeid int NOT NULL, "
    "spid int NULL, starttime datetime NULL, endtime datetime NULL, ntusername nvarchar(128) NULL, "
    "ntdomainname nvarchar(128) NULL, clienthostname nvarchar(128) NULL, applicationname nvarchar(128) NULL, "
    "sqlsecurityloginname nvarchar(128) NULL)",
    "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, ntdomainname, "
    "clienthostname, applicationname, sqlsecurityloginname) values ({ts '2024-01-02 10:00:00.000'}, 1001, 55, "
    "{ts '2024-01-02 10:00:00.000'}, NULL, N'alice', N'CORP', N'WS1', N'App A', N'alice_sql')",
    "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, ntdomainname, "
    "clienthostname, applicationname, sqlsecurityloginname) values ('2024-01-02 11:00:00.000', 1201, 55, "
    "'2024-01-02 10:00:00.000', '2024-01-02 11:00:00.000', N'alice', N'CORP', N'WS1', N'App A', N'alice_sql')",
    "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, ntdomainname, "
    "clienthostname, applicationname, sqlsecurityloginname) values ('2024-01-02 12:00:00.000', 1001, 60, "
    "'2024-01-02 12:00:00.000', NULL, N'SYSTEM', N'NT AUTHORITY', N'ws2', N'Backup', N'NT AUTHORITY\\SYSTEM')",
    "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, ntdomainname, "
    "clienthostname, applicationname, sqlsecurityloginname) values ('2024-01-02 13:00:00.000', 1001, 55, "
    "'2024-01-02 13:00:00.000', NULL, N'bob', N'CORP', NULL, NULL, N'bob_sql')",
    // A table with a clustered key of two columns, for the column and index queries.
    "create table AuditedTable (id int NOT NULL, name varchar(30) NULL, flag bit NOT NULL, "
    "CONSTRAINT PK_AuditedTable PRIMARY KEY CLUSTERED (id, name))",
    "insert into AuditedTable values (1, 'one', 1)",
    "insert into AuditedTable values (2, 'two', 0)",
    // The collection task's event table, with the trailing blanks rtrim removes.
    "create table corvAuditCollectEventData (seqnum int IDENTITY(1,1) NOT NULL, eventtime datetime NULL, "
    "eventclass int NOT NULL, alerttypeid int NULL, starttime datetime NULL, endtime datetime NULL, spid int NULL, "
    "clienthostname nvarchar(128) NULL, applicationname nvarchar(128) NULL, ntusername nvarchar(128) NULL, "
    "ntdomainname nvarchar(128) NULL, sqlsecurityloginname nvarchar(128) NULL)",
    "insert into corvAuditCollectEventData (eventtime, eventclass, alerttypeid, starttime, spid, clienthostname, "
    "applicationname, ntusername, ntdomainname, sqlsecurityloginname) values ('2024-05-01 09:00:00.000', 14, 1001, "
    "'2024-05-01 09:00:00.000', 57, N'HOST7   ', N'isql  ', N'carol ', N'CORP ', N'carol_sql  ')",
    "insert into corvAuditCollectEventData (eventtime, eventclass, alerttypeid, starttime, spid) values "
    "('2024-05-01 09:30:00.000', 12, 4001, '2024-05-01 09:30:00.000', 57)",
    "insert into corvAuditCollectEventData (eventtime, eventclass, alerttypeid, starttime, endtime, spid) values "
    "('2024-05-02 09:00:00.000', 15, 1201, '2024-05-01 09:00:00.000', '2024-05-02 09:00:00.000', 57)",
    "use [corvane]",
    // Audited tables of two databases of one configuration database: the
    // first names audited's own table for another database (1000), the
    // second a system table of audited for database 2000.
    "create table corvAuditCollectTables (tableid int IDENTITY(1,1) NOT NULL, databaseid int NOT NULL, "
    "tablename nvarchar(255) NOT NULL)",
    "insert into corvAuditCollectTables (databaseid, tablename) values (1000, N'dbo.AuditedTable')",
    "insert into corvAuditCollectTables (databaseid, tablename) values (2000, N'DBO.SYSOBJECTS')",
    // The option table of the configuration database, one copy per case that changes it.
    "create table corvAuditCollectConfigVars (optionname nvarchar(64) NOT NULL, value nvarchar(255) NULL)",
    "create unique index ix_optionname on corvAuditCollectConfigVars (optionname)",
    "insert into corvAuditCollectConfigVars values (N'DataFileShare', N'\\\\old\\share')",
    "insert into corvAuditCollectConfigVars values (N'RetentionDays', N'30')",
    "create table configVarsDelete (optionname nvarchar(64) NOT NULL, value nvarchar(255) NULL)",
    "insert into configVarsDelete values (N'DataFileShare', N'\\\\old\\share')",
    "insert into configVarsDelete values (N'RetentionDays', N'30')",
    "create table configVarsInsert (optionname nvarchar(64) NOT NULL, value nvarchar(255) NULL)",
    // msdb's backup history of the audited database.
    "insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
    "backup_finish_date) values (1, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 1, 'audited', 'L', "
    "'2024-02-01 08:00:00.000')",
    "insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
    "backup_finish_date) values (2, '6F9619FF-8B86-D011-B42D-00C04FC964FE', 2, 'audited', 'L', "
    "'2024-03-01 08:00:00.000')",
    "insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
    "backup_finish_date) values (3, '6F9619FF-8B86-D011-B42D-00C04FC964FD', 3, 'audited', 'D', "
    "'2024-04-01 08:00:00.000')",
};

// The log file of the database "imaged": VLF headers behind the file
// header page, as the image builder lays them out; two VLFs in use and one
// never used.
struct ImagedVlf {
    uint32_t seq;
    uint8_t parity;
};
constexpr ImagedVlf kImagedVlfs[] = {{0x21, Image::LogLayout::kParityFirstUse},
                                     {0x22, Image::LogLayout::kParityReuse},
                                     {0, 0}};
constexpr uint32_t kImagedVlfSize = 16384;

// Writes DIR/imaged_log.ldf and the description that names it; returns the
// description's path, or "" when a file cannot be written.
std::string WriteImagedDatabase(const std::string& dir) {
    namespace L = Image::LogLayout;
    const std::string logPath = dir + "/imaged_log.ldf";
    std::string log(L::kFirstVlfOffset + std::size(kImagedVlfs) * kImagedVlfSize, '\0');
    auto put = [&](size_t at, uint64_t v, size_t bytes) {
        for (size_t b = 0; b < bytes; ++b) log[at + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
    };
    size_t offset = L::kFirstVlfOffset;
    for (const ImagedVlf& v : kImagedVlfs) {
        put(offset + L::kVlfMagic, L::kVlfMagicByte, 1);
        put(offset + L::kVlfParity, v.parity, 1);
        put(offset + L::kVlfStatus, v.seq ? L::kVlfStatusUsed : L::kVlfStatusUnused, 2);
        put(offset + L::kVlfSequence, v.seq, 4);
        put(offset + L::kVlfSize, kImagedVlfSize, 4);
        put(offset + L::kVlfFileOffset, offset, 8);
        offset += kImagedVlfSize;
    }
    const std::string description =
        "database\timaged\t9\t8\n"
        "table\tsysfiles\tfileid,groupid,size,maxsize,growth,status,perf,name,filename\n"
        "row\t1\t1\t16\t-1\t10\t2\t0\timaged_Data\t" + dir + "/imaged.mdf\n"
        "row\t2\t0\t" + std::to_string(log.size() / 8192) + "\t-1\t10\t66\t0\timaged_Log\t" + logPath + "\n";
    const std::string descriptionPath = dir + "/imaged.desc";
    if (!WriteFile(logPath, log) || !WriteFile(descriptionPath, description)) return "";
    return descriptionPath;
}

using Check = std::function<void(const Outcome&)>;

struct SystemText {
    const char* name;                 // the test's name
    const char* database;             // the connection's database
    std::vector<std::string> before;  // run first on the same connection; each must succeed
    std::string format;
    std::vector<std::string> args;    // "$ID" stands for AuditedTable's object id
    std::vector<Param> params;
    bool prepare;
    Check check;
    const char* lacks = nullptr;  // what the engine still lacks for this text (the case is skipped until it has it)
};

void PrintTo(const SystemText& c, std::ostream* os) { *os << c.name; }

std::string g_tableId;  // object id of audited..AuditedTable

void NoError(const Outcome& o) {
    EXPECT_TRUE(o.Succeeded()) << o.Text();
    EXPECT_EQ(o.FirstError(), nullptr) << o.Text();
}

// The first result with columns; fails the test when there is none.
const ResultSet& Rows(const Outcome& o, size_t which = 0) {
    static const ResultSet none;
    auto sets = o.RowSets();
    EXPECT_GT(sets.size(), which) << o.Text();
    return which < sets.size() ? *sets[which] : none;
}

// The error the module expects: native number, SQLSTATE and (when given) the text after the driver's prefix.
Check Fails(int32_t native, const std::string& state, const std::string& message = "") {
    return [=](const Outcome& o) {
        EXPECT_EQ(o.rc, SQL_ERROR) << o.Text();
        const DiagRec* e = o.FirstError();
        ASSERT_NE(e, nullptr) << o.Text();
        EXPECT_EQ(e->native, native) << o.Text();
        EXPECT_EQ(e->state, state) << o.Text();
        if (!message.empty()) {
            ASSERT_GE(e->message.size(), message.size()) << o.Text();
            EXPECT_EQ(e->message.substr(e->message.size() - message.size()), message) << o.Text();
        }
    };
}

const std::vector<std::string> kColumnNames7 = {"name", "colid", "length", "xoffset", "xprec",
                                                "xscale", "xtype", "bitpos", "colstat"};
const std::string kEventColumns[] = {"ntusername", "ntdomainname", "clienthostname", "applicationname",
                                     "sqlsecurityloginname", "starttime", "endtime"};

std::vector<SystemText> Cases() {
    const std::string ts = "2024-01-02 10:30:00.000";
    return {
        // ---- ODBC access and the simple connection ----
        {"SpidOfTheConnection", "master", {}, "select @@SPID", {}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_GE(std::stoi(r.rows[0][0]), 51);
         }},
        {"BulkCopyUse", "master", {}, "USE [%ls]", {"audited"}, {}, false,
         [](const Outcome& o) {
             EXPECT_EQ(o.rc, SQL_SUCCESS_WITH_INFO) << o.Text();
             ASSERT_FALSE(o.diags.empty());
             EXPECT_EQ(o.diags[0].native, 5701);
             EXPECT_EQ(o.diags[0].state, "01000");
             EXPECT_NE(o.diags[0].message.find("Changed database context to 'audited'."), std::string::npos);
         }},
        // ---- connecting and attaching ----
        {"LogAttachProcedureIsNotHostedYet", "master", {}, "{? = call master..%s ('%s', '%s', 0x%s, 0x%s, %d, %d)}",
         {"xp_CvServer_LogAttach", "audited", "TESTHOST", "0a1b2c3d4e5f6071", "8899aabbccddeeff", "0", "1"},
         {PReturn()}, true,
         Fails(2812, "42000", "Could not find stored procedure 'master..xp_CvServer_LogAttach'.")},
        {"CallTextGivesReturnValueThenRow", "master", {}, "{? = call master..%s ('%s', '%s', 0x%s, 0x%s, %d, %d)}",
         {"xp_msver", "ProductVersion", "TESTHOST", "0a1b2c3d4e5f6071", "8899aabbccddeeff", "1", "1"},
         {PReturn()}, true,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns.size(), 4u);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][1], "ProductVersion");
             EXPECT_EQ(r.rows[0][3].substr(0, 2), "8.");
             EXPECT_EQ(o.returnIndicator, static_cast<SQLLEN>(sizeof(int32_t)));
             EXPECT_EQ(o.returnValue, 0);
         }},
        {"CheckpointInTheDatabase", "master", {}, "use [%s]; checkpoint", {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             EXPECT_TRUE(o.RowSets().empty()) << o.Text();
         }},
        {"CaptureStateOfTheOtherProduct", "master", {}, "exec master..xp_TwServer_SetCaptureState", {}, {}, false,
         Fails(2812, "42000")},
        // ---- virtual log ----
        {"OnlineLogFiles", "master", {},
         "select fileid, filename from [%s]..sysfiles where (status & 0x40) <> 0 order by fileid", {"audited"}, {},
         false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, (std::vector<std::string>{"fileid", "filename"}));
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "2");
             EXPECT_NE(r.rows[0][1].find("audited_log.LDF"), std::string::npos) << r.rows[0][1];
         }},
        {"TruncateLogOnCheckpointOption", "master", {}, "sp_dboption '%s', 'trunc. log on chkpt.'", {"audited"}, {},
         false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, (std::vector<std::string>{"OptionName", "CurrentSetting"}));
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(Trimmed(r.rows[0][0]), "trunc. log on chkpt.");
             EXPECT_EQ(Trimmed(r.rows[0][1]), "off");
         }},
        {"TruncateLogOnCheckpointAfterSetting", "master",
         {"exec sp_dboption 'corvane', 'trunc. log on chkpt.', 'true'"},
         "sp_dboption '%s', 'trunc. log on chkpt.'", {"corvane"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(Trimmed(r.rows[0][1]), "on");
         }},
        {"LogInfoOfTheDatabase", "master", {}, "dbcc loginfo([%s]) with tableresults ", {"imaged"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, (std::vector<std::string>{"FileId", "FileSize", "StartOffset", "FSeqNo", "Status",
                                                            "Parity", "CreateLSN"}))
                 << o.Text();
             // Columns 1 to 6 as the log reader reads them, one row a VLF in file order.
             ASSERT_EQ(r.rows.size(), std::size(kImagedVlfs)) << o.Text();
             uint64_t offset = Image::LogLayout::kFirstVlfOffset;
             for (size_t i = 0; i < r.rows.size(); ++i) {
                 const ImagedVlf& v = kImagedVlfs[i];
                 EXPECT_EQ(r.rows[i], (std::vector<std::string>{"2", std::to_string(kImagedVlfSize),
                                                                std::to_string(offset), std::to_string(v.seq),
                                                                v.seq ? "2" : "0", std::to_string(v.parity), "0"}));
                 offset += kImagedVlfSize;
             }
         }},
        // ---- logins from trace events ----
        {"ProfilerTableId", "audited", {}, "select object_id('%s')", {"twAuditCollectEventData"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_NE(r.rows[0][0], kNull);
             EXPECT_GT(std::stoll(r.rows[0][0]), 0);
         }},
        {"ProfilerTableIdOfAMissingTableIsNull", "audited", {}, "select object_id('%s')", {"noSuchEventTable"}, {},
         false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], kNull);
         }},
        {"ProfilerSessionCoveringATime", "audited", {},
         "select  ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, endtime "
         "from %s where SPID = ? AND starttime <= ? and endtime >= ? AND alerttypeid=%d",
         {"twAuditCollectEventData", "1201"}, {PInt(55), PTime(ts), PTime(ts)}, true,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, std::vector<std::string>(std::begin(kEventColumns), std::end(kEventColumns)));
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "alice");
             EXPECT_EQ(r.rows[0][6], "2024-01-02 11:00:00.000");
         }},
        {"ProfilerLatestLoginBeforeATime", "audited", {},
         "SELECT  top 1 ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, "
         "endtime FROM %s WHERE spid = ? AND starttime <= ? AND alerttypeid=%d ORDER BY seqnum DESC",
         {"twAuditCollectEventData", "1001"}, {PInt(55), PTime("2024-01-02 14:00:00.000")}, true,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns.size(), 7u);
             ASSERT_EQ(r.rows.size(), 1u) << "TOP 1 of two logins";
             EXPECT_EQ(r.rows[0][0], "bob");
             EXPECT_EQ(r.rows[0][6], kNull);
         }},
        {"ProfilerTraceStopsAfterAStart", "audited", {},
         "SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND (alerttypeid=%d OR alerttypeid=%d OR "
         "alerttypeid=%d)ORDER BY seqnum ASC",
         {"twAuditCollectEventData", "1702", "1703", "1704"}, {PTime("2024-01-01 00:00:00.000"), PInt(55)}, true,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             EXPECT_EQ(r.columns, std::vector<std::string>{"eventtime"});
             EXPECT_TRUE(r.rows.empty());
         }},
        {"ProfilerLaterLoginOfTheSpid", "audited", {},
         "SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND alerttypeid=%d ORDER BY seqnum ASC",
         {"twAuditCollectEventData", "1001"}, {PTime("2024-01-02 10:00:00.000"), PInt(55)}, true,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "2024-01-02 13:00:00.000");
         }},
        {"ProfilerOnAMissingTableIsInvalidObject", "audited", {},
         "select  ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, endtime "
         "from %s where SPID = ? AND starttime <= ? and endtime >= ? AND alerttypeid=%d",
         {"noSuchEventTable", "1201"}, {PInt(55), PTime(ts), PTime(ts)}, true,
         Fails(208, "42S02", "Invalid object name 'noSuchEventTable'.")},
        // ---- log summary ----
        {"BackupsNewestFirst", "master", {},
         "select backup_finish_date from msdb..backupset where database_name = '%s' and type = '%s' order by "
         "backup_finish_date desc",
         {"audited", "L"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0][0], "2024-03-01 08:00:00.000");
             EXPECT_EQ(r.rows[1][0], "2024-02-01 08:00:00.000");
         }},
        // ---- scripts ----
        {"ScriptUse", "master", {}, "use [%s]", {"audited"}, {}, false,
         [](const Outcome& o) {
             EXPECT_EQ(o.rc, SQL_SUCCESS_WITH_INFO) << o.Text();
             ASSERT_FALSE(o.diags.empty());
             EXPECT_EQ(o.diags[0].native, 5701);
         }},
        {"UseOfAMissingDatabase", "master", {}, "use [%s]", {"nosuchdb"}, {}, false,
         Fails(911, "08004")},
        // ---- table schema ----
        {"ColumnsOfSqlServer7", "master", {},
         "select name, colid, length, xoffset, xprec, xscale, xtype, bitpos, colstat from [%s]..syscolumns(nolock) "
         "where id = %d AND iscomputed = 0 order by colid",
         {"audited", "$ID"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, kColumnNames7);
             ASSERT_EQ(r.rows.size(), 3u);
             EXPECT_EQ(r.rows[0][0], "id");
             EXPECT_EQ(r.rows[1][0], "name");
             EXPECT_EQ(r.rows[2][0], "flag");
             EXPECT_EQ(r.rows[0][6], "56");   // int
             EXPECT_EQ(r.rows[1][6], "167");  // varchar
             EXPECT_EQ(r.rows[1][2], "30");
         }},
        {"ColumnsOfSqlServer2000", "master", {},
         "select name, colid, length, xoffset, xprec, xscale, xtype, bitpos, colstat, collation from "
         "[%s]..syscolumns(nolock) where id = %d AND iscomputed = 0 order by colid",
         {"audited", "$ID"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns.size(), 10u);
             EXPECT_EQ(r.columns[9], "collation");
             ASSERT_EQ(r.rows.size(), 3u);
             EXPECT_NE(r.rows[1][9], kNull) << "a varchar column has a collation";
         }},
        {"ClusteredIndexStatus", "master", {}, "select status from [%s]..sysindexes(nolock) where id = %d and indid = 1",
         {"audited", "$ID"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             int status = std::stoi(r.rows[0][0]);
             EXPECT_NE(status & 0x10, 0) << "clustered";
             EXPECT_NE(status & 0x800, 0) << "primary key";
         }},
        {"ClusteredKeyColumns", "master", {},
         "select colid, keyno from [%s]..sysindexkeys(nolock) where id = %d and indid = 1", {"audited", "$ID"}, {},
         false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1", "1"}));
             EXPECT_EQ(r.rows[1], (std::vector<std::string>{"2", "2"}));
         }},
        // ---- database object dictionary ----
        {"OneObject", "master", {}, "select uid,name,type from [%s]..sysobjects(nolock) where id = %d",
         {"audited", "$ID"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, (std::vector<std::string>{"uid", "name", "type"}));
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "1");
             EXPECT_EQ(r.rows[0][1], "AuditedTable");
             EXPECT_EQ(Trimmed(r.rows[0][2]), "U");
         }},
        {"ObjectByNameAsWideParameter", "master", {},
         "select id, type from [%s]..sysobjects(nolock) where id = object_id(?)", {"audited"},
         {PWide("audited.dbo.AuditedTable")}, true,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], g_tableId);
         }},
        // The session section's open sessions (SQL Server 2000 form): the
        // client sessions live now, none of the system processes.
        {"OpenSessionsAboveTheSystemSpids", "corvane", {},
         "select spid,login_time,rtrim(hostname),rtrim(program_name),rtrim(nt_domain),rtrim(nt_username),"
         "rtrim(loginame) from master..sysprocesses where login_time < {ts '%s'} and spid >= 50",
         {"2999-01-01 00:00:00.000"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_FALSE(r.rows.empty());
             bool own = false;
             for (const auto& row : r.rows) {
                 EXPECT_GE(std::stoi(row[0]), 50);
                 if (row[6] == "auditor") own = true;
             }
             EXPECT_TRUE(own) << "the query's own session is listed";
         }},
        // The 7.0 form lists the system processes too, spids 1 and up,
        // logged in as sa with blanks rtrim takes away.
        {"OpenSessionsWithTheSystemSpids", "corvane", {},
         "select spid,login_time,rtrim(hostname),rtrim(program_name),rtrim(nt_domain),rtrim(nt_username),"
         "rtrim(loginame) from master..sysprocesses where login_time < {ts '%s'}",
         {"2999-01-01 00:00:00.000"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             int system = 0;
             for (const auto& row : r.rows)
                 if (std::stoi(row[0]) < 50) {
                     ++system;
                     EXPECT_EQ(row[6], "sa");
                     EXPECT_EQ(row[3], "");
                 }
             EXPECT_GT(system, 0);
         }},
        {"OpenSessionsBeforeAnEarlyStart", "corvane", {},
         "select spid,login_time,rtrim(hostname),rtrim(program_name),rtrim(nt_domain),rtrim(nt_username),"
         "rtrim(loginame) from master..sysprocesses where login_time < {ts '%s'}",
         {"1900-01-01 01:00:00.000"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             EXPECT_TRUE(Rows(o).rows.empty());
         }},
        // The schema section's collation of sysobjects.name.
        {"CollationOfTheObjectNames", "corvane", {},
         "select c.collation from [%s]..syscolumns c, [%s]..sysobjects obj where c.id = obj.id and obj.name = "
         "N'sysobjects' and c.name = N'name'",
         {"audited", "audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "SQL_Latin1_General_CP1_CI_AS");
         }},
        // The audited objects of database 2000 under that collation: the
        // system table whose entry differs in case, not the table of the
        // other database's entry.
        {"AuditedObjectsUnderTheCollation", "corvane", {},
         "select id,u.name,o.name,type from [%s]..[sysobjects] as o join [%s]..[sysusers] as u on u.uid = o.uid "
         "join [%s]..[%s] as corvTab on corvTab.databaseid = %s and corvTab.tablename collate %s = "
         "(u.name+'.'+o.name) collate %s where type='V' OR type='U' OR type='S'",
         {"audited", "audited", "corvane", "corvAuditCollectTables", "2000", "SQL_Latin1_General_CP1_CI_AS",
          "SQL_Latin1_General_CP1_CI_AS"},
         {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u) << o.Text();
             EXPECT_EQ(r.rows[0][0], "1");
             EXPECT_EQ(r.rows[0][1], "dbo");
             EXPECT_EQ(r.rows[0][2], "sysobjects");
             EXPECT_EQ(Trimmed(r.rows[0][3]), "S");
         }},
        // The 7.0 form, without collations: the other database's entry.
        {"AuditedObjectsWithoutCollation", "corvane", {},
         "select id,u.name,o.name,type from [%s]..[sysobjects] as o join [%s]..[sysusers] as u on u.uid = o.uid "
         "join [%s]..[%s] as corvTab on corvTab.databaseid = %s and corvTab.tablename=u.name+'.'+o.name "
         "where type='V' OR type='U' OR type='S'",
         {"audited", "audited", "corvane", "corvAuditCollectTables", "1000"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u) << o.Text();
             EXPECT_EQ(r.rows[0][0], g_tableId);
             EXPECT_EQ(r.rows[0][2], "AuditedTable");
             EXPECT_EQ(Trimmed(r.rows[0][3]), "U");
         }},
        {"DatabaseList", "master", {}, "select name from master..sysdatabases(nolock)", {}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             std::vector<std::string> names;
             for (const auto& row : r.rows) names.push_back(row[0]);
             for (const char* want : {"master", "msdb", "tempdb", "model", "audited", "corvane"})
                 EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
         }},
        {"TablesWithTheirOwners", "master", {},
         "select u.name + '.' + o.name, o.id, o.type from [%s]..sysobjects o(nolock), sysusers u(nolock) where "
         "o.uid = u.uid AND (o.type = 'S' or o.type = 'U')",
         {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns.size(), 3u);
             EXPECT_EQ(r.columns[0], "") << "an expression has no name";
             bool user = false, system = false;
             for (const auto& row : r.rows) {
                 user = user || (row[0] == "dbo.AuditedTable" && row[1] == g_tableId);
                 system = system || row[0] == "dbo.sysobjects";
             }
             EXPECT_TRUE(user) << o.Text();
             EXPECT_TRUE(system) << o.Text();
         }},
        {"Indexes", "master", {}, "select id, indid, name from [%s]..sysindexes(nolock) where indid < 255",
         {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             bool pk = false;
             for (const auto& row : Rows(o).rows)
                 pk = pk || (row[0] == g_tableId && row[1] == "1" && row[2] == "PK_AuditedTable");
             EXPECT_TRUE(pk) << o.Text();
         }},
        {"Users", "master", {}, "select uid, name, isntgroup, issqlrole, isapprole from [%s]..sysusers(nolock)",
         {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns.size(), 5u);
             bool dbo = false;
             for (const auto& row : r.rows) dbo = dbo || (row[0] == "1" && row[1] == "dbo");
             EXPECT_TRUE(dbo) << o.Text();
         }},
        {"Logins", "master", {}, "select sid, name from master..syslogins(nolock)", {}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, (std::vector<std::string>{"sid", "name"}));
             bool sa = false, auditor = false;
             for (const auto& row : r.rows) {
                 sa = sa || row[1] == "sa";
                 auditor = auditor || row[1] == "auditor";
             }
             EXPECT_TRUE(sa && auditor) << o.Text();
         }},
        {"FilterListNtUsers", "master", {},
         "SELECT DISTINCT ntusername FROM [%s]..twAuditCollectEventData (nolock) WHERE ntusername IS NOT NULL AND "
         "NOT ntusername='SYSTEM' ORDER BY ntusername ASC",
         {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0][0], "alice");
             EXPECT_EQ(r.rows[1][0], "bob");
         }},
        {"FilterListSqlLogins", "master", {},
         "SELECT DISTINCT sqlsecurityloginname FROM [%s]..twAuditCollectEventData (nolock) WHERE sqlsecurityloginname "
         "IS NOT NULL AND NOT sqlsecurityloginname='NT AUTHORITY\\SYSTEM' ORDER BY sqlsecurityloginname ASC",
         {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0][0], "alice_sql");
             EXPECT_EQ(r.rows[1][0], "bob_sql");
         }},
        {"FilterListApplications", "master", {},
         "SELECT DISTINCT applicationname FROM [%s]..twAuditCollectEventData (nolock) WHERE applicationname IS NOT "
         "NULL ORDER BY applicationname ASC",
         {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0][0], "App A");
             EXPECT_EQ(r.rows[1][0], "Backup");
         }},
        {"FilterListHostsInCaseBlindOrder", "master", {},
         "SELECT DISTINCT clienthostname FROM [%s]..twAuditCollectEventData (nolock) WHERE clienthostname IS NOT "
         "NULL ORDER BY clienthostname ASC",
         {"audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0][0], "WS1");
             EXPECT_EQ(r.rows[1][0], "ws2");
         }},
        {"SpaceUsedOfATable", "audited", {}, "exec sp_spaceused '%ls'", {"AuditedTable"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns,
                       (std::vector<std::string>{"name", "rows", "reserved", "data", "index_size", "unused"}));
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(Trimmed(r.rows[0][0]), "AuditedTable");
             EXPECT_EQ(Trimmed(r.rows[0][1]), "2");
             // data and index_size as the module reads them: a number, a blank and a unit
             for (int c : {3, 4}) {
                 const std::string& v = r.rows[0][static_cast<size_t>(c)];
                 EXPECT_TRUE(v.size() > 3 && v.substr(v.size() - 3) == " KB") << v;
                 EXPECT_GE(std::stoll(v), 0) << v;
             }
         }},
        {"SpaceUsedOfATemporaryTableInTempdb", "audited",
         {"create table #beforeimages (k int, v varchar(100))", "insert into #beforeimages values (1, 'x')",
          "use [tempdb]", "select count(*) from #beforeimages"},
         "exec sp_spaceused '%ls'", {"#beforeimages"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(Trimmed(r.rows[0][0]), "#beforeimages");
             EXPECT_EQ(Trimmed(r.rows[0][1]), "1");
         }},
        {"SpaceUsedOfAMissingTable", "audited", {}, "exec sp_spaceused '%ls'", {"noSuchTable"}, {}, false,
         Fails(15009, "42000")},
        {"TempdbUse", "audited", {}, "use [tempdb]", {}, {}, false,
         [](const Outcome& o) {
             EXPECT_EQ(o.rc, SQL_SUCCESS_WITH_INFO) << o.Text();
             ASSERT_FALSE(o.diags.empty());
             EXPECT_NE(o.diags[0].message.find("'tempdb'"), std::string::npos);
         }},
        // ---- version probe ----
        {"VersionProbe", "master", {}, "master..xp_msver ProductVersion", {}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns, (std::vector<std::string>{"Index", "Name", "Internal_Value", "Character_Value"}));
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][3].substr(0, 5), "8.00.");
         }},

        // ---- texts of other modules, for families the ones above do not use ----
        {"Version", "master", {}, "select @@version", {}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0].rfind("Microsoft SQL Server  2000 - 8.00.", 0), 0u) << r.rows[0][0];
         }},
        {"ServiceNameAsProcedureArgument", "master", {}, "EXEC [master]..[xp_CvServer_Init] @@SERVICENAME, 1", {}, {},
         false, Fails(2812, "42000", "Could not find stored procedure 'master..xp_CvServer_Init'.")},
        {"ServiceName", "master", {}, "select @@SERVICENAME", {}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "MSSQLSERVER");
         }},
        {"UseWithoutABlank", "master", {}, "use[%s]", {"corvane"}, {}, false,
         [](const Outcome& o) {
             EXPECT_EQ(o.rc, SQL_SUCCESS_WITH_INFO) << o.Text();
             ASSERT_FALSE(o.diags.empty());
             EXPECT_EQ(o.diags[0].native, 5701);
             EXPECT_NE(o.diags[0].message.find("'corvane'"), std::string::npos);
         }},
        {"CheckpointThroughExec", "master", {}, "exec ('use [%s]; checkpoint'); select db_name()", {"audited"}, {},
         false,
         [](const Outcome& o) {
             NoError(o);
             // The USE inside the string held only while the string ran.
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "master");
         }},
        {"EventWindowWithRtrimAndTimestamps", "audited", {},
         "select [alerttypeid],[starttime],[endtime],rtrim([clienthostname]),rtrim([applicationname]),"
         "rtrim([ntusername]),rtrim([ntdomainname]),rtrim([sqlsecurityloginname]),[spid] from [%s] (nolock) where "
         "(([alerttypeid] = %d) OR ([alerttypeid] = %d) OR ([alerttypeid] = %d) OR ([alerttypeid] = %d) OR "
         "([alerttypeid] = %d) OR ([alerttypeid] = %d) OR ([alerttypeid] = %d)) AND (([eventtime] > {ts '%s'} AND "
         "[eventtime] <= {ts '%s'}))ORDER BY [seqnum],[alerttypeid]",
         {"corvAuditCollectEventData", "1001", "1201", "1101", "1701", "1702", "1703", "1704",
          "2024-05-01 00:00:00.000", "2024-05-02 09:00:00.000"},
         {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.columns.size(), 9u);
             ASSERT_EQ(r.rows.size(), 2u) << "the login and, at the window's closed end, the logout";
             EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1001", "2024-05-01 09:00:00.000", kNull, "HOST7", "isql",
                                                             "carol", "CORP", "carol_sql", "57"}));
             EXPECT_EQ(r.rows[1][0], "1201");
             EXPECT_EQ(r.rows[1][2], "2024-05-02 09:00:00.000");
         }},
        {"ConfigVarsDeleteWithWideLiterals", "master", {},
         "DELETE FROM [%s]..%s WHERE optionname IN (N'DataFileShare', N'DataFileDirectory')",
         {"corvane", "configVarsDelete"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             ASSERT_FALSE(o.results.empty());
             EXPECT_EQ(o.results[0].rowCount, 1);
         }},
        {"ConfigVarsInsertWithWideParameter", "master", {},
         "INSERT INTO [%s]..%s(optionname, value) VALUES(N'DataFileDirectory', ?)",
         {"corvane", "configVarsInsert"}, {PWide("D:\\Vantrel\\Donn\xC3\xA9" "es")}, true,
         [](const Outcome& o) {
             NoError(o);
             ASSERT_FALSE(o.results.empty());
             EXPECT_EQ(o.results[0].rowCount, 1);
         }},
        {"ConfigVarsInsertOfAnExistingOptionIsADuplicateKey", "master", {},
         "INSERT INTO [%s]..%s(optionname, value) VALUES(N'DataFileShare', ?)",
         {"corvane", "corvAuditCollectConfigVars"}, {PWide("\\\\host\\share")}, true,
         Fails(2601, "23000",
               "Cannot insert duplicate key row in object 'corvAuditCollectConfigVars' with unique index "
               "'ix_optionname'.")},
        {"BlobTableIndexAndIdentityValues", "corvane",
         // the blob table of the scripts, as they create it
         {"create table blobidx (Rid int, ColumnIdx int, Seq int IDENTITY(1,1), Status int, Blob image)",
          "create index idx1 on blobidx (Rid, ColumnIdx)",
          "insert into blobidx (Rid, ColumnIdx, Status, Blob) values (7, 1, 0, 0x0102FF)"},
         "insert into %s (Rid, ColumnIdx, Status, Blob) values (7, 2, 0, 0x%s); select @@IDENTITY; "
         "select Seq, Blob from %s order by Seq",
         {"blobidx", "CAFE", "blobidx"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             ASSERT_EQ(o.RowSets().size(), 2u) << o.Text();
             EXPECT_EQ(o.results[0].rowCount, 1) << "the insert's count comes first";
             EXPECT_EQ(Rows(o, 0).rows.at(0).at(0), "2");
             const ResultSet& r = Rows(o, 1);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1", "0102FF"}));
             EXPECT_EQ(r.rows[1], (std::vector<std::string>{"2", "CAFE"}));
         }},
        {"TimestampColumnIsFilledByTheServer", "corvane",
         {"create table stamped (k int, ts timestamp)", "insert into stamped (k) values (1)",
          "insert into stamped (k) values (2)"},
         "select k, ts from %s order by k", {"stamped"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0][1].size(), 16u) << "8 bytes as hex";
             EXPECT_NE(r.rows[0][1], r.rows[1][1]) << "every change gets its own stamp";
         }},
        {"CreateDatabaseThenUseIt", "master", {}, "CREATE DATABASE [%s]; use [%s]; select db_name()",
         {"createdhere", "createdhere"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0][0], "createdhere");
         }},
        {"CreateDatabaseThatExists", "master", {}, "CREATE DATABASE [%s]", {"audited"}, {}, false,
         Fails(1801, "42000")},
        {"BatchWithUseInsideAndSeveralResults", "master", {},
         "select db_name(); use [%s]; select db_name(); select count(*) from AuditedTable", {"audited"}, {}, false,
         [](const Outcome& o) {
             EXPECT_TRUE(o.Succeeded()) << o.Text();
             EXPECT_EQ(o.FirstError(), nullptr) << o.Text();
             auto sets = o.RowSets();
             ASSERT_EQ(sets.size(), 3u) << o.Text();
             EXPECT_EQ(sets[0]->rows.at(0).at(0), "master");
             EXPECT_EQ(sets[1]->rows.at(0).at(0), "audited");
             EXPECT_EQ(sets[2]->rows.at(0).at(0), "2");
         }},
        {"DboptionWithoutExecOnlyFirstInBatch", "master", {},
         "select 1; sp_dboption '%s', 'trunc. log on chkpt.'", {"audited"}, {}, false,
         [](const Outcome& o) {
             // Past the first statement a bare name is no call: SQL Server
             // reads it as a syntax error and runs nothing of the batch.
             EXPECT_EQ(o.rc, SQL_ERROR) << o.Text();
             const DiagRec* e = o.FirstError();
             ASSERT_NE(e, nullptr) << o.Text();
             EXPECT_EQ(e->native, 102) << o.Text();
         }},
        {"NolockSpellings", "master", {},
         "select count(*) from [%s]..AuditedTable(nolock); select count(*) from [%s]..AuditedTable (nolock); "
         "select count(*) from [%s]..AuditedTable with (nolock); select count(*) from [%s].dbo.AuditedTable a(nolock)",
         {"audited", "audited", "audited", "audited"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             auto sets = o.RowSets();
             ASSERT_EQ(sets.size(), 4u) << o.Text();
             for (const ResultSet* s : sets) EXPECT_EQ(s->rows.at(0).at(0), "2");
         }},
        {"StringsJoinedAndLiterals", "master", {},
         "select N'O''Brien' + ' ' + rtrim('x   ') + '.', 0x00FF10, {ts '%s'}", {"2024-02-29 23:59:59.997"}, {}, false,
         [](const Outcome& o) {
             NoError(o);
             const ResultSet& r = Rows(o);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0], (std::vector<std::string>{"O'Brien x.", "00FF10", "2024-02-29 23:59:59.997"}));
         }},
        {"UnknownFormIsASyntaxError", "master", {}, "selec name from master..sysdatabases", {}, {}, false,
         Fails(102, "42000")},
    };
}

class SqlStandinDriverSystemTexts : public ::testing::TestWithParam<SystemText> {
protected:
    static void SetUpTestSuite() {
        m_instance = new Instance();
        std::string description = WriteImagedDatabase(m_instance->Dir());
        if (description.empty()) {
            m_error = "cannot write the imaged database's files in " + m_instance->Dir();
            return;
        }
        m_started = m_instance->Start(std::string(kScript) + "description " + description + "\n");
        if (!m_started) {
            m_error = m_instance->Error();
            return;
        }
        SQLHENV env = SQL_NULL_HENV;
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLHDBC dbc = SQL_NULL_HDBC;
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        std::string text = "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=secret;DATABASE=master";
        if (!SQL_SUCCEEDED(
                SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            m_error = "connect: " + DiagText(SQL_HANDLE_DBC, dbc);
            m_started = false;
        } else {
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
            for (const char* sql : kFixture) {
                Outcome o = RunText(stmt, sql, {}, false);
                if (!o.Succeeded() || o.FirstError() != nullptr) {
                    m_error = std::string("fixture: ") + sql + "\n" + o.Text();
                    m_started = false;
                    break;
                }
            }
            if (m_started) {
                Outcome o = RunText(stmt, "select object_id('audited.dbo.AuditedTable')", {}, false);
                auto sets = o.RowSets();
                if (sets.empty() || sets[0]->rows.empty() || sets[0]->rows[0][0] == kNull) {
                    m_error = "no object id: " + o.Text();
                    m_started = false;
                } else {
                    g_tableId = sets[0]->rows[0][0];
                }
            }
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            SQLDisconnect(dbc);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
    static void TearDownTestSuite() {
        delete m_instance;
        m_instance = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(m_started) << m_error;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env)));
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)));
    }
    void TearDown() override {
        if (m_stmt) SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
        if (m_dbc) {
            SQLDisconnect(m_dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        }
        if (m_env) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }

    // A connection to `database` as the system's DB class makes it, and a statement on it.
    void Connect(const std::string& database) {
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc)));
        std::string text = "DRIVER={SQL Server};SERVER=(local);UID=auditor;PWD=Audit0r!;DATABASE=" + database;
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLDriverConnect(m_dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
            << DiagText(SQL_HANDLE_DBC, m_dbc);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt)));
    }

    static Instance* m_instance;
    static bool m_started;
    static std::string m_error;
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
};

Instance* SqlStandinDriverSystemTexts::m_instance = nullptr;
bool SqlStandinDriverSystemTexts::m_started = false;
std::string SqlStandinDriverSystemTexts::m_error;

TEST_P(SqlStandinDriverSystemTexts, RunsAsItStands) {
    const SystemText& c = GetParam();
    if (c.lacks) GTEST_SKIP() << "engine lacks " << c.lacks;
    Connect(c.database);
    if (HasFatalFailure()) return;
    for (const std::string& sql : c.before) {
        Outcome o = RunText(m_stmt, sql, {}, false);
        ASSERT_TRUE(o.Succeeded() && o.FirstError() == nullptr) << sql << "\n" << o.Text();
    }
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a == "$ID") a = g_tableId;
    std::string sql = Fill(c.format, args);
    SCOPED_TRACE(sql);
    c.check(RunText(m_stmt, sql, c.params, c.prepare));
}

INSTANTIATE_TEST_SUITE_P(Texts, SqlStandinDriverSystemTexts, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SystemText>& info) { return std::string(info.param.name); });

// The bulk-copy set-up prepares "SELECT * FROM [table] WHERE ?" and reads
// the column names through SQLColAttributeW without ever executing it.
TEST_F(SqlStandinDriverSystemTexts, PreparedColumnMapIsDescribedWithoutRunning) {
    Connect("audited");
    if (HasFatalFailure()) return;
    std::u16string sql = U(Fill("SELECT * FROM [%ls] WHERE ?", {"AuditedTable"}));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(m_stmt, W(sql), SQL_NTS))) << DiagText(SQL_HANDLE_STMT, m_stmt);
    SQLSMALLINT count = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(m_stmt, &count))) << DiagText(SQL_HANDLE_STMT, m_stmt);
    ASSERT_EQ(count, 3);
    std::vector<std::u16string> names;
    for (SQLSMALLINT i = 1; i <= count; ++i) {
        char16_t name[256] = {};
        SQLSMALLINT length = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLColAttributeW(m_stmt, static_cast<SQLUSMALLINT>(i), SQL_DESC_NAME, name,
                                                   sizeof name, &length, nullptr)))
            << DiagText(SQL_HANDLE_STMT, m_stmt);
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(2 * std::char_traits<char16_t>::length(name)))
            << "the length counts bytes";
        names.emplace_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"id", u"name", u"flag"}));
    // Nothing ran: the statement has no result to fetch.
    EXPECT_EQ(SQLFetch(m_stmt), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, m_stmt).at(0).state, "HY010");
}

// A failed login as the system's connections see it.
TEST_F(SqlStandinDriverSystemTexts, WrongPasswordIsLoginFailed) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc)));
    std::string text = "DRIVER={SQL Server};SERVER=(local);UID=auditor;PWD=wrong;DATABASE=master";
    ASSERT_EQ(SQLDriverConnect(m_dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);
    std::vector<DiagRec> d = Diags(SQL_HANDLE_DBC, m_dbc);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].native, 18456);
    EXPECT_EQ(d[0].state, "28000");
    EXPECT_EQ(d[0].message, "[Microsoft][ODBC SQL Server Driver][SQL Server]Login failed for user 'auditor'.");
    SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    m_dbc = SQL_NULL_HDBC;
}

// master..sysprocesses follows the server's sessions: a session is listed
// with its login time, workstation, application and login as it logs in,
// and is gone once it has disconnected.
TEST_F(SqlStandinDriverSystemTexts, SysprocessesListsEachLiveSession) {
    Connect("master");
    if (HasFatalFailure()) return;
    const std::string query =
        "select spid,login_time,rtrim(hostname),rtrim(program_name),rtrim(nt_domain),rtrim(nt_username),"
        "rtrim(loginame) from master..sysprocesses where spid >= 50 and rtrim(program_name) = 'Session Probe'";
    SQLHDBC other = SQL_NULL_HDBC;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &other)));
    std::string text = "DRIVER={SQL Server};SERVER=(local);UID=auditor;PWD=Audit0r!;DATABASE=corvane;"
                       "APP=Session Probe;WSID=PROBEHOST";
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLDriverConnect(other, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
        << DiagText(SQL_HANDLE_DBC, other);
    SQLHSTMT probe = SQL_NULL_HSTMT;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, other, &probe)));
    Outcome own = RunText(probe, "select @@spid", {}, false);
    SQLFreeHandle(SQL_HANDLE_STMT, probe);
    ASSERT_FALSE(Rows(own).rows.empty()) << own.Text();
    const std::string spid = Rows(own).rows[0][0];

    Outcome listed = RunText(m_stmt, query, {}, false);
    NoError(listed);
    ASSERT_EQ(Rows(listed).rows.size(), 1u) << listed.Text();
    const std::vector<std::string>& row = Rows(listed).rows[0];
    EXPECT_EQ(row[0], spid);
    EXPECT_EQ(row[1].size(), 23u) << row[1];
    EXPECT_EQ(row[2], "PROBEHOST");
    EXPECT_EQ(row[3], "Session Probe");
    EXPECT_EQ(row[4], "") << "a SQL login has no Windows domain";
    EXPECT_EQ(row[5], "");
    EXPECT_EQ(row[6], "auditor");

    SQLDisconnect(other);
    SQLFreeHandle(SQL_HANDLE_DBC, other);
    // The server ends the session when it sees the close; wait for it.
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        Outcome after = RunText(m_stmt, query, {}, false);
        NoError(after);
        gone = Rows(after).rows.empty();
        if (!gone) usleep(100 * 1000);
    }
    EXPECT_TRUE(gone) << "the closed session is still listed";
}

// A unique index made WITH IGNORE_DUP_KEY drops the duplicate and keeps the
// other rows; the statement's first record is 3604, which the system's ODBC
// classes accept.
TEST_F(SqlStandinDriverSystemTexts, IgnoredDuplicateKeyIsTheFirstRecord) {
    Connect("corvane");
    if (HasFatalFailure()) return;
    for (const char* sql : {"create table ignoring (k int NOT NULL, v varchar(10) NULL)",
                            "create unique index ix_k on ignoring (k) with ignore_dup_key",
                            "insert into ignoring values (1, 'first')"}) {
        Outcome o = RunText(m_stmt, sql, {}, false);
        ASSERT_TRUE(o.Succeeded() && o.FirstError() == nullptr) << sql << "\n" << o.Text();
    }
    Outcome o = RunText(m_stmt, "insert into ignoring select 1, 'again' union all select 2, 'second'", {}, false);
    ASSERT_FALSE(o.diags.empty()) << o.Text();
    EXPECT_EQ(o.diags[0].native, 3604) << o.Text();
    EXPECT_EQ(o.diags[0].state, "23000") << o.Text();
    EXPECT_NE(o.diags[0].message.find("Duplicate key was ignored."), std::string::npos) << o.Text();
    Outcome rows = RunText(m_stmt, "select k, v from ignoring order by k", {}, false);
    ASSERT_EQ(rows.RowSets().size(), 1u) << rows.Text();
    EXPECT_EQ(rows.RowSets()[0]->rows,
              (std::vector<std::vector<std::string>>{{"1", "first"}, {"2", "second"}}));
}

}  // namespace

namespace {

// The version probe and @@version of an instance set up as SQL Server 7.0.
TEST(SqlStandinDriverVersion7, ProbeAndVersionTextSaySeven) {
    Instance instance;
    ASSERT_TRUE(instance.Start("version 7\nlogin sa secret\n")) << instance.Error();
    SQLHENV env = SQL_NULL_HENV;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string text = "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=secret;DATABASE=master";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
        << DiagText(SQL_HANDLE_DBC, dbc);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    Outcome probe = RunText(stmt, "master..xp_msver ProductVersion", {}, false);
    ASSERT_EQ(probe.RowSets().size(), 1u) << probe.Text();
    EXPECT_EQ(probe.RowSets()[0]->rows.at(0).at(3).substr(0, 5), "7.00.");
    Outcome version = RunText(stmt, "select @@version", {}, false);
    ASSERT_EQ(version.RowSets().size(), 1u) << version.Text();
    EXPECT_EQ(version.RowSets()[0]->rows.at(0).at(0).rfind("Microsoft SQL Server  7.00 - 7.00.", 0), 0u)
        << version.RowSets()[0]->rows.at(0).at(0);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
}

}  // namespace
