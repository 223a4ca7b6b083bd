// OBJECTPROPERTY answers from the catalogue as SQL Server 2000 does, on a
// database of the instance and on a live image alike: the kind of an
// object, its owner and text, a table's keys, columns, indexes and
// triggers, a constraint's switches and cascades, a trigger's actions and
// status; NULL for an unknown id or property or one of another kind of
// object. A trigger's sysobjects.status holds its INSTEAD OF bit (0x4000)
// and the bit ALTER TABLE ... DISABLE TRIGGER sets (0x800); a disabled
// trigger does not fire. On the live image the bits are the builder's
// rows, logged with their statements and taken back with a rollback.
#include "Bytes.h"
#include "LiveImageFixture.h"
#include "LogLayout.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;

const char* const kScript = kShopNotesImage;

// The objects every case reads.
const char* const kObjects[] = {
    "CREATE TABLE parent (id int NOT NULL CONSTRAINT pk_parent PRIMARY KEY, n int IDENTITY(1,1), ts timestamp)",
    "CREATE TABLE child (id int NOT NULL, pid int NULL, q int NULL CONSTRAINT ck_q CHECK (q > 0), "
    "d int NULL CONSTRAINT df_d DEFAULT 1, CONSTRAINT uq_child UNIQUE NONCLUSTERED (id), "
    "CONSTRAINT fk_child FOREIGN KEY (pid) REFERENCES parent (id) ON DELETE CASCADE)",
    "CREATE TABLE trail (what varchar(20) NULL)",
    "CREATE VIEW v AS SELECT id FROM parent",
    "CREATE PROCEDURE p AS SELECT 1",
    "CREATE PROCEDURE p_secret WITH ENCRYPTION AS SELECT 1",
    "CREATE TRIGGER tr_after ON child FOR INSERT, DELETE AS INSERT INTO trail (what) VALUES ('after')",
    "CREATE TRIGGER tr_instead ON v INSTEAD OF UPDATE AS INSERT INTO trail (what) VALUES ('instead')",
};

// sysobjects.status of a trigger's row.
constexpr int kInsteadOf = 0x4000, kDisabled = 0x800;

class SqlStandinObjectProperty : public PlainAndLiveTest {
protected:
    SqlStandinObjectProperty() : PlainAndLiveTest(kScript, 57) {}
    void SetUp() override {
        PlainAndLiveTest::SetUp();
        for (const char* sql : kObjects) Run(sql);
    }
    std::vector<std::string> Query(const std::string& sql) { return Lines(Run(sql)); }
    // OBJECTPROPERTY of the id `object` gives, property "NULL" a NULL.
    std::string Property(const std::string& object, const std::string& property) {
        const std::vector<std::string> lines = Query("SELECT OBJECTPROPERTY(" + object + ", " +
                                                     (property == "NULL" ? property : "'" + property + "'") + ")");
        return lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " rows)";
    }
    // Each trigger's INSTEAD OF and disabled bits, by name.
    std::vector<std::string> TriggerBits() {
        return Query("SELECT name, status & " + std::to_string(kInsteadOf) + ", status & " + std::to_string(kDisabled) +
                     " FROM sysobjects WHERE xtype = 'TR' ORDER BY name");
    }
    std::vector<std::string> Trail() { return Query("SELECT what FROM trail ORDER BY what"); }
    void Refused(const std::string& sql, int32_t native, const std::string& message) {
        SCOPED_TRACE(sql);
        const size_t records = Live() ? Manifest().records.size() : 0;
        const Wire::BatchReply r = Exec(sql, {}, Db());
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, native);
        EXPECT_EQ(e->message, message);
        if (Live()) {
            EXPECT_EQ(Manifest().records.size(), records);
        }
    }
};

TEST_P(SqlStandinObjectProperty, AnswersForEachKindOfObject) {
    struct Case {
        const char* object;    // an expression giving the id
        const char* property;  // as a caller spells it
        std::string value;     // "NULL" for NULL
    } cases[] = {
        // Kinds.
        {"object_id('parent')", "IsTable", "1"},
        {"object_id('parent')", "IsUserTable", "1"},
        {"object_id('parent')", "IsSystemTable", "0"},
        {"object_id('parent')", "IsMSShipped", "0"},
        {"object_id('parent')", "IsView", "0"},
        {"object_id('parent')", "istable", "1"},
        {"object_id('sysobjects')", "IsTable", "1"},
        {"object_id('sysobjects')", "IsUserTable", "0"},
        {"object_id('sysobjects')", "IsSystemTable", "1"},
        {"object_id('sysobjects')", "IsMSShipped", "1"},
        {"object_id('v')", "IsView", "1"},
        {"object_id('v')", "IsTable", "0"},
        {"object_id('p')", "IsProcedure", "1"},
        {"object_id('p')", "IsTrigger", "0"},
        {"object_id('tr_after')", "IsTrigger", "1"},
        {"object_id('tr_after')", "IsProcedure", "0"},
        {"object_id('pk_parent')", "IsPrimaryKey", "1"},
        {"object_id('pk_parent')", "IsConstraint", "1"},
        {"object_id('pk_parent')", "IsUniqueCnst", "0"},
        {"object_id('uq_child')", "IsUniqueCnst", "1"},
        {"object_id('fk_child')", "IsForeignKey", "1"},
        {"object_id('ck_q')", "IsCheckCnst", "1"},
        {"object_id('ck_q')", "IsForeignKey", "0"},
        {"object_id('df_d')", "IsDefaultCnst", "1"},
        {"object_id('df_d')", "IsConstraint", "1"},
        {"object_id('df_d')", "IsDefault", "0"},
        {"object_id('v')", "IsConstraint", "0"},
        // Owner and text.
        {"object_id('parent')", "OwnerId", "1"},
        {"object_id('p')", "IsEncrypted", "0"},
        {"object_id('p_secret')", "IsEncrypted", "1"},
        // A table's keys, columns, indexes and triggers.
        {"object_id('parent')", "TableHasPrimaryKey", "1"},
        {"object_id('child')", "TableHasPrimaryKey", "0"},
        {"object_id('parent')", "TableHasIdentity", "1"},
        {"object_id('child')", "TableHasIdentity", "0"},
        {"object_id('parent')", "TableHasTimestamp", "1"},
        {"object_id('child')", "TableHasTimestamp", "0"},
        {"object_id('parent')", "TableHasForeignRef", "1"},
        {"object_id('child')", "TableHasForeignRef", "0"},
        {"object_id('child')", "TableHasForeignKey", "1"},
        {"object_id('parent')", "TableHasForeignKey", "0"},
        {"object_id('child')", "TableHasCheckCnst", "1"},
        {"object_id('parent')", "TableHasCheckCnst", "0"},
        {"object_id('child')", "TableHasDefaultCnst", "1"},
        {"object_id('child')", "TableHasUniqueCnst", "1"},
        {"object_id('parent')", "TableHasClustIndex", "1"},
        {"object_id('child')", "TableHasClustIndex", "0"},
        {"object_id('child')", "TableHasNonclustIndex", "1"},
        {"object_id('trail')", "TableHasIndex", "0"},
        {"object_id('child')", "TableHasInsertTrigger", "1"},
        {"object_id('child')", "TableHasUpdateTrigger", "0"},
        {"object_id('child')", "TableHasDeleteTrigger", "1"},
        {"object_id('child')", "TableUpdateTrigger", "0"},
        // A constraint's index, switch and cascades.
        {"object_id('pk_parent')", "CnstIsClustKey", "1"},
        {"object_id('pk_parent')", "CnstIsNonclustKey", "0"},
        {"object_id('uq_child')", "CnstIsNonclustKey", "1"},
        {"object_id('fk_child')", "CnstIsDeleteCascade", "1"},
        {"object_id('fk_child')", "CnstIsUpdateCascade", "0"},
        {"object_id('fk_child')", "CnstIsDisabled", "0"},
        {"object_id('ck_q')", "CnstIsDisabled", "0"},
        // A trigger's actions and kind.
        {"object_id('tr_after')", "ExecIsInsertTrigger", "1"},
        {"object_id('tr_after')", "ExecIsUpdateTrigger", "0"},
        {"object_id('tr_after')", "ExecIsDeleteTrigger", "1"},
        {"object_id('tr_after')", "ExecIsAfterTrigger", "1"},
        {"object_id('tr_after')", "ExecIsInsteadOfTrigger", "0"},
        {"object_id('tr_after')", "ExecIsTriggerDisabled", "0"},
        {"object_id('tr_instead')", "ExecIsUpdateTrigger", "1"},
        {"object_id('tr_instead')", "ExecIsInsteadOfTrigger", "1"},
        {"object_id('tr_instead')", "ExecIsAfterTrigger", "0"},
        // NULL: no such object or property, a property of another kind.
        {"12345", "IsTable", "NULL"},
        {"NULL", "IsTable", "NULL"},
        {"object_id('parent')", "NULL", "NULL"},
        {"object_id('parent')", "IsNoSuchThing", "NULL"},
        {"object_id('p')", "TableHasIdentity", "NULL"},
        {"object_id('parent')", "ExecIsInsertTrigger", "NULL"},
        {"object_id('parent')", "CnstIsDisabled", "NULL"},
        {"object_id('tr_after')", "CnstIsClustKey", "NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + c.property);
        EXPECT_EQ(Property(c.object, c.property), c.value);
    }
    // A table's first trigger of an action by its id.
    EXPECT_EQ(Property("object_id('child')", "TableInsertTrigger"), Query("SELECT object_id('tr_after')")[0]);
    // Row by row, as a catalogue query uses it.
    EXPECT_EQ(Query("SELECT name FROM sysobjects WHERE OBJECTPROPERTY(id, 'IsUserTable') = 1 ORDER BY name"),
              Live() ? (std::vector<std::string>{"child", "notes", "parent", "trail"})
                     : (std::vector<std::string>{"child", "parent", "trail"}));
    EXPECT_EQ(Query("SELECT name FROM sysobjects WHERE OBJECTPROPERTY(id, 'ExecIsInsteadOfTrigger') = 1"),
              std::vector<std::string>{"tr_instead"});
    // NOCHECK CONSTRAINT turns a constraint off; CHECK CONSTRAINT on again,
    // but it is not trusted to hold for the rows it let in.
    Run("ALTER TABLE child NOCHECK CONSTRAINT ck_q, fk_child");
    for (const char* name : {"ck_q", "fk_child"}) {
        SCOPED_TRACE(name);
        const std::string id = std::string("object_id('") + name + "')";
        EXPECT_EQ(Property(id, "CnstIsDisabled"), "1");
        EXPECT_EQ(Property(id, "CnstIsNotTrusted"), "1");
        Run(std::string("ALTER TABLE child CHECK CONSTRAINT ") + name);
        EXPECT_EQ(Property(id, "CnstIsDisabled"), "0");
        EXPECT_EQ(Property(id, "CnstIsNotTrusted"), "1");
    }
    EXPECT_EQ(Property("object_id('pk_parent')", "CnstIsNotTrusted"), "0");
    const Wire::BatchReply oneArgument = Exec("SELECT OBJECTPROPERTY(object_id('parent'))", {}, Db());
    const Wire::Diag* e = FirstError(oneArgument);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 174);
}

// The INSTEAD OF bit follows CREATE and ALTER TRIGGER; DISABLE TRIGGER
// sets the other bit, and the trigger does not fire until ENABLE TRIGGER.
TEST_P(SqlStandinObjectProperty, ATriggersStatusHoldsItsKindAndItsSwitch) {
    EXPECT_EQ(TriggerBits(), (std::vector<std::string>{"tr_after,0,0", "tr_instead,16384,0"}));
    Run("CREATE TRIGGER tr_child ON child INSTEAD OF UPDATE AS INSERT INTO trail (what) VALUES ('child')");
    Run("ALTER TRIGGER tr_child ON child FOR UPDATE AS SELECT 1");
    EXPECT_EQ(Property("object_id('tr_child')", "ExecIsInsteadOfTrigger"), "0");
    EXPECT_EQ(Property("object_id('tr_child')", "ExecIsAfterTrigger"), "1");
    Run("ALTER TRIGGER tr_child ON child INSTEAD OF UPDATE AS INSERT INTO trail (what) VALUES ('child')");
    EXPECT_EQ(TriggerBits(), (std::vector<std::string>{"tr_after,0,0", "tr_child,16384,0", "tr_instead,16384,0"}));

    const size_t ddl = Live() ? Manifest().ddl.size() : 0;
    Run("ALTER TABLE child DISABLE TRIGGER tr_after");
    EXPECT_EQ(TriggerBits(), (std::vector<std::string>{"tr_after,0,2048", "tr_child,16384,0", "tr_instead,16384,0"}));
    EXPECT_EQ(Property("object_id('tr_after')", "ExecIsTriggerDisabled"), "1");
    if (Live()) {
        // One change of the trigger's sysobjects row in the statement's
        // transaction.
        const Image::ImageManifest& m = Manifest();
        ASSERT_EQ(m.ddl.size(), ddl + 1);
        EXPECT_EQ(m.ddl.back().kind, "trigger-status");
        EXPECT_EQ(m.ddl.back().object, "tr_after");
        EXPECT_EQ(m.ddl.back().summary, "ALTER TABLE [dbo].[child] DISABLE TRIGGER [tr_after]");
        ASSERT_EQ(m.ddl.back().lsns.size(), 1u);
        const std::vector<uint8_t> record = RecordBytes(m.ddl.back().lsns[0]);
        ASSERT_GT(record.size(), L::kRowObjectId + 4);
        EXPECT_EQ(record[L::kRecOperation], L::kOpModifyRow);
        EXPECT_EQ(Standin::GetU32(record.data() + L::kRowObjectId), 1u) << "sysobjects";
    }
    // A disabled trigger does not fire; the others do.
    Run("INSERT INTO child (id) VALUES (1) UPDATE child SET q = 5");
    EXPECT_EQ(Trail(), std::vector<std::string>{"child"});
    EXPECT_EQ(Query("SELECT q FROM child"), std::vector<std::string>{"NULL"}) << "the INSTEAD OF trigger ran";
    // An INSTEAD OF trigger disabled: the statement is done as written.
    Run("ALTER TABLE child DISABLE TRIGGER tr_child");
    Run("UPDATE child SET q = 6");
    EXPECT_EQ(Query("SELECT q FROM child"), std::vector<std::string>{"6"});
    Run("ALTER TABLE child ENABLE TRIGGER tr_after, tr_child");
    EXPECT_EQ(TriggerBits(), (std::vector<std::string>{"tr_after,0,0", "tr_child,16384,0", "tr_instead,16384,0"}));
    Run("DELETE FROM child");
    EXPECT_EQ(Trail(), (std::vector<std::string>{"after", "child"}));
    // ALL of the table's triggers, and a rollback takes the switch back.
    Run("ALTER TABLE child DISABLE TRIGGER ALL");
    EXPECT_EQ(TriggerBits(), (std::vector<std::string>{"tr_after,0,2048", "tr_child,16384,2048", "tr_instead,16384,0"}));
    Run("BEGIN TRAN ALTER TABLE child ENABLE TRIGGER ALL ROLLBACK");
    EXPECT_EQ(TriggerBits(), (std::vector<std::string>{"tr_after,0,2048", "tr_child,16384,2048", "tr_instead,16384,0"}));
    Run("INSERT INTO child (id) VALUES (2)");
    EXPECT_EQ(Trail(), (std::vector<std::string>{"after", "child"}));
    if (Live()) {
        // The builder's rows are the catalogue once the image is opened
        // again.
        m_shop.reset();
        m_live.reset();
        ReleaseLiveDatabase(m_dataPath);
        m_shop = NewSession("shop", 57);
        EXPECT_EQ(TriggerBits(),
                  (std::vector<std::string>{"tr_after,0,2048", "tr_child,16384,2048", "tr_instead,16384,0"}));
    }
    Run("ALTER TABLE child ENABLE TRIGGER ALL");
    Run("INSERT INTO child (id) VALUES (3)");
    EXPECT_EQ(Trail(), (std::vector<std::string>{"after", "after", "child"}));
}

TEST_P(SqlStandinObjectProperty, ATriggerSwitchOfNoSuchTriggerIsRefused) {
    Refused("ALTER TABLE child DISABLE TRIGGER nosuch", 4920,
            "ALTER TABLE failed because trigger 'nosuch' on table 'child' does not exist.");
    Refused("ALTER TABLE parent ENABLE TRIGGER tr_after", 4921,
            "ALTER TABLE failed because trigger 'tr_after' does not belong to table 'parent'.");
    Refused("ALTER TABLE child DISABLE TRIGGER tr_after, nosuch", 4920,
            "ALTER TABLE failed because trigger 'nosuch' on table 'child' does not exist.");
    Refused("ALTER TABLE nothere DISABLE TRIGGER ALL", 4902,
            std::string("Cannot alter table 'nothere' because this table does not exist in database '") +
                (Live() ? "shop" : "audited") + "'.");
    // A refused switch changes no trigger.
    EXPECT_EQ(TriggerBits(), (std::vector<std::string>{"tr_after,0,0", "tr_instead,16384,0"}));
}

INSTANTIATE_TEST_SUITE_P(PlainAndLive, SqlStandinObjectProperty, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "LiveImage" : "PlainDatabase"; });

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
