#include "CRunScript.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "CErrorMsg.h"
#include "CKtFiles.h"
#include "ScriptKeywords.h"
#include "Win32Error.h"

namespace {

constexpr size_t kBufferSize = 65536;
constexpr size_t kMaxSetting = 127;

}  // namespace

bool CRunScript::Connect(const char* server, const char* database, const char* login, const char* password) {
    m_connection = std::make_unique<CKtdbConnect>(server, database, login, password);
    if (m_connection->IsConnected()) return true;
    std::string error = m_connection->GetErrorText();
    m_recorder.RecordMessage(0, SeverityError, "Failed to connect to '%s', %s", server ? server : "", error.c_str());
    m_connection.reset();
    return false;
}

void CRunScript::SetSuffix(const char* suffix) { m_suffix = std::string(suffix ? suffix : "").substr(0, kMaxSetting); }

void CRunScript::SetDatabase(const char* database) {
    m_database = std::string(database ? database : "").substr(0, kMaxSetting);
}

bool CRunScript::OpenScript(const char* path) {
    CloseScript();
    if (path == nullptr || *path == '\0') return false;
    m_script = std::fopen(DiskPathOf(path).c_str(), "r");
    if (m_script) return true;
    m_recorder.RecordMessage(Win32ErrorFromErrno(errno), SeverityError, "Failed opening file '%s'", path);
    return false;
}

void CRunScript::CloseScript() {
    if (m_script) std::fclose(m_script);
    m_script = nullptr;
}

bool CRunScript::IsGoLine(const std::string& line) {
    if (line.size() < 2 || std::toupper(static_cast<unsigned char>(line[0])) != 'G' ||
        std::toupper(static_cast<unsigned char>(line[1])) != 'O')
        return false;
    return line.size() == 2 || !std::isalnum(static_cast<unsigned char>(line[2]));
}

bool CRunScript::IsIdentifier(const std::string& name) { return ScriptKeywords::IsIdentifier(name); }

bool CRunScript::IsSuffix(const std::string& suffix) {
    return ScriptKeywords::CheckValues({{ScriptKeywords::kCreateSuffix, suffix}}).empty();
}

ScriptKeywords::Values CRunScript::KeywordValues() const {
    ScriptKeywords::Values values = {{ScriptKeywords::kCreateSuffix, "_" + m_suffix},
                                     {ScriptKeywords::kRepoSuffix, "_" + m_suffix},
                                     {ScriptKeywords::kSchemaVersion, "2.0.0.0.0"},
                                     {ScriptKeywords::kDatabase, m_database}};
    for (const auto& [keyword, value] : m_extra) values[keyword] = value;
    return values;
}

std::string CRunScript::ReplaceKeywords(const std::string& line) const {
    return ScriptKeywords::Replace(line, KeywordValues());
}

bool CRunScript::ExecuteBatch(const std::string& batch) {
    m_connection->ResetStatement();
    SQLRETURN rc = m_connection->ExecDirect(batch);
    // Every result of the batch is read, so that a statement that fails
    // after the first one is not taken for success.
    while (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        rc = SQLMoreResults(m_connection->Statement());
        m_connection->SetLastReturn(rc);
    }
    if (rc == SQL_NO_DATA) {
        SQLFreeStmt(m_connection->Statement(), SQL_CLOSE);
        return true;
    }
    std::string error = m_connection->GetErrorText();
    m_recorder.RecordMessage(0, SeverityError, "ODBC Failure: %s\n\nStatment Text: \"%s\"", error.c_str(),
                             batch.c_str());
    return false;
}

bool CRunScript::Run() {
    if (m_script == nullptr || !m_connection || !m_connection->IsConnected()) return false;
    if (!m_database.empty() && !IsIdentifier(m_database)) {
        m_recorder.RecordMessage(0, SeverityError, "Invalid database name '%s'", m_database.c_str());
        return false;
    }
    if (!IsSuffix(m_suffix)) {
        m_recorder.RecordMessage(0, SeverityError, "Invalid suffix '%s'", m_suffix.c_str());
        return false;
    }
    const ScriptKeywords::Values keywords = KeywordValues();
    if (!m_extra.empty()) {
        std::string refused = ScriptKeywords::CheckValues(m_extra);
        if (!refused.empty()) {
            m_recorder.RecordMessage(0, SeverityError, "%s", refused.c_str());
            return false;
        }
    }
    std::vector<char> line;
    std::string batch;
    try {
        line.resize(kBufferSize);
        batch.reserve(kBufferSize);
    } catch (const std::bad_alloc&) {
        m_recorder.RecordMessage(Win32ErrorFromErrno(ENOMEM), SeverityError, "Memory allocation failure");
        return false;
    }
    while (std::fgets(line.data(), static_cast<int>(kBufferSize), m_script)) {
        std::string text(line.data());
        if (text.compare(0, 2, "--") == 0) continue;
        if (IsGoLine(text)) {
            if (!ExecuteBatch(batch)) return false;
            m_recorder.RecordProgress(1, "");
            batch.clear();
            continue;
        }
        std::string replaced = ScriptKeywords::Replace(text, keywords);
        if (batch.size() + replaced.size() + 2 > kBufferSize) {
            m_recorder.RecordMessage(0, SeverityError, "Internal error: string data is larger than the buffer");
            return false;
        }
        batch += replaced;
    }
    if (std::ferror(m_script)) {
        m_recorder.RecordMessage(Win32ErrorFromErrno(errno), SeverityError, "Failure reading script file");
        return false;
    }
    if (!batch.empty()) return ExecuteBatch(batch);
    return true;
}
