// The audit configuration of the trace packager: the interface through
// which every part of a packaging run asks what is audited (IAuditConfig),
// the in-memory model of audited databases, tables and procedure rules that
// answers it (AuditedObjects), and its loader from the instance's
// configuration database (CAuditConfig).
//
// Names are compared as SQL Server compares them: database names under the
// server's collation, object, owner and procedure names under the collation
// of their database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Collation.h"
#include "Path.h"

namespace ODBC {
class Connection;
}

// The kinds of IsObjectAudited.
constexpr int kAuditKindSelect = 1;
constexpr int kAuditKindOperation = 2;

// The name that stands for any database and any procedure.
extern const char16_t* const g_anyName;

class IAuditConfig {
public:
    virtual ~IAuditConfig() = default;
    virtual void Load() = 0;
    virtual std::u16string GetInstanceName() const = 0;
    // Empty when no audited database has the id.
    virtual std::u16string GetDatabaseName(uint32_t productDatabaseId) const = 0;
    virtual std::u16string GetDatabaseNameByMssqlId(int16_t dbid) const = 0;
    // 0 when no audited database has the id.
    virtual uint32_t GetVantrelDatabaseId(int16_t dbid) const = 0;
    // False (and *id untouched) when no audited database has the name.
    virtual bool GetVantrelDatabaseIdByName(const std::u16string& name, uint32_t* id) const = 0;
    virtual bool GetMssqlDatabaseId(const std::u16string& name, int16_t* dbid) const = 0;
    virtual Path GetDataFileDirectory() const = 0;
    // Counted strings; a pointer may be null when its length is 0. The outs
    // stay untouched when the answer is false.
    virtual bool IsObjectAudited(int kind, const char16_t* database, size_t databaseLength, const char16_t* owner,
                                 size_t ownerLength, const char16_t* object, size_t objectLength,
                                 uint32_t* productDatabaseId, uint32_t* objectId) = 0;
    virtual bool IsProcedureAudited(const char16_t* database, size_t databaseLength, const char16_t* procedure,
                                    size_t procedureLength) = 0;
};

struct AuditedDatabase {
    uint32_t productId;
    int16_t mssqlId;
    std::u16string name;
    MssqlCollation collation;
};

struct AuditedObject {
    const AuditedDatabase* database;
    uint32_t objectId;
    std::u16string owner;
    std::u16string name;
    bool selectAudited;
};

struct AuditedProcedure {
    const AuditedDatabase* database;  // null: any database
    std::u16string name;              // "*": any procedure of the database
    bool audited;
};

class AuditedObjects : public IAuditConfig {
public:
    AuditedObjects() = default;
    AuditedObjects(const AuditedObjects&) = delete;
    AuditedObjects& operator=(const AuditedObjects&) = delete;

    std::u16string GetInstanceName() const override { return m_instanceName; }
    std::u16string GetDatabaseName(uint32_t productDatabaseId) const override;
    std::u16string GetDatabaseNameByMssqlId(int16_t dbid) const override;
    uint32_t GetVantrelDatabaseId(int16_t dbid) const override;
    bool GetVantrelDatabaseIdByName(const std::u16string& name, uint32_t* id) const override;
    bool GetMssqlDatabaseId(const std::u16string& name, int16_t* dbid) const override;
    Path GetDataFileDirectory() const override { return m_dataFileDirectory; }
    bool IsObjectAudited(int kind, const char16_t* database, size_t databaseLength, const char16_t* owner,
                         size_t ownerLength, const char16_t* object, size_t objectLength, uint32_t* productDatabaseId,
                         uint32_t* objectId) override;
    bool IsProcedureAudited(const char16_t* database, size_t databaseLength, const char16_t* procedure,
                            size_t procedureLength) override;

    void SetInstanceName(const std::u16string& name) { m_instanceName = name; }
    void SetDataFileDirectory(const Path& directory) { m_dataFileDirectory = directory; }
    void SetServerCollation(const MssqlCollation& collation);
    bool AddDatabase(uint32_t productId, int16_t mssqlId, const std::u16string& name, const MssqlCollation& collation);
    bool AddObject(const std::u16string& database, uint32_t objectId, const std::u16string& owner,
                   const std::u16string& name, const std::u16string& operationFilter);
    bool AddProcedure(const std::u16string& database, const std::u16string& procedure, bool audited);
    const AuditedDatabase* FindDatabaseByName(const std::u16string& name) const;
    // The databases in name order (server collation).
    const std::vector<AuditedDatabase*>& DatabasesByName() const { return m_databasesByName; }
    const MssqlCollation& GetServerCollation() const { return m_serverCollation; }

private:
    const AuditedObject* FindObject(const std::u16string& database, const std::u16string& owner,
                                    const std::u16string& object);
    // Absent database: any database. Null when no rule compares equal.
    const AuditedProcedure* FindProcedure(const std::u16string* database, const std::u16string& procedure);
    void SortObjects();
    void SortProcedures();
    int CompareObjects(const AuditedObject& a, const AuditedObject& b) const;
    int CompareProcedures(const AuditedProcedure& a, const AuditedProcedure& b) const;

    std::u16string m_instanceName;
    Path m_dataFileDirectory;
    MssqlCollation m_serverCollation;
    std::map<uint32_t, std::unique_ptr<AuditedDatabase>> m_databasesByProductId;
    std::map<int, AuditedDatabase*> m_databasesByMssqlId;
    std::vector<AuditedDatabase*> m_databasesByName;  // sorted under m_serverCollation
    std::vector<std::unique_ptr<AuditedObject>> m_objects;
    bool m_objectsSorted = true;
    std::vector<AuditedProcedure> m_procedures;
    bool m_proceduresSorted = true;
};

// A letter, then letters, digits or underscores.
bool IsRegularIdentifier(const std::u16string& name);
// The name unchanged when it is a regular identifier, else "[name]" with
// every "]" doubled.
std::u16string QuoteIdentifier(const std::u16string& name);
// The general form: opening character, the text with every closing
// character doubled, closing character.
std::u16string QuoteIdentifier(const std::u16string& name, char16_t opening, char16_t closing);

// The configuration of one instance, read from its configuration database
// "corvane" over a trusted connection.
class CAuditConfig : public AuditedObjects {
public:
    explicit CAuditConfig(const char16_t* instanceName);
    void Load() override;

    // The connection string of the packager's connections to an instance.
    static std::u16string ConnectionString(const std::u16string& instanceName);

private:
    std::u16string LoadServerCollation(ODBC::Connection& connection);
    void LoadDatabases(ODBC::Connection& connection, const std::u16string& serverCollation);
    void LoadTables(ODBC::Connection& connection, uint32_t productId, const std::u16string& database);
    void LoadProcedures(ODBC::Connection& connection);
    void LoadDataFileDirectory(ODBC::Connection& connection);
};

// The configuration database of every instance.
extern const char16_t* const g_configDatabase;
