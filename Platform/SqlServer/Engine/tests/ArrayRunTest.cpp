// A parameter array run in one request: each set's reply is the one a
// request of its own would give, whether the statement is translated once
// for all the sets or each set runs its batch as it stands.
#include "EngineFixture.h"
#include "Protocol.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

// Runs one parameterized statement over several parameter sets, first as separate requests and
// then through a single Session::ArrayRun, and requires the same encoded replies and the same
// table contents from both. Each pass starts on freshly made tables and ends by dropping them, so
// neither sees the other's rows. A second test turns autocommit off and checks that the sets' rows
// stay in the open transaction until it is rolled back. All of it works on the one session the
// fixture holds, in the audited database.
class SqlStandinEngineArrays : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
    }
    void MakeTables() {
        Ok("create table keyed (id int IDENTITY(1,1), k int NOT NULL, v varchar(10) NULL)");
        Ok("create unique index ix_k on keyed (k)");
        Ok("create table dropped (k int NOT NULL, v varchar(10) NULL)");
        Ok("create unique index ix_dk on dropped (k) with ignore_dup_key");
        Ok("insert into keyed (k, v) values (100, 'stored')");
    }
    void DropTables() { Ok("drop table keyed drop table dropped"); }
    // Every row of both tables, as text.
    std::string Tables() {
        // The identity column id is part of the text, so the two passes must also agree on the
        // numbers handed out around failed inserts, not just on k and v.
        std::string out;
        for (const char* sql : {"select id, k, v from keyed order by id", "select k, v from dropped order by k"}) {
            Wire::BatchReply r = Ok(sql);
            for (const auto& row : RowSets(r).at(0)->rows) {
                for (const Wire::Value& v : row) out += (v.kind == Wire::ValueKind::Int ? std::to_string(v.i) : v.bytes) + ",";
                out += ";";
            }
        }
        return out;
    }
};

// Comparing encoded bytes lets one equality cover row sets, counts and errors alike, as far as the
// wire format carries them.
std::string Encoded(const Wire::BatchReply& r) {
    Wire::Encoder e;
    Wire::Encode(e, r);
    return e.Data();
}

// The order of the sets matters: with k values 7, 8, 7 the third set meets the key the first one
// stored.
struct ArrayCase {
    const char* what;
    const char* sql;
    std::vector<std::vector<Wire::Param>> sets;
};

TEST_F(SqlStandinEngineArrays, EverySetAnswersAsItsOwnRequestWould) {
    const std::vector<ArrayCase> cases = {
        {"inserts, a duplicate key and a NULL into NOT NULL among them", "insert into keyed (k, v) values (?, ?)",
         {{P(Int(1)), P(Text("a"))}, {P(Int(100)), P(Text("dup"))}, {P(Wire::Value()), P(Text("null"))},
          {P(Int(2)), P(Text("b"))}}},
        {"duplicates an IGNORE_DUP_KEY index leaves out", "insert into dropped values (?, ?)",
         {{P(Int(1)), P(Text("a"))}, {P(Int(1)), P(Text("again"))}, {P(Int(2)), P(Text("b"))}}},
        {"a query for each set", "select k, v from keyed where k >= ? order by k",
         {{P(Int(100))}, {P(Int(0))}, {P(Int(1000))}}},
        {"updates that count their rows", "update keyed set v = ? where k = ?",
         {{P(Text("x")), P(Int(100))}, {P(Text("y")), P(Int(5))}}},
        {"a batch after the insert sees the set's own @@IDENTITY",
         "insert into keyed (k, v) values (?, 'i') select @@identity, @@rowcount",
         {{P(Int(7))}, {P(Int(8))}, {P(Int(7))}}},
        {"@@ROWCOUNT is read as each set runs", "select @@rowcount, ?", {{P(Int(1))}, {P(Int(2))}}},
        {"a text that does not translate", "insert into keyed (k, v) values (?", {{P(Int(1))}, {P(Int(2))}}},
        {"a set short of values", "insert into keyed (k, v) values (?, ?)", {{P(Int(1))}, {P(Int(2))}}},
        {"a missing table", "insert into nosuch values (?)", {{P(Int(1))}, {P(Int(2))}}},
    };
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.what);
        MakeTables();
        std::vector<std::string> alone;
        for (const auto& params : c.sets) {
            Wire::ExecRequest request;
            request.sql = c.sql;
            request.params = params;
            alone.push_back(Encoded(m_session->Execute(request)));
        }
        // Read before the drop, since the second pass reuses the same table names.
        std::string tablesAlone = Tables();
        DropTables();

        // Also puts the same last statement before both passes, so the case that reads @@rowcount
        // in its first set starts alike.
        MakeTables();
        std::vector<std::string> together;
        {
            // The inner scope ends the run before the tables are read and dropped.
            Session::ArrayRun run(*m_session, c.sql);
            for (const auto& params : c.sets) together.push_back(Encoded(run.Execute(params)));
        }
        EXPECT_EQ(together, alone);
        EXPECT_EQ(Tables(), tablesAlone);
        DropTables();
    }
}

// In manual-commit mode the sets of an array share the open transaction:
// a rollback takes every one of them back.
TEST_F(SqlStandinEngineArrays, SetsRunInTheOpenTransaction) {
    // Made while autocommit is still on, so the stored row lies outside the transaction rolled
    // back below.
    MakeTables();
    ASSERT_TRUE(m_session->SetAutocommit(false).ok);
    {
        Session::ArrayRun run(*m_session, "insert into keyed (k, v) values (?, 'tx')");
        for (int k = 1; k <= 3; ++k) EXPECT_EQ(FirstError(run.Execute({P(Int(k))})), nullptr);
    }
    // The stored row plus keys 1, 2 and 3 make 4; after the rollback only the stored row is left.
    EXPECT_EQ(Count("select count(*) from keyed"), 4);
    ASSERT_TRUE(m_session->EndTran(false).ok);
    ASSERT_TRUE(m_session->SetAutocommit(true).ok);
    EXPECT_EQ(Count("select count(*) from keyed"), 1);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
