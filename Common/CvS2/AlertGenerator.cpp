#include "AlertGenerator.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "AlertConfiguration.h"
#include "CodePage.h"
#include "CvException.h"
#include "DB.h"
#include "Logger.h"
#include "ODBC.h"
#include "SqlTokenizer.h"
#include "StringUtil.h"
#include "TraceEvent.h"

namespace CvS2 {

namespace {

constexpr WORD kClientHostName = 8;
constexpr WORD kObjectId = 22;
constexpr WORD kObjectType = 28;
constexpr WORD kTargetRoleName = 38;
constexpr WORD kTargetLoginName = 42;
constexpr char16_t kNameNotAvailable[] = u"<name not available>";

// Enterprise Manager's design procedures, sorted.
const char16_t* const kDesignProcedures[] = {
    u"dt_addtosourcecontrol",    u"dt_addtosourcecontrol_u",   u"dt_adduserobject",
    u"dt_adduserobject_vcs",     u"dt_checkinobject",          u"dt_checkinobject_u",
    u"dt_checkoutobject",        u"dt_checkoutobject_u",       u"dt_displayoaerror",
    u"dt_displayoaerror_u",      u"dt_droppropertiesbyid",     u"dt_dropuserobjectbyid",
    u"dt_generateansiname",      u"dt_getobjwithprop",         u"dt_getobjwithprop_u",
    u"dt_getpropertiesbyid",     u"dt_getpropertiesbyid_u",    u"dt_getpropertiesbyid_vcs",
    u"dt_getpropertiesbyid_vcs_u", u"dt_isundersourcecontrol", u"dt_isundersourcecontrol_u",
    u"dt_removefromsourcecontrol", u"dt_setpropertybyid",      u"dt_setpropertybyid_u",
    u"dt_validateloginparams",   u"dt_validateloginparams_u",  u"dt_vcsenabled",
    u"dt_verstamp006",           u"dt_whocheckedout",          u"dt_whocheckedout_u",
};

bool IsDesignObject(const std::u16string& application, int objectType, const std::u16string& name) {
    if (application != u"MS SQLEM") return false;
    if (objectType == 1) return name == u"dtproperties.pk_dtproperties";
    if (objectType == 17) return name == u"dtproperties";
    if (objectType == 8)
        return std::binary_search(std::begin(kDesignProcedures), std::end(kDesignProcedures), name,
                                  [](const auto& a, const auto& b) {
                                      return std::u16string_view(a) < std::u16string_view(b);
                                  });
    return false;
}

bool IsTemporary(const std::u16string& name) { return !name.empty() && (name[0] == u'#' || name[0] == u'@'); }

std::optional<int64_t> Int(const TraceEvent& event, WORD column) {
    const TraceColumnValue* v = event.Find(column);
    if (!v) return std::nullopt;
    return static_cast<int64_t>(static_cast<int32_t>(v->IntegerLow));
}

// The leading words of a statement text match the keywords.
bool StartsWithWords(const TraceEvent& event, std::initializer_list<const char16_t*> words) {
    if (!event.Find(TRACE_COL_TEXTDATA)) return false;
    std::u16string text = event.GetWString(TRACE_COL_TEXTDATA);
    SqlTokenizer tokens(text.data(), text.data() + text.size(), false);
    for (const char16_t* word : words) {
        if (!tokens.Next() || !tokens.IsKeyword(word)) return false;
    }
    return true;
}

std::u16string Text(const TraceEvent& event) {
    std::u16string text = event.GetWString(TRACE_COL_TEXTDATA);
    TrimStatementText(text);
    return text;
}

}  // namespace

const char16_t* ObjectTypeName(int objectType) {
    switch (objectType) {
    case 1: return u"index";
    case 2: return u"database";
    case 5: return u"default";
    case 8:
    case 11: return u"stored procedure";
    case 9: return u"T-SQL function";
    case 10: return u"rule";
    case 13: return u"trigger";
    case 14: return u"table-valued T-SQL function";
    case 17: return u"table";
    case 18: return u"view";
    case 19: return u"extended stored procedure";
    case 22: return u"statistics";
    default: return nullptr;
    }
}

int PermissionObjectType(int64_t permissions) {
    switch (permissions) {
    case 1: return 2;
    case 2: return 17;
    case 4: return 8;
    case 8: return 18;
    case 16: return 10;
    case 32: return 5;
    case 512: return 9;
    default: return 0;
    }
}

std::u16string NameFromCreateText(const std::u16string& text) {
    SqlTokenizer tokens(text.data(), text.data() + text.size(), false);
    if (!tokens.Next() || !tokens.IsKeyword(u"CREATE") || !tokens.Next()) return {};
    bool index = tokens.IsKeyword(u"INDEX");
    if (!index && !tokens.IsKeyword(u"TABLE") && !tokens.IsKeyword(u"PROCEDURE") && !tokens.IsKeyword(u"PROC"))
        return {};
    std::vector<std::u16string> parts;
    auto isName = [&] {
        TokenKind k = tokens.GetKind();
        return k == TokenWord || k == TokenBracketed || k == TokenQuoted;
    };
    if (!tokens.Next() || !isName()) return {};
    parts.push_back(tokens.GetText());
    while (tokens.Next() && tokens.GetKind() == TokenOther && tokens.GetTokenText() == u".") {
        if (!tokens.Next()) break;
        if (tokens.GetKind() == TokenOther && tokens.GetTokenText() == u".") {
            parts.push_back(u"");  // an empty part: a..b
            continue;
        }
        if (!isName()) break;
        parts.push_back(tokens.GetText());
    }
    if (!index) return parts.back();
    std::u16string before = parts.size() >= 2 ? parts[parts.size() - 2] : std::u16string();
    return before + u"." + parts.back();
}

std::u16string AlertGenerator::LookUpObjectName(ODBC::Connection& connection, const std::u16string& database,
                                                long id) {
    std::string databaseText = StrEncode(database, CP_UTF8);
    try {
        // The name is quoted with its "]" doubled: a database name is not
        // to change what the statement does.
        std::string sql = "SELECT name FROM " + QuoteName(databaseText) + "..sysobjects WHERE id = " +
                          std::to_string(id);
        ODBC::Statement statement(connection);
        statement.ExecDirect(sql.c_str());
        ODBC::ResultSet rows(statement);
        if (!rows.Fetch()) return kNameNotAvailable;
        char16_t name[256] = {};
        SQLLEN indicator = 0;
        rows.GetData(1, SQL_C_WCHAR, name, sizeof name, &indicator);
        if (indicator == SQL_NULL_DATA) return kNameNotAvailable;
        return name;
    } catch (const CvException& e) {
        CvDebug("Error trying to determine object name for object %ld in database [%s]:  %s", id,
                databaseText.c_str(), e.GetMessage());
        return kNameNotAvailable;
    }
}

std::u16string AlertGenerator::ObjectName(const TraceEvent& event, const std::u16string& database, int objectType) {
    std::u16string name = event.GetWString(TRACE_COL_OBJECTNAME);
    if (name.empty() && event.GetEventClass() == 113) name = NameFromCreateText(event.GetWString(TRACE_COL_TEXTDATA));
    auto objectId = Int(event, kObjectId);
    if (!objectId) return name;
    auto lookUp = [&]() -> std::u16string {
        if (m_lookup) return m_lookup(database, static_cast<long>(*objectId));
        if (m_connection) return LookUpObjectName(*m_connection, database, static_cast<long>(*objectId));
        return kNameNotAvailable;
    };
    if (objectType == 1 || objectType == 22) return lookUp() + u"." + event.GetWString(TRACE_COL_OBJECTNAME);
    if (event.GetEventClass() == 46 && m_serverKind == 1 && objectType != 2) return lookUp();
    return name;
}

bool AlertGenerator::TranslateEvent(const TraceEvent& event, Alert& alert) {
    int id = -1;
    std::u16string resolvedName;
    if (m_configuration) m_configuration->ResolveEvent(event, id, resolvedName);
    if (id == -2) return false;

    const int eventClass = event.GetEventClass();
    const auto p = Int(event, TRACE_COL_EVENTSUBCLASS);
    const auto objectTypeValue = Int(event, kObjectType);
    const int objectType = objectTypeValue ? static_cast<int>(*objectTypeValue) : -1;
    if (m_configuration) {
        if (eventClass == 116 && m_configuration->GetIgnoreDbcc()) return false;
        if (eventClass == 118 && p == 2 && m_configuration->GetIgnoreUpdateStats() && objectType == 22)
            return false;
    }

    std::u16string database = resolvedName;
    if (id == -1 && event.Find(TRACE_COL_DATABASENAME)) database = event.GetWString(TRACE_COL_DATABASENAME);
    if (eventClass >= 104 && eventClass <= 108) database.clear();
    if (eventClass == 116) database.clear();

    const auto successValue = Int(event, TRACE_COL_SUCCESS);
    const bool success = !successValue || *successValue != 0;
    const std::u16string application = event.GetWString(TRACE_COL_APPLICATIONNAME);
    const std::u16string objectColumn = event.GetWString(TRACE_COL_OBJECTNAME);
    const std::u16string owner = event.GetWString(TRACE_COL_OBJECTOWNER);
    const std::u16string targetLogin = event.GetWString(kTargetLoginName);
    const std::u16string targetRole = event.GetWString(kTargetRoleName);
    const char16_t* typeName = ObjectTypeName(objectType);

    int type = 0;
    std::vector<std::u16string> s;
    bool withText = false;
    auto bySub = [&](std::initializer_list<std::pair<int, int>> table) {
        for (auto [sub, t] : table)
            if (p == sub) return t;
        return 0;
    };

    switch (eventClass) {
    case 14: type = 1001; break;
    case 15: type = 1201; break;
    case 17: type = 1601; break;
    case 20: type = 1101; break;
    case 21: {
        std::u16string text = event.GetWString(TRACE_COL_TEXTDATA);
        if (text.compare(0, 9, u"18100 :\r\n") != 0) return false;
        type = 2101;
        s = {TrimBlanks(text.substr(9))};
        break;
    }
    case 25: {
        auto spid = Int(event, TRACE_COL_SPID);
        type = 2001;
        s = {TStringToWideString(std::to_string(spid ? static_cast<uint32_t>(*spid) : 0u))};
        break;
    }
    case 46: {
        if (!typeName) return false;
        std::u16string name = ObjectName(event, database, objectType);
        if (objectType == 2)
            type = 101;
        else if (StrStartsWith(objectColumn, std::u16string(u"_WA_Sys_")) ||
                 IsDesignObject(application, objectType, name))
            type = 1504;
        else if (IsTemporary(name))
            type = 1501;
        else
            type = 201;
        s = {std::u16string(typeName), name, owner};
        break;
    }
    case 47:
        if (objectType == 2) {
            type = 102;
            s = {u"database", objectColumn, owner};
        } else if (m_serverKind == 2 && typeName) {
            type = IsTemporary(objectColumn) ? 1502 : 202;
            s = {std::u16string(typeName), objectColumn, u""};
        } else {
            return false;
        }
        break;
    case 50: {
        if (p != 2) return false;
        std::u16string s1 = objectColumn;
        if (s1 == u"SbxQuery" && application == u"Corvane Server Components") return false;
        if (StrStartsWith(s1, std::u16string(u"Corvane_")) &&
            StrStartsWith(application, std::u16string(u"Corvane Client Component")))
            return false;
        if (!s1.empty()) s1 = u"(\"" + s1 + u"\") ";
        std::u16string s2;
        if (const TraceColumnValue* start = event.Find(TRACE_COL_STARTTIME)) {
            TIMESTAMP_STRUCT t;
            std::memcpy(&t, start->Bound, sizeof t);
            StrFormat(s2, u"%04d/%02d/%02d %2d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                      static_cast<int>(t.fraction / 1000000));
        }
        auto spid = Int(event, TRACE_COL_SPID);
        type = 1901;
        s = {s1, s2, TStringToWideString(std::to_string(spid ? static_cast<uint32_t>(*spid) : 0u))};
        break;
    }
    case 102:
        type = bySub({{1, 301}, {3, 302}, {2, 303}});
        withText = true;
        break;
    case 103:
        if (!typeName) return false;
        if (p == 2)
            type = StartsWithWords(event, {u"grant"}) ? 304 : StartsWithWords(event, {u"deny"}) ? 305 : 306;
        else
            type = bySub({{1, 304}, {3, 305}});
        s = {std::u16string(typeName), objectColumn, owner};
        withText = true;
        break;
    case 104:
        type = bySub({{1, 401}, {2, 402}});
        s = {targetLogin};
        break;
    case 105:
        type = bySub({{1, 403}, {2, 404}, {3, 405}});
        s = {targetLogin};
        break;
    case 106: type = 1401; s = {targetLogin}; break;
    case 107: type = 1301; s = {targetLogin}; break;
    case 108:
        type = bySub({{1, 309}, {2, 310}});
        s = {targetLogin, targetRole};
        break;
    case 109:
        type = bySub({{3, 501}, {4, 502}});
        s = {targetLogin};
        break;
    case 110:
        type = bySub({{1, 307}, {2, 308}});
        s = {targetLogin, targetRole};
        break;
    case 111:
        type = bySub({{1, 601}, {2, 602}});
        s = {targetRole};
        break;
    case 112: type = 1302; s = {targetRole}; break;
    case 113: {
        auto permissions = Int(event, TRACE_COL_PERMISSIONS);
        int permissionType = permissions ? PermissionObjectType(*permissions) : 0;
        const char16_t* permissionName = ObjectTypeName(permissionType);
        if (!permissionName) return false;
        if (permissionType == 2) {
            type = 1801;
        } else {
            std::u16string name = ObjectName(event, database, permissionType);
            if (StrStartsWith(name, std::u16string(u"_WA_Sys_")) || IsDesignObject(application, permissionType, name))
                type = 1805;
            else if (IsTemporary(name))
                type = 1804;
            else
                type = 1803;
        }
        s = {std::u16string(permissionName)};
        withText = true;
        break;
    }
    case 115:
        if (p == 2)
            type = 801;
        else if (p == 1 && !StartsWithWords(event, {u"alter", u"database"}))
            type = 701;
        else
            return false;
        withText = true;
        break;
    case 116:
        type = 901;
        withText = true;
        break;
    case 118: {
        if (!typeName) return false;
        std::u16string text = event.GetWString(TRACE_COL_TEXTDATA);
        if (p == 1) {
            CvDebug(u"AlertGenerator::TranslateEvent() - DERIVED OBJECT PERM\nobjtype: %ls\nobjname: %ls\nsqltext: "
                    u"%ls\n",
                    typeName, objectColumn.c_str(), text.c_str());
            if (objectType == 2)
                type = 1801;
            else if (IsTemporary(objectColumn))
                type = 1804;
            else if (objectType == 1 && objectColumn == u"idx1" && text.find(u"##Corvane") != std::u16string::npos) {
                CvDebug("AlertGenerator::TranslateEvent() - DERIVED OBJECT PERM, SPECIAL CASE FOUND: create idx on "
                        "##Corvane_Rollback...");
                return false;
            } else
                type = 1803;
        } else if (p == 3) {
            type = IsTemporary(objectColumn) ? 1502 : objectType == 2 ? 1802 : 202;
        } else if (p == 2 && objectType != 2) {
            type = IsTemporary(objectColumn) ? 1503 : 203;
        } else {
            return false;
        }
        s = {std::u16string(typeName), objectColumn, owner};
        withText = true;
        break;
    }
    default:
        return false;
    }
    if (type == 0) return false;
    if (!success && eventClass != 14 && eventClass != 20) type += 50;

    std::u16string login = event.GetWString(TRACE_COL_LOGINNAME);
    std::u16string host = event.GetWString(kClientHostName);
    alert = Alert(type);
    alert.SetDatabaseId(id);
    alert.AddString(m_serverName);
    alert.AddString(database);
    alert.AddString(login.empty() ? u"<login name not available>" : login);
    alert.AddString(host.empty() ? u"<host not available>" : host);
    alert.AddString(application);
    for (auto& text : s) alert.AddString(text);
    if (withText) alert.AddString(Text(event));
    return true;
}

}  // namespace CvS2
