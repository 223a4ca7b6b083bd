#include "LogReader.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "AcpConversion.h"
#include "BackupFiles.h"
#include "CommandLine.h"
#include "Logger.h"
#include "Reporting.h"
#include "log/filelist.h"

namespace {

constexpr char16_t kNoName[] = u"";

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string Widen(const char* text) {
    if (!text || !*text) return {};
    std::vector<char16_t> buffer(std::strlen(text) + 1);
    if (TCharToWideChar(buffer.data(), static_cast<DWORD>(buffer.size()), text) < 0) return {};
    return std::u16string(buffer.data());
}

void Narrow(const char16_t* wide, char* out, uint32_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (wide) WideCharToTChar(out, size, wide);
}

void LogHandleError(CLogReader& reader, LogSeverity severity) {
    const char* text = reader.GetErrorText();
    if (severity == LogWarning) CvWarning("%s\n", text); else CvError("%s\n", text);
}

}  // namespace

int GetFilterColumnCount(const char16_t* list) {
    if (!list || !*list) return 0;
    if (list[0] == u'*') return -1;
    int count = list[0] != u';' ? 1 : 0;
    for (const char16_t* p = list; *p; ++p)
        if (*p == u';' && p[1] != u'\0') ++count;
    return count;
}

const char16_t* CheckFilteredColumn(const char16_t* position, const char16_t* name, int& match) {
    match = 0;
    if (!position) return nullptr;
    const char16_t* end = position;
    while (*end && *end != u';') ++end;
    const size_t listLength = static_cast<size_t>(end - position);
    const size_t nameLength = name ? std::char_traits<char16_t>::length(name) : 0;
    if (name && listLength == nameLength && std::char_traits<char16_t>::compare(position, name, nameLength) == 0)
        match = 1;
    return *end == u';' ? end + 1 : nullptr;
}

bool IsFilteredColumn(const char16_t* name, const char16_t* list) {
    if (!list || !name) return false;
    if (list[0] == u'*') return true;
    if (!*name) return false;
    for (const char16_t* p = list; p && *p;) {
        int match = 0;
        p = CheckFilteredColumn(p, name, match);
        if (match) return true;
    }
    return false;
}

bool CLogReader::NoCaseLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

CLogReader::CLogReader(const char* serverType) : CLogReader(serverType, 1) {}

CLogReader::CLogReader(const char* /*serverType*/, int protocolFlag) {
    m_nameBuffer[0] = '\0';
    ResetMarkers();
    m_abortedCursor = m_aborted.end();
    m_handle = Sbx_Allocate();
    if (m_handle && protocolFlag) Sbx_SetProtocol(1, m_handle);
}

CLogReader::~CLogReader() {
    if (m_handle) {
        Sbx_DetachLog(m_handle);
        Sbx_Disconnect(m_handle);
        Sbx_Free(m_handle);
    }
}

const char* CLogReader::GetErrorText() {
    if (!m_handle) {
        m_errorText = "Invalid Sbx Handle";
    } else {
        const char* text = Sbx_GetErrorTxt(m_handle);
        m_errorText = text ? text : "";
    }
    return m_errorText.c_str();
}

int CLogReader::Connect(const char* server, const char* login, const char* password) {
    m_serverName = server ? std::string(server).substr(0, 259) : std::string();
    ResetMarkers();
    if (!m_handle) return 0;
    if (!Sbx_Connect(server, login, password, m_handle)) {
        LogHandleError(*this, LogError);
        return 0;
    }
    return 1;
}

void CLogReader::Disconnect() {
    m_serverName.clear();
    m_databaseName.clear();
    if (m_handle) Sbx_Disconnect(m_handle);
}

int CLogReader::Attach(const char* database, int includeOnlineLog, int useBackups, uint32_t backupCount,
                       const char* const* backupFiles, long& out1, int& out2, CollectMode mode, int noreconstBlobs) {
    if (!m_handle) return 0;
    m_databaseName = database ? std::string(database).substr(0, 259) : std::string();
    ResetMarkers();
    m_mode = mode;
    int32_t internal = 0, flag = 0, contiguous = 1;
    int ok;
    if (mode == kCollectBasetable) {
        ok = Sbx_Audit_Attach(database, includeOnlineLog, backupCount, backupFiles, useBackups, &internal, &flag,
                              &contiguous, m_handle);
    } else {
        ok = Sbx_AttachVirtualLog(database, includeOnlineLog, useBackups, backupCount, backupFiles, &internal,
                                  &flag, &contiguous, m_handle);
        if (ok) Sbx_SetBrowseDirection(0, m_handle);
    }
    out1 = internal;
    out2 = flag;
    if (!ok) return 0;
    const char* gaps = Sbx_GetErrorTxt(m_handle);
    m_gapText = gaps ? gaps : "";
    if (!contiguous) {
        LastErrorString().Format(
            "Contiguous log data is not available for Audited Server=%s Database=%s.  Some data may not be "
            "captured.\n",
            g_run.targetServer.c_str(), m_databaseName.c_str());
        ReportWarning();
        LastErrorString() = "";
    }
    if (!Sbx_GetLogSummary(&m_summary, m_handle)) return 0;
    if (!SetDefaultFilter()) return 0;
    if (noreconstBlobs) Sbx_SetNoreconstBlobs(1, m_handle);
    return 1;
}

void CLogReader::Dettach() {
    m_databaseName.clear();
    m_tables.clear();
    m_filteredTables = 0;
    if (m_handle) Sbx_DetachLog(m_handle);
}

// The attached file list is an object of the log reader's library, which
// shows only its Sbx_ functions: its type information stays inside, so the
// run-time type check of the virtual calls is left out here.
__attribute__((no_sanitize("vptr"))) int CLogReader::DisconnectWithBackupRenaming(const char* directory,
                                                                                  int action) {
    if (!m_handle) return 0;
    CFileList* list = Sbx_GetAttachedFileList(m_handle);
    if (!list) {
        CvWarning("The log files attached for database %s could not be listed; its log backups stay in place.\n%s\n",
                  m_databaseName.c_str(), GetErrorText());
        return 0;
    }
    // Copies of the names: the list goes with the detach.
    std::vector<std::string> names;
    const uint32_t count = list->GetBackupFileCount();
    const char* const* files = list->GetBackupFileNames();
    for (uint32_t i = 0; i < count && files; ++i)
        if (files[i]) names.emplace_back(files[i]);
    CvDebug("CLogReader::DisconnectWithBackupRenaming(), %s, %u log backups attached, action %d",
            m_databaseName.c_str(), static_cast<unsigned>(names.size()), action);
    Dettach();
    Disconnect();
    std::vector<const char*> pointers;
    for (const std::string& n : names) pointers.push_back(n.c_str());
    if (action == 1)
        RenameBackupFiles(pointers.data(), static_cast<uint32_t>(pointers.size()), directory);
    else if (action == 2)
        DeleteBackupFiles(pointers.data(), static_cast<uint32_t>(pointers.size()));
    list->Release();
    return 1;
}

int CLogReader::SetDefaultFilter() {
    if (!m_handle) return 0;
    Sbx_ResetFilter(m_handle);
    for (int op : {2, 3, 4, 6}) Sbx_FilterOpCode(op, m_handle);
    Sbx_FilterUserData(1, m_handle);
    return 1;
}

int CLogReader::FilterTable(const char* table, const char* logicalKey, const char* includeColumns,
                            const char* opFilter) {
    if (!m_handle || !table) return 0;
    std::u16string wideTable = Widen(table);
    if (wideTable.size() > 257) wideTable.resize(257);
    const std::u16string key = Widen(logicalKey), include = Widen(includeColumns), ops = Widen(opFilter);
    if (!InsertTable(wideTable.c_str(), key.c_str(), include.c_str(), ops.c_str())) return 0;
    const int ok = Sbx_FilterTableName(wideTable.c_str(), m_handle);
    if (ok) ++m_filteredTables;
    return ok;
}

int CLogReader::InsertTable(const char16_t* table, const char16_t* logicalKey, const char16_t* includeColumns,
                            const char16_t* opFilter) {
    if (!table) return 0;
    TableEntry entry;
    if (logicalKey && *logicalKey) {
        entry.logicalKey = logicalKey;
        entry.logicalKeyCount = GetFilterColumnCount(logicalKey);
    }
    if (includeColumns && *includeColumns) {
        entry.includeColumns = includeColumns;
        entry.includeCount = GetFilterColumnCount(includeColumns);
    }
    const std::u16string ops = opFilter ? opFilter : u"";
    if (ops.empty()) {
        entry.insert = entry.remove = entry.update = true;
    } else {
        entry.insert = ops.find(u"INSERT") != std::u16string::npos;
        entry.remove = ops.find(u"DELETE") != std::u16string::npos;
        entry.update = ops.find(u"UPDATE") != std::u16string::npos;
    }
    m_tables.emplace(std::u16string(table), std::move(entry));  // a table already present keeps its entry
    return 1;
}

int CLogReader::SetPerformanceFilter(int) {
    if (m_handle) Sbx_FilterUserData(0, m_handle);
    return 1;
}
int CLogReader::SetSecurityFilter(int) {
    if (m_handle) Sbx_FilterUserData(0, m_handle);
    return 1;
}

void CLogReader::ResetMarkers() {
    m_lastRead = LSN{};
    m_rangeStart = LSN{};
    m_rangeEnd = LSN{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF};
    m_summary = LOG_SUMMARY{};
    m_tables.clear();
    m_filteredTables = 0;
}

int CLogReader::SetLogAddressRange(const char* startText, const char* endText) {
    LSN lsn{};
    m_rangeStart = (startText && ConvertLogAddressStringToLSN(startText, lsn)) ? lsn : LSN{};
    m_rangeEnd = (endText && ConvertLogAddressStringToLSN(endText, lsn)) ? lsn
                                                                      : LSN{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF};
    return 1;
}

int CLogReader::SetLogPosition(const LSN& lsn) {
    if (!m_handle) return 0;
    if (!Sbx_SetLogPosition(lsn.vlfNum, lsn.blockNum, lsn.slotNum, m_handle)) {
        LogHandleError(*this, LogError);
        return 0;
    }
    return 1;
}

int CLogReader::SetLogPosition(const char* text) {
    LSN lsn{};
    if (!ConvertLogAddressStringToLSN(text, lsn)) return 0;
    return SetLogPosition(lsn);
}

int CLogReader::RewindLog() {
    if (!m_handle) return 0;
    if (!Sbx_RewindLog(m_handle)) {
        LogHandleError(*this, LogError);
        return 0;
    }
    return 1;
}

void CLogReader::SetDirection(int forward) {
    if (m_handle) Sbx_SetBrowseDirection(forward ? 0 : 1, m_handle);
}

int CLogReader::GetCheckPoint(SYSTEMTIME& time, char* lsnText) {
    if (!m_handle) return 0;
    time = m_summary.endTime;
    if (lsnText) ConvertLSNToLogAddressString(m_summary.lastCkptLsn, lsnText);
    return 1;
}

int CLogReader::GetLogStart(SYSTEMTIME& time) {
    if (!m_handle) return 0;
    time = m_summary.firstTime;
    return 1;
}

void CLogReader::GetLastReadLogAddress(char* text) const { ConvertLSNToLogAddressString(m_lastRead, text); }

int CLogReader::ConvertLSNToLogAddressString(const LSN& lsn, char* text) {
    if (!text) return 0;
    std::snprintf(text, 32, "%x:%x:%x", lsn.vlfNum, lsn.blockNum, lsn.slotNum);
    return 1;
}

int CLogReader::ConvertLogAddressStringToLSN(const char* text, LSN& lsn) {
    if (!text) return 0;
    const size_t length = std::strlen(text);
    if (length < 5 || length > 26) return 0;
    // Exactly three hexadecimal parts separated by two colons.
    uint64_t parts[3] = {0, 0, 0};
    int part = 0, digits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == ':') {
            if (digits == 0 || ++part > 2) return 0;
            digits = 0;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return 0;
        parts[part] = parts[part] * 16 + static_cast<uint64_t>(v);
        if (parts[part] > 0xFFFFFFFFu) return 0;
        ++digits;
    }
    if (part != 2 || digits == 0 || parts[2] > 0xFFFF) return 0;
    lsn.vlfNum = static_cast<uint32_t>(parts[0]);
    lsn.blockNum = static_cast<uint32_t>(parts[1]);
    lsn.slotNum = static_cast<uint16_t>(parts[2]);
    return 1;
}

const CLogReader::TableEntry* CLogReader::FindTable(const char16_t* name) const {
    if (!name) return nullptr;
    auto it = m_tables.find(std::u16string(name));
    return it == m_tables.end() ? nullptr : &it->second;
}

int CLogReader::GetNextRecord(LOGREC_HDR* record, int flags, int& eof) {
    if (!m_handle || !record) return 0;
    eof = 0;
    LSN previous{};
    for (;;) {
        int32_t status = 0, end = 0;
        m_recordStatus = 0;
        if (!Sbx_Audit_GetNextLogRecord(record, flags, &end, &status, nullptr, m_handle)) return 0;
        if (end) {
            eof = 1;
            return 1;
        }
        const LSN& lsn = record->lsn;
        if (m_mode == kCollectBasetable) {
            if (CompareLsn(lsn, m_rangeEnd) >= 0) continue;
            if (CompareLsn(lsn, m_rangeStart) <= 0) {
                eof = 1;
                return 1;
            }
            if (previous.vlfNum != 0 && CompareLsn(lsn, previous) >= 0) {
                CvDebug("CLogReader::GetNextRecord(), unexpected error. %x.%x.%x >= last lsn", lsn.vlfNum,
                        lsn.blockNum, lsn.slotNum);
                return 0;
            }
        } else {
            if (CompareLsn(lsn, m_rangeStart) <= 0) continue;
            if (CompareLsn(lsn, m_rangeEnd) >= 0) {
                eof = 1;
                return 1;
            }
            if (previous.vlfNum != 0 && CompareLsn(lsn, previous) <= 0) {
                CvDebug("CLogReader::GetNextRecord(), unexpected error. %x.%x.%x <= last lsn", lsn.vlfNum,
                        lsn.blockNum, lsn.slotNum);
                return 0;
            }
        }
        previous = lsn;
        m_recordStatus = status;
        if (!record->objectName) continue;
        const TableEntry* table = FindTable(record->objectName);
        bool handOut = true;
        if (table) {
            const bool half = IsHalfOfUpdate(*record);
            switch (record->opcode) {
                case 2: handOut = half ? table->update : table->insert; break;
                case 3: handOut = !half && table->remove; break;
                case 4:
                case 6: handOut = table->update; break;
                default: handOut = false; break;
            }
        }
        if (!handOut) continue;
        m_lastRead = lsn;
        return 1;
    }
}

int CLogReader::IsAbortedTransaction(LOGREC_HDR* record) {
    if (!m_handle || !record) return 0;
    LSN begin{};
    int32_t aborted = 0;
    if (!Sbx_Audit_IsAbortedTransactions(record, &begin, &aborted, m_handle)) return 0;
    if (aborted && CompareLsn(begin, m_rangeStart) < 0)
        m_aborted.insert(TRANSID{record->xactId.low, record->xactId.high});
    return aborted ? 1 : 0;
}

void CLogReader::ListAbortedXacts() { m_abortedCursor = m_aborted.begin(); }

int CLogReader::GetNextAbortedXact(uint16_t& high, uint32_t& low, int& eof) {
    eof = 0;
    if (m_abortedCursor == m_aborted.end()) {
        eof = 1;
        return 1;
    }
    high = m_abortedCursor->high;
    low = m_abortedCursor->low;
    ++m_abortedCursor;
    return 1;
}

int CLogReader::IsClusteredTable(uint32_t objectId) {
    if (!m_handle) return 0;
    uint32_t columns = 0;
    int32_t clustered = 0;
    if (!Sbx_GetColumnInfo(static_cast<int32_t>(objectId), &columns, &clustered, m_handle)) return 0;
    return clustered > 0 ? 1 : 0;
}

void CLogReader::ListTables() {
    if (m_handle) Sbx_ListTables(m_handle);
}

int CLogReader::GetNextTable(char* name, uint32_t size, uint32_t& objectId, int& isSystem, int& eof) {
    if (!m_handle) return 0;
    eof = 0;
    for (;;) {
        int32_t id = 0;
        char type = 0;
        const char16_t* table = Sbx_GetNextTableName(&id, &type, m_handle);
        if (!table) {
            eof = 1;
            return 1;
        }
        if (!FindTable(table)) continue;
        objectId = static_cast<uint32_t>(id);
        isSystem = type == 'S' ? 1 : 0;
        Narrow(table, name, size);
        return 1;
    }
}

bool CLogReader::IsHalfOfUpdate(const LOGREC_HDR& record) {
    // Bit 0 of byte 26 of the record body (the record is 52 bytes or more).
    return record.body && record.length >= 52 && (record.body[26] & 1) != 0;
}

int CLogReader::IsInsertRecord(const LOGREC_HDR& r) { return r.opcode == 2 && !IsHalfOfUpdate(r); }
int CLogReader::IsUpdateRecord(const LOGREC_HDR& r) {
    return r.opcode == 4 || r.opcode == 6 || ((r.opcode == 2 || r.opcode == 3) && IsHalfOfUpdate(r));
}
int CLogReader::IsDeleteRecord(const LOGREC_HDR& r) { return r.opcode == 3 && !IsHalfOfUpdate(r); }
int CLogReader::IsInternalRecord(const LOGREC_HDR& r) {
    return r.opcode != 2 && r.opcode != 3 && r.opcode != 4 && r.opcode != 6;
}
int CLogReader::IsDML(const LOGREC_HDR& r) { return !IsInternalRecord(r) && (r.flagBits & 1) == 0; }

int CLogReader::DecodeKey(LOGREC_HDR* record) {
    if (!m_handle || !record) return 0;
    m_keysFromLogicalKey = m_recordStatus == 0;
    m_decodeOp = record->opcode;
    const TableEntry* table = FindTable(record->objectName);
    m_keyList = table ? table->logicalKey.c_str() : kNoName;
    m_keyCount = table ? table->logicalKeyCount : 0;
    m_handedOut = 0;
    if (!record->objectName) return 0;
    return Sbx_Audit_DecodeKey(record, m_recordStatus, m_handle);
}

int CLogReader::HandOutName(const char16_t* wide, char*& name) {
    Narrow(wide, m_nameBuffer, sizeof m_nameBuffer);
    name = m_nameBuffer;
    return 1;
}

int CLogReader::GetNextKeyData(char*& name, uint8_t*& value, int& eof) {
    if (!m_handle) return 0;
    eof = 0;
    name = nullptr;
    value = nullptr;
    const char16_t* wide = nullptr;
    const char* text = nullptr;
    if (!m_keysFromLogicalKey && (m_decodeOp == 4 || m_decodeOp == 6)) {
        int32_t end = 0;
        if (!Sbx_GetNextKeyData(&wide, &text, &end, m_handle)) return 0;
        eof = end;
        if (end) return 1;
        value = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
        return HandOutName(wide, name);
    }
    if (m_decodeOp != 2 && m_decodeOp != 3 && m_decodeOp != 4 && m_decodeOp != 6) return 0;
    // A logical key of "*" (count -1) hands out nothing: every column is not a key.
    if (m_keyCount <= 0 || m_handedOut >= m_keyCount) {
        eof = 1;
        return 1;
    }
    ++m_handedOut;
    for (;;) {
        int32_t end = 0;
        if (!Sbx_GetNextColumnData(&wide, &text, &end, m_handle)) return 0;
        if (end) {
            eof = 1;
            return 1;
        }
        if (IsFilteredColumn(wide, m_keyList)) break;
    }
    value = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    return HandOutName(wide, name);
}

int CLogReader::DecodeData(LOGREC_HDR* record) {
    if (!m_handle || !record) return 0;
    const TableEntry* table = FindTable(record->objectName);
    m_includeList = table && !table->includeColumns.empty() ? table->includeColumns.c_str() : nullptr;
    m_includeCount = table ? table->includeCount : 0;
    m_handedOut = 0;
    if (!record->objectName) return 0;
    if (record->opcode == 2 && IsHalfOfUpdate(*record)) {
        LOGREC_HDR partner{};
        int32_t end = 0;
        if (!Sbx_Audit_GetInsDelPartner(record, &partner, &end, m_handle)) {
            LogHandleError(*this, LogWarning);
            return 0;
        }
        if (end) {
            CvWarning("Unexpected eof\n");
            return 0;
        }
        m_decodeOp = 4;
        if (!Sbx_Audit_DecodeData2(&partner, record, m_handle)) {
            LogHandleError(*this, LogWarning);
            return 0;
        }
        return 1;
    }
    m_decodeOp = record->opcode;
    if (!Sbx_Audit_DecodeData(record, m_recordStatus, m_handle)) {
        LogHandleError(*this, LogWarning);
        return 0;
    }
    return 1;
}

int CLogReader::GetNextColumnData(char*& name, uint8_t*& after, uint8_t*& before, uint32_t& zero, int& eof) {
    name = nullptr;
    after = before = nullptr;
    zero = 0;
    eof = 0;
    if (!m_handle) return 0;
    if (m_includeList && m_includeCount > 0 && m_handedOut >= m_includeCount) {
        eof = 1;
        return 1;
    }
    for (;;) {
        const char16_t* wide = nullptr;
        const char* a = nullptr;
        const char* b = nullptr;
        int32_t end = 0;
        uint32_t length = 0;
        switch (m_decodeOp) {
            case 2:
                if (!Sbx_GetNextColumnData(&wide, &a, &end, m_handle)) return 0;
                break;
            case 3:
                if (!Sbx_GetNextColumnData(&wide, &b, &end, m_handle)) return 0;
                break;
            case 4:
            case 6:
                if (!Sbx_GetNextModifyData(&wide, &length, &b, &a, &end, m_handle)) return 0;
                break;
            default:
                m_decodeOp = 0;
                LastErrorCode() = 0x80004001u;
                return 0;
        }
        if (end) {
            eof = 1;
            return 1;
        }
        if (m_includeList && !IsFilteredColumn(wide, m_includeList)) continue;
        after = reinterpret_cast<uint8_t*>(const_cast<char*>(a));
        before = reinterpret_cast<uint8_t*>(const_cast<char*>(b));
        ++m_handedOut;
        return HandOutName(wide, name);
    }
}

int CLogReader::GetUID(uint32_t uid, char* name, uint32_t size) {
    if (!m_handle || !name) return 0;
    const char16_t* wide = Sbx_GetUidName(static_cast<int32_t>(uid), m_handle);
    if (!wide) return 0;
    Narrow(wide, name, size);
    return 1;
}

void CLogReader::GetOpCodeLit(const LOGREC_HDR& record, char* text, uint32_t size) {
    const char* lit = nullptr;
    switch (record.opcode) {
        case 0: lit = "NULL"; break;
        case 1: lit = "FORMAT_PAGE"; break;
        case 2: lit = IsHalfOfUpdate(record) ? "UPDATE" : "INSERT"; break;
        case 3: lit = IsHalfOfUpdate(record) ? "UPDATE" : "DELETE"; break;
        case 4: lit = "UPDATE"; break;
        case 5: lit = "MODIFY_HEADER"; break;
        case 6: lit = "UPDATE"; break;
        case 7: lit = "SET_BITS"; break;
        case 8: lit = "SET_MASK_BITS"; break;
        case 9: lit = "DELTA_SYSIND"; break;
        case 10: lit = "SET_FREE_SPACE"; break;
        case 11: lit = "DELETE_SPLIT"; break;
        case 12: lit = "UNDO_DELETE_SPLIT"; break;
        case 13: lit = "EXPUNGE_ROWS"; break;
        case 16: lit = "FILE_HDR_MODIF"; break;
        case 128: lit = "BEGIN_XACT"; break;
        case 129: lit = "COMMIT_XACT"; break;
        case 130: lit = "ABORT_XACT"; break;
        case 136: lit = "MARK_DDL"; break;
        case 150: lit = "BEGIN_CKPT"; break;
        case 152: lit = "XACT_CKPT"; break;
        case 153: lit = "END_CKPT"; break;
        case 154: lit = "BUF_WRITE"; break;
        case 170: lit = "SORT_BEGIN"; break;
        case 173: lit = "CREATE_INDEX"; break;
        default: break;
    }
    if (lit) std::snprintf(text, size, "%s", lit);
    else std::snprintf(text, size, "?? unknown (%d)", record.opcode);
}

void CLogReader::GetContextLit(int context, char* text, uint32_t size) {
    static const char* const kContexts[] = {
        "NULL", "HEAP", "CLUSTERED", "INDEX_LEAF", "INDEX_INTERIOR", "TEXT_MIX", "TEXT_TREE", "DISTRIBUTION",
        "GAM", "SGAM", "IAM", "PFS", "IDENTITY_VALUE", "OBJECT_ID", "NONSYS_SPLIT", "CLUSTERED_BULK",
        "INDEX_LEAF_BULK", "FILE_HEADER", "SCHEMA_VERSION", "MARK_AS_GHOST", "BOOT_PAGE", "SYSCONFIG_PAGE",
        "SORT_MIX", "BOOT_PAGE_CKPT"};
    if (context >= 0 && context < static_cast<int>(sizeof kContexts / sizeof kContexts[0]))
        std::snprintf(text, size, "%s", kContexts[context]);
    else
        std::snprintf(text, size, "?? unknown (%d)", context);
}
