// The engine's statement families for extended procedures, run through a
// session: registration in master, EXEC and the call escape with their
// argument types, DBCC name(FREE) and the startup procedures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>

#include "WinRegistry.h"

#include "EngineFixture.h"
#include "XpProcedures.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

// Registers two procedures of the test library before each test and lets the test read that
// library's journal. Registering does not load the library; the first EXEC of one of its
// procedures does, so a test decides by its own calls when an attach line appears.
class EngineXpTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_journal = m_dir + "/journal";
        // Set before any statement can load the library, so that its attach and detach lines go to
        // this test's file.
        setenv("XP_TEST_JOURNAL", m_journal.c_str(), 1);
        Ok(std::string("EXEC sp_addextendedproc 'xp_echo', '") + XP_TEST_LIBRARY + "'");
        Ok(std::string("EXEC sp_addextendedproc 'xp_attached', '") + XP_TEST_LIBRARY + "'");
    }
    void TearDown() override {
        // The server host is shared by the whole process, so a library left loaded here would
        // still be loaded in the next test and write no attach line there. It is freed while the
        // journal variable is still set, and before the base fixture is torn down.
        Xp::ServerHost().Free("XpHostTestProcs");
        unsetenv("XP_TEST_JOURNAL");
        EngineTest::TearDown();
    }
    std::string Journal() {
        // A journal that was never written cannot be opened and reads as an empty string, the same
        // as no attach at all.
        std::ifstream in(m_journal);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The informational texts of a reply, in order.
    static std::vector<std::string> Infos(const Wire::BatchReply& r) {
        std::vector<std::string> out;
        // Walks the diagnostics of each result in turn and keeps severities up to 10; errors are
        // left out, so a test for an error uses ErrorNumber instead.
        for (const Wire::Result& res : r.results)
            for (const Wire::Diag& d : res.diags)
                if (d.severity <= 10) out.push_back(d.message);
        return out;
    }
    // The native number of the batch's first error, 0 when it had none.
    int32_t ErrorNumber(const std::string& sql) {
        Wire::BatchReply r = Exec(sql);
        const Wire::Diag* e = FirstError(r);
        // A batch that succeeds gives 0, so comparing with an expected error number also fails
        // when the statement was wrongly accepted.
        return e ? e->native : 0;
    }
    std::string m_journal;
};

TEST_F(EngineXpTest, ExecPassesEachArgumentWithItsSqlServerType) {
    // The lengths are in bytes: 'ab' arrives with len 2, N'ab' with len 4, since each wide
    // character takes two bytes. The untyped NULL arrives with the type and maximum of an integer,
    // but with len 0 and its null flag set.
    Wire::BatchReply r = Ok("EXEC master..xp_echo 5, 'ab', N'ab', 0x01, NULL");
    EXPECT_EQ(Infos(r), (std::vector<std::string>{"1 type=26 max=4 len=4 null=0", "2 type=a7 max=8000 len=2 null=0",
                                                  "3 type=e7 max=8000 len=4 null=0", "4 type=a5 max=8000 len=1 null=0",
                                                  "5 type=26 max=4 len=0 null=1"}));
    auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->rows.size(), 5u);
    EXPECT_EQ(sets[0]->columns[0].name, "n");
}

TEST_F(EngineXpTest, CallEscapeWithAndWithoutArgumentListGivesTheReturnValue) {
    struct Case {
        const char* sql;
        int64_t status;
    };
    // xp_echo returns the number of its arguments, or -1 when it has none, so empty parentheses
    // must behave like no list at all. The status of the last case is not compared, as that call
    // asks for no return value.
    const Case cases[] = {
        {"{? = call master..xp_echo}", -1},      {"{? = call master..xp_echo()}", -1},
        {"{? = call master..xp_echo(1, 2)}", 2}, {"{? = call master.dbo.xp_echo(1)}", 1},
        {"{call master..xp_echo}", 0},
    };
    for (const Case& c : cases) {
        std::vector<Wire::Param> params;
        // rfind from position 0 is a prefix test: an output parameter is bound only when the text
        // starts with a marker for the return value.
        if (std::string(c.sql).rfind("{?", 0) == 0) {
            Wire::Param out;
            out.output = true;
            params.push_back(out);
        }
        Wire::BatchReply r = Ok(c.sql, params);
        if (params.empty()) continue;
        ASSERT_TRUE(r.hasReturnValue) << c.sql;
        EXPECT_EQ(r.returnValue.i, c.status) << c.sql;
    }
    // A wide parameter arrives as nvarchar.
    Wire::Param wide = P(Text("xy"));
    // The type code alone makes the value wide: the text has two characters and the procedure sees
    // type e7 with 4 bytes.
    wide.sqlType = -9;
    EXPECT_EQ(Infos(Ok("EXEC master..xp_echo ?", {wide})),
              (std::vector<std::string>{"1 type=e7 max=8000 len=4 null=0"}));
}

TEST_F(EngineXpTest, ExtendedProceduresLiveInMaster) {
    Ok("USE audited");
    // With audited as the current database the unqualified name is not found, though it is
    // registered in master; the qualified call below works from the same session.
    EXPECT_EQ(ErrorNumber("EXEC xp_echo 1"), 2812);
    Ok("EXEC master..xp_echo 1");
    // The same login registered procedures in SetUp, so it is the current database that causes the
    // refusal here.
    EXPECT_EQ(ErrorNumber(std::string("EXEC sp_addextendedproc 'xp_other', '") + XP_TEST_LIBRARY + "'"), 15247);
}

// A library registered without a path is loaded from the instance's Binn
// folder on its machine: SQLPath of the instance's Setup key with "\\BINN",
// found without regard to case, as SQL Server finds its own folder.
TEST_F(EngineXpTest, ALibraryWithoutAPathComesFromTheInstancesBinnOnItsMachine) {
    std::string root = m_dir + "/machine";
    // Folder, drive and file names differ in case from those used below: D and d:, Sql Server and
    // SQL SERVER, xptest.dll and XPTEST.DLL. The call succeeds only if each part is matched
    // without regard to case.
    std::filesystem::create_directories(root + "/drives/D/Sql Server/Binn");
    std::filesystem::copy_file(XP_TEST_LIBRARY, root + "/drives/D/Sql Server/Binn/xptest.dll");
    const char* old = std::getenv("VANTREL_MACHINE_ROOT");
    // Copied because the later setenv may invalidate the pointer from getenv; after that, old only
    // tells whether the variable was set.
    std::string kept = old ? old : "";
    setenv("VANTREL_MACHINE_ROOT", root.c_str(), 1);
    // SetUp registered the name with the library's full path, so it is dropped before being
    // registered again with a bare file name.
    Ok("EXEC sp_dropextendedproc 'xp_echo'");
    Ok("EXEC sp_addextendedproc 'xp_echo', 'XPTEST.DLL'");
    // No SQLPath yet: DIR/Binn, where the library is not.
    EXPECT_EQ(ErrorNumber("EXEC master..xp_echo 1"), 17750);
    namespace Reg = Platform::Registry;
    Reg::HKEY key = nullptr;
    ASSERT_EQ(Reg::RegCreateKeyExW(Reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", 0, nullptr,
                                   0, Reg::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    const char16_t path[] = u"d:\\SQL SERVER";
    // The size is in bytes and includes the terminating zero: 14 units of 2 bytes, 28 in all.
    ASSERT_EQ(Reg::RegSetValueExW(key, u"SQLPath", 0, Reg::REG_SZ, reinterpret_cast<const uint8_t*>(path),
                                  sizeof path),
              0);
    Reg::RegCloseKey(key);
    // The earlier failure is not remembered: the folder is looked up again on this call, with no
    // new registration and no DBCC in between.
    EXPECT_EQ(Infos(Ok("EXEC master..xp_echo 1")), (std::vector<std::string>{"1 type=26 max=4 len=4 null=0"}));
    // TearDown frees only XpHostTestProcs; this copy is loaded under its own file name and has to
    // be freed by that name.
    Ok("DBCC xptest(FREE)");
    if (old) setenv("VANTREL_MACHINE_ROOT", kept.c_str(), 1);
    else unsetenv("VANTREL_MACHINE_ROOT");
}

TEST_F(EngineXpTest, DbccFreeDetachesAndTheNextCallAttachesAgain) {
    Ok("EXEC master..xp_attached");
    Wire::BatchReply freed = Ok("DBCC XpHostTestProcs(FREE)");
    EXPECT_EQ(Infos(freed), (std::vector<std::string>{"DBCC execution completed. If DBCC printed error messages, "
                                                      "contact your system administrator."}));
    EXPECT_EQ(Journal(), "attach\ndetach\n");
    Ok("DBCC nothing_loaded(free)");  // a library that is not loaded: nothing to do
    std::vector<Wire::Param> ret(1);
    ret[0].output = true;
    // The procedure gives 1 after the reload too, the same answer as after a first load.
    EXPECT_EQ(Ok("{? = call master..xp_attached}", ret).returnValue.i, 1);
    EXPECT_EQ(Journal(), "attach\ndetach\nattach\n");
    EXPECT_EQ(ErrorNumber("DBCC XpHostTestProcs(FREE, x)"), 2526);  // "Incorrect DBCC statement."
}

TEST_F(EngineXpTest, StartupProceduresRunInNameOrder) {
    // Marked in the reverse of name order, so the report below shows sorting and not the order of
    // marking. Both 'true' and 'on' are accepted as values.
    Ok("EXEC sp_procoption 'xp_echo', 'startup', 'true'");
    Ok("EXEC sp_procoption 'xp_attached', 'startup', 'on'");
    std::vector<std::string> report;
    Xp::RunStartupProcedures(m_dir, report);
    // xp_echo returns -1 because startup procedures get no arguments.
    EXPECT_EQ(report, (std::vector<std::string>{"startup procedure xp_attached returned 1",
                                                "startup procedure xp_echo returned -1"}));
    Ok("EXEC sp_procoption 'xp_echo', 'startup', 'false'");
    report.clear();
    Xp::RunStartupProcedures(m_dir, report);
    EXPECT_EQ(report, (std::vector<std::string>{"startup procedure xp_attached returned 1"}));
    // The procedure exists and the value is valid, so 15600 comes from the option name.
    EXPECT_EQ(ErrorNumber("EXEC sp_procoption 'xp_echo', 'recompile', 'true'"), 15600);
}

// sp_procoption marks a T-SQL procedure of master too; the startup run
// gives it to the runner, in name order with the extended procedures.
TEST_F(EngineXpTest, TsqlStartupProceduresOfMasterRunAtStart) {
    Ok("CREATE PROCEDURE sp_start_me AS RETURN 7");
    Ok("EXEC sp_procoption 'sp_start_me', 'startup', 'true'");
    Ok("EXEC sp_procoption 'xp_echo', 'startup', 'true'");
    std::vector<std::string> ran;
    // Stands in for the server's own runner: it calls the procedure in a new session on master, so
    // nothing depends on the state of the fixture's session. The output parameter carries the
    // return status back, and the result is false when the batch failed.
    auto runner = [&](const std::string& name, int32_t& status, std::string& messages) {
        ran.push_back(name);
        auto session = NewSession("master", 60);
        std::vector<Wire::Param> ret(1);
        ret[0].output = true;
        Wire::BatchReply r = Exec("{? = call [" + name + "]}", ret, session.get());
        status = static_cast<int32_t>(r.returnValue.i);
        messages = r.failed ? "; failed" : "";
        return !r.failed;
    };
    std::vector<std::string> report;
    Xp::RunStartupProcedures(m_dir, report, runner);
    EXPECT_EQ(report, (std::vector<std::string>{"startup procedure sp_start_me returned 7",
                                                "startup procedure xp_echo returned -1"}));
    // The runner sees the T-SQL procedure only; xp_echo is in the report but went through the
    // host.
    EXPECT_EQ(ran, (std::vector<std::string>{"sp_start_me"}));
    Ok("EXEC sp_procoption 'sp_start_me', 'startup', 'false'");
    report.clear();
    Xp::RunStartupProcedures(m_dir, report, runner);
    EXPECT_EQ(report, (std::vector<std::string>{"startup procedure xp_echo returned -1"}));
    // A procedure of another database is not master's.
    Ok("USE audited");
    Ok("CREATE PROCEDURE sp_elsewhere AS RETURN 1");
    Ok("USE master");
    // Back in master, the name exists only in audited, so it is reported as not found instead of
    // being marked there.
    EXPECT_EQ(ErrorNumber("EXEC sp_procoption 'sp_elsewhere', 'startup', 'true'"), 15009);
    // Marking is for sysadmin alone.
    std::string err;
    ASSERT_TRUE(Catalog::AddLogin(m_dir, "tester", "secret", "", err)) << err;
    auto tester = std::make_unique<Session>(m_dir, m_config, 52, "tester", "master");
    // sp_start_me does exist in master and sa could mark it above, so the refusal depends on the
    // login alone.
    Wire::BatchReply refused = Exec("EXEC sp_procoption 'sp_start_me', 'startup', 'true'", {}, tester.get());
    const Wire::Diag* e = FirstError(refused);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 15247);
}

// A login outside sysadmin may neither register, drop nor free a library,
// nor change a database's users; sa may.
TEST_F(EngineXpTest, LibrariesAndUsersAreForSysadminAlone) {
    std::string err;
    ASSERT_TRUE(Catalog::AddLogin(m_dir, "tester", "secret", "", err)) << err;
    auto tester = std::make_unique<Session>(m_dir, m_config, 52, "tester", "master");
    ASSERT_TRUE(tester->Ok());
    // Loads the library first, so that a DBCC FREE wrongly carried out for tester would show as a
    // detach line in the journal.
    Ok("EXEC master..xp_attached");
    struct Case {
        const char* sql;
        int32_t native;
        const char* text;
    };
    // Each statement is one that would take effect for sa, paired with the exact number and text
    // that tester must get. The DBCC message names the library as it was written in the statement.
    const Case cases[] = {
        {"EXEC sp_addextendedproc 'xp_mine', '/tmp/mine.so'", 15247, "User does not have permission to perform this action."},
        {"EXEC sp_dropextendedproc 'xp_echo'", 15247, "User does not have permission to perform this action."},
        {"DBCC XpHostTestProcs(FREE)", 2571, "User 'tester' does not have permission to run DBCC XpHostTestProcs."},
        {"INSERT INTO audited.dbo.sysusers (uid, status, name, gid, hasdbaccess) VALUES (9, 2, 'tester', 0, 1)", 229,
         "INSERT permission denied on object 'sysusers', database 'audited', owner 'dbo'."},
        {"UPDATE audited.dbo.sysusers SET hasdbaccess = 1", 229,
         "UPDATE permission denied on object 'sysusers', database 'audited', owner 'dbo'."},
        {"DELETE FROM audited.dbo.sysusers WHERE uid = 1", 229,
         "DELETE permission denied on object 'sysusers', database 'audited', owner 'dbo'."},
    };
    for (const Case& c : cases) {
        Wire::BatchReply r = Exec(c.sql, {}, tester.get());
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr) << c.sql;
        EXPECT_EQ(e->native, c.native) << c.sql;
        EXPECT_EQ(e->message, c.text) << c.sql;
    }
    EXPECT_EQ(Journal(), "attach\n");  // the library stayed loaded
    // Checks the table itself, since an error message alone would not prove that the refused
    // INSERT added no row.
    EXPECT_EQ(Lines(Ok("SELECT count(*) FROM audited.dbo.sysusers WHERE name = 'tester'")),
              (std::vector<std::string>{"0"}));
    Ok("EXEC master..xp_echo 1", {}, tester.get());  // running a procedure is not refused
    // sa may do each.
    Ok("INSERT INTO audited.dbo.sysusers (uid, status, name, gid, hasdbaccess) VALUES (9, 2, 'tester', 0, 1)");
    // Also shows that tester's attempt to drop it had no effect, as the registration is still
    // there to be dropped.
    Ok("EXEC sp_dropextendedproc 'xp_echo'");
    Ok("DBCC XpHostTestProcs(FREE)");
    // There is a single attach line although tester ran xp_echo as well: both procedures live in
    // one library, which was loaded once.
    EXPECT_EQ(Journal(), "attach\ndetach\n");
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
