/*
 * Turns numeric ids into names: objects, indexes and users of one database, the sids of logins,
 * and the lists of names that occur in a trace table. Load fills the dictionaries from the
 * server's system tables over ODBC or from the tagged streams of a schema file, and the lookups
 * and cursor-style enumerations then read the filled containers. The server readers share the
 * connection's first statement handle, so they reset it before their query and again before they
 * return. Texts are interned, and the containers hold the pointers. The end of the code lists
 * database names from the same two kinds of source and measures a table's size.
 */
#include "rows/dbobject.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "AcpConversion.h"
#include "ByteIo.h"
#include "CvFormat.h"
#include "DB.h"
#include "Logger.h"
#include "rows/SchemaFileFormat.h"
#include "log/SorbexFrame.h"
#include "log/StringArena.h"
#include "rows/column.h"
#include "log/vlogmtf.h"

namespace {

constexpr size_t kMaxDatabaseNameChars = 255;
// Size of the buffer a login's sid is fetched into; LoadLogins also cuts the reported length to
// it.
constexpr uint32_t kMaxSidBytes = 85;

// Folds ASCII letters alone; other letters must match exactly in the comparisons built on this.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// The loop stops at the first terminator of either text, so the final comparison is true only when
// both ended together: "ab" against "abc" stops with 0 against 'c' and is unequal.
bool EqualNoCase(const char16_t* a, const char16_t* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (Lower(*a) != Lower(*b)) return false;
    return *a == *b;
}

// Length in UTF-16 units, capped at max, so a text without a terminator is not read past that many
// units. A null text counts as 0.
size_t Units(const char16_t* text, size_t max) {
    size_t n = 0;
    while (text != nullptr && n < max && text[n] != 0) ++n;
    return n;
}

// The name fetched into a wide column buffer, interned.
const char16_t* InternFetched(const char16_t* buffer, SQLLEN indicator, size_t maxUnits) {
    // Null here stands for a NULL column or a failed InternName; callers that accept a NULL name
    // have to tell the two apart themselves.
    if (indicator == SQL_NULL_DATA) return nullptr;
    // The indicator counts bytes, so 12 means 6 units. ODBC reports the full length even when the
    // value was cut to fit the buffer, hence the cap on the next line; a negative indicator gives
    // an empty name.
    size_t units = indicator > 0 ? static_cast<size_t>(indicator) / 2 : 0;
    if (units > maxUnits) units = maxUnits;
    return InternName(buffer, units);
}

// Closes and unbinds the statement; returns the result given.
int Finish(SQLHSTMT h, int result) {
    // The bound columns and parameters are local variables of the callers. Unbinding before they
    // go out of scope keeps the next statement on this shared handle from writing to, or reading
    // from, a dead stack frame.
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return result;
}

// Logs before Finish, because a further ODBC call on a handle discards the diagnostics left by the
// one before.
int Fail(DB& db, SQLHSTMT h, const char* source, int line) {
    db.LogError(source, line);
    return Finish(h, 0);
}

// Fetches the next row: 1 with a row, 0 at the end, -1 on a failure.
int Fetch(DB& db, SQLHSTMT h) {
    const SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) return 0;
    return db.SQLSuccess(rc, h) ? 1 : -1;
}

// One schema-file record head and name: the name's UTF-16 units, checked
// against the head's name length.
bool RecordName(const uint8_t* record, uint32_t length, uint32_t headSize, uint32_t nameLengthOffset,
                std::u16string* name) {
    // Must come first: the name length read next lies inside the head.
    if (length < headSize) return false;
    const uint16_t bytes = ByteIo::GetU16(record + nameLengthOffset);
    // The name has to fill the record exactly. With a 10-byte head and a name length of 6, the
    // record must be 16 bytes and yields 3 units; an odd byte count cannot be UTF-16 and is
    // refused.
    if ((bytes & 1) != 0 || bytes > SchemaFile::kMaxNameBytes || headSize + bytes != length) return false;
    name->resize(bytes / 2u);
    for (uint32_t i = 0; i < bytes / 2u; ++i) (*name)[i] = ByteIo::GetU16(record + headSize + 2 * i);
    return true;
}

const char kDamagedRecord[] = "The schema file holds a damaged dictionary record";

// Opens a schema file for the dictionary's readers.
int OpenSchemaFile(CVlogMtf& reader, const std::u16string& path) {
    int isTape = 0;
    if (!reader.OpenFile(path, "", &isTape)) return 0;
    // A file can open and still be of another kind, so being a schema file is tested separately,
    // with its own message.
    if (!reader.IsOpened() || !reader.IsSchemaFile()) {
        SbxSetLastErrorMsg("Media header is not found in the file");
        return 0;
    }
    return 1;
}

}  // namespace

// Server mode. The connection is used by Load and again later by GetObjectInfo and
// GetObjectIdByName, so it must stay valid after loading.
CDBObject::CDBObject(DB* connection) : m_db(connection), m_fileMode(false) {
    m_objects.reserve(1001);
    m_users.reserve(1001);
    m_aliases.reserve(1001);
}

// File mode. The path is only stored here and read by Load; the null connection is what makes
// later server lookups return 0 early.
CDBObject::CDBObject(const std::u16string& schemaFile) : m_db(nullptr), m_fileMode(true), m_schemaFile(schemaFile) {
    m_objects.reserve(1001);
    m_users.reserve(1001);
    m_aliases.reserve(1001);
}

CDBObject::~CDBObject() = default;

// Stores the values that LoadTraceNames uses to open its own connection, so in server mode this
// has to be called before Load. Null becomes an empty text, and longer values are cut to 255 or
// 127 characters.
void CDBObject::SetConnectionInfo(const char* server, const char* database, const char* login, const char* password) {
    m_server = std::string(server != nullptr ? server : "").substr(0, 255);
    m_traceDatabase = std::string(database != nullptr ? database : "").substr(0, 255);
    m_login = std::string(login != nullptr ? login : "").substr(0, 127);
    m_password = std::string(password != nullptr ? password : "").substr(0, 127);
}

// Returns 1 when the whole load succeeded. In server mode the steps run in order and the first
// failure stops the rest, leaving the dictionaries filled so far in place.
int CDBObject::Load(const char* databaseName) {
    const std::string db = std::string(databaseName != nullptr ? databaseName : "").substr(0, kMaxDatabaseNameChars);
    if (m_fileMode) {
        if (!LoadFromFile()) return 0;
    } else {
        if (m_db == nullptr) return 0;
        if (!LoadObjects(db) || !LoadIndexes(db) || !LoadUsers(db) || !LoadLogins()) return 0;
        // One product setting, compared without regard to case, skips the trace names; their four
        // lists are then not filled by this load.
        if (strcasecmp(g_SorbexSettings.product.c_str(), "Vantrel") != 0 && !LoadTraceNames()) return 0;
    }
    // Recorded only after everything loaded. GetObjectInfo builds its query from this name, so it
    // does not change when a load fails.
    m_databaseName = db;
    return 1;
}

// Enters an object under its id, replacing an earlier entry. Type 'S' objects also go into the
// list that FindObjectIdByName searches.
void CDBObject::PutObject(uint32_t objectId, char type, const char16_t* name) {
    m_objects[objectId] = Object{type, name};
    if (type == 'S') m_systemTables.emplace_back(std::u16string(name), objectId);
}

int CDBObject::LoadObjects(const std::string& db) {
    m_objects.clear();
    m_systemTables.clear();
    SQLHSTMT h = m_db->hstmt[0];
    // The handle may still hold a cursor or bindings from its last user; the result argument is of
    // no interest here.
    Finish(h, 0);
    const std::string quoted = QuoteName(db.c_str());
    // Owners come from the audited database's own sysusers, not the
    // connection's current database.
    const std::string sql = CvFormat(
        "select u.name + '.' + o.name, o.id, o.type from %s..sysobjects o(nolock), %s..sysusers u(nolock) "
        "where o.uid = u.uid AND (o.type = 'S' or o.type = 'U')",
        quoted.c_str(), quoted.c_str());
    char16_t name[257] = {};
    SQLLEN nameLength = 0, typeLength = 0;
    SQLINTEGER id = 0;
    char type[4] = {};
    // Columns are bound after execution, which ODBC permits as long as it happens before the fetch
    // that fills them. Each SQLFetch then overwrites these same locals, so a row's values must be
    // taken before the next one.
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_WCHAR, name, sizeof name, &nameLength), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &id, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, type, sizeof type, &typeLength), h))
        return Fail(*m_db, h, "dbobject", __LINE__);
    for (;;) {
        const int row = Fetch(*m_db, h);
        if (row < 0) return Fail(*m_db, h, "dbobject", __LINE__);
        if (row == 0) break;
        const char16_t* interned = InternFetched(name, nameLength, 256);
        // A NULL name ends the load with 0, as does a failed InternName.
        if (interned == nullptr) return Finish(h, 0);
        // The type column is padded text such as "U ", so its first character is enough.
        PutObject(static_cast<uint32_t>(id), type[0], interned);
    }
    return Finish(h, 1);
}

int CDBObject::LoadIndexes(const std::string& db) {
    m_indexes.clear();
    SQLHSTMT h = m_db->hstmt[0];
    Finish(h, 0);
    const std::string sql =
        CvFormat("select id, indid, name from %s..sysindexes(nolock) where indid < 255", QuoteName(db.c_str()).c_str());
    SQLINTEGER id = 0;
    uint16_t indid = 0;
    char16_t name[257] = {};
    SQLLEN nameLength = 0;
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_USHORT, &indid, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 3, SQL_C_WCHAR, name, sizeof name, &nameLength), h))
        return Fail(*m_db, h, "dbobject", __LINE__);
    for (;;) {
        const int row = Fetch(*m_db, h);
        if (row < 0) return Fail(*m_db, h, "dbobject", __LINE__);
        if (row == 0) break;
        const auto key = std::make_pair(static_cast<uint32_t>(id), indid);
        // The first row of an (object, index) pair wins; later ones are dropped before their name
        // is interned.
        if (m_indexes.count(key) != 0) continue;
        const char16_t* interned = InternFetched(name, nameLength, 256);
        // Unlike objects and users, an index may have a NULL name and is kept with an empty one.
        // The second test therefore catches only a failure to intern the empty text.
        if (interned == nullptr) interned = InternName(u"", 0);
        if (interned == nullptr) return Finish(h, 0);
        m_indexes.emplace(key, interned);
    }
    return Finish(h, 1);
}

int CDBObject::LoadUsers(const std::string& db) {
    m_users.clear();
    m_userOrder.clear();
    SQLHSTMT h = m_db->hstmt[0];
    Finish(h, 0);
    const std::string sql = CvFormat("select uid, name, isntgroup, issqlrole, isapprole from %s..sysusers(nolock)",
                                     QuoteName(db.c_str()).c_str());
    uint16_t uid = 0;
    char16_t name[257] = {};
    SQLLEN nameLength = 0;
    SQLINTEGER flags[3] = {};
    SQLLEN flagIndicators[3] = {};
    bool ok = m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) &&
              m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_USHORT, &uid, 0, nullptr), h) &&
              m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_WCHAR, name, sizeof name, &nameLength), h);
    for (SQLUSMALLINT c = 0; ok && c < 3; ++c)
        ok = m_db->SQLSuccess(SQLBindCol(h, c + 3, SQL_C_SLONG, &flags[c], 0, &flagIndicators[c]), h);
    if (!ok) return Fail(*m_db, h, "dbobject", __LINE__);
    for (;;) {
        // ODBC leaves a bound buffer untouched when the column is NULL, so without this reset a
        // row could show the flags of the row before it.
        flags[0] = flags[1] = flags[2] = 0;
        const int row = Fetch(*m_db, h);
        if (row < 0) return Fail(*m_db, h, "dbobject", __LINE__);
        if (row == 0) break;
        // Keeps the first row of a uid, which also keeps m_userOrder free of duplicates.
        if (m_users.count(uid) != 0) continue;
        const char16_t* interned = InternFetched(name, nameLength, 256);
        if (interned == nullptr) return Finish(h, 0);
        // A flag is 1 only for a stored, non-NULL 1; NULL and other numbers count as 0.
        auto flag = [&](int c) { return flagIndicators[c] != SQL_NULL_DATA && flags[c] == 1 ? 1 : 0; };
        m_users.emplace(uid, User{interned, uid, flag(0), flag(1), flag(2)});
        m_userOrder.push_back(uid);
    }
    return Finish(h, 1);
}

// Reads the server-wide logins from master, so no database name is needed. The entries stay in
// fetch order, and FindLoginBySid returns the first match.
int CDBObject::LoadLogins() {
    m_logins.clear();
    SQLHSTMT h = m_db->hstmt[0];
    Finish(h, 0);
    uint8_t sid[kMaxSidBytes] = {};
    SQLLEN sidLength = 0, nameLength = 0;
    char16_t name[257] = {};
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText("select sid, name from master..syslogins(nolock)"), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_BINARY, sid, sizeof sid, &sidLength), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_WCHAR, name, sizeof name, &nameLength), h))
        return Fail(*m_db, h, "dbobject", __LINE__);
    for (;;) {
        const int row = Fetch(*m_db, h);
        if (row < 0) return Fail(*m_db, h, "dbobject", __LINE__);
        if (row == 0) break;
        // A login without a name is left out, where a NULL name of an object or user would fail
        // the load.
        if (nameLength == SQL_NULL_DATA) continue;
        const char16_t* interned = InternFetched(name, nameLength, 256);
        if (interned == nullptr) return Finish(h, 0);
        // The indicator gives the sid's full length even if only part of it fitted: 16 stays 16,
        // while 100 becomes 85. A NULL or empty sid is stored with no bytes.
        const size_t bytes = sidLength <= 0 ? 0 : (sidLength > static_cast<SQLLEN>(kMaxSidBytes) ? kMaxSidBytes : sidLength);
        m_logins.push_back(Login{interned, std::vector<uint8_t>(sid, sid + bytes)});
    }
    return Finish(h, 1);
}

// Collects the distinct names found in four columns of the trace table. It works on a separate
// connection made from the SetConnectionInfo values, and m_traceDb is released on success and
// failure alike.
int CDBObject::LoadTraceNames() {
    m_traceDb.reset();
    m_traceDb.reset(new (std::nothrow)
                        DB(m_server.c_str(), m_traceDatabase.c_str(), m_login.c_str(), m_password.c_str(), nullptr));
    if (!m_traceDb || !m_traceDb->isObjectReady()) {
        m_traceDb.reset();
        return 0;
    }
    struct NameList {
        const char* column;
        const char* condition;
        const char* failure;
    };
    // The order fixes the list numbers that NextName takes: 0 for NT users, 1 for SQL logins, 2
    // for applications, 3 for hosts. A condition ends in a space because ORDER BY follows it
    // directly in the statement.
    const NameList lists[4] = {
        {"ntusername", "AND NOT ntusername='SYSTEM' ", "[CDBObject]Failure to load database objects (NT Logins)"},
        {"sqlsecurityloginname", "AND NOT sqlsecurityloginname='NT AUTHORITY\\SYSTEM' ",
         "[CDBObject]Failure to load database objects (SQL Logins)"},
        {"applicationname", "", "[CDBObject]Failure to load database objects (App Logins)"},
        {"clienthostname", "", "[CDBObject]Failure to load database objects (Host Logins)"},
    };
    DB& db = *m_traceDb;
    const std::string quoted = QuoteName(m_traceDatabase.c_str());
    for (int i = 0; i < 4; ++i) {
        m_names[i].clear();
        m_nameCursor[i] = 0;
        SQLHSTMT h = db.hstmt[0];
        const std::string sql = CvFormat("SELECT DISTINCT %s FROM %s..%s (nolock) WHERE %s IS NOT NULL %sORDER BY %s ASC",
                                         lists[i].column, quoted.c_str(), kEventDataTable, lists[i].column,
                                         lists[i].condition, lists[i].column);
        char16_t name[257] = {};
        SQLLEN nameLength = 0;
        bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) &&
                  db.SQLSuccess(SQLBindCol(h, 1, SQL_C_WCHAR, name, sizeof name, &nameLength), h);
        while (ok) {
            const int row = Fetch(db, h);
            if (row <= 0) {
                // A row result of 0 is the regular end of the list and leaves ok true; -1 is a
                // failed fetch and makes the whole load fail.
                ok = row == 0;
                break;
            }
            const char16_t* interned = InternFetched(name, nameLength, 256);
            if (interned == nullptr) {
                ok = false;
                break;
            }
            m_names[i].push_back(interned);
        }
        // Done before the result is examined, since the buffers bound in this pass go out of scope
        // with it.
        Finish(h, 0);
        if (!ok) {
            SbxSetLastErrorMsg(lists[i].failure);
            m_traceDb.reset();
            return 0;
        }
    }
    m_traceDb.reset();
    return 1;
}

// Walks the file's streams, picks those tagged as objects, indexes or users, and passes over the
// others. The three kinds share one record loop and differ in head size and in where the name
// length lies.
int CDBObject::LoadFromFile() {
    using namespace SchemaFile;
    CVlogMtf reader;
    if (!OpenSchemaFile(reader, m_schemaFile)) return 0;
    bool objectsLoaded = false, indexesLoaded = false;
    uint8_t record[kMaxRecordSize];
    for (;;) {
        char tag[4];
        int end = 0;
        if (!reader.NextSchemaStream(tag, &end)) return 0;
        if (end) break;
        const bool objects = std::memcmp(tag, kObjectTag, 4) == 0;
        const bool indexes = std::memcmp(tag, kIndexTag, 4) == 0;
        const bool users = std::memcmp(tag, kUserTag, 4) == 0;
        if (!objects && !indexes && !users) continue;
        // An object stream replaces the objects read so far, including the system table list that
        // PutObject fills alongside.
        if (objects) {
            m_objects.clear();
            m_systemTables.clear();
        }
        for (;;) {
            uint32_t length = 0;
            if (!reader.ReadSchemaRecord(record, sizeof record, &length, &end)) return 0;
            // A record of length 0 ends the stream just as the end flag does.
            if (end || length == 0) break;
            std::u16string name;
            const uint32_t head = objects ? kObjectHeadSize : (indexes ? kIndexHeadSize : kUserHeadSize);
            const uint32_t lengthAt =
                objects ? kObjectNameLengthOffset : (indexes ? kIndexNameLengthOffset : kUserNameLengthOffset);
            if (!RecordName(record, length, head, lengthAt, &name)) {
                SbxSetLastErrorMsg(kDamagedRecord);
                return 0;
            }
            const char16_t* interned = InternName(name.data(), name.size());
            if (interned == nullptr) return 0;
            if (objects) {
                PutObject(ByteIo::GetU32(record + kObjectIdOffset), static_cast<char>(record[kObjectTypeOffset]),
                          interned);
            } else if (indexes) {
                // emplace does not overwrite, so the first name of an (object, index) pair stays.
                m_indexes.emplace(std::make_pair(ByteIo::GetU32(record + kIndexObjectIdOffset),
                                                 ByteIo::GetU16(record + kIndexIdOffset)),
                                  interned);
            } else {
                const uint16_t uid = ByteIo::GetU16(record + kUserUidOffset);
                // The three group and role flags are set to 0 for users read from a file, so
                // GetUserValue and IsGroupOrRole answer 0 for them. The order list grows only when
                // the uid was new.
                if (m_users.emplace(uid, User{interned, uid, 0, 0, 0}).second) m_userOrder.push_back(uid);
            }
        }
        objectsLoaded = objectsLoaded || objects;
        indexesLoaded = indexesLoaded || indexes;
    }
    // Object and index streams are required, but a user stream is optional. A stream counts as
    // present even when it held no records.
    if (!objectsLoaded || !indexesLoaded) {
        SbxSetLastErrorMsg("The schema file lacks its object or index records");
        return 0;
    }
    return 1;
}

// Writes the decimal text as UTF-16, at most 15 units and a terminator, so the buffer must hold
// 16. The callers pass values of 32 bits or fewer, which need at most 11 units, as in
// "-2147483648".
const char16_t* CDBObject::NumberText(char16_t* buffer, int64_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    size_t i = 0;
    for (; text[i] != '\0' && i < 15; ++i) buffer[i] = static_cast<char16_t>(text[i]);
    buffer[i] = 0;
    return buffer;
}

// An unknown id yields its number as text, in signed form: 0xFFFFFFFF gives "-1". That text sits
// in a member buffer and lasts until the next unknown id is asked for. Aliases are not followed
// here, unlike in GetFullTableName.
const char16_t* CDBObject::GetObjectName(uint32_t objectId, char* type, int* found) {
    auto it = m_objects.find(objectId);
    if (it == m_objects.end()) {
        if (type != nullptr) *type = 0;
        if (found != nullptr) *found = 0;
        return NumberText(m_objectText, static_cast<int32_t>(objectId));
    }
    if (type != nullptr) *type = it->second.type;
    if (found != nullptr) *found = 1;
    return it->second.name;
}

// Looks the id up after replacing it by its alias, one step deep. For an unknown object, type and
// text are left as they were, so callers should test found.
void CDBObject::GetFullTableName(uint32_t objectId, char* type, std::u16string* text, int* found) {
    uint32_t alias = 0;
    if (GetObjectAlias(objectId, &alias)) objectId = alias;
    auto it = m_objects.find(objectId);
    if (it == m_objects.end()) {
        if (found != nullptr) *found = 0;
        return;
    }
    if (found != nullptr) *found = 1;
    if (type != nullptr) *type = it->second.type;
    // "owner.table": the owner ends at the first "." (a table name may hold
    // more). Each part is bracketed with "]" doubled, so that no name can end
    // its part early and add text to the statement it enters.
    text->assign(1, u'[');
    // Only the first dot splits the name. A stored "dbo.a.b]c" becomes "[dbo].[a.b]]c]": the
    // second dot stays inside the brackets and the closing bracket is doubled.
    bool inOwner = true;
    for (const char16_t* p = it->second.name; *p != 0; ++p) {
        if (*p == u'.' && inOwner) {
            text->append(u"].[");
            inOwner = false;
        } else {
            text->push_back(*p);
            if (*p == u']') text->push_back(u']');
        }
    }
    text->push_back(u']');
}

// Answers from the loaded objects first and asks the server for an id that is not among them. The
// server's answer is not added to the dictionary, so asking again repeats the query. In file mode
// an unknown id gives 0.
int CDBObject::GetObjectInfo(uint32_t objectId, std::u16string* name, std::string* typeText) {
    auto it = m_objects.find(objectId);
    if (it != m_objects.end()) {
        int found = 0;
        GetFullTableName(objectId, nullptr, name, &found);
        *typeText = std::string(1, it->second.type) + " ";
        return 1;
    }
    if (m_db == nullptr) return 0;
    SQLHSTMT h = m_db->hstmt[0];
    Finish(h, 0);
    // Object ids are signed integers in sysobjects, so the unsigned id is turned back before it is
    // printed with %d.
    const std::string sql = CvFormat("select uid,name,type from %s..sysobjects(nolock) where id = %d",
                                     QuoteName(m_databaseName.c_str()).c_str(), static_cast<int32_t>(objectId));
    uint16_t uid = 0;
    char16_t objectName[257] = {};
    char type[4] = {};
    SQLLEN uidLength = 0, nameLength = 0, typeLength = 0;
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_USHORT, &uid, 0, &uidLength), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_WCHAR, objectName, sizeof objectName, &nameLength), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, type, sizeof type, &typeLength), h))
        return Fail(*m_db, h, "dbobject", __LINE__);
    const int row = Fetch(*m_db, h);
    if (row < 0) return Fail(*m_db, h, "dbobject", __LINE__);
    // No such row, or a NULL in one of the three columns, returns 0 without setting a message
    // here.
    if (row == 0 || uidLength == SQL_NULL_DATA || nameLength == SQL_NULL_DATA || typeLength == SQL_NULL_DATA)
        return Finish(h, 0);
    Finish(h, 0);
    *name = u"[" + std::u16string(GetUidName(uid)) + u"].[" +
            std::u16string(objectName, std::min<size_t>(nameLength / 2, 256)) + u"]";
    *typeText = std::string(type, 2);
    // Makes the type two characters long, with a blank in place of a missing second one: "U"
    // becomes "U ", the same form the dictionary branch builds.
    if (typeText->size() < 2 || (*typeText)[1] == '\0') typeText->resize(1), typeText->push_back(' ');
    return 1;
}

int CDBObject::IsKnownObject(uint32_t objectId) const { return m_objects.count(objectId) != 0 ? 1 : 0; }

// In file mode the name is compared, ignoring ASCII case, with the stored "owner.table" texts, so
// it must carry the owner and no brackets. In server mode brackets are accepted, a missing owner
// means dbo, and the server does the comparison.
int CDBObject::GetObjectIdByName(const char* database, const char16_t* name, uint32_t* objectId, char* type) {
    if (name == nullptr) return 0;
    if (m_fileMode) {
        for (const auto& [id, object] : m_objects) {
            if (EqualNoCase(object.name, name)) {
                *objectId = id;
                if (type != nullptr) *type = object.type;
                return 1;
            }
        }
        SbxSetLastErrorMsg("Invalid table name");
        return 0;
    }
    if (m_db == nullptr) return 0;
    // The name is looked up by owner and name in the given database's own
    // tables, never through the connection's current database.
    std::u16string text(name, Units(name, 600));
    std::u16string owner = u"dbo", object = text;
    const size_t dot = text.find(u'.');
    // The split comes before the brackets are removed. "orders" keeps the owner dbo, and
    // "[sales].[orders]" gives "[sales]" and "[orders]".
    if (dot != std::u16string::npos) {
        owner = text.substr(0, dot);
        object = text.substr(dot + 1);
    }
    auto unbracket = [](std::u16string& s) {
        if (s.size() >= 2 && s.front() == u'[' && s.back() == u']') {
            std::u16string out;
            for (size_t i = 1; i + 1 < s.size(); ++i) {
                out.push_back(s[i]);
                // Skips the second half of a doubled bracket, undoing the quoting: "[a]]b]" gives
                // "a]b". The bound on i keeps the final closing bracket from being taken as part
                // of a pair.
                if (s[i] == u']' && i + 2 < s.size() && s[i + 1] == u']') ++i;
            }
            s = out;
        }
    };
    unbracket(owner);
    unbracket(object);
    if (owner.empty()) owner = u"dbo";
    SQLHSTMT h = m_db->hstmt[0];
    Finish(h, 0);
    const std::string quoted = QuoteName(database);
    const std::string sql = CvFormat(
        "select o.id, o.type from %s..sysobjects o(nolock), %s..sysusers u(nolock) where o.uid = u.uid AND o.name = ? "
        "AND u.name = ?",
        quoted.c_str(), quoted.c_str());
    // The lengths are in bytes. ODBC reads parameter buffers and length variables when the
    // statement executes, so these locals and the two strings must stay unchanged until then.
    SQLLEN objectLength = static_cast<SQLLEN>(object.size() * 2), ownerLength = static_cast<SQLLEN>(owner.size() * 2);
    SQLINTEGER id = 0;
    SQLLEN idLength = 0;
    char typeText[4] = {};
    if (!m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 128, 0,
                                           const_cast<char16_t*>(object.c_str()), objectLength, &objectLength),
                          h) ||
        !m_db->SQLSuccess(SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 128, 0,
                                           const_cast<char16_t*>(owner.c_str()), ownerLength, &ownerLength),
                          h) ||
        !m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &idLength), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_CHAR, typeText, sizeof typeText, nullptr), h))
        return Fail(*m_db, h, "dbobject", __LINE__);
    const int row = Fetch(*m_db, h);
    if (row < 0) return Fail(*m_db, h, "dbobject", __LINE__);
    // Safe to close here because the id and type are already in local variables; the handle is
    // thereby released on both paths below.
    Finish(h, 0);
    if (row == 0 || idLength == SQL_NULL_DATA) {
        SbxSetLastErrorMsg("Invalid table name");
        return 0;
    }
    *objectId = static_cast<uint32_t>(id);
    if (type != nullptr) *type = typeText[0];
    return 1;
}

// Searches system tables only, in the order they were loaded, ignoring ASCII case. Both
// "dbo.sysobjects" and plain "sysobjects" find the entry "dbo.sysobjects"; a table of another
// owner needs its full name.
int CDBObject::FindObjectIdByName(const char16_t* name, uint32_t* objectId) const {
    for (const auto& [listed, id] : m_systemTables) {
        const char16_t* candidate = listed.c_str();
        if (EqualNoCase(candidate, name)) {
            *objectId = id;
            return 1;
        }
        // Five units are the prefix "dbo." and at least one character, which also keeps the
        // indexing below within the text.
        if (listed.size() >= 5 && Lower(candidate[0]) == u'd' && Lower(candidate[1]) == u'b' &&
            Lower(candidate[2]) == u'o' && candidate[3] == u'.' && EqualNoCase(candidate + 4, name)) {
            *objectId = id;
            return 1;
        }
    }
    return 0;
}

// Starts an enumeration over the loaded objects. It has to be called before GetNextTableName,
// which otherwise returns null as it does at the end.
void CDBObject::ListTables() {
    m_objectCursor = m_objects.begin();
    m_objectCursorSet = true;
}

const char16_t* CDBObject::GetNextTableName(uint32_t* objectId, char* type) {
    if (!m_objectCursorSet || m_objectCursor == m_objects.end()) return nullptr;
    *objectId = m_objectCursor->first;
    if (type != nullptr) *type = m_objectCursor->second.type;
    return (m_objectCursor++)->second.name;
}

// Adds or replaces an object as type 'U', with its name cut to 256 units. The system table list is
// not touched. A running enumeration ends, and GetNextTableName returns null until ListTables is
// called again.
int CDBObject::AddObject(const char16_t* name, uint32_t objectId) {
    const char16_t* interned = InternName(name, Units(name, 256));
    if (interned == nullptr) return 0;
    // Replacing an entry while an enumeration runs would move its cursor.
    m_objectCursorSet = false;
    m_objects[objectId] = Object{'U', interned};
    return 1;
}

// The alias id need not be a loaded object; GetFullTableName then reports the object as not found.
// A later call for the same id replaces the alias.
void CDBObject::SetObjectAlias(uint32_t objectId, uint32_t aliasId) { m_aliases[objectId] = aliasId; }

int CDBObject::GetObjectAlias(uint32_t objectId, uint32_t* aliasId) const {
    auto it = m_aliases.find(objectId);
    if (it == m_aliases.end()) return 0;
    *aliasId = it->second;
    return 1;
}

void CDBObject::ListIndexes() {
    m_indexCursor = m_indexes.begin();
    m_indexCursorSet = true;
}

// Returns 0 at the end or when ListIndexes was not called, leaving the outputs unchanged.
int CDBObject::GetNextIndex(const char16_t** name, uint32_t* objectId, uint16_t* indexId) {
    if (!m_indexCursorSet || m_indexCursor == m_indexes.end()) return 0;
    *objectId = m_indexCursor->first.first;
    *indexId = m_indexCursor->first.second;
    *name = m_indexCursor->second;
    ++m_indexCursor;
    return 1;
}

// An unknown index gives its number as text in a buffer of its own, so it does not disturb the
// text GetObjectName may have returned. The next unknown index overwrites it.
const char16_t* CDBObject::GetIndexName(uint32_t objectId, uint16_t indexId) {
    auto it = m_indexes.find(std::make_pair(objectId, indexId));
    if (it != m_indexes.end()) return it->second;
    return NumberText(m_indexText, indexId);
}

void CDBObject::ListUidNames() { m_userCursor = 0; }

// Goes through users in the order they were loaded. The return value is 1 at the end too, so
// callers must test *end; *uid is not written then.
int CDBObject::GetNextUidName(const char16_t** name, uint16_t* uid, int* end) {
    if (m_userCursor >= m_userOrder.size()) {
        *name = nullptr;
        *end = 1;
        return 1;
    }
    // at() finds its entry because a uid enters the order list only together with its user.
    const User& user = m_users.at(m_userOrder[m_userCursor++]);
    *name = user.name;
    *uid = user.uid;
    *end = 0;
    return 1;
}

// An unknown uid is shown as a signed 16-bit number, so 65535 gives "-1", whereas GetSuidName
// prints its number unsigned.
const char16_t* CDBObject::GetUidName(uint16_t uid) {
    auto it = m_users.find(uid);
    if (it != m_users.end()) return it->second.name;
    return NumberText(m_uidText, static_cast<int16_t>(uid));
}

const char16_t* CDBObject::GetSuidName(uint16_t suid) { return NumberText(m_suidText, suid); }

int CDBObject::GetUserValue(uint16_t uid) const {
    auto it = m_users.find(uid);
    return it != m_users.end() ? it->second.ntGroup : 0;
}

// True for database roles and application roles; the NT group flag is reported by GetUserValue
// instead.
int CDBObject::IsGroupOrRole(uint16_t uid) const {
    auto it = m_users.find(uid);
    return it != m_users.end() && (it->second.sqlRole || it->second.appRole) ? 1 : 0;
}

// A match needs the same length and the same bytes. The length test comes first, so memcmp stays
// within the stored sid, and an empty sid matches a login stored without one. Returns null when
// nothing matches.
const char16_t* CDBObject::FindLoginBySid(const uint8_t* sid, uint32_t length) const {
    for (const Login& login : m_logins)
        if (login.sid.size() == length && (length == 0 || std::memcmp(login.sid.data(), sid, length) == 0))
            return login.name;
    return nullptr;
}

// list must be 0 to 3, in the order set in LoadTraceNames, as it is not checked here. Reaching the
// end is reported through *end with a return value of 1.
int CDBObject::NextName(int list, const char16_t** name, int* end) {
    if (m_nameCursor[list] >= m_names[list].size()) {
        *name = nullptr;
        *end = 1;
        return 1;
    }
    *name = m_names[list][m_nameCursor[list]++];
    *end = 0;
    return 1;
}

CDBList::CDBList() { m_names.reserve(100); }

int CDBList::Load(DB* connection) {
    if (connection == nullptr) return 0;
    DB& db = *connection;
    SQLHSTMT h = db.hstmt[0];
    Finish(h, 0);
    char16_t name[257] = {};
    SQLLEN nameLength = 0;
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText("select name from master..sysdatabases(nolock)"), SQL_NTS), h) ||
        !db.SQLSuccess(SQLBindCol(h, 1, SQL_C_WCHAR, name, sizeof name, &nameLength), h))
        return Fail(db, h, "dbobject", __LINE__);
    // Cleared after the query succeeded, so a failure to run it keeps the previous list. A failure
    // during fetching leaves the names read up to then.
    m_names.clear();
    m_cursor = 0;
    for (;;) {
        const int row = Fetch(db, h);
        if (row < 0) return Fail(db, h, "dbobject", __LINE__);
        if (row == 0) break;
        const char16_t* interned = InternFetched(name, nameLength, 256);
        if (interned == nullptr) return Finish(h, 0);
        m_names.push_back(interned);
    }
    return Finish(h, 1);
}

// Reads the first stream of database names and returns without looking at the rest of the file.
int CDBList::LoadFromFile(const std::u16string& schemaFile) {
    using namespace SchemaFile;
    CVlogMtf reader;
    if (!OpenSchemaFile(reader, schemaFile)) return 0;
    m_names.clear();
    m_cursor = 0;
    uint8_t record[kMaxRecordSize];
    for (;;) {
        char tag[4];
        int end = 0;
        if (!reader.NextSchemaStream(tag, &end)) return 0;
        // Reaching the end without such a stream still counts as success, with an empty list.
        if (end) return 1;
        if (std::memcmp(tag, kDatabaseTag, 4) != 0) continue;
        for (;;) {
            uint32_t length = 0;
            if (!reader.ReadSchemaRecord(record, sizeof record, &length, &end)) return 0;
            if (end || length == 0) return 1;
            std::u16string name;
            if (!RecordName(record, length, kDatabaseHeadSize, kDatabaseNameLengthOffset, &name)) {
                SbxSetLastErrorMsg(kDamagedRecord);
                return 0;
            }
            const char16_t* interned = InternName(name.data(), name.size());
            if (interned == nullptr) return 0;
            m_names.push_back(interned);
        }
    }
}

// Returns null after the last name; the cursor goes back to the start only when a list is loaded
// again.
const char16_t* CDBList::GetNextDBName() { return m_cursor < m_names.size() ? m_names[m_cursor++] : nullptr; }

// Reads the leading digits of a size in kilobytes and returns bytes: "120 KB" stops at the blank
// and gives 120 * 1024 = 122880. Null, or text without leading digits, gives 0.
uint64_t SpaceUsedBytes(const char* text) {
    if (text == nullptr) return 0;
    uint64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + static_cast<uint64_t>(*text - '0');
    return n * 1024;
}

// Returns the bytes of data and indexes together as sp_spaceused reports them. A result of 0 can
// mean an empty table, a missing argument or a failure, and failures of the statements are logged.
uint64_t GetTableSpaceUsed(DB* connection, const char16_t* tableName) {
    if (connection == nullptr || tableName == nullptr) return 0;
    DB& db = *connection;
    SQLHSTMT h = db.hstmt[0];
    Finish(h, 0);
    char name[1024] = {};
    WideCharToAcp(name, sizeof name, tableName);
    // sp_spaceused looks in the current database, and temporary tables live in tempdb. For a name
    // starting with '#' the connection is switched there, and back() has to return it on each way
    // out after that.
    const bool temporary = name[0] == '#';
    auto back = [&]() {
        if (!temporary) return;
        const std::string use = "use " + QuoteName(db.GetDatabaseName());
        SQLExecDirect(h, SqlText(use.c_str()), SQL_NTS);
        Finish(h, 0);
    };
    auto failed = [&]() -> uint64_t {
        // The error text is fetched before Finish, while the failed call's diagnostics are still
        // there.
        SbxLog(LogError, "Error querying table size for '%s'.\n %s", name, db.GetSTMTError());
        Finish(h, 0);
        back();
        return 0;
    };
    if (temporary) {
        if (!db.SQLSuccess(SQLExecDirect(h, SqlText("use [tempdb]"), SQL_NTS), h)) return failed();
        Finish(h, 0);
    }
    std::string literal;
    for (const char* p = name; *p != '\0'; ++p) {
        literal.push_back(*p);
        // Doubles each quote so that the name stays one literal: o'brien is sent as 'o''brien'.
        if (*p == '\'') literal.push_back('\'');
    }
    const std::string sql = "exec sp_spaceused '" + literal + "'";
    char data[65] = {}, index[65] = {};
    SQLLEN dataLength = 0, indexLength = 0;
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
        !db.SQLSuccess(SQLBindCol(h, 4, SQL_C_CHAR, data, sizeof data, &dataLength), h) ||
        !db.SQLSuccess(SQLBindCol(h, 5, SQL_C_CHAR, index, sizeof index, &indexLength), h))
        return failed();
    const int row = Fetch(db, h);
    if (row < 0) return failed();
    uint64_t bytes = 0;
    // Columns 4 and 5 are the data and index sizes. With "120 KB" and "16 KB" the sum is 136 *
    // 1024 = 139264; a NULL column adds 0, and no row at all leaves the total at 0.
    if (row > 0)
        bytes = (dataLength == SQL_NULL_DATA ? 0 : SpaceUsedBytes(data)) +
                (indexLength == SQL_NULL_DATA ? 0 : SpaceUsedBytes(index));
    Finish(h, 0);
    back();
    return bytes;
}
