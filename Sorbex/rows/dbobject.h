// The dictionary of the attached database (CDBObject): objects, indexes,
// users and logins loaded once from the server's system tables or from a
// schema file, aliases of dropped tables, and the trace-name lists; the list
// of the server's databases (CDBList); and the size of a table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CvTypes.h"
#include "records/browse.h"

class DB;

// The hash of every integer-keyed map of the log reader: the key below 32,
// else the key shifted right by 4.
inline uint32_t HashKey(uint32_t key) { return key < 32 ? key : key >> 4; }

// The event-data table of the configuration database that the server
// components process fills.
constexpr const char* kEventDataTable = "corvAuditCollectEventData";

class CDBObject : public IObjectNames {
public:
    explicit CDBObject(DB* connection);
    explicit CDBObject(const std::u16string& schemaFile);
    ~CDBObject();
    CDBObject(const CDBObject&) = delete;
    CDBObject& operator=(const CDBObject&) = delete;

    int Load(const char* databaseName);
    void SetConnectionInfo(const char* server, const char* database, const char* login, const char* password);

    const char16_t* GetObjectName(uint32_t objectId, char* type, int* found);
    void GetFullTableName(uint32_t objectId, char* type, std::u16string* text, int* found);
    int GetObjectInfo(uint32_t objectId, std::u16string* name, std::string* typeText);
    int IsKnownObject(uint32_t objectId) const;
    int GetObjectIdByName(const char* database, const char16_t* name, uint32_t* objectId, char* type);
    int FindObjectIdByName(const char16_t* name, uint32_t* objectId) const;
    void ListTables();
    const char16_t* GetNextTableName(uint32_t* objectId, char* type);
    int AddObject(const char16_t* name, uint32_t objectId);
    void SetObjectAlias(uint32_t objectId, uint32_t aliasId);
    int GetObjectAlias(uint32_t objectId, uint32_t* aliasId) const;

    void ListIndexes();
    int GetNextIndex(const char16_t** name, uint32_t* objectId, uint16_t* indexId);
    const char16_t* GetIndexName(uint32_t objectId, uint16_t indexId);
    const char16_t* ObjectNameOf(uint32_t objectId, char* type) override {
        int found = 0;
        const char16_t* name = GetObjectName(objectId, type, &found);
        return found ? name : nullptr;
    }
    const char16_t* IndexNameOf(uint32_t objectId, uint16_t indexId) override { return GetIndexName(objectId, indexId); }

    void ListUidNames();
    int GetNextUidName(const char16_t** name, uint16_t* uid, int* end);
    const char16_t* GetUidName(uint16_t uid);
    const char16_t* GetSuidName(uint16_t suid);
    int GetUserValue(uint16_t uid) const;
    int IsGroupOrRole(uint16_t uid) const;
    const char16_t* FindLoginBySid(const uint8_t* sid, uint32_t length) const;

    void ListNTNames() { m_nameCursor[0] = 0; }
    void ListSqlNames() { m_nameCursor[1] = 0; }
    void ListAppNames() { m_nameCursor[2] = 0; }
    void ListHostNames() { m_nameCursor[3] = 0; }
    int GetNextNTName(const char16_t** name, int* end) { return NextName(0, name, end); }
    int GetNextSqlName(const char16_t** name, int* end) { return NextName(1, name, end); }
    int GetNextAppName(const char16_t** name, int* end) { return NextName(2, name, end); }
    int GetNextHostName(const char16_t** name, int* end) { return NextName(3, name, end); }

    const std::string& GetDatabaseName() const { return m_databaseName; }
    size_t GetObjectCount() const { return m_objects.size(); }

private:
    struct Object {
        char type;
        const char16_t* name;
    };
    struct User {
        const char16_t* name;
        uint16_t uid;
        int ntGroup, sqlRole, appRole;
    };
    struct Login {
        const char16_t* name;
        std::vector<uint8_t> sid;
    };
    struct KeyHash {
        size_t operator()(uint32_t key) const { return HashKey(key); }
    };
    struct UidHash {
        size_t operator()(uint16_t uid) const { return uid / 16u; }
    };

    int LoadObjects(const std::string& db);
    int LoadIndexes(const std::string& db);
    int LoadUsers(const std::string& db);
    int LoadLogins();
    int LoadTraceNames();
    int LoadFromFile();
    int NextName(int list, const char16_t** name, int* end);
    void PutObject(uint32_t objectId, char type, const char16_t* name);
    const char16_t* NumberText(char16_t* buffer, int64_t value);

    DB* m_db;  // none in file mode
    bool m_fileMode;
    std::u16string m_schemaFile;
    std::string m_databaseName;  // at most 255 characters
    std::unordered_map<uint32_t, Object, KeyHash> m_objects;
    std::vector<std::pair<std::u16string, uint32_t>> m_systemTables;
    std::map<std::pair<uint32_t, uint16_t>, const char16_t*> m_indexes;
    std::unordered_map<uint16_t, User, UidHash> m_users;
    std::vector<uint16_t> m_userOrder;
    std::unordered_map<uint32_t, uint32_t, KeyHash> m_aliases;
    std::vector<Login> m_logins;
    std::vector<const char16_t*> m_names[4];  // NT users, SQL logins, applications, hosts
    size_t m_nameCursor[4] = {};
    std::unordered_map<uint32_t, Object, KeyHash>::const_iterator m_objectCursor;
    bool m_objectCursorSet = false;
    std::map<std::pair<uint32_t, uint16_t>, const char16_t*>::const_iterator m_indexCursor;
    bool m_indexCursorSet = false;
    size_t m_userCursor = 0;
    std::unique_ptr<DB> m_traceDb;
    std::string m_server, m_traceDatabase, m_login, m_password;
    char16_t m_objectText[16] = {}, m_indexText[16] = {}, m_uidText[16] = {}, m_suidText[16] = {};
};

class CDBList {
public:
    CDBList();
    int Load(DB* connection);
    int LoadFromFile(const std::u16string& schemaFile);
    // The next name; null at the end.
    const char16_t* GetNextDBName();
    void Rewind() { m_cursor = 0; }
    size_t GetCount() const { return m_names.size(); }

private:
    std::vector<const char16_t*> m_names;
    size_t m_cursor = 0;
};

// Bytes of data plus index space of a table from sp_spaceused, 0 on failure.
uint64_t GetTableSpaceUsed(DB* connection, const char16_t* tableName);
// One text of sp_spaceused ("1024 KB"): the number times 1024; 0 for none.
uint64_t SpaceUsedBytes(const char* text);
