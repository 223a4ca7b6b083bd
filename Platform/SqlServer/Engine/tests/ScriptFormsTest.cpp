// The statement forms that undo, redo and salvage scripts and their work
// tables run: SET ROWCOUNT, SET IDENTITY_INSERT, local variables, text
// pointers (TEXTPTR, WRITETEXT, UPDATETEXT, READTEXT, TEXTVALID), BEGIN
// ... END blocks, and the INSERT, DELETE and UPDATE texts the scripts hold,
// each with SQL Server's results and errors.
#include "EngineFixture.h"
#include "ImageBuilder.h"
#include "LiveImageFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinEngineScriptForms : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
        Ok("create table items (id int identity(10,5), name varchar(30) NULL, qty int NULL)");
        for (int i = 1; i <= 5; ++i) Ok("insert into items (name, qty) values ('n" + std::to_string(i) + "', " +
                                        std::to_string(i) + ")");
        Ok("create table notes (n int, body text NULL, wide ntext NULL, pic image NULL)");
        Ok("insert into notes (n, body, wide, pic) values (1, 'hello', N'wide', 0x0102)");
        Ok("insert into notes (n, body, wide, pic) values (2, NULL, NULL, NULL)");
        Ok("create table plain (a int, b varchar(10) NULL)");
    }
    // The rows of the first result set, each row's values joined by "|",
    // rows by ";".
    std::string Rows(const std::string& sql, Session* s = nullptr) {
        Wire::BatchReply r = Ok(sql, {}, s);
        auto sets = RowSets(r);
        if (sets.empty()) return "(none)";
        std::string out;
        for (const auto& row : sets[0]->rows) {
            if (!out.empty()) out += ";";
            for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + ShowValue(row[i]);
        }
        return out;
    }
    const Wire::Diag Error(const std::string& sql, Session* s = nullptr) {
        Wire::BatchReply r = Exec(sql, {}, s);
        const Wire::Diag* e = FirstError(r);
        if (!e) {
            ADD_FAILURE() << sql << " gave no error";
            return Wire::Diag();
        }
        return *e;
    }
    // The row counts a batch reports, in order.
    std::string Counts(const std::string& sql) {
        Wire::BatchReply r = Ok(sql);
        std::string out;
        for (const Wire::Result& res : r.results)
            if (!res.hasRows) out += (out.empty() ? "" : ",") + std::to_string(res.rowCount);
        return out;
    }
};

TEST_F(SqlStandinEngineScriptForms, SetRowcountLimitsEachStatementKind) {
    struct Case {
        const char* what;
        const char* batch;   // run with SET ROWCOUNT 2 before it and SET ROWCOUNT 0 after it
        const char* check;   // a query run afterwards with no limit
        const char* expect;
    };
    const Case cases[] = {
        {"SELECT returns the first rows", "select id from items order by id desc", nullptr, ""},
        {"UPDATE changes two rows", "update items set qty = 0 where qty > 1",
         "select count(*) from items where qty = 0", "2"},
        {"DELETE removes two rows", "delete items where qty >= 1", "select count(*) from items", "3"},
        {"DELETE without WHERE", "delete from items", "select count(*) from items", "3"},
        {"INSERT ... SELECT inserts two rows", "insert into plain (a, b) select qty, name from items",
         "select count(*) from plain", "2"},
        {"TOP takes the smaller limit", "insert into plain (a) select top 1 qty from items",
         "select count(*) from plain", "1"},
        {"INSERT ... VALUES is one row", "insert into plain (a) values (7)", "select count(*) from plain", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ok("delete plain delete items");
        for (int i = 1; i <= 5; ++i)
            Ok("set identity_insert items on insert into items (id, name, qty) values (" + std::to_string(i) +
               ", 'n', " + std::to_string(i) + ") set identity_insert items off");
        Wire::BatchReply r = Ok(std::string("set rowcount 2 ") + c.batch + " set rowcount 0");
        if (!c.check) {
            auto sets = RowSets(r);
            ASSERT_EQ(sets.size(), 1u);
            ASSERT_EQ(sets[0]->rows.size(), 2u);
            EXPECT_EQ(sets[0]->rows[0][0].i, 5);
            EXPECT_EQ(sets[0]->rows[1][0].i, 4);
            continue;
        }
        EXPECT_EQ(Rows(c.check), c.expect);
    }
    // The limit holds across batches until SET ROWCOUNT 0, and @@ROWCOUNT
    // counts the rows the statement did.
    Ok("set rowcount 3");
    EXPECT_EQ(Rows("update items set qty = 9 select @@ROWCOUNT"), "3");
    EXPECT_EQ(Rows("select count(*) from items"), "5") << "an aggregate's one row";
    Ok("set rowcount 0");
    EXPECT_EQ(Rows("update items set qty = 8 select @@ROWCOUNT"), "5");
    // A variable gives the limit.
    EXPECT_EQ(Rows("declare @n int select @n = 1 set rowcount @n select id from items order by id set rowcount 0"),
               "1");
}

TEST_F(SqlStandinEngineScriptForms, SetRowcountBelongsToItsSession) {
    auto other = NewSession("audited", 52);
    Ok("set rowcount 1");
    EXPECT_EQ(Rows("select id from items order by id"), "10");
    EXPECT_EQ(Rows("select id from items order by id", other.get()), "10;15;20;25;30");
    EXPECT_EQ(Counts("delete items where id > 10"), "1");
    Ok("set rowcount 0");
    EXPECT_EQ(Rows("select count(*) from items"), "4");
}

TEST_F(SqlStandinEngineScriptForms, IdentityInsertIsOneTableAtATimeWithSqlServersErrors) {
    Ok("create table other (k int identity(1,1), v int NULL)");
    struct Case {
        const char* what;
        const char* batch;
        int native;
        const char* message;
    };
    const Case errors[] = {
        {"explicit value while off", "insert into items (id, name) values (1, 'x')", 544,
         "Cannot insert explicit value for identity column in table 'items' when IDENTITY_INSERT is set to OFF."},
        {"a second table while one is on", "set identity_insert items on set identity_insert [dbo].[other] on", 8107,
         "IDENTITY_INSERT is already ON for table 'audited.dbo.items'. Cannot perform SET operation for table "
         "'dbo.other'."},
        {"a table without identity", "set identity_insert plain on", 8106,
         "Table 'plain' does not have the identity property. Cannot perform SET operation."},
        {"no value while on", "set identity_insert items on insert into items (name) values ('x')", 545,
         "Explicit value must be specified for identity column in table 'items' when IDENTITY_INSERT is set to ON."},
        {"no column list", "insert into items values (1, 'x', 2)", 8101,
         "An explicit value for the identity column in table 'items' can only be specified when a column list is "
         "used and IDENTITY_INSERT is ON."},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.what);
        Wire::Diag d = Error(c.batch);
        EXPECT_EQ(d.native, c.native);
        EXPECT_EQ(d.message, c.message);
        Ok("set identity_insert items off set identity_insert other off");
    }
    EXPECT_EQ(Rows("select count(*) from items"), "5") << "no failed insert added a row";

    // ON for the same table again is no error; OFF of a table that is not
    // on neither.
    Ok("set identity_insert items on set identity_insert items on set identity_insert other off");
    // Explicit values, below and above the current one: @@IDENTITY is the
    // value inserted, and the table's identity goes on after the highest.
    EXPECT_EQ(Rows("insert into items (id, name) values (100, 'hi') select @@IDENTITY"), "100");
    EXPECT_EQ(Rows("insert into items (id, name) values (3, 'lo') select @@IDENTITY"), "3");
    // Stays on across batches until switched off.
    EXPECT_EQ(Rows("insert into [dbo].[items] ([id], [name]) values (50, 'mid') select @@IDENTITY"), "50");
    Ok("set identity_insert items off");
    EXPECT_EQ(Rows("insert into items (name) values ('next') select @@IDENTITY"), "105");
    // Now the other table may be switched on.
    Ok("set identity_insert other on insert into other (k, v) values (7, 1) set identity_insert other off");
    EXPECT_EQ(Rows("insert into other (v) values (2) select @@IDENTITY, max(k) from other"), "8|8");
}

TEST_F(SqlStandinEngineScriptForms, TextPointersWriteUpdateAndReadValues) {
    struct Case {
        const char* what;
        const char* batch;
        const char* expect;  // body, wide and pic of row 1 afterwards
    };
    const char* const ptr =
        "declare @ptr_1 varbinary(16) select @ptr_1 = TEXTPTR(body) from notes where n = 1 ";
    const Case cases[] = {
        {"writetext with a text literal", "writetext notes.body @ptr_1 'new'", "new|wide|0x0102"},
        {"writetext with quotes doubled", "writetext [dbo].[notes].body @ptr_1 'O''Brien'", "O'Brien|wide|0x0102"},
        {"updatetext appends with NULL 0", "updatetext notes.body @ptr_1 NULL 0 ' world'", "hello world|wide|0x0102"},
        {"updatetext inserts at an offset", "updatetext notes.body @ptr_1 1 0 'XY'", "hXYello|wide|0x0102"},
        {"updatetext replaces", "updatetext notes.body @ptr_1 1 3 'ipp'", "hippo|wide|0x0102"},
        {"updatetext deletes to the end", "updatetext notes.body @ptr_1 2 NULL", "he|wide|0x0102"},
        {"updatetext deletes without data", "updatetext notes.body @ptr_1 0 1", "ello|wide|0x0102"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ok("update notes set body = 'hello' where n = 1");
        Ok(std::string(ptr) + c.batch);
        EXPECT_EQ(Rows("select body, wide, pic from notes where n = 1"), c.expect);
    }
    // ntext counts characters, image bytes; 0x literals go into images.
    Ok("declare @p binary(16) select @p = TEXTPTR(wide) from notes where n = 1 "
       "updatetext notes.wide @p NULL 0 N'é''s' updatetext notes.wide @p 0 1 N'W'");
    Ok("declare @q binary(16) select @q = TEXTPTR(pic) from notes where n = 1 "
       "updatetext notes.pic @q NULL 0 0x0a0b updatetext notes.pic @q 1 1 0xff");
    EXPECT_EQ(Rows("select wide, pic from notes where n = 1"), "Wideé's|0x01ff0a0b");
    Ok("declare @q binary(16) select @q = TEXTPTR(pic) from notes where n = 1 writetext notes.pic @q 0x01020a");
    EXPECT_EQ(Rows("select pic from notes where n = 1"), "0x01020a");
    // READTEXT gives the part asked for as a result set.
    Ok("update notes set body = 'hello' where n = 1");
    EXPECT_EQ(Rows("declare @p varbinary(16) select @p = TEXTPTR(body) from notes where n = 1 "
                   "readtext notes.body @p 1 3"),
              "ell");
    EXPECT_EQ(Rows("declare @p varbinary(16) select @p = TEXTPTR(wide) from notes where n = 1 "
                   "readtext notes.wide @p 4 2"),
              "é'");
    // TEXTVALID: a pointer into that column of a row that is there.
    EXPECT_EQ(Rows("declare @p varbinary(16) select @p = TEXTPTR(body) from notes where n = 1 "
                   "select textvalid('notes.body', @p), textvalid('dbo.notes.wide', @p), "
                   "textvalid('notes.body', 0x00), textvalid('notes.body', NULL)"),
              "1|0|0|0");
    // A row whose value is NULL has no pointer.
    EXPECT_EQ(Rows("declare @p varbinary(16) select @p = TEXTPTR(body) from notes where n = 2 select @p"), "NULL");
}

TEST_F(SqlStandinEngineScriptForms, TextPointerMisuseGivesSqlServersErrors) {
    const std::string body = "declare @p varbinary(16) select @p = TEXTPTR(body) from notes where n = 1 ";
    struct Case {
        const char* what;
        std::string batch;
        int native;
        const char* message;
    };
    const Case cases[] = {
        {"a NULL pointer", "declare @p varbinary(16) writetext notes.body @p 'x'", 7133,
         "NULL textptr (text, ntext, or image pointer) passed to WriteText function."},
        {"a NULL pointer to updatetext", "declare @p varbinary(16) updatetext notes.body @p NULL 0 'x'", 7133,
         "NULL textptr (text, ntext, or image pointer) passed to UpdateText function."},
        {"the pointer of another column", body + "writetext notes.wide @p N'x'", 7125,
         "The text, ntext, or image pointer value conflicts with the column name specified."},
        {"no pointer at all", "writetext notes.body 0x0102 'x'", 7123,
         "Invalid text, ntext, or image pointer value 0x0102."},
        {"an offset past the end", body + "updatetext notes.body @p 6 0 'x'", 7116,
         "Offset 6 is not in the range of available text, ntext, or image data."},
        {"a deletion past the end", body + "updatetext notes.body @p 3 5", 7135,
         "Deletion length 5 is not in the range of available text, ntext, or image data."},
        {"a read past the end", body + "readtext notes.body @p 2 4", 7124,
         "The offset and length specified in the READTEXT statement is greater than the actual data length of 5."},
        {"an undeclared variable", "writetext notes.body @nothere 'x'", 137, "Must declare the variable '@nothere'."},
        {"a variable declared twice", "declare @a int declare @A int", 134,
         "The variable name '@A' has already been declared. Variable names must be unique within a query batch or "
         "stored procedure."},
        {"a text variable", "declare @t text", 2739,
         "The text, ntext, and image data types are invalid for local variables."},
        {"TEXTPTR of a column that is no text", "declare @p varbinary(16) select @p = TEXTPTR(n) from notes", 8116,
         "Argument data type int is invalid for argument 1 of textptr function."},
        {"assignment mixed with retrieval", "declare @p int select @p = n, body from notes", 141,
         "A SELECT statement that assigns a value to a variable must not be combined with data-retrieval "
         "operations."},
        {"an END without BEGIN", "select 1 END", 102, "Incorrect syntax near 'END'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire::Diag d = Error(c.batch);
        EXPECT_EQ(d.native, c.native);
        EXPECT_EQ(d.message, c.message);
    }
    EXPECT_EQ(Rows("select body from notes where n = 1"), "hello") << "no failed statement wrote";
    // A variable is the batch's: the next batch has not declared it.
    Ok("declare @keep int select @keep = 1");
    EXPECT_EQ(Error("select @keep").native, 137);
    // Compile errors run nothing of the batch.
    EXPECT_EQ(Error("update notes set n = 5 writetext notes.body @undeclared 'x'").native, 137);
    EXPECT_EQ(Rows("select count(*) from notes where n = 5"), "0");
}

// The texts the script writers put in their scripts and work tables, as
// they write them: one line a statement, no separators, blocks of BLOB
// statements.
TEST_F(SqlStandinEngineScriptForms, ScriptTextsRunAsTheWritersWriteThem) {
    Ok("create table only (k int identity(1,1))");
    Ok("create table kinds (id int identity(1,1), nm nvarchar(20) NULL, vb varbinary(8) NULL, img image NULL, "
       "doc text NULL, ts timestamp, dt datetime NULL)");
    const std::string crlf = "\r\n";
    struct Case {
        const char* what;
        std::string batch;
        const char* check;
        const char* expect;
    };
    const Case cases[] = {
        {"DEFAULT VALUES into a table of only an identity",
         "insert into [dbo].[only] DEFAULT VALUES" + crlf + "insert into [dbo].[only] DEFAULT VALUES" + crlf,
         "select k from only order by k", "1;2"},
        {"identity_insert lines around inserts with every kind of value",
         "set identity_insert [dbo].[kinds] on" + crlf +
             "insert into [dbo].[kinds] ([id], [nm], [vb], [img], [doc], [ts], [dt]) values (5, N'O''Brien', "
             "0x0aff, 0x0, '', NULL, '2001-02-03 04:05:06.007')" + crlf +
             "insert into [dbo].[kinds] ([id], [nm], [vb], [img], [doc], [ts], [dt]) values (9, NULL, NULL, NULL, "
             "NULL, NULL, NULL)" + crlf + "set identity_insert [dbo].[kinds] off" + crlf,
         "select id, nm, vb, img, doc, dt from kinds order by id",
         "5|O'Brien|0x0aff|0x00||2001-02-03 04:05:06.007;9|NULL|NULL|NULL|NULL|NULL"},
        {"a BLOB block: the pointer from the row the DELETE text finds, writetext then updatetext",
         "BEGIN" + crlf + "declare @ptr_img binary(16)" + crlf +
             "select @ptr_img = TEXTPTR(img) from [dbo].[kinds]  where [id] = 5 AND [nm] = N'O''Brien'" + crlf +
             "writetext [dbo].[kinds].img @ptr_img 0x01020a " + crlf + "END" + crlf + "BEGIN" + crlf +
             "declare @ptr_doc binary(16)" + crlf +
             "select @ptr_doc = TEXTPTR(doc) from [dbo].[kinds]  where [id] = 5 AND [nm] = N'O''Brien'" + crlf +
             "writetext [dbo].[kinds].doc @ptr_doc 'it''s' " + crlf +
             "updatetext [dbo].[kinds].doc @ptr_doc NULL 0 ' more'" + crlf + "END" + crlf,
         "select img, doc from kinds where id = 5", "0x01020a|it's more"},
        {"a DELETE identified by every column but BLOBs, with its double space",
         "delete [dbo].[kinds]  where [id] = 9 AND [nm] is NULL AND [vb] is NULL AND [dt] is NULL" + crlf,
         "select count(*) from kinds", "1"},
        {"an UPDATE found by its base", "UPDATE [dbo].[kinds] set [nm] = N'x', [vb] = 0x01 where [id] = 5 AND "
                                        "[nm] = N'O''Brien' AND [vb] = 0x0aff" + crlf,
         "select nm, vb from kinds", "x|0x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ok(c.batch);
        EXPECT_EQ(Rows(c.check), c.expect);
    }
    // The timestamp takes a value of its own, and a non-null one is refused.
    EXPECT_EQ(Rows("select datalength(ts) from kinds"), "8");
    Wire::Diag d = Error("insert into kinds (nm, ts) values ('a', 0x01)");
    EXPECT_EQ(d.native, 273);
    EXPECT_EQ(d.message, "Cannot insert a non-null value into a timestamp column. Use INSERT with a column list or "
                         "with a default of NULL for the timestamp column.");
    // A block left open, and GO, are not T-SQL: the client splits on GO.
    EXPECT_EQ(Error("BEGIN" + crlf + "select 1").native, 102);
    EXPECT_EQ(Error("BEGIN" + crlf + "select 1" + crlf + "END" + crlf + "GO").message, "Incorrect syntax near 'GO'.");
    // A CASE ... END inside a block is no block's END.
    EXPECT_EQ(Rows("begin select case when 1 = 1 then 'y' else 'n' end end"), "y");
}

// The work tables of the script writers, in tempdb through the audited
// database's name: a timestamp RowId that takes NULL, an identity Seq.
TEST_F(SqlStandinEngineScriptForms, WorkTablesOfTheScriptWriters) {
    Ok("create table [audited]..##Corvane_Rollback (RowId timestamp, type char, Rid int, TableId int, filenum "
       "smallint, pagenum int, slot smallint, data image NULL, base image NULL, prev image NULL)");
    Ok("create index idx1 on [audited]..##Corvane_Rollback (TableId, filenum, pagenum, slot)");
    Ok("insert into [audited]..##Corvane_Rollback values (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {P(Text("I")), P(Int(1)), P(Int(77)), P(Int(1)), P(Int(10)), P(Int(3)), P(Blob("ab")), P(Wire::Value()),
        P(Wire::Value())});
    Ok("update [audited]..##Corvane_Rollback set type = 'D', data = base where TableId = 77  and filenum = 1 and "
       "pagenum = 10 and slot = 3");
    EXPECT_EQ(Rows("select type, Rid, data, datalength(RowId) from [audited]..##Corvane_Rollback (nolock) order by "
                   "RowId"),
              "D|1|NULL|8");
    Ok("create table ##Corvane_Rollback_Blob (Rid int, ColumnIdx int, Seq int IDENTITY(1,1), Status int, Blob image)");
    Ok("insert into ##Corvane_Rollback_Blob (Rid,ColumnIdx,Status,Blob) values (1, 3, 0, ?)", {P(Blob("xy"))});
    Ok("insert into ##Corvane_Rollback_Blob (Rid,ColumnIdx,Status,Blob) values (1, 3, -1, ?)", {P(Blob(""))});
    EXPECT_EQ(Rows("select Blob, Status, Seq from ##Corvane_Rollback_Blob (nolock) where Rid = 1 and ColumnIdx = 3 "
                   "order by Seq"),
              "0x7879|0|1;0x|-1|2");
    Ok("delete ##Corvane_Rollback_Blob where Rid = 1");
    EXPECT_EQ(Rows("select count(*) from ##Corvane_Rollback_Blob"), "0");
}

// Procedures that CREATE PROCEDURE stored run on EXEC: by place and by
// name, defaults, OUTPUT parameters, RETURN and EXEC @status =, in their
// own database, each as SQL Server runs them.
TEST_F(SqlStandinEngineScriptForms, StoredProceduresRunWithTheirParameters) {
    Ok("create procedure getitem @id int as select name from items where id = @id");
    Ok("create proc addplain (@a int, @b varchar(10) = 'dflt') as insert into plain (a, b) values (@a, @b)");
    Ok("create procedure countitems @min int = 0, @n int output with recompile as\r\n"
       "select @n = count(*) from items where qty >= @min");
    Ok("create procedure twice @x int, @y int = NULL out as begin select @y = @x * 2 return @y + 1 end");
    Ok("create procedure early as insert into plain (a) values (1) return 3 insert into plain (a) values (2)");
    Ok("create procedure nested @x int, @r int output as exec twice @x, @r output select @r = @r + 100");
    Ok("create procedure secret @id int with encryption as select qty from items where id = @id");
    struct Case {
        const char* what;
        const char* batch;
        const char* expect;  // the rows of the batch's first result set
    };
    const Case cases[] = {
        {"EXEC with a positional argument", "exec getitem 15", "n2"},
        {"EXECUTE dbo.name with a named argument", "execute dbo.getitem @id = 20", "n3"},
        {"a bare name as the batch's first statement", "getitem 25", "n4"},
        {"a default, a named argument and DEFAULT",
         "exec addplain 1 exec addplain @b = 'x', @a = 2 exec addplain 3, default select a, b from plain order by a",
         "1|dflt;2|x;3|dflt"},
        {"an OUTPUT parameter passed as OUTPUT", "declare @c int exec countitems 3, @c output select @c", "3"},
        {"a named OUTPUT parameter with the other's default",
         "declare @c int exec countitems @n = @c out select @c", "5"},
        {"an OUTPUT parameter passed without OUTPUT keeps the caller's value",
         "declare @c int select @c = 7 exec countitems 3, @c select @c", "7"},
        {"RETURN gives EXEC @status = its value", "declare @rc int, @y int exec @rc = twice 4, @y output select @rc, @y",
         "9|8"},
        {"RETURN ends the procedure", "declare @rc int exec @rc = early select @rc, count(*) from plain", "3|1"},
        {"a procedure without RETURN returns 0", "declare @rc int select @rc = 5 exec @rc = addplain 9 select @rc",
         "0"},
        {"a procedure calls a procedure", "declare @r int exec nested 5, @r output select @r", "110"},
        {"a procedure WITH ENCRYPTION runs", "exec secret 30", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ok("delete plain");
        EXPECT_EQ(Rows(c.batch), c.expect);
    }
    // From another database: db..name and db.owner.name run in the
    // procedure's database, and the caller's stays current.
    auto other = NewSession("master", 52);
    EXPECT_EQ(Rows("exec audited..getitem 10", other.get()), "n1");
    EXPECT_EQ(Rows("exec audited.dbo.getitem @id = 30 select db_name()", other.get()), "n5");
    EXPECT_EQ(Rows("select db_name()", other.get()), "master");
    // A parameter of a body is its own: the caller's variable of that name
    // is untouched.
    EXPECT_EQ(Rows("declare @x int select @x = 1 declare @r int exec twice 20, @r output select @x, @r"), "1|40");
}

TEST_F(SqlStandinEngineScriptForms, StoredProcedureCallsGiveSqlServersErrors) {
    Ok("create procedure getitem @id int as select name from items where id = @id");
    Ok("create procedure pair @a int, @b int = 2 as select @a + @b");
    struct Case {
        const char* what;
        const char* batch;
        int native;
        const char* message;
    };
    const Case cases[] = {
        {"a missing procedure", "exec nosuch 1", 2812, "Could not find stored procedure 'nosuch'."},
        {"a missing procedure in another database", "exec master..getitem 1", 2812,
         "Could not find stored procedure 'master..getitem'."},
        {"too many arguments", "exec pair 1, 2, 3", 8144, "Procedure or function pair has too many arguments specified."},
        {"a parameter not supplied", "exec pair @b = 1", 201,
         "Procedure 'pair' expects parameter '@a', which was not supplied."},
        {"DEFAULT for a parameter without one", "exec getitem default", 201,
         "Procedure 'getitem' expects parameter '@id', which was not supplied."},
        {"a name the procedure has no parameter of", "exec pair @a = 1, @c = 2", 8145,
         "@c is not a parameter for procedure pair."},
        {"a parameter twice", "exec pair @a = 1, @a = 2", 8143, "Parameter '@a' was supplied multiple times."},
        {"a positional argument after a named one", "exec pair @a = 1, 2", 119,
         "Must pass parameter number 2 and subsequent parameters as '@name = value'. After the form '@name = "
         "value' has been used, all subsequent parameters must be passed in the form '@name = value'."},
        {"RETURN with a value outside a procedure", "select 1 return 5", 178,
         "A RETURN statement with a return value cannot be used in this context."},
        {"EXEC @status of an undeclared variable", "exec @rc = getitem 1", 137, "Must declare the variable '@rc'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire::Diag d = Error(c.batch);
        EXPECT_EQ(d.native, c.native);
        EXPECT_EQ(d.message, c.message);
    }
    // The batch goes on after a failed call, and a RETURN without a value
    // ends a batch quietly.
    Wire::BatchReply after = Exec("exec nosuch select 4");
    auto sets = RowSets(after);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->rows.size(), 1u);
    EXPECT_EQ(sets[0]->rows[0][0].i, 4);
    EXPECT_EQ(Rows("select 1 return select 2"), "1");
    // A procedure that calls itself stops at SQL Server's nesting limit.
    Ok("create procedure deep @n int as declare @m int select @m = @n + 1 exec deep @m");
    Wire::Diag d = Error("exec deep 1");
    EXPECT_EQ(d.native, 217);
    // A dropped procedure is gone.
    Ok("drop procedure pair");
    EXPECT_EQ(Error("exec pair 1").native, 2812);
}

// CREATE VIEW and CREATE PROCEDURE write the sysdepends rows of what they
// reference in their database: a row per column read or changed, or one
// for the object itself; ALTER writes them anew and DROP takes them away.
TEST_F(SqlStandinEngineScriptForms, ViewsAndProceduresWriteTheirSysdependsRows) {
    struct Case {
        const char* what;
        const char* create;
        const char* object;
        const char* depends;  // the referenced object
        const char* expect;   // depnumber|selall|resultobj|readobj|number of each row, by depnumber
    };
    const Case cases[] = {
        {"a view reads two columns", "create view v1 as select name, qty from items where qty > 1", "v1", "items",
         "2|0|0|1|0;3|0|0|1|0"},
        {"a view of *", "create view v2 as select * from plain", "v2", "plain", "1|1|0|1|0;2|1|0|1|0"},
        {"an UPDATE reads one column and changes another",
         "create procedure p1 @q int as update items set qty = @q where name = 'n1'", "p1", "items",
         "2|0|0|1|1;3|0|1|0|1"},
        {"an INSERT changes the columns it lists", "create procedure p2 as insert into plain (b) values ('x')", "p2",
         "plain", "2|0|1|0|1"},
        {"a DELETE changes the table and reads its condition", "create procedure p3 as delete plain where a = 1",
         "p3", "plain", "0|0|1|0|1;1|0|0|1|1"},
        {"count(*) reads the table alone", "create procedure p4 as select count(*) from items", "p4", "items",
         "0|0|0|1|1"},
        {"a called procedure", "create procedure p6 as exec p4", "p6", "p4", "1|0|0|0|1"},
        {"a view read by a procedure", "create procedure p7 as declare @n varchar(30) select @n = name from v1",
         "p7", "v1", "0|0|0|1|1"},
        {"an altered procedure's rows are its new text's", "alter procedure p4 as select b from plain", "p4", "plain",
         "2|0|0|1|1"},
    };
    auto rows = [&](const std::string& object, const std::string& depends) {
        return Rows("select depnumber, selall, resultobj, readobj, number from sysdepends where id = object_id('" +
                    object + "') and depid = object_id('" + depends + "') order by depnumber");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ok(c.create);
        EXPECT_EQ(rows(c.object, c.depends), c.expect);
    }
    EXPECT_EQ(rows("p4", "items"), "") << "ALTER took the old rows away";
    // An object that does not exist yet gets no row (deferred name
    // resolution), and the rows of one object are its own.
    Ok("create procedure p5 as select * from nosuch select a from plain");
    EXPECT_EQ(Rows("select count(*) from sysdepends where id = object_id('p5')"), "1");
    EXPECT_EQ(Rows("select count(*) from sysdepends where id = object_id('p1')"), "2");
    // DROP PROCEDURE takes its rows; DROP TABLE those that reference it.
    const std::string p1 = Rows("select object_id('p1')");
    Ok("drop procedure p1");
    EXPECT_EQ(Rows("select count(*) from sysdepends where id = " + p1), "0");
    const std::string plain = Rows("select object_id('plain')");
    EXPECT_NE(Rows("select count(*) from sysdepends where depid = " + plain), "0");
    Ok("drop table plain");
    EXPECT_EQ(Rows("select count(*) from sysdepends where depid = " + plain), "0");
    EXPECT_EQ(rows("v1", "items"), "2|0|0|1|0;3|0|0|1|0") << "the others stay";
}

// The role, application role and user procedures on a database not served
// from an image change its catalogue as SQL Server's do, and refuse what
// SQL Server refuses; the scripts' own forms (SP_DROPROLE 'name' alone)
// run too.
TEST_F(SqlStandinEngineScriptForms, RolesAndUsersOfADatabaseNotServedFromAnImage) {
    const std::string row = "select uid, status, issqlrole, isapprole, coalesce(altuid, -1) from sysusers where name = ";
    Ok("exec sp_addrole 'auditors'");
    EXPECT_EQ(Rows(row + "'auditors'"), "16400|0|1|0|1");
    Ok("SP_ADDAPPROLE 'app', 'secret'");
    EXPECT_EQ(Rows(row + "'app'"), "16401|32|0|1|-1");
    Ok("exec sp_addlogin 'ann', 'pw'");
    Ok("exec sp_grantdbaccess 'ann'");
    EXPECT_EQ(Rows("select uid, status, hasdbaccess, issqluser from sysusers where name = 'ann'"), "5|2|1|1");
    EXPECT_EQ(Rows("select count(*) from sysusers u join master..syslogins l on l.sid = u.sid where u.name = 'ann'"),
              "1");
    Ok("exec sp_addrolemember 'auditors', 'ann'");
    EXPECT_EQ(Rows("select memberuid, groupuid from sysmembers where groupuid = 16400"), "5|16400");

    struct Refusal {
        const char* sql;
        int32_t native;
    };
    const Refusal refusals[] = {
        {"exec sp_droprole 'auditors'", 15144},   // it has a member
        {"exec sp_droprole 'nobody'", 15014},
        {"exec sp_droprole 'app'", 15014},        // an application role
        {"exec sp_dropapprole 'auditors'", 15014},  // a role
        {"exec sp_droprole 'db_owner'", 15142},
        {"exec sp_droprole 'public'", 15142},
        {"exec sp_addrole 'app'", 15023},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.sql);
        EXPECT_EQ(Error(r.sql).native, r.native);
    }
    EXPECT_EQ(Rows("select count(*) from sysusers where name in ('auditors', 'app', 'db_owner', 'public')"), "4");

    Ok("exec sp_revokedbaccess 'ann'");
    EXPECT_EQ(Rows("select count(*) from sysmembers where memberuid = 5"), "0");
    Ok("SP_DROPROLE 'auditors'");
    Ok("SP_DROPAPPROLE 'app'");
    EXPECT_EQ(Rows("select count(*) from sysusers where name in ('auditors', 'app', 'ann')"), "0");
    // A dropped role's uid is free again.
    Ok("exec sp_addrole 'readers', 'dbo'");
    EXPECT_EQ(Rows(row + "'readers'"), "16400|0|1|0|1");
    // Each database keeps its own: master knows none of them.
    EXPECT_EQ(Rows("select count(*) from master..sysusers where name = 'readers'"), "0");
}

// ALTER TABLE ... DROP COLUMN: the column leaves the table and syscolumns,
// the others keep their colids, identity and timestamp columns go with
// their behaviour, and SQL Server's refusals.
TEST_F(SqlStandinEngineScriptForms, DropColumnTakesTheColumnAndItsCatalogueRow) {
    const std::string cols = "select name, colid from syscolumns where id = object_id(";
    Ok("alter table items drop column qty");
    EXPECT_EQ(Rows("select * from items where name = 'n2'"), "15|n2");
    EXPECT_EQ(Rows(cols + "'items') order by colid"), "id|1;name|2");
    Ok("insert into items (name) values ('n6')");
    EXPECT_EQ(Rows("select id from items where name = 'n6'"), "35");

    Ok("create table wide (a int, b int NULL, c varchar(5) NULL, d timestamp)");
    Ok("ALTER TABLE [dbo].[wide] DROP COLUMN [b], d");
    EXPECT_EQ(Rows(cols + "'wide') order by colid"), "a|1;c|3");
    Ok("insert into wide values (1, 'x')");
    EXPECT_EQ(Rows("select * from wide"), "1|x");
    // An index after the drop names the column by its own colid.
    Ok("create index ix_c on wide (c)");
    EXPECT_EQ(Rows("select k.colid from sysindexkeys k join sysindexes i on i.id = k.id and i.indid = k.indid "
                   "where i.name = 'ix_c'"),
              "3");
    // The identity column goes, and with it the identity.
    Ok("alter table items drop column id");
    Ok("insert into items (name) values ('n7')");
    EXPECT_EQ(Rows("select count(*) from items"), "7");
    EXPECT_EQ(Error("select id from items").native, 207);

    // Inside a transaction the drop is rolled back with it.
    Ok("begin tran");
    Ok("alter table plain drop column a");
    Ok("rollback");
    EXPECT_EQ(Rows(cols + "'plain') order by colid"), "a|1;b|2");
    Ok("insert into plain (a, b) values (1, 'one')");

    Ok("create table keyed (k int NOT NULL PRIMARY KEY, v int NULL, w int NULL)");
    Ok("create index ix_v on keyed (v)");
    Ok("create table single (x int)");
    struct Refusal {
        const char* sql;
        std::vector<std::string> errors;  // native and text of each diagnostic
    };
    const Refusal refusals[] = {
        {"alter table nosuch drop column a",
         {"4902 Cannot alter table 'nosuch' because this table does not exist in database 'audited'."}},
        {"alter table plain drop column nosuch",
         {"4924 ALTER TABLE DROP COLUMN failed because column 'nosuch' does not exist in table 'plain'."}},
        {"alter table single drop column x",
         {"4923 ALTER TABLE DROP COLUMN failed because 'x' is the only data column in table 'single'. A table must "
          "have at least one data column."}},
        {"alter table plain drop column a, b",
         {"4923 ALTER TABLE DROP COLUMN failed because 'b' is the only data column in table 'plain'. A table must "
          "have at least one data column."}},
        {"alter table keyed drop column v",
         {"5074 The index 'ix_v' is dependent on column 'v'.",
          "4922 ALTER TABLE DROP COLUMN v failed because one or more objects access this column."}},
        {"alter table keyed drop column w, k",
         {"5074 The object 'PK_keyed' is dependent on column 'k'.",
          "4922 ALTER TABLE DROP COLUMN k failed because one or more objects access this column."}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.sql);
        Wire::BatchReply reply = Exec(r.sql);
        std::vector<std::string> got;
        for (const Wire::Result& res : reply.results)
            for (const Wire::Diag& d : res.diags) got.push_back(std::to_string(d.native) + " " + d.message);
        for (const Wire::Diag& d : reply.diags) got.push_back(std::to_string(d.native) + " " + d.message);
        EXPECT_EQ(got, r.errors);
    }
    EXPECT_EQ(Rows(cols + "'keyed') order by colid"), "k|1;v|2;w|3");
    EXPECT_EQ(Rows("select * from plain"), "1|one");
}

// IF ... ELSE in batches and procedure bodies: a statement or a BEGIN ...
// END block on each side, IF EXISTS (SELECT ...), nested IFs with each ELSE
// taken by the nearest IF, and the errors of a misplaced ELSE or a missing
// statement, found before anything runs.
TEST_F(SqlStandinEngineScriptForms, IfElseRunsOneSide) {
    // Every row of every result set, values joined by "|", rows by ";".
    auto all = [&](const std::string& sql) {
        Wire::BatchReply r = Ok(sql);
        std::string out;
        for (const Wire::Result* set : RowSets(r))
            for (const auto& row : set->rows) {
                if (!out.empty()) out += ";";
                for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + ShowValue(row[i]);
            }
        return out;
    };
    struct Case {
        const char* sql;
        const char* rows;
    };
    const Case cases[] = {
        {"IF 1 = 1 SELECT 'a' ELSE SELECT 'b'", "a"},
        {"IF 1 = 2 SELECT 'a' ELSE SELECT 'b'", "b"},
        {"IF NULL = NULL SELECT 'a' ELSE SELECT 'b'", "b"},
        {"IF 1 = 2 SELECT 'a' SELECT 'after'", "after"},
        {"IF EXISTS (SELECT * FROM items WHERE qty > 4) SELECT 'many' ELSE SELECT 'few'", "many"},
        {"IF EXISTS (SELECT * FROM items WHERE qty > 5) SELECT 'many' ELSE SELECT 'few'", "few"},
        {"IF NOT EXISTS (SELECT 1 FROM plain WHERE a = 7)\nBEGIN\n  INSERT INTO plain VALUES (7, 'x')\n  SELECT count(*) "
         "FROM plain\nEND",
         "1"},
        {"IF NOT EXISTS (SELECT 1 FROM plain WHERE a = 7) INSERT INTO plain VALUES (7, 'y') SELECT count(*) FROM plain",
         "1"},
        {"IF 1 = 1 IF 2 = 3 SELECT 'inner' ELSE SELECT 'inner else' ELSE SELECT 'outer else'", "inner else"},
        {"IF 1 = 0 IF 1 = 1 SELECT 'inner' ELSE SELECT 'inner else' ELSE SELECT 'outer else'", "outer else"},
        {"IF 1 = 0 SELECT 'a' ELSE IF 1 = 1 SELECT 'b' ELSE SELECT 'c'", "b"},
        {"DECLARE @n int SELECT @n = count(*) FROM items IF @n > 3 BEGIN SELECT 'big' SELECT @n END ELSE BEGIN "
         "SELECT 'small' END SELECT 'done'",
         "big;5;done"},
        {"IF 1 = 0 BEGIN SELECT 'a' IF 1 = 1 SELECT 'b' ELSE SELECT 'c' END ELSE BEGIN IF 2 = 2 BEGIN SELECT 'd' END "
         "END SELECT 'e'",
         "d;e"},
        {"UPDATE items SET qty = qty WHERE name = 'none' IF @@ROWCOUNT = 0 SELECT 'nothing'", "nothing"},
        {"IF object_id('items') IS NOT NULL SELECT 'there' ELSE SELECT 'gone'", "there"},
        {"IF (CASE WHEN 1 = 1 THEN 1 ELSE 0 END) = 1 SELECT 'case' ELSE SELECT 'no'", "case"},
        {"IF 1 = 1 SELECT CASE WHEN qty > 2 THEN 'hi' ELSE 'lo' END FROM items WHERE qty IN (1, 5) ORDER BY qty ELSE "
         "SELECT 'no'",
         "lo;hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(all(c.sql), c.rows);
    }
    EXPECT_EQ(Rows("select count(*) from plain where a = 7"), "1") << "the second insert did not run";

    // Procedure bodies: RETURN inside a branch ends the procedure.
    Ok("create procedure sign_of @x int as\n"
       "if @x > 0\n begin\n select 'positive'\n return 1\n end\n"
       "else if @x < 0\n return 2\n"
       "select 'zero'\nreturn 0");
    EXPECT_EQ(all("declare @rc int exec @rc = sign_of 5 select @rc"), "positive;1");
    EXPECT_EQ(all("declare @rc int exec @rc = sign_of -3 select @rc"), "2");
    EXPECT_EQ(all("declare @rc int exec @rc = sign_of 0 select @rc"), "zero;0");

    struct Refusal {
        const char* sql;
        int32_t native;
        const char* message;
    };
    const Refusal refusals[] = {
        {"IF 1 = 1", 102, "Incorrect syntax near '1'."},
        {"SELECT 'x' IF 1 = 1 SELECT 1 ELSE", 102, "Incorrect syntax near 'ELSE'."},
        {"ELSE SELECT 1", 156, "Incorrect syntax near the keyword 'ELSE'."},
        {"INSERT INTO plain VALUES (8, 'z') IF 1 = 1 SELECT 1 ELSE SELECT 2 ELSE SELECT 3", 156,
         "Incorrect syntax near the keyword 'ELSE'."},
        {"BEGIN IF 1 = 1 END", 156, "Incorrect syntax near the keyword 'END'."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.sql);
        const Wire::Diag d = Error(r.sql);
        EXPECT_EQ(d.native, r.native);
        EXPECT_EQ(d.message, r.message);
    }
    EXPECT_EQ(Rows("select count(*) from plain where a = 8"), "0") << "a batch with an error runs nothing";
}

// A cursor opened under SET ROWCOUNT n gives at most n rows, whatever the
// limit is when it fetches.
TEST_F(SqlStandinEngineScriptForms, CursorsOpenedUnderSetRowcountGiveAtMostThatManyRows) {
    struct Case {
        const char* what;
        const char* declare;  // the cursor c's DECLARE
        int rowcount;         // SET ROWCOUNT at its OPEN
        const char* expect;   // the ids six fetches give
    };
    const Case cases[] = {
        {"a plain cursor under ROWCOUNT 2", "declare c cursor for select id from items", 2, "10;15"},
        {"a dynamic SCROLL_LOCKS cursor under ROWCOUNT 1",
         "declare c cursor dynamic scroll_locks for select id from items", 1, "10"},
        {"ROWCOUNT 0 is no limit", "declare c cursor for select id from items", 0, "10;15;20;25;30"},
        {"a limit above the rows", "declare c cursor for select id from items where qty > 2", 9, "20;25;30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ok(std::string(c.declare) + " set rowcount " + std::to_string(c.rowcount) + " open c set rowcount 0");
        std::string got;
        for (int i = 0; i < 6; ++i) {
            Wire::BatchReply r = Ok("fetch next from c");
            auto sets = RowSets(r);
            ASSERT_EQ(sets.size(), 1u);
            if (sets[0]->rows.empty()) {
                EXPECT_EQ(Rows("select @@FETCH_STATUS"), "-1");
                continue;
            }
            got += (got.empty() ? "" : ";") + ShowValue(sets[0]->rows[0][0]);
        }
        EXPECT_EQ(got, c.expect);
        // Opened again without a limit, it gives every row.
        Ok("close c open c");
        int rows = 0;
        for (int i = 0; i < 6; ++i) rows += RowSets(Ok("fetch next from c"))[0]->rows.size() == 1 ? 1 : 0;
        EXPECT_EQ(rows, c.rowcount == 9 ? 3 : 5);
        Ok("close c deallocate c");
    }
}

// A SCROLL_LOCKS cursor locks the row it fetched: another session's UPDATE
// or DELETE of that row, or its own locking fetch of it, waits for the lock
// and under SET LOCK_TIMEOUT fails with error 1222; other rows stay free,
// and reads are not held up.
TEST_F(SqlStandinEngineScriptForms, ScrollLocksHoldTheFetchedRowAgainstOtherSessions) {
    auto other = NewSession("audited", 52);
    Ok("set lock_timeout 0", {}, other.get());
    EXPECT_EQ(Rows("select @@LOCK_TIMEOUT", other.get()), "0");
    auto blocked = [&](const std::string& sql) {
        Wire::BatchReply r = Exec(sql, {}, other.get());
        const Wire::Diag* e = FirstError(r);
        if (!e) return false;
        EXPECT_EQ(e->native, 1222) << sql;
        EXPECT_EQ(e->message, "Lock request time out period exceeded.");
        EXPECT_EQ(e->sqlState, "HYT00");
        return true;
    };
    Ok("declare Pseudo cursor dynamic scroll_locks for select * from items open Pseudo fetch next from Pseudo");
    EXPECT_TRUE(blocked("update items set qty = 0 where id = 10"));
    EXPECT_TRUE(blocked("delete items where qty = 1"));
    EXPECT_TRUE(blocked("declare c2 cursor dynamic scroll_locks for select * from items open c2 fetch next from c2"));
    Ok("close c2 deallocate c2", {}, other.get());
    EXPECT_EQ(Rows("select qty from items where id = 10", other.get()), "1") << "a read is not held up";
    EXPECT_FALSE(blocked("update items set qty = 20 where id = 15")) << "another row is free";
    EXPECT_EQ(Rows("select @@ROWCOUNT", other.get()), "1");
    // Outside a transaction the lock moves with the cursor.
    Ok("fetch next from Pseudo");
    EXPECT_FALSE(blocked("update items set qty = 10 where id = 10"));
    EXPECT_TRUE(blocked("update items set qty = 0 where id = 15"));
    // The cursor's own session changes its row.
    Ok("delete items where current of Pseudo");
    // In a transaction (manual-commit mode) each fetched row stays locked
    // until the transaction ends.
    m_session->SetAutocommit(false);
    Ok("fetch next from Pseudo fetch next from Pseudo");
    EXPECT_TRUE(blocked("update items set qty = 0 where id = 20"));
    EXPECT_TRUE(blocked("update items set qty = 0 where id = 25"));
    EXPECT_FALSE(blocked("update items set qty = 0 where id = 30"));
    m_session->EndTran(true);
    EXPECT_FALSE(blocked("update items set qty = 0 where id = 20"));
    EXPECT_FALSE(blocked("update items set qty = 0 where id = 25"));
    m_session->SetAutocommit(true);
    // A cursor without SCROLL_LOCKS locks nothing; a closed one lets go.
    Ok("close Pseudo deallocate Pseudo declare plainc cursor for select * from items open plainc fetch next from plainc");
    EXPECT_FALSE(blocked("update items set qty = 5 where id = 10"));
    Ok("declare Pseudo cursor dynamic scroll_locks for select * from items open Pseudo fetch next from Pseudo");
    EXPECT_TRUE(blocked("update items set qty = 6 where id = 10"));
    Ok("close Pseudo");
    EXPECT_FALSE(blocked("update items set qty = 6 where id = 10"));
    EXPECT_EQ(Rows("select qty from items where id = 10"), "6");
}

// An image whose table has an identity column (seed 100, increment 10)
// and a timestamp column, and a text and an image column.
const char* const kImagedScript =
    "database shop dbid=9\n"
    "vlf size=1MB\n"
    "table orders\n"
    "column orders id int identity=100,10\n"
    "column orders name varchar(20) null\n"
    "column orders ver timestamp\n"
    "column orders body text null\n"
    "column orders pic image null\n"
    "begin T\n"
    "row insert T orders as=a name=x body=hello pic=0x0102\n"
    "row insert T orders as=b name=y\n"
    "commit T\n";

class SqlStandinEngineImagedSpecialColumns : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Image::BuildOptions options;
        options.outputDir = m_dir + "/image";
        Image::ImageManifest manifest;
        std::string err;
        ASSERT_TRUE(Image::BuildImage(kImagedScript, options, manifest, err)) << err;
        Wire::Diag d;
        ASSERT_TRUE(Catalog::LoadDescription(m_dir, manifest.descriptionPath, d)) << d.message;
        m_shop = NewSession("shop", 52);
        ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    }
    Wire::Value Scalar(const std::string& sql) {
        Wire::BatchReply r = Ok(sql, {}, m_shop.get());
        auto sets = RowSets(r);
        if (sets.empty() || sets[0]->rows.empty()) return Wire::Value();
        return sets[0]->rows[0][0];
    }
    std::unique_ptr<Session> m_shop;
};

TEST_F(SqlStandinEngineImagedSpecialColumns, IdentityGoesOnAfterTheHighestValueAndTimestampsChange) {
    EXPECT_EQ(Scalar("select max(id) from orders").i, 110) << "the image's own identity values";
    const Wire::Value before = Scalar("select ver from orders where id = 100");
    const Wire::Value other = Scalar("select ver from orders where id = 110");
    ASSERT_EQ(before.kind, Wire::ValueKind::Blob);
    ASSERT_EQ(before.bytes.size(), 8u);
    EXPECT_NE(before.bytes, other.bytes);

    EXPECT_EQ(Scalar("insert into orders (name) values ('z') select @@IDENTITY").i, 120);
    // An explicit value needs IDENTITY_INSERT, as for any identity column.
    Wire::BatchReply refused = Exec("insert into orders (id, name) values (7, 'n')", {}, m_shop.get());
    ASSERT_NE(FirstError(refused), nullptr);
    EXPECT_EQ(FirstError(refused)->native, 544);
    Ok("set identity_insert orders on insert into orders (id, name) values (500, 'big') "
       "set identity_insert orders off",
       {}, m_shop.get());
    EXPECT_EQ(Scalar("insert into orders (name) values ('after') select @@IDENTITY").i, 510);

    // Every update gives the row a new timestamp, above every one the
    // image holds.
    Ok("update orders set name = 'X' where id = 100", {}, m_shop.get());
    const Wire::Value updated = Scalar("select ver from orders where id = 100");
    ASSERT_EQ(updated.bytes.size(), 8u);
    EXPECT_NE(updated.bytes, before.bytes);
    EXPECT_GT(updated.bytes, before.bytes);
    EXPECT_GT(updated.bytes, other.bytes);
    Ok("update orders set name = 'X2' where id = 100", {}, m_shop.get());
    EXPECT_GT(Scalar("select ver from orders where id = 100").bytes, updated.bytes);
    const Wire::Value inserted = Scalar("select ver from orders where id = 120");
    EXPECT_GT(inserted.bytes, other.bytes) << "an insert's timestamp too";

    // Text pointers into the image's rows.
    Ok("declare @p binary(16) select @p = TEXTPTR(body) from orders where id = 100 "
       "updatetext orders.body @p NULL 0 ' there'",
       {}, m_shop.get());
    EXPECT_EQ(Scalar("select body from orders where id = 100").bytes, "hello there");
}

// The same image served live: what the statements change is logged
// through the builder, text statements as changes of the values' text
// pages in place.
class SqlStandinEngineLiveScriptForms : public LiveImageTest {
protected:
    SqlStandinEngineLiveScriptForms() : LiveImageTest(kImagedScript, 53) {}
    const Image::ImageManifest& Manifest() {
        std::string err;
        m_live = OpenLiveDatabase(m_dataPath, "shop", err);
        EXPECT_TRUE(m_live) << err;
        static const Image::ImageManifest none;
        return m_live ? m_live->image->Manifest() : none;
    }
    // The value after the last operation on row `label` of orders.
    std::string LastAfter(const std::string& column) {
        const Image::ImageManifest& m = Manifest();
        const Image::ManifestTable* table = nullptr;
        for (const auto& t : m.tables)
            if (t.name == "orders") table = &t;
        std::string text = "?";
        if (!table) return text;
        for (const auto& op : m.rowOps) {
            if (op.table != "orders" || op.compensation) continue;
            for (const auto& v : op.values)
                if (v.hasAfter && table->columns[v.colid - 1u].name == column) text = v.after;
        }
        return text;
    }
};

TEST_F(SqlStandinEngineLiveScriptForms, IdentityInsertAndTextStatementsAreLogged) {
    const size_t blobs = Manifest().blobs.size();
    const size_t ops = Manifest().rowOps.size();
    Ok("set identity_insert [dbo].[orders] on\r\n"
       "insert into [dbo].[orders] ([id], [name], [ver], [body], [pic]) values (300, N'O''Brien', NULL, '', 0x0)\r\n"
       "set identity_insert [dbo].[orders] off\r\n",
       {}, m_shop.get());
    ASSERT_EQ(Manifest().rowOps.size(), ops + 1);
    EXPECT_EQ(Manifest().rowOps.back().op, "insert");
    EXPECT_EQ(LastAfter("id"), "300");
    EXPECT_EQ(LastAfter("name"), "O'Brien");
    Ok("BEGIN\r\ndeclare @ptr_body binary(16)\r\n"
       "select @ptr_body = TEXTPTR(body) from [dbo].[orders]  where [id] = 300 AND [name] = N'O''Brien'\r\n"
       "writetext [dbo].[orders].body @ptr_body 'first' \r\n"
       "updatetext [dbo].[orders].body @ptr_body NULL 0 ' second'\r\nEND\r\n"
       "BEGIN\r\ndeclare @ptr_pic binary(16)\r\n"
       "select @ptr_pic = TEXTPTR(pic) from [dbo].[orders]  where [id] = 300\r\n"
       "writetext [dbo].[orders].pic @ptr_pic 0x01020a \r\nEND\r\n",
       {}, m_shop.get());
    // The text statements change the inserted values' fragments in place:
    // the row is not logged again, and its timestamp stays.
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.rowOps.size(), ops + 1);
    ASSERT_EQ(m.blobs.size(), blobs + 2);
    EXPECT_EQ(m.blobs[blobs].column, "body");
    EXPECT_EQ(m.blobs[blobs].bytes, 12u);
    EXPECT_EQ(m.blobs[blobs + 1].column, "pic");
    EXPECT_EQ(m.blobs[blobs + 1].bytes, 3u);
    EXPECT_FALSE(m.blobs[blobs + 1].rewrites.empty());
    Wire::BatchReply r = Ok("select body, pic, ver from orders where id = 300", {}, m_shop.get());
    auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->rows.size(), 1u);
    EXPECT_EQ(sets[0]->rows[0][0].bytes, "first second");
    EXPECT_EQ(sets[0]->rows[0][1].bytes, std::string("\x01\x02\x0a", 3));
    EXPECT_EQ(ShowValue(sets[0]->rows[0][2]), LastAfter("ver"));
    // The next identity goes on after the inserted one.
    Ok("insert into orders (name) values ('next')", {}, m_shop.get());
    EXPECT_EQ(LastAfter("id"), "310");
    // The timestamp a SELECT sees is the one the page holds, so an undo
    // script's DELETE that names it finds the row.
    const std::string inserted = LastAfter("ver");
    Ok("update orders set name = 'changed' where id = 310", {}, m_shop.get());
    const std::string stamp = LastAfter("ver");
    EXPECT_NE(stamp, inserted);
    r = Ok("select ver from orders where id = 310", {}, m_shop.get());
    sets = RowSets(r);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->rows.size(), 1u);
    EXPECT_EQ(ShowValue(sets[0]->rows[0][0]), stamp);
    Ok("delete [dbo].[orders]  where [id] = 310 AND [name] = 'changed' AND [ver] = " + stamp, {}, m_shop.get());
    EXPECT_EQ(Manifest().rowOps.back().op, "delete");
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
