#include "SqlStatement.h"

#include "AuditConfig.h"
#include "CodePage.h"
#include "CvException.h"
#include "SqlTokenizer.h"
#include "StringUtil.h"

namespace {

bool IsIdentifier(const SqlTokenizer& t) {
    TokenKind k = t.GetKind();
    return k == TokenWord || k == TokenBracketed || k == TokenQuoted;
}

// The current token is exactly the one character.
bool IsChar(const SqlTokenizer& t, char16_t c) {
    return t.GetKind() == TokenOther && t.GetPosition() - t.GetTokenStart() == 1 && *t.GetTokenStart() == c;
}

// Each step reads the next token and checks it.
bool NextKeyword(SqlTokenizer& t, const char16_t* keyword) { return t.Next() && t.IsKeyword(keyword); }
bool NextChar(SqlTokenizer& t, char16_t c) { return t.Next() && IsChar(t, c); }
bool NextKind(SqlTokenizer& t, TokenKind kind) { return t.Next() && t.GetKind() == kind; }
bool NextWord(SqlTokenizer& t) { return NextKind(t, TokenWord); }
bool NextIdentifier(SqlTokenizer& t) { return t.Next() && IsIdentifier(t); }

int ExecRule(SqlTokenizer& t) { return NextKeyword(t, u"sp_cursorfetch") ? StatementIgnored : StatementNotClassified; }

bool IsTrailingSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\r' || c == u'\n'; }

int SetRule(SqlTokenizer& t, StatementRecord& record) {
    if (!t.Next()) return StatementNotClassified;
    if (t.IsKeyword(u"NO_BROWSETABLE")) {
        if (NextIdentifier(t) && !t.Next()) return StatementIgnored;
        return StatementNotClassified;
    }
    if (t.IsKeyword(u"CONTEXT_INFO")) {
        record.dbid = 0;
        record.dbName.clear();
        std::u16string text;
        if (NextKind(t, TokenBinary) && ContextInfoToText(t.GetBinary(), text)) {
            while (!record.text.empty() && IsTrailingSpace(record.text.back())) record.text.pop_back();
            record.text += u"\r\n-- ('" + text + u"')\r\n";
        }
        return StatementSetContextInfo;
    }
    return StatementNotClassified;
}

int SelectRule(SqlTokenizer& t, const StatementRecord& record) {
    if (IsOwnApplication(record.applicationName) && NextKeyword(t, u"COUNT") && NextChar(t, u'(') &&
        NextChar(t, u'*') && NextChar(t, u')') && NextKeyword(t, u"FROM") && NextIdentifier(t) && NextChar(t, u'.') &&
        NextIdentifier(t) && NextChar(t, u'.') && NextIdentifier(t) && NextChar(t, u'(') && NextKeyword(t, u"NOLOCK") &&
        NextChar(t, u')'))
        return StatementIgnored;
    return StatementSelect;
}

// The batch with which a client opens a server cursor.
int DeclareRule(SqlTokenizer& t) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !NextKeyword(t, u"DECLARE")) return StatementNotClassified;
        if (!(NextWord(t) && NextKeyword(t, u"INT") && NextKeyword(t, u"SET") && NextWord(t) && NextChar(t, u'=') &&
              NextKind(t, TokenNumber)))
            return StatementNotClassified;
    }
    if (!(NextKeyword(t, u"EXEC") && NextKeyword(t, u"sp_cursoropen") && NextWord(t) && NextKeyword(t, u"OUTPUT") &&
          NextChar(t, u',') && NextKind(t, TokenString) && NextChar(t, u',')))
        return StatementNotClassified;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && !NextChar(t, u',')) return StatementNotClassified;
        if (!(NextWord(t) && NextKeyword(t, u"OUTPUT"))) return StatementNotClassified;
    }
    if (!NextKeyword(t, u"SELECT")) return StatementNotClassified;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !NextChar(t, u',')) return StatementNotClassified;
        if (!NextWord(t)) return StatementNotClassified;
    }
    return t.Next() ? StatementNotClassified : StatementIgnored;
}

int AlterRule(SqlTokenizer& t, StatementRecord& record, IAuditConfig& config) {
    if (!NextKeyword(t, u"DATABASE") || !NextIdentifier(t)) return StatementNotClassified;
    std::u16string name = t.GetText();
    if (!config.GetMssqlDatabaseId(name, &record.dbid)) return StatementNotAudited;
    record.dbName = name;
    return StatementAlterDatabase;
}

int TruncateRule(SqlTokenizer& t, StatementRecord& record, IAuditConfig& config) {
    if (!NextKeyword(t, u"TABLE")) return StatementNotClassified;
    int kind = ParseObjectName(t, record, config);
    return kind == StatementAuditedObject ? StatementTruncateTable : kind;
}

int RestoreRule(SqlTokenizer& t) {
    if (!t.Next()) return StatementNotClassified;
    if (t.IsKeyword(u"FILELISTONLY")) return StatementRestoreFileListOnly;
    if (t.IsKeyword(u"HEADERONLY")) return StatementRestoreHeaderOnly;
    if (t.IsKeyword(u"LABELONLY")) return StatementRestoreLabelOnly;
    if (t.IsKeyword(u"VERIFYONLY")) return StatementRestoreVerifyOnly;
    return StatementIgnored;
}

}  // namespace

bool IsOwnApplication(const std::u16string& applicationName) {
    return StrStartsWith(applicationName, std::u16string(u"Vantrel ")) ||
           applicationName == u"Corvane Technologies, Inc. Vantrel";
}

bool ContextInfoToText(const std::string& bytes, std::u16string& text) {
    size_t length = bytes.size();
    while (length > 0 && bytes[length - 1] == 0) --length;
    if (length == 0) length = bytes.size();
    size_t printable = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) ++printable;
    }
    if (printable < (3 * length + 3) / 4) return false;
    std::string shown(bytes, 0, length);
    for (char& ch : shown) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (!(c >= 0x20 && c <= 0x7E)) ch = '.';
    }
    text = StrDecode(shown, CP_ACP);
    return true;
}

int ParseObjectName(SqlTokenizer& t, StatementRecord& record, IAuditConfig& config) {
    // A dotted name: each part an identifier or empty, each "." announcing
    // another part; anything else after a part ends the name.
    std::vector<std::u16string> parts;
    if (!NextIdentifier(t)) return StatementNotClassified;
    parts.push_back(t.GetText());
    while (t.Next() && IsChar(t, u'.')) {
        // A part is expected: an empty one is followed at once by a ".".
        for (;;) {
            if (!t.Next()) return StatementNotClassified;
            if (IsIdentifier(t)) {
                parts.push_back(t.GetText());
                break;
            }
            if (!IsChar(t, u'.')) return StatementNotClassified;
            parts.emplace_back();
            if (parts.size() > 4) return StatementNotClassified;
        }
        if (parts.size() > 4) return StatementNotClassified;
    }
    if (parts.size() > 4) return StatementNotClassified;
    const size_t n = parts.size();
    const std::u16string& object = parts[n - 1];
    if (object.empty()) return StatementNotClassified;
    if (n == 4) return StatementNotAudited;
    if (n == 3) {
        if (!config.GetMssqlDatabaseId(parts[0], &record.dbid)) return StatementNotAudited;
        record.dbName = parts[0];
    } else {
        record.dbName = config.GetDatabaseNameByMssqlId(record.dbid);
        if (record.dbName.empty()) return StatementNotAudited;
    }
    record.ownerName = n >= 2 ? parts[n - 2] : std::u16string();
    record.objectName = object;
    uint32_t productId = 0, objectId = 0;
    if (!config.IsObjectAudited(kAuditKindOperation, record.dbName.data(), record.dbName.size(),
                                record.ownerName.data(), record.ownerName.size(), record.objectName.data(),
                                record.objectName.size(), &productId, &objectId))
        return StatementNotAudited;
    record.objectId = objectId;
    CV_ASSERT(config.GetMssqlDatabaseId(record.dbName, &record.dbid));
    return StatementAuditedObject;
}

int ParseSqlStatement(StatementRecord& record, IAuditConfig& config) {
    const std::u16string text = record.text;  // the rules may change the record's text
    SqlTokenizer t(text.data(), text.data() + text.size(), false);
    if (!t.Next()) return StatementIgnored;
    if (t.IsKeyword(u"UPDATE") || t.IsKeyword(u"DELETE") || t.IsKeyword(u"FETCH")) return StatementIgnored;
    if (t.IsKeyword(u"EXEC")) return ExecRule(t);
    if (t.IsKeyword(u"SET")) return SetRule(t, record);
    if (t.IsKeyword(u"SELECT")) return SelectRule(t, record);
    if (t.IsKeyword(u"DECLARE")) return DeclareRule(t);
    if (t.IsKeyword(u"ALTER")) return AlterRule(t, record, config);
    if (t.IsKeyword(u"TRUNCATE")) return TruncateRule(t, record, config);
    if (t.IsKeyword(u"RESTORE")) return RestoreRule(t);
    return StatementNotClassified;
}
