// Parameter arrays: the sets of one statement text run one after another in
// one request, the translation and the SQLite statements made once; and a
// statement's query plan as the session would run it.
#include "Session.h"

#include "EngineSql.h"
#include "Tokenizer.h"

namespace SqlStandin {
namespace Engine {

Session::ArrayRun::ArrayRun(Session& session, std::string sql) : m_session(session), m_sql(std::move(sql)) {
    if (!m_session.m_db) return;
    // What Execute does before a batch, once for the array: no set can
    // attach or detach anything but what its statement names, which the
    // translation below attaches.
    m_session.DetachOthers();
    std::vector<Token> tokens;
    TokenizeError tokenizeError;
    if (!Tokenize(m_sql, tokens, tokenizeError)) return;
    std::vector<StatementRange> ranges = SplitBatch(tokens);
    if (ranges.size() != 1) return;
    for (const Token& t : tokens) {
        // @@IDENTITY, @@ROWCOUNT and the like are read as the statement is
        // translated, and a set before may change them.
        if (t.kind == TokKind::SysVariable) return;
        m_markers += t.kind == TokKind::Param;
    }
    Translated st;
    Wire::Diag error;
    if (!TranslateStatement(tokens, ranges[0], true, nullptr, st, error)) return;
    if (!m_session.TranslateWrite(tokens, ranges[0], true, m_statement, error)) return;
    StmtKind kind = m_statement.kind;
    if (kind != StmtKind::Insert && kind != StmtKind::Update && kind != StmtKind::Delete && kind != StmtKind::Select)
        return;
    if (m_session.Faulted(m_statement, error)) return;
    m_once = true;
    m_session.m_reusing = true;
    m_session.m_quietWrite = false;
}

Session::ArrayRun::~ArrayRun() {
    m_session.m_reusing = false;
    m_session.m_quietWrite = false;
    m_session.m_reusable.clear();
    m_session.m_identityMemo = IdentityMemo();
}

Wire::BatchReply Session::ArrayRun::Execute(const std::vector<Wire::Param>& params) {
    if (!m_once || params.size() < m_markers) {
        Wire::ExecRequest request;
        request.sql = m_sql;
        request.params = params;
        return m_session.Execute(request);
    }
    Wire::BatchReply reply;
    if (!m_session.Run(m_statement, params, reply)) reply.failed = true;
    reply.database = m_session.m_currentDb;
    return reply;
}

std::vector<std::string> Session::QueryPlan(const std::string& sql) {
    std::vector<std::string> plan;
    std::vector<Token> tokens;
    TokenizeError tokenizeError;
    if (!m_db || !Tokenize(sql, tokens, tokenizeError)) return plan;
    const std::vector<StatementRange> ranges = SplitBatch(tokens);
    Translated st;
    Wire::Diag error;
    if (ranges.size() != 1 || !TranslateWrite(tokens, ranges[0], true, st, error)) return plan;
    StmtPtr s = PrepareRaw(m_db, "EXPLAIN QUERY PLAN " + st.sql);
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) plan.push_back(ColumnText(s.get(), 3));
    return plan;
}

}  // namespace Engine
}  // namespace SqlStandin
