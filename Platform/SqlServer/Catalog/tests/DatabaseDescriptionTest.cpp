#include <filesystem>
#include "DatabaseDescription.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "SystemTableSchema.h"

using namespace SqlStandin;
using namespace SqlStandin::Catalog;

namespace {

Wire::Value Int(int64_t v) {
    Wire::Value x;
    x.kind = Wire::ValueKind::Int;
    x.i = v;
    return x;
}
Wire::Value Text(const std::string& s) {
    Wire::Value x;
    x.kind = Wire::ValueKind::Text;
    x.bytes = s;
    return x;
}
Wire::Value Blob(const std::string& s) {
    Wire::Value x;
    x.kind = Wire::ValueKind::Blob;
    x.bytes = s;
    return x;
}
Wire::Value Null() { return Wire::Value(); }

bool Same(const Wire::Value& a, const Wire::Value& b) {
    return a.kind == b.kind && a.i == b.i && a.bytes == b.bytes;
}

DatabaseDescription Sample() {
    DatabaseDescription d;
    d.name = "Audit DB \\ N";
    d.dbid = 7;
    d.version = 7;
    TableRows objects;
    objects.table = "sysobjects";
    objects.columns = {"name", "id", "xtype", "type", "uid", "crdate"};
    objects.rows.push_back({Text("orders"), Int(1977058079), Text("U "), Text("U "), Int(1),
                            Text("2001-02-03 04:05:06.789")});
    // Texts that need every escape, and one that looks like the NULL marker.
    objects.rows.push_back({Text("line\nbreak\ttab\\slash\rcr"), Int(-5), Text("S "), Text("S "), Int(1),
                            Text("1999-12-31 23:59:59.000")});
    objects.rows.push_back({Text("\\N"), Int(2147483647), Text("U "), Text("U "), Int(32767),
                            Text("2000-02-29 00:00:00.000")});
    d.tables.push_back(objects);
    TableRows files;
    files.table = "sysfiles";
    files.columns = {"fileid", "name", "filename", "status"};
    files.rows.push_back({Int(2), Text("audit_log"), Text("C:\\data\\audit_log.ldf"), Int(0x40)});
    d.tables.push_back(files);
    TableRows users;
    users.table = "sysusers";
    users.columns = {"uid", "name", "sid", "environ"};
    users.rows.push_back({Int(1), Text("dbo"), Blob(std::string("\x01\x00\xff", 3)), Null()});
    users.rows.push_back({Int(2), Text("guest"), Blob(""), Text("")});
    d.tables.push_back(users);
    TableRows backups;
    backups.table = "backupset";
    backups.columns = {"backup_set_id", "backup_set_uuid", "media_set_id", "first_lsn", "type", "database_name"};
    backups.rows.push_back({Int(1), Text("5B7E5C2A-0000-0000-0000-000000000001"), Int(1),
                            Text("4000000012300001"), Text("L"), Text("Audit DB \\ N")});
    d.tables.push_back(backups);
    return d;
}

}  // namespace

TEST(DatabaseDescription, RoundTripThroughAFile) {
    std::string dirBuf = (std::filesystem::temp_directory_path() / "descXXXXXX").string();
        char* dir = dirBuf.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/db.desc";
    DatabaseDescription d = Sample();
    std::string err;
    ASSERT_TRUE(WriteDescription(path, d, err)) << err;
    DatabaseDescription back;
    ASSERT_TRUE(ReadDescription(path, back, err)) << err;
    EXPECT_EQ(back.name, d.name);
    EXPECT_EQ(back.dbid, d.dbid);
    EXPECT_EQ(back.version, d.version);
    ASSERT_EQ(back.tables.size(), d.tables.size());
    for (size_t t = 0; t < d.tables.size(); ++t) {
        EXPECT_EQ(back.tables[t].table, d.tables[t].table);
        EXPECT_EQ(back.tables[t].columns, d.tables[t].columns);
        ASSERT_EQ(back.tables[t].rows.size(), d.tables[t].rows.size());
        for (size_t r = 0; r < d.tables[t].rows.size(); ++r)
            for (size_t c = 0; c < d.tables[t].rows[r].size(); ++c)
                EXPECT_TRUE(Same(back.tables[t].rows[r][c], d.tables[t].rows[r][c]))
                    << d.tables[t].table << " row " << r << " column " << c;
    }
    unlink(path.c_str());
    rmdir(dir);
}

TEST(DatabaseDescription, TextFormIsOneRecordALineWithEscapes) {
    DatabaseDescription d;
    d.name = "pubs";
    d.dbid = 5;
    d.version = 8;
    TableRows t;
    t.table = "SYSINDEXES";  // names are matched without regard to case
    t.columns = {"ID", "indid", "first", "name"};
    t.rows.push_back({Int(3), Int(1), Blob(std::string("\x10\x00\x00\x00\x01\x00", 6)), Text("a\tb")});
    t.rows.push_back({Int(3), Int(2), Null(), Null()});
    d.tables.push_back(t);
    std::string text, err;
    ASSERT_TRUE(FormatDescription(d, text, err)) << err;
    EXPECT_EQ(text,
              "database\tpubs\t5\t8\n"
              "table\tsysindexes\tid,indid,first,name\n"
              "row\t3\t1\t0x100000000100\ta\\tb\n"
              "row\t3\t2\t\\N\t\\N\n");
    // Dates without a fraction are read and given three digits.
    DatabaseDescription back;
    ASSERT_TRUE(ParseDescription("database\tx\t9\t7\n\ntable\tsysobjects\tname,id,crdate\n"
                                 "row\tt\t5\t2001-01-01 10:00:00\nrow\tu\t6\t2001-01-01 10:00:00.5\n",
                                 back, err))
        << err;
    ASSERT_EQ(back.tables.size(), 1u);
    ASSERT_EQ(back.tables[0].rows.size(), 2u);
    EXPECT_EQ(back.tables[0].rows[0][2].bytes, "2001-01-01 10:00:00.000");
    EXPECT_EQ(back.tables[0].rows[1][2].bytes, "2001-01-01 10:00:00.500");
}

TEST(DatabaseDescription, RefusesBadInputWithTheLineNumber) {
    const std::string head = "database\tpubs\t5\t8\n";
    struct Case {
        const char* what;
        std::string text;
        const char* expect;  // the start of the error text
    };
    const Case cases[] = {
        {"empty file", "", "line 1: no database record"},
        {"row first", "row\t1\n", "line 1: row before any table"},
        {"database twice", head + head, "line 2: a second database record"},
        {"bad dbid", "database\tpubs\t0\t8\n", "line 1: dbid"},
        {"dbid too big", "database\tpubs\t40000\t8\n", "line 1: dbid"},
        {"bad version", "database\tpubs\t5\t9\n", "line 1: version"},
        {"missing field", "database\tpubs\t5\n", "line 1: database needs"},
        {"empty name", "database\t\t5\t8\n", "line 1: database name"},
        {"unknown record", head + "tabel\tsysobjects\tid\n", "line 2: unknown record 'tabel'"},
        {"unknown table", head + "table\tsysfoo\tid\n", "line 2: unknown system table 'sysfoo'"},
        {"unknown column", head + "table\tsysobjects\tid,nmae\n", "line 2: unknown column 'nmae'"},
        {"column twice", head + "table\tsysobjects\tid,ID\n", "line 2: column 'ID' of sysobjects named twice"},
        {"no columns", head + "table\tsysobjects\t\n", "line 2: table sysobjects names no columns"},
        {"hidden password column", head + "table\tsyslogins\tname,password\n", "line 2: unknown column 'password'"},
        {"row before table", head + "row\t1\n", "line 2: row before any table"},
        {"too few values", head + "table\tsysobjects\tid,name\nrow\t1\n", "line 3: 1 values for 2 columns"},
        {"too many values", head + "table\tsysobjects\tid\nrow\t1\t2\n", "line 3: 2 values for 1 columns"},
        {"text in int", head + "table\tsysobjects\tid\nrow\tabc\n", "line 3: 'abc' is not a int"},
        {"int overflow", head + "table\tsysobjects\tid\nrow\t2147483648\n", "line 3: '2147483648' is not a int"},
        {"int64 overflow", head + "table\tsysindexes\trowcnt\nrow\t99999999999999999999\n", "line 3: '9999"},
        {"smallint range", head + "table\tsysobjects\tuid\nrow\t-32769\n", "line 3: '-32769' is not a smallint"},
        {"tinyint negative", head + "table\tsyscolumns\txtype\nrow\t-1\n", "line 3: '-1' is not a tinyint"},
        {"null in not-null", head + "table\tsysobjects\tid\nrow\t\\N\n", "line 3: column id cannot be NULL"},
        {"odd hex", head + "table\tsysusers\tsid\nrow\t0x123\n", "line 3: '0x123' is not 0x"},
        {"bad hex digit", head + "table\tsysusers\tsid\nrow\t0xZZ\n", "line 3: '0xZZ' is not 0x"},
        {"binary too long", head + "table\tsysindexes\tfirst\nrow\t0x00112233445566\n", "line 3: value longer than 6"},
        {"bad escape", head + "table\tsysobjects\tname\nrow\ta\\qb\n", "line 3: unknown escape \\q"},
        {"trailing backslash", head + "table\tsysobjects\tname\nrow\tab\\\n", "line 3: backslash at the end"},
        {"bad date", head + "table\tsysobjects\tcrdate\nrow\t2001-02-30 00:00:00\n", "line 3: '2001-02-30"},
        {"date junk", head + "table\tsysobjects\tcrdate\nrow\tyesterday\n", "line 3: 'yesterday'"},
        {"not utf-8", head + "table\tsysobjects\tname\nrow\t\xC3\x28\n", "line 3: text that is not UTF-8"},
        {"text too long", head + "table\tsysobjects\txtype\nrow\tUUU\n", "line 3: text longer than 2"},
        {"lsn not digits", head + "table\tbackupset\tfirst_lsn\nrow\t12a\n", "line 3: '12a' is not a numeric"},
    };
    for (const Case& c : cases) {
        DatabaseDescription d;
        std::string err;
        EXPECT_FALSE(ParseDescription(c.text, d, err)) << c.what;
        EXPECT_EQ(err.rfind(c.expect, 0), 0u) << c.what << ": " << err;
        EXPECT_TRUE(d.tables.empty()) << c.what;
    }
}

TEST(DatabaseDescription, UserTablesAndTheBaseRecordGoThroughTheTextForm) {
    DatabaseDescription d;
    d.name = "shop";
    d.dbid = 8;
    d.keepBaseRows = true;
    UserTable t;
    t.name = "order lines";
    t.columns = {{"id", "int", false}, {"price", "money", true}, {"code", "varbinary(8)", true},
                 {"amount", "decimal(38,4)", true}, {"note", "nvarchar(20)", true}};
    t.rows.push_back({Int(-2147483648), Text("-922337203685477.5808"), Blob(std::string("\0\xff", 2)),
                      Text("1234567890123456789012345678901234.5678"), Text("tab\there \\N")});
    t.rows.push_back({Int(7), Null(), Null(), Null(), Text("\\N")});
    d.userTables.push_back(t);
    // Rows made one at a time follow the table's own, in a vector used again.
    int made = 0;
    d.userTables.back().moreRows = [&made](std::vector<Wire::Value>& row) {
        if (made == 2) return false;
        if (made == 0) {
            EXPECT_TRUE(row.empty());
        }
        row.resize(5);
        row[0] = Int(100 + made);
        for (size_t c = 1; c < 5; ++c) row[c] = Null();
        ++made;
        return true;
    };
    UserTable empty;
    empty.name = "empty";
    empty.columns = {{"a", "bit", true}};
    d.userTables.push_back(empty);
    std::string text, err;
    ASSERT_TRUE(FormatDescription(d, text, err)) << err;
    DatabaseDescription back;
    ASSERT_TRUE(ParseDescription(text, back, err)) << err;
    EXPECT_TRUE(back.keepBaseRows);
    ASSERT_EQ(back.userTables.size(), 2u);
    const UserTable& b = back.userTables[0];
    EXPECT_EQ(b.name, "order lines");
    ASSERT_EQ(b.columns.size(), t.columns.size());
    for (size_t c = 0; c < t.columns.size(); ++c) {
        EXPECT_EQ(b.columns[c].name, t.columns[c].name);
        EXPECT_EQ(b.columns[c].type, t.columns[c].type);
        EXPECT_EQ(b.columns[c].nullable, t.columns[c].nullable);
    }
    ASSERT_EQ(b.rows.size(), 4u);
    EXPECT_TRUE(Same(b.rows[2][0], Int(100)));
    EXPECT_TRUE(Same(b.rows[3][0], Int(101)));
    EXPECT_TRUE(Same(b.rows[3][4], Null()));
    EXPECT_FALSE(b.moreRows);
    for (size_t r = 0; r < 2; ++r)
        for (size_t c = 0; c < t.columns.size(); ++c) EXPECT_TRUE(Same(b.rows[r][c], t.rows[r][c])) << r << "," << c;
    EXPECT_TRUE(back.userTables[1].rows.empty());
    EXPECT_FALSE(Sample().keepBaseRows);
}

TEST(DatabaseDescription, RefusesBadUserTables) {
    const std::string head = "database\tpubs\t5\t8\nusertable\tt\n";
    struct Case {
        const char* what;
        std::string text;
        const char* expect;
    };
    const Case cases[] = {
        {"column outside a table", "database\tpubs\t5\t8\ncolumn\ta\tint\tnull\n", "line 2: column outside a user table"},
        {"column after a system table", head + "table\tsysobjects\tid\ncolumn\ta\tint\tnull\n",
         "line 4: column outside a user table"},
        {"unknown type", head + "column\ta\tinteger\tnull\n", "line 3: column 'a' of t has no SQL Server type"},
        {"bad size", head + "column\ta\tvarchar(4\tnull\n", "line 3: column 'a' of t has no SQL Server type"},
        {"size with a letter", head + "column\ta\tdecimal(1x,2)\tnull\n", "line 3: column 'a' of t has no SQL"},
        {"no nullability", head + "column\ta\tint\n", "line 3: column needs a name, a type and null or notnull"},
        {"column twice", head + "column\ta\tint\tnull\ncolumn\tA\tint\tnull\n", "line 4: column 'A' of t named twice"},
        {"row before columns", head + "row\t1\n", "line 3: row of t before its columns"},
        {"column after rows", head + "column\ta\tint\tnull\nrow\t1\ncolumn\tb\tint\tnull\n",
         "line 5: column after the rows of t"},
        {"too few values", head + "column\ta\tint\tnull\ncolumn\tb\tint\tnull\nrow\t1\n", "line 5: 1 values for 2"},
        {"text in an int", head + "column\ta\tint\tnull\nrow\tx\n", "line 4: 'x' is not a bigint"},
        {"odd hex", head + "column\ta\tbinary(2)\tnull\nrow\t0x1\n", "line 4: '0x1' is not 0x"},
        {"null in not-null", head + "column\ta\tint\tnotnull\nrow\t\\N\n", "line 4: column a of t cannot be NULL"},
        {"not utf-8", head + "column\ta\tvarchar(9)\tnull\nrow\t\xC3\x28\n", "line 4: text that is not UTF-8"},
        {"table twice", head + "usertable\tT\n", "line 3: user table T given twice"},
        {"empty name", "database\tpubs\t5\t8\nusertable\t\n", "line 2: user table name"},
        {"base with a field", "database\tpubs\t5\t8\nbase\tyes\n", "line 2: base takes no fields"},
    };
    for (const Case& c : cases) {
        DatabaseDescription d;
        std::string err;
        EXPECT_FALSE(ParseDescription(c.text, d, err)) << c.what;
        EXPECT_EQ(err.rfind(c.expect, 0), 0u) << c.what << ": " << err;
        EXPECT_TRUE(d.userTables.empty()) << c.what;
    }
    // The writer refuses the same.
    DatabaseDescription d;
    d.name = "pubs";
    d.dbid = 5;
    UserTable bad;
    bad.name = "t";
    bad.columns = {{"a", "int", false}};
    bad.rows = {{Text("1")}};
    d.userTables.push_back(bad);
    std::string text, err;
    EXPECT_FALSE(FormatDescription(d, text, err));
    EXPECT_EQ(err, "t row 1: value of the wrong kind for column a of t");
    d.userTables[0].rows = {{Null()}};
    EXPECT_FALSE(FormatDescription(d, text, err));
    EXPECT_EQ(err, "t row 1: column a of t cannot be NULL");
    d.userTables[0].rows.clear();
    d.userTables[0].columns[0].type = "number";
    EXPECT_FALSE(FormatDescription(d, text, err));
    EXPECT_EQ(err, "column 'a' of t has no SQL Server type 'number'");
}

TEST(DatabaseDescription, WriterRefusesWhatTheReaderWould) {
    struct Case {
        const char* what;
        TableRows rows;
        const char* expect;
    };
    const Case cases[] = {
        {"unknown table", {"sysfoo", {"id"}, {}}, "unknown system table"},
        {"wrong width", {"sysobjects", {"id", "name"}, {{Int(1)}}}, "sysobjects row 1: 1 values for 2 columns"},
        {"text in int column", {"sysobjects", {"id"}, {{Text("1")}}}, "sysobjects row 1: value of the wrong kind"},
        {"int in binary column", {"sysusers", {"sid"}, {{Int(1)}}}, "sysusers row 1: value of the wrong kind"},
        {"out of range", {"sysobjects", {"uid"}, {{Int(70000)}}}, "sysobjects row 1: '70000' is not a smallint"},
        {"null in not-null", {"sysobjects", {"name"}, {{Null()}}}, "sysobjects row 1: column name cannot be NULL"},
        {"bad date", {"sysobjects", {"crdate"}, {{Text("2001-13-01 00:00:00")}}}, "sysobjects row 1: '2001-13"},
        {"password hash", {"syslogins", {"password"}, {{Blob("x")}}}, "unknown column 'password'"},
    };
    for (const Case& c : cases) {
        DatabaseDescription d;
        d.name = "pubs";
        d.dbid = 5;
        d.tables.push_back(c.rows);
        std::string text, err;
        EXPECT_FALSE(FormatDescription(d, text, err)) << c.what;
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.what << ": " << err;
    }
    DatabaseDescription d = Sample();
    d.version = 6;
    std::string text, err;
    EXPECT_FALSE(FormatDescription(d, text, err));
    d = Sample();
    d.dbid = 0;
    EXPECT_FALSE(FormatDescription(d, text, err));
    d = Sample();
    d.name = "two\tfields";  // a name never holds a control character
    EXPECT_FALSE(FormatDescription(d, text, err));
    EXPECT_EQ(err, "database name holds a control character");
}

TEST(DatabaseDescription, MissingFileIsAnErrorNamingIt) {
    DatabaseDescription d;
    std::string err;
    EXPECT_FALSE(ReadDescription("/nonexistent/dir/x.desc", d, err));
    EXPECT_NE(err.find("/nonexistent/dir/x.desc"), std::string::npos);
    EXPECT_FALSE(WriteDescription("/nonexistent/dir/x.desc", Sample(), err));
    EXPECT_NE(err.find("/nonexistent/dir/"), std::string::npos);
}
