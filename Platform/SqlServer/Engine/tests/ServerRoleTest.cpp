// IS_SRVROLEMEMBER answers for the session's login from the catalogue, as
// SQL Server does: sa (the sysadmin role) gives 1, another login 0, a name
// that is no server role NULL.
#include "EngineFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinServerRole : public EngineTest {};

TEST_F(SqlStandinServerRole, SysadminMembershipFollowsTheLogin) {
    std::string err;
    ASSERT_TRUE(Catalog::AddLogin(m_dir, "auditor", "Audit-Pw-1", "", err)) << err;
    Session auditor(m_dir, m_config, 52, "auditor", "master");
    ASSERT_TRUE(auditor.Ok()) << auditor.OpenError();
    struct Case {
        Session* session;
        const char* sql;
        std::vector<std::string> rows;
    } cases[] = {
        {m_session.get(), "SELECT IS_SRVROLEMEMBER('sysadmin')", {"1"}},
        {m_session.get(), "select is_srvrolemember(N'SysAdmin')", {"1"}},
        {&auditor, "SELECT IS_SRVROLEMEMBER('sysadmin')", {"0"}},
        {&auditor, "SELECT IS_SRVROLEMEMBER('no such role')", {"NULL"}},
        {m_session.get(), "SELECT IS_SRVROLEMEMBER(NULL)", {"NULL"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rows, Lines(Ok(c.sql, {}, c.session))) << c.sql;
}

TEST_F(SqlStandinServerRole, RolesNotPlayedAreRefusedNotGuessed) {
    Wire::BatchReply r = Exec("SELECT IS_SRVROLEMEMBER('dbcreator')");
    EXPECT_NE(nullptr, FirstError(r)) << Describe(r);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
