// The collection task's session on one audited database's log: one log
// reader handle, connected to the audited server, attached to the database's
// online log and log backups, handing out the records of the audited tables
// and operations between two LSNs with their keys and changed columns.
// One object belongs to one task's thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "CrString.h"
#include "CvTypes.h"
#include "Sorbex.h"

enum CollectMode : int {
    kCollectNoreconst = 1,
    kCollectTwoPhase = 2,
    kCollectBasetable = 3,
};

struct TRANSID {
    uint32_t low;
    uint16_t high;
};
struct transidKeyCompare {
    bool operator()(const TRANSID& a, const TRANSID& b) const {
        if (a.high != b.high) return a.high < b.high;
        return a.low < b.low;
    }
};

// Column lists: names separated by ";"; "*" first means every column.
// -1 for "*", else the number of names.
int GetFilterColumnCount(const char16_t* list);
// Compares the list name at position (up to ";" or the end) with the whole
// name; match 1 only when both agree in every character and the length.
// Returns the position behind the ";", or null at the end of the list.
const char16_t* CheckFilteredColumn(const char16_t* position, const char16_t* name, int& match);
bool IsFilteredColumn(const char16_t* name, const char16_t* list);

class CLogReader {
public:
    explicit CLogReader(const char* serverType);
    CLogReader(const char* serverType, int protocolFlag);
    ~CLogReader();
    CLogReader(const CLogReader&) = delete;
    CLogReader& operator=(const CLogReader&) = delete;

    int Connect(const char* server, const char* login, const char* password);
    void Disconnect();
    int Attach(const char* database, int includeOnlineLog, int useBackups, uint32_t backupCount,
               const char* const* backupFiles, long& out1, int& out2, CollectMode mode, int noreconstBlobs);
    void Dettach();
    int DisconnectWithBackupRenaming(const char* directory, int action);

    int SetDefaultFilter();
    int FilterTable(const char* table, const char* logicalKey, const char* includeColumns, const char* opFilter);
    int InsertTable(const char16_t* table, const char16_t* logicalKey, const char16_t* includeColumns,
                    const char16_t* opFilter);
    int SetPerformanceFilter(int flag);
    int SetSecurityFilter(int flag);
    // Tables of the map whose name the log reader's table filter resolved.
    uint32_t GetFilteredTableCount() const { return m_filteredTables; }

    void ResetMarkers();
    int SetLogAddressRange(const char* startText, const char* endText);
    int SetLogPosition(const LSN& lsn);
    int SetLogPosition(const char* text);
    int RewindLog();
    void SetDirection(int forward);
    int GetCheckPoint(SYSTEMTIME& time, char* lsnText);
    int GetLogStart(SYSTEMTIME& time);
    void GetStartLSNRange(LSN& lsn) const { lsn = m_rangeStart; }
    void GetLastReadLogAddress(char* text) const;
    static int ConvertLSNToLogAddressString(const LSN& lsn, char* text);
    static int ConvertLogAddressStringToLSN(const char* text, LSN& lsn);

    int GetNextRecord(LOGREC_HDR* record, int flags, int& eof);
    int IsAbortedTransaction(LOGREC_HDR* record);
    void ListAbortedXacts();
    int GetNextAbortedXact(uint16_t& high, uint32_t& low, int& eof);
    int IsClusteredTable(uint32_t objectId);
    void ListTables();
    int GetNextTable(char* name, uint32_t size, uint32_t& objectId, int& isSystem, int& eof);

    static bool IsHalfOfUpdate(const LOGREC_HDR& record);
    static int IsInsertRecord(const LOGREC_HDR& record);
    static int IsUpdateRecord(const LOGREC_HDR& record);
    static int IsDeleteRecord(const LOGREC_HDR& record);
    static int IsInternalRecord(const LOGREC_HDR& record);
    static int IsXactBeginRecord(const LOGREC_HDR& record) { return record.opcode == 128; }
    static int IsXactCommitRecord(const LOGREC_HDR& record) { return record.opcode == 129; }
    static int IsXactAbortRecord(const LOGREC_HDR& record) { return record.opcode == 130; }
    static int IsDML(const LOGREC_HDR& record);

    int DecodeKey(LOGREC_HDR* record);
    int GetNextKeyData(char*& name, uint8_t*& value, int& eof);
    int DecodeData(LOGREC_HDR* record);
    int GetNextColumnData(char*& name, uint8_t*& after, uint8_t*& before, uint32_t& zero, int& eof);

    int GetUID(uint32_t uid, char* name, uint32_t size);
    static void GetOpCodeLit(const LOGREC_HDR& record, char* text, uint32_t size);
    static void GetContextLit(int context, char* text, uint32_t size);
    const char* GetErrorText();
    const char* GetGapString() const { return m_gapText.c_str(); }
    const char* GetServerName() const { return m_serverName.c_str(); }
    const char* GetDBName() const { return m_databaseName.c_str(); }
    CollectMode GetCollectMode() const { return m_mode; }
    int GetInfo() const { return 0; }

private:
    struct TableEntry {
        std::u16string logicalKey;
        int logicalKeyCount = 0;
        std::u16string includeColumns;
        int includeCount = 0;
        bool insert = false;
        bool remove = false;
        bool update = false;
    };
    struct NoCaseLess {
        bool operator()(const std::u16string& a, const std::u16string& b) const;
    };
    const TableEntry* FindTable(const char16_t* name) const;
    int HandOutName(const char16_t* wide, char*& name);

    CSorbex* m_handle = nullptr;
    std::string m_serverName;
    std::string m_databaseName;
    CollectMode m_mode = kCollectBasetable;
    int m_recordStatus = 0;
    int m_decodeOp = 0;
    LSN m_lastRead{};
    LSN m_rangeStart{};
    LSN m_rangeEnd{};
    LOG_SUMMARY m_summary{};
    std::set<TRANSID, transidKeyCompare> m_aborted;
    std::set<TRANSID, transidKeyCompare>::const_iterator m_abortedCursor;
    std::string m_errorText;
    std::string m_gapText;
    std::map<std::u16string, TableEntry, NoCaseLess> m_tables;
    uint32_t m_filteredTables = 0;
    // Decode state.
    const char16_t* m_keyList = nullptr;
    int m_keyCount = 0;
    const char16_t* m_includeList = nullptr;
    int m_includeCount = 0;
    int m_handedOut = 0;
    bool m_keysFromLogicalKey = false;
    char m_nameBuffer[65536];
};
