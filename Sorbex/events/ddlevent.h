// Schema, permission and security events found in the log: among the
// records that browsing reads, the record that opens such a change (its
// trigger), the rest of its transaction, and three statements rebuilt from
// the system-table rows: a short text naming the change, the statement
// that repeats it (redo) and the one that reverses it (undo).
//
// Names in these statements come from the log and can be chosen by anyone
// who may create objects, so every identifier is written in brackets with
// "]" doubled and every literal in quotes with "'" doubled: a crafted name
// cannot add a statement to a text an administrator runs later.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/browse.h"
#include "events/logevent.h"
#include "events/mssystables.h"

class CColDescHash;
class CDBObject;
class CVlog;
struct CColumn;

// The 24 event-kind flags of Sbx_FilterDbEvents, by byte.
enum DbEventFlag : int {
    kFlagAddAppRole = 0,
    kFlagAddRole,
    kFlagAddColumn,
    kFlagDropColumn,
    kFlagCreateFunction,
    kFlagCreateIndex,
    kFlagCreateProcedure,
    kFlagCreateTable,
    kFlagCreateTrigger,
    kFlagCreateView,
    kFlagDeny,
    kFlagDropAppRole,
    kFlagDropFunction,
    kFlagDropIndex,
    kFlagDropProcedure,
    kFlagDropRole,
    kFlagDropTable,
    kFlagDropTrigger,
    kFlagDropView,
    kFlagGrant,
    kFlagGrantDbAccess,
    kFlagRevoke,
    kFlagRevokeDbAccess,
    kFlagTruncateTable,
    kDbEventFlagCount
};

// Kinds of objects by their sysobjects xtype.
enum ObjectKind : int {
    kKindCheckConstraint = 1000,
    kKindDefault,
    kKindForeignKey,
    kKindPrimaryKey,
    kKindUnique,
    kKindLog,
    kKindScalarFunction,
    kKindInlineFunction,
    kKindTableFunction,
    kKindProcedure,
    kKindReplicationFilter,
    kKindSystemTable,
    kKindTrigger,
    kKindUserTable,
    kKindView,
    kKindExtendedProcedure,
    kKindUnknown
};
int ObjectKindOf(const char* xtype);
const char* ObjectKindName(int kind);
inline bool IsFunctionKind(int k) { return k >= kKindScalarFunction && k <= kKindTableFunction; }
inline bool IsProcedureKind(int k) {
    return k == kKindProcedure || k == kKindReplicationFilter || k == kKindExtendedProcedure;
}

constexpr int32_t kActionGrant = 100, kActionRevoke = 101, kActionDeny = 102, kActionAny = 103, kActionNone = -100;
struct PermAction {
    int32_t code = kActionNone;
    uint8_t grantOption = 0;
    uint8_t cascade = 0;
    uint8_t columnList = 0;
};

// "[name]" with "]" doubled; "'text'" with "'" doubled.
std::u16string QuoteIdentifier(const std::u16string& name);
std::u16string QuoteLiteral(const std::u16string& text);
// A name as the dictionary gives it ("owner.name" from a server, the name
// alone from a schema file), each part quoted.
std::u16string QuoteDictionaryName(const char16_t* name);
// The definition of a column for CREATE TABLE and ALTER TABLE ADD.
std::u16string GetColumnDefinitionText(const SysColumnsRow& column);
// A syscolumns row as a column definition; its name points into the row.
void ColumnFromSysColumnsRow(const SysColumnsRow& row, CColumn* column);
// The identity seed and increment of a column's autoval digits, printed by
// its type; both empty for a type without them.
void IdentityValues(const SysColumnsRow& column, std::u16string* seed, std::u16string* increment);

// The root of the event classes below browse.h's interface: the event's
// reader, its trigger LSN and its system tables.
class MsDdlEventBase : public MsDdlEvent {
public:
    ~MsDdlEventBase() override;
    virtual int IsDdlEvent() { return 1; }
    uint32_t HasSourceText() override { return 0; }
    // Binds the system tables: -1 when one is missing, else 1.
    virtual int Init(CDBObject* dictionary, CColDescHash* columns);
    // True when the record opens an event of this class; a true answer
    // binds the reader to the log and keeps the record's LSN.
    virtual bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) = 0;
    uint32_t GetObjectId() override { return 0; }
    virtual const char16_t* GetObjectName() { return nullptr; }
    LSN GetTriggerLsn() override { return m_triggerLsn; }

protected:
    void BindTrigger(CVlog& log, const LSN& lsn);
    // Reads the trigger record again, then every record of its transaction
    // (which must have committed) in log order. 1, or -1 after logging.
    template <class OnTrigger, class OnRecord>
    int ReadTransaction(OnTrigger&& onTrigger, OnRecord&& onRecord);
    CDBObject* Dictionary() const { return m_sysTables.Dictionary(); }
    // "[owner].[name]" of an object's uid and name.
    std::u16string FormatOwnerName(int16_t uid, const char16_t* name) const;
    // A user's name, or the uid in decimal when the dictionary has none.
    std::u16string GetUserNameText(int16_t uid) const;
    // The dictionary's name of a table, quoted; "<%d>" when unknown.
    std::u16string TableText(uint32_t objectId, bool* known = nullptr) const;

    LogEventReader m_reader;
    LSN m_triggerLsn{};
    MsSysTables m_sysTables;
    std::u16string m_sql, m_redo, m_undo;  // the texts built last
};

class MsDropIndexEvent;

class MsTableEvent : public MsDdlEventBase {
public:
    explicit MsTableEvent(uint8_t columnOperation);
    ~MsTableEvent() override;
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override { return AnalyzeTable(); }
    uint32_t GetObjectId() override { return static_cast<uint32_t>(m_object.id); }
    const char16_t* GetObjectName() override { return m_object.name; }
    const SysObjectsRow& Object() const { return m_object; }
    const std::vector<std::unique_ptr<SysColumnsRow>>& Columns() const { return m_columns; }

protected:
    // The sysobjects row of the record: 1 with it, 0 for a row of another
    // table, -1 when it cannot be decoded.
    int LoadTableRow(const uint8_t* record, SysObjectsRow* row);
    // The record inserts (for a create; deletes, for a drop) the sysobjects
    // row of a user or system table.
    bool sysObjectsInsertIsATable(const uint8_t* record);
    int AnalyzeTable();
    const std::u16string& CreateTableText();
    const std::u16string& DropTableText();

    SysObjectsRow m_object{};
    std::vector<std::unique_ptr<SysColumnsRow>> m_columns;  // ascending colorder
    std::u16string m_createText, m_dropText;
    std::unique_ptr<MsDropIndexEvent> m_dropIndex;
    bool m_clusteredFound = false;
    uint8_t m_columnOperation;
};

class MsCreateTableEvent : public MsTableEvent {
public:
    MsCreateTableEvent();
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
};

class MsDropTableEvent : public MsTableEvent {
public:
    MsDropTableEvent();
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
    // Gives the event a drop-index sub-event that finds the table's
    // clustered index row among the transaction's records. 1 or 0.
    int NewDropIndexEvent();
    // The column at index of the dropped table as a column definition (its
    // name interned): 1; *end 1 past the last; 0 for a negative index.
    int GetColumnDef(int32_t index, CColumn* definition, int32_t* end) const;
    MsDropIndexEvent* GetDropIndexEvent() const { return m_dropIndex.get(); }
    bool IsClusteredIndexFound() const { return m_clusteredFound; }
};

constexpr uint32_t kIndexNameChars = 259;
constexpr uint32_t kIndexMaxKeys = 256;

class MsIndexEvent : public MsTableEvent {
public:
    explicit MsIndexEvent(uint8_t rowOperation);
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override { return AnalyzeIndexRow(); }
    uint32_t GetObjectId() override { return static_cast<uint32_t>(m_tableId); }
    const char16_t* GetObjectName() override { return m_indexName.c_str(); }
    // "[" name "]" as the table of the texts when the dictionary does not
    // know the table.
    void SetTableName(const char16_t* name);
    int32_t GetIndexId() const { return m_indexId; }
    int32_t GetKeyCount() const { return m_keyCount; }
    const int32_t* GetKeys() const { return m_keys; }
    int32_t GetStatus() const { return m_status; }

protected:
    int AnalyzeIndexRow();
    const std::u16string& CreateIndexText();
    const std::u16string& DropIndexText();
    std::u16string IndexTableText() const;

    int32_t m_keyCount = 0;
    int32_t m_status = 0;
    int32_t m_tableId = 0;
    int32_t m_indexId = 0;
    std::u16string m_indexName;
    int32_t m_keys[kIndexMaxKeys] = {};
    std::u16string m_createIndexText, m_dropIndexText;
    std::u16string m_tableName;
    uint8_t m_rowOperation;
};

class MsCreateIndexEvent : public MsIndexEvent {
public:
    MsCreateIndexEvent();
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
};

class MsDropIndexEvent : public MsIndexEvent {
public:
    MsDropIndexEvent();
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
};

class MsSysObjectEvent : public MsDdlEventBase {
public:
    explicit MsSysObjectEvent(bool create);
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override { return CollectSourceText(); }
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
    uint32_t HasSourceText() override;
    uint32_t GetObjectId() override { return static_cast<uint32_t>(m_object.id); }
    const char16_t* GetObjectName() override { return m_object.name; }
    int GetKind() const { return m_kind; }
    bool IsEncrypted() const { return m_encrypted; }

protected:
    // The record inserts (deletes, for a drop) the sysobjects row of a
    // view, procedure, function, trigger, rule or default: it keeps the row.
    bool sysObjectsInsertIsATopLevelCommand(const uint8_t* record);
    int CollectSourceText();
    bool HasStatements() const;
    const std::u16string& ObjectText();
    const std::u16string& DropObjectText();

    SysObjectsRow m_object{};
    int m_kind = kKindUnknown;
    std::unique_ptr<SysCommentsRow> m_comments;
    // The source text from the syscomments chunks, as UTF-16 code units.
    std::u16string m_source;
    bool m_encrypted = false;
    bool m_create;
};

class MsCreateObjectEvent : public MsSysObjectEvent {
public:
    MsCreateObjectEvent() : MsSysObjectEvent(true) {}
};
class MsDropObjectEvent : public MsSysObjectEvent {
public:
    MsDropObjectEvent() : MsSysObjectEvent(false) {}
};

class MsAddColumnEvent : public MsDdlEventBase {
public:
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override;
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
    uint32_t GetObjectId() override { return m_tableId; }
    const char16_t* GetObjectName() override { return m_tableName; }

private:
    // The record raises a table's sysobjects info (its column count): it
    // keeps the table.
    bool sysObjectsTableInfoIncremented(const uint8_t* record, const LSN& lsn);
    // The syscolumns rows the transaction inserts for the table.
    int AnalyzeAddedColumns();

    const char16_t* m_tableName = nullptr;  // the dictionary's
    uint32_t m_tableId = 0;
    std::vector<std::unique_ptr<SysColumnsRow>> m_added;  // log order
};

class MsDropColumnEvent : public MsDdlEventBase {
public:
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override { return 1; }
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
    uint32_t GetObjectId() override { return static_cast<uint32_t>(m_column.id); }
    const char16_t* GetObjectName() override { return m_tableName; }

private:
    bool isDropEvent(CVlog& log, const uint8_t* record, const LSN& lsn);

    const char16_t* m_tableName = nullptr;
    SysColumnsRow m_column{};
    int32_t m_droppedTableId = 0;
    XactId m_droppedXact{};
    bool m_droppedSeen = false;
};

class MsTruncateTableEvent : public MsDdlEventBase {
public:
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override { return 1; }
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
    uint32_t GetObjectId() override { return m_tableId; }
    const char16_t* GetObjectName() override { return m_tableName.c_str(); }

private:
    bool FindTruncatedTable(CVlog& log, const uint8_t* record, const LSN& lsn);

    std::u16string m_tableName;
    uint32_t m_tableId = 0;
};

class MsPermissionEvent : public MsDdlEventBase {
public:
    MsPermissionEvent();
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override { return m_result; }
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
    uint32_t GetObjectId() override { return static_cast<uint32_t>(m_row->id > 0 ? m_row->id : 0); }
    const char16_t* GetObjectName() override { return m_objectName.c_str(); }
    const PermAction& Action1() const { return m_action1; }
    const PermAction& Action2() const { return m_action2; }
    // One permission bit's changes into the two actions.
    static void ResolveBit(int a, int b, int c, int d, PermAction* action1, PermAction* action2);
    // The names of the changed bits: object or statement permissions.
    static std::u16string PermissionList(uint32_t bits, bool statement);

private:
    int AnalyzePermissionRow(const uint8_t* record, const LSN& lsn);
    void MarkColumnList();
    bool ShowsAction2() const;
    std::u16string BuildPermissionSql(const PermAction& action) const;

    std::u16string m_objectName;  // quoted; empty for statement permissions
    std::u16string m_grantee, m_grantor;
    bool m_granteeFlags[2] = {};
    bool m_grantorFlags[2] = {};
    PermAction m_action1, m_action2;
    std::unique_ptr<SysPermissionsRow> m_row;
    int m_result = -1;
};

class MsUserEvent : public MsDdlEventBase {
public:
    bool IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    int Analyze() override { return m_result; }
    int GetSql(const char16_t** text) override;
    int GetRedoSql(const char16_t** text) override;
    int GetUndoSql(const char16_t** text) override;
    const char16_t* GetObjectName() override { return m_name.c_str(); }
    bool IsInsert() const { return m_insert; }
    int16_t GetStatus() const { return m_row.status; }

private:
    int AnalyzeUserRow(const uint8_t* record);
    std::u16string AddStatement() const;
    std::u16string DropStatement() const;

    std::u16string m_name, m_login, m_owner;
    SysUsersRow m_row{};
    bool m_insert = false;
    int m_result = -1;
};

// The kinds of event reported: 24 flag bytes, all 1 at first, byte 0
// first; a nonzero flag reports its kind.
struct DbEventFilter {
    uint8_t flags[kDbEventFlagCount];
    DbEventFilter() { std::memset(flags, 1, sizeof flags); }
    bool On(int flag) const { return flags[flag] != 0; }
};

// The event analyser of an attached handle: its eleven events, asked in a
// fixed order, and the 24 flags.
class MsDdlEventLog : public IDbEventAnalyzer {
public:
    MsDdlEventLog(CDBObject* dictionary, CColDescHash* columns);
    ~MsDdlEventLog() override;
    MsDdlEvent* AnalyzeRecord(CVlog& log, const uint8_t* record, const LSN& lsn) override;
    // Copies 24 flag bytes; 24.
    int SetEventFilter(const char* kinds) override;
    const uint8_t* GetFilter() const { return m_filter.flags; }

private:
    bool On(int flag) const { return m_filter.On(flag); }

    MsCreateTableEvent m_createTable;
    MsDropTableEvent m_dropTable;
    MsCreateIndexEvent m_createIndex;
    MsDropIndexEvent m_dropIndex;
    MsCreateObjectEvent m_createObject;
    MsDropObjectEvent m_dropObject;
    MsAddColumnEvent m_addColumn;
    MsDropColumnEvent m_dropColumn;
    MsTruncateTableEvent m_truncate;
    MsPermissionEvent m_permission;
    MsUserEvent m_user;
    DbEventFilter m_filter;
};
