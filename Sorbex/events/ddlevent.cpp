#include "events/ddlevent.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CvFormat.h"
#include "StringUtil.h"
#include "events/EventSession.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/StringArena.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/dbobject.h"
#include "rows/format.h"
#include "log/logblock.h"
#include "log/vlog.h"
#include "rows/modrow.h"
#include "rows/page.h"

namespace {

// syscomments.status bits: the text is scrambled (WITH ENCRYPTION), and the
// text is kept compressed, a byte to a character, rather than as UTF-16.
constexpr int32_t kCommentEncrypted = 0x1;
constexpr int32_t kCommentCompressed = 0x2;

std::u16string Widen(const char* text) {
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

std::u16string Number(long long value) { return Widen(std::to_string(value).c_str()); }

bool SameXact(const XactId& a, const XactId& b) { return a.low == b.low && a.high == b.high; }

bool IsModifyContext(const uint8_t* raw) {
    const uint8_t context = raw[kLogRecordContextOffset];
    return context == LCX_HEAP || context == LCX_CLUSTERED || context == LCX_MARK_AS_GHOST;
}

int Give(const std::u16string& text, const char16_t** out) {
    *out = text.c_str();
    return 1;
}
int None(const char16_t** out) {
    *out = nullptr;
    return -2;
}

// The value of a decimal key or column text.
long ParseLong(const char* text) { return text != nullptr ? std::strtol(text, nullptr, 10) : 0; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A run of hex digits as bytes, two digits a byte; false for a bad digit.
bool RunBytes(const char* digits, size_t count, std::vector<uint8_t>* bytes) {
    bytes->clear();
    for (size_t i = 0; i + 1 < count; i += 2) {
        const int hi = HexValue(digits[i]), lo = HexValue(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// The first `width` bytes, least significant first, zero-extended.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
}

std::u16string IdentityText(const SysColumnsRow& c, const std::vector<uint8_t>& run) {
    switch (c.xtype) {
        case XType::kTinyInt: return Number(static_cast<uint8_t>(LittleEndian(run, 1)));
        case XType::kSmallInt: return Number(static_cast<int16_t>(LittleEndian(run, 2)));
        case XType::kInt: return Number(static_cast<int32_t>(LittleEndian(run, 4)));
        case XType::kBigInt: return Number(static_cast<int64_t>(LittleEndian(run, 8)));
        case XType::kDecimal:
        case XType::kNumeric: {
            // The first three bytes of the run are passed over.
            if (run.size() <= 3) return std::u16string();
            char text[128] = {};
            if (!FormatDecimalValue(c.xtype, c.xprec, c.xscale, run.data() + 3, static_cast<uint32_t>(run.size() - 3),
                                    text, sizeof text))
                return std::u16string();
            return Widen(text);
        }
        default: return std::u16string();
    }
}

}  // namespace

int ObjectKindOf(const char* xtype) {
    static const struct {
        const char* xtype;
        int kind;
    } kKinds[] = {{"C ", kKindCheckConstraint}, {"D ", kKindDefault}, {"F ", kKindForeignKey},
                  {"PK", kKindPrimaryKey},      {"UQ", kKindUnique},  {"L ", kKindLog},
                  {"FN", kKindScalarFunction},  {"IF", kKindInlineFunction}, {"TF", kKindTableFunction},
                  {"P ", kKindProcedure},       {"RF", kKindReplicationFilter}, {"S ", kKindSystemTable},
                  {"TR", kKindTrigger},         {"U ", kKindUserTable}, {"V ", kKindView},
                  {"X ", kKindExtendedProcedure}};
    for (const auto& k : kKinds)
        if (std::strncmp(xtype, k.xtype, 2) == 0) return k.kind;
    return kKindUnknown;
}

const char* ObjectKindName(int kind) {
    static const char* const kNames[] = {"CHECK CONSTRAINT",
                                         "DEFAULT OR DEFAULT CONSTRAINT",
                                         "FOREIGN KEY CONSTRAINT",
                                         "PRIMARY KEY CONSTRAINT",
                                         "UNIQUE CONSTRAINT",
                                         "LOG",
                                         "SCALAR FUNCTION",
                                         "INLINED TABLE-FUNCTION",
                                         "TABLE FUNCTION",
                                         "STORED PROCEDURE",
                                         "REPLICATION FILTER STORED PROCEDURE",
                                         "SYSTEM TABLE",
                                         "TRIGGER",
                                         "USER TABLE",
                                         "VIEW",
                                         "EXTENDED STORED PROCEDURE",
                                         "UNKNOWN-OBJECT"};
    if (kind < kKindCheckConstraint || kind > kKindUnknown) kind = kKindUnknown;
    return kNames[kind - kKindCheckConstraint];
}

std::u16string QuoteIdentifier(const std::u16string& name) {
    std::u16string out = u"[";
    for (char16_t c : name) {
        out.push_back(c);
        if (c == u']') out.push_back(u']');
    }
    out.push_back(u']');
    return out;
}

std::u16string QuoteLiteral(const std::u16string& text) {
    std::u16string out = u"'";
    for (char16_t c : text) {
        out.push_back(c);
        if (c == u'\'') out.push_back(u'\'');
    }
    out.push_back(u'\'');
    return out;
}

std::u16string QuoteDictionaryName(const char16_t* name) {
    const std::u16string n = name != nullptr ? name : u"";
    const size_t dot = n.find(u'.');
    if (dot == std::u16string::npos) return QuoteIdentifier(n);
    return QuoteIdentifier(n.substr(0, dot)) + u"." + QuoteIdentifier(n.substr(dot + 1));
}

void IdentityValues(const SysColumnsRow& column, std::u16string* seed, std::u16string* increment) {
    seed->clear();
    increment->clear();
    const size_t digits = std::strlen(column.autoval);
    if (digits < 2) return;
    const size_t n = (digits - 2) / 3;
    if (n == 0) return;
    std::vector<uint8_t> run;
    if (RunBytes(column.autoval + n, n, &run)) *seed = IdentityText(column, run);
    if (RunBytes(column.autoval + 2 * n, n, &run)) *increment = IdentityText(column, run);
}

std::u16string GetColumnDefinitionText(const SysColumnsRow& c) {
    std::u16string s = QuoteIdentifier(c.name) + u" ";
    char type[64] = {};
    if (FormatColumnType(c.xtype, static_cast<uint16_t>(c.length), c.xprec, c.xscale, type, sizeof type))
        s += Widen(type);
    else
        s += Widen(CvFormat("<UNKNOWN TYPE: xtype=%d, length=%d, xprec=%d, xscale=%d>", c.xtype, c.length, c.xprec,
                            c.xscale)
                       .c_str());
    if (c.HasUserType()) s += Widen(CvFormat("/* WARNING: user type %d not recreated here! */", c.xusertype).c_str());
    if (c.IsRowGuidCol()) s += u" ROWGUIDCOL";
    if (c.IsComputed()) s += u" /* WARNING: Computed column expression not recreated here! */";
    if (c.HasDefault()) s += u" /* WARNING: DEFAULT expression not recreated here! */";
    if (c.IsIdentity()) {
        std::u16string seed, increment;
        IdentityValues(c, &seed, &increment);
        s += u" IDENTITY(" + seed + u"," + increment + u")";
        if (c.IsNotForReplication()) s += u" NOT FOR REPLICATION";
    }
    if (!c.IsNullable()) s += u" NOT NULL";
    return s;
}

// ---- The root -----------------------------------------------------------------

MsDdlEventBase::~MsDdlEventBase() = default;

int MsDdlEventBase::Init(CDBObject* dictionary, CColDescHash* columns) { return m_sysTables.Init(dictionary, columns); }

void MsDdlEventBase::BindTrigger(CVlog& log, const LSN& lsn) {
    m_reader.Attach(&log);
    m_triggerLsn = lsn;
}

template <class OnTrigger, class OnRecord>
int MsDdlEventBase::ReadTransaction(OnTrigger&& onTrigger, OnRecord&& onRecord) {
    if (m_reader.SetPosition(m_triggerLsn) < 0) {
        SbxLog(LogError, "Db event analysis failed.  Unable to set the log position to lsn %s", LsnToString(m_triggerLsn));
        return -1;
    }
    const uint8_t* record = nullptr;
    LSN lsn{};
    if (m_reader.GetNextRecord(&record, &lsn) < 1) {
        SbxLog(LogError, "Db event analysis failed.  Unable to get the next log record.");
        return -1;
    }
    const XactId xact = RecordXactId(record);
    const int first = onTrigger(record, lsn);
    if (first <= 0) return first;
    if (m_reader.SetTransaction(m_triggerLsn, xact) != 1) {
        SbxLog(LogError, "Db event analysis failed.  Unable to set the log position to transaction id %s",
               XactIdToString(xact));
        return -1;
    }
    for (;;) {
        const int read = m_reader.getNextTransRecord(&record, &lsn);
        if (read == 0) return 1;
        if (read < 0) {
            SbxLog(LogError, "Db event analysis failed.  Failed getting next transaction record");
            return -1;
        }
        const int step = onRecord(record, lsn);
        if (step < 0) return -1;
        if (step == 0) return 1;
    }
}

std::u16string MsDdlEventBase::GetUserNameText(int16_t uid) const {
    const char16_t* owner = Dictionary() != nullptr ? Dictionary()->GetUidName(static_cast<uint16_t>(uid)) : nullptr;
    return owner != nullptr ? std::u16string(owner) : Number(uid);
}

std::u16string MsDdlEventBase::FormatOwnerName(int16_t uid, const char16_t* name) const {
    return QuoteIdentifier(GetUserNameText(uid)) + u"." + QuoteIdentifier(name);
}

std::u16string MsDdlEventBase::TableText(uint32_t objectId, bool* known) const {
    int found = 0;
    char type = 0;
    const char16_t* name = Dictionary() != nullptr ? Dictionary()->GetObjectName(objectId, &type, &found) : nullptr;
    if (known != nullptr) *known = found != 0;
    if (found) return QuoteDictionaryName(name);
    return u"<" + Number(static_cast<int32_t>(objectId)) + u">";
}

// ---- Tables -------------------------------------------------------------------

MsTableEvent::MsTableEvent(uint8_t columnOperation) : m_columnOperation(columnOperation) {}
MsTableEvent::~MsTableEvent() = default;

int MsTableEvent::LoadTableRow(const uint8_t* record, SysObjectsRow* row) {
    if (!m_sysTables.CarriesRowOf(kSysObjects, record)) return 0;
    return DecodeSysObjectsRow(record, m_sysTables.Row(kSysObjects), row) < 0 ? -1 : 1;
}

bool MsTableEvent::sysObjectsInsertIsATable(const uint8_t* record) {
    if (RecordOpcode(record) != m_columnOperation) return false;
    SysObjectsRow row;
    const int loaded = LoadTableRow(record, &row);
    if (loaded < 0) {
        SbxLog(LogError, "MsCreateTableEvent::sysObjectsInsertIsATable() failed on DecodeRow");
        return false;
    }
    return loaded > 0 && (std::strcmp(row.xtype, "U ") == 0 || std::strcmp(row.xtype, "S ") == 0);
}

bool MsTableEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (!sysObjectsInsertIsATable(record)) return false;
    BindTrigger(log, lsn);
    return true;
}

int MsTableEvent::AnalyzeTable() {
    m_columns.clear();
    m_clusteredFound = false;
    return ReadTransaction(
        [&](const uint8_t* record, const LSN&) -> int {
            if (LoadTableRow(record, &m_object) <= 0) {
                SbxLog(LogError, "Failed getting table information from sysobjects log record");
                return -1;
            }
            return 1;
        },
        [&](const uint8_t* record, const LSN& lsn) -> int {
            if (m_dropIndex && !m_clusteredFound && m_dropIndex->IsTrigger(*m_reader.GetLog(), record, lsn)) {
                // The sub-event reads the record again, which leaves the log
                // where this reading stands.
                if (m_dropIndex->Analyze() >= 0 && m_dropIndex->GetObjectId() == static_cast<uint32_t>(m_object.id) &&
                    m_dropIndex->GetIndexId() == 1)
                    m_clusteredFound = true;
                return 1;
            }
            if (RecordOpcode(record) != m_columnOperation || !m_sysTables.CarriesRowOf(kSysColumns, record)) return 1;
            auto column = std::make_unique<SysColumnsRow>();
            const int decoded = DecodeSysColumnsRow(record, m_sysTables.Row(kSysColumns), column.get(), &m_object.id);
            if (decoded == 0) return 1;
            if (decoded < 0) {
                SbxLog(LogError, "Failed getting column information from syscolumns log record");
                return -1;
            }
            auto at = std::find_if(m_columns.begin(), m_columns.end(),
                                   [&](const auto& c) { return c->colorder > column->colorder; });
            m_columns.insert(at, std::move(column));
            return 1;
        });
}

const std::u16string& MsTableEvent::CreateTableText() {
    m_createText = u"CREATE TABLE " + FormatOwnerName(m_object.uid, m_object.name) + u" (";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i != 0) m_createText += u", ";
        m_createText += GetColumnDefinitionText(*m_columns[i]);
    }
    m_createText += u")";
    return m_createText;
}

const std::u16string& MsTableEvent::DropTableText() {
    m_dropText = u"DROP TABLE " + FormatOwnerName(m_object.uid, m_object.name);
    return m_dropText;
}

MsCreateTableEvent::MsCreateTableEvent() : MsTableEvent(LOP_INSERT_ROWS) {}
int MsCreateTableEvent::GetSql(const char16_t** text) {
    m_sql = u"CREATE TABLE " + FormatOwnerName(m_object.uid, m_object.name);
    return Give(m_sql, text);
}
int MsCreateTableEvent::GetRedoSql(const char16_t** text) { return Give(CreateTableText(), text); }
int MsCreateTableEvent::GetUndoSql(const char16_t** text) { return Give(DropTableText(), text); }

MsDropTableEvent::MsDropTableEvent() : MsTableEvent(LOP_DELETE_ROWS) {}
int MsDropTableEvent::GetSql(const char16_t** text) {
    m_sql = u"DROP TABLE " + FormatOwnerName(m_object.uid, m_object.name);
    return Give(m_sql, text);
}
int MsDropTableEvent::GetRedoSql(const char16_t** text) { return Give(DropTableText(), text); }
int MsDropTableEvent::GetUndoSql(const char16_t** text) { return Give(CreateTableText(), text); }

int MsDropTableEvent::NewDropIndexEvent() {
    if (m_dropIndex) return 1;
    m_dropIndex.reset(new (std::nothrow) MsDropIndexEvent);
    if (!m_dropIndex) {
        SbxSetLastErrorMsg("new MsDropIndexEvent returned null");
        return 0;
    }
    m_dropIndex->Init(m_sysTables.Dictionary(), m_sysTables.Columns());
    return 1;
}

int MsDropTableEvent::GetColumnDef(int32_t index, CColumn* definition, int32_t* end) const {
    *end = 0;
    if (index < 0) return 0;
    if (static_cast<size_t>(index) >= m_columns.size()) {
        *end = 1;
        return 1;
    }
    const SysColumnsRow* c = m_columns[static_cast<size_t>(index)].get();
    if (c == nullptr) return 0;
    ColumnFromSysColumnsRow(*c, definition);
    definition->name = InternName(c->name, std::char_traits<char16_t>::length(c->name));
    return definition->name != nullptr ? 1 : 0;
}

void ColumnFromSysColumnsRow(const SysColumnsRow& row, CColumn* column) {
    *column = CColumn();
    column->binary = 0;
    column->name = row.name;
    column->colid = static_cast<uint16_t>(row.colid);
    column->colstat = static_cast<uint16_t>(row.colstat);
    column->length = static_cast<uint16_t>(row.length);
    column->xoffset = row.xoffset;
    column->xprec = row.xprec;
    column->xscale = row.xscale;
    column->xtype = row.xtype;
    column->bitpos = row.bitpos;
}

// ---- Indexes ------------------------------------------------------------------

MsIndexEvent::MsIndexEvent(uint8_t rowOperation) : MsTableEvent(rowOperation), m_rowOperation(rowOperation) {}

bool MsIndexEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (RecordOpcode(record) != m_rowOperation || !m_sysTables.CarriesRowOf(kSysIndexes, record)) return false;
    auto row = std::make_unique<SysIndexesRow>();
    if (DecodeSysIndexesRow(record, m_sysTables.Row(kSysIndexes), row.get()) < 0) return false;
    if (row->indid == 0 || row->keycnt == 0) return false;
    if (m_rowOperation == LOP_INSERT_ROWS && row->indid == 255) return false;
    BindTrigger(log, lsn);
    return true;
}

void MsIndexEvent::SetTableName(const char16_t* name) { m_tableName = name != nullptr ? name : u""; }

int MsIndexEvent::AnalyzeIndexRow() {
    const char* kWrongRecord = "trigger Lsn is not pointing to the correct log record";
    const uint8_t* record = nullptr;
    LSN lsn{};
    if (m_reader.SetPosition(m_triggerLsn) < 0 || m_reader.GetNextRecord(&record, &lsn) < 1) return -1;
    const uint8_t op = RecordOpcode(record);
    if ((op != LOP_INSERT_ROWS && op != LOP_DELETE_ROWS) || !m_sysTables.CarriesRowOf(kSysIndexes, record)) {
        SbxSetLastErrorMsg(kWrongRecord);
        return -1;
    }
    auto row = std::make_unique<SysIndexesRow>();
    if (DecodeSysIndexesRow(record, m_sysTables.Row(kSysIndexes), row.get()) < 0) return -1;
    m_tableId = row->id;
    m_indexId = row->indid;
    if (m_indexId == 0) {
        SbxSetLastErrorMsg("trigger Lsn is not pointing to the correct log record (indid == 0)");
        return -1;
    }
    m_keyCount = row->keycnt;
    if (m_keyCount == 0) {
        SbxSetLastErrorMsg("trigger Lsn is not pointing to the correct log record (m_keycnt == 0)");
        return -1;
    }
    m_status = row->status;
    if (row->keysLength == 0) {
        SbxSetLastErrorMsg("keys are not present in the sysindexes row");
        return -1;
    }
    // keycnt and the keys value come from the row: both must fit.
    const uint32_t entry = row->keysLength == static_cast<uint32_t>(m_keyCount) * 24u ? 24u : 32u;
    if (m_keyCount < 0 || static_cast<uint32_t>(m_keyCount) > kIndexMaxKeys ||
        static_cast<uint32_t>(m_keyCount) * entry > row->keysLength) {
        SbxSetLastErrorMsg(CvFormat("the keys of the sysindexes row do not hold its %d keys", m_keyCount).c_str());
        return -1;
    }
    const uint32_t colidOffset = entry == 24u ? 8u : 16u;
    for (int32_t i = 0; i < m_keyCount; ++i)
        m_keys[i] = ByteIo::GetU16(row->keys + static_cast<uint32_t>(i) * entry + colidOffset);
    m_indexName = row->name;
    // A non-unique clustered key ends with the uniqueifier.
    if (m_indexId == 1 && (m_status & 0x2) == 0 && (m_status & 0x1800) == 0) --m_keyCount;
    return 1;
}

std::u16string MsIndexEvent::IndexTableText() const {
    bool known = false;
    std::u16string text = TableText(static_cast<uint32_t>(m_tableId), &known);
    if (!known && !m_tableName.empty()) return QuoteIdentifier(m_tableName);
    return text;
}

const std::u16string& MsIndexEvent::CreateIndexText() {
    const bool clustered = m_indexId == 1;
    const bool unique = (m_status & 0x2) != 0 || (m_status & 0x1800) != 0;
    m_createIndexText = clustered ? (unique ? u"CREATE UNIQUE CLUSTERED INDEX " : u"CREATE CLUSTERED INDEX ")
                                  : u"CREATE INDEX ";
    m_createIndexText += QuoteIdentifier(m_indexName) + u" ON " + IndexTableText() + u" (";
    CColumnDesc* desc = nullptr;
    if (m_sysTables.Columns() == nullptr || !m_sysTables.Columns()->GetColumnDesc(static_cast<uint32_t>(m_tableId), &desc))
        desc = nullptr;
    bool first = true;
    for (int32_t i = 0; i < m_keyCount; ++i) {
        if (m_keys[i] == 0) continue;
        if (!first) m_createIndexText += u", ";
        first = false;
        const char16_t* name = nullptr;
        if (desc != nullptr && desc->GetColumnNameById(static_cast<uint16_t>(m_keys[i]), &name) && name != nullptr)
            m_createIndexText += QuoteIdentifier(name);
        else
            m_createIndexText += Number(m_keys[i]);
    }
    m_createIndexText += u")";
    return m_createIndexText;
}

const std::u16string& MsIndexEvent::DropIndexText() {
    m_dropIndexText = u"DROP INDEX " + IndexTableText() + u"." + QuoteIdentifier(m_indexName);
    return m_dropIndexText;
}

MsCreateIndexEvent::MsCreateIndexEvent() : MsIndexEvent(LOP_INSERT_ROWS) {}
int MsCreateIndexEvent::GetSql(const char16_t** text) {
    m_sql = u"CREATE INDEX " + QuoteIdentifier(m_indexName) + u" on " + IndexTableText();
    return Give(m_sql, text);
}
int MsCreateIndexEvent::GetRedoSql(const char16_t** text) { return Give(CreateIndexText(), text); }
int MsCreateIndexEvent::GetUndoSql(const char16_t** text) { return Give(DropIndexText(), text); }

MsDropIndexEvent::MsDropIndexEvent() : MsIndexEvent(LOP_DELETE_ROWS) {}
int MsDropIndexEvent::GetSql(const char16_t** text) {
    m_sql = u"DROP INDEX " + IndexTableText() + u"." + QuoteIdentifier(m_indexName);
    return Give(m_sql, text);
}
int MsDropIndexEvent::GetRedoSql(const char16_t** text) { return Give(DropIndexText(), text); }
int MsDropIndexEvent::GetUndoSql(const char16_t** text) { return Give(CreateIndexText(), text); }

// ---- Functions, procedures, triggers, views -------------------------------------

MsSysObjectEvent::MsSysObjectEvent(bool create) : m_comments(std::make_unique<SysCommentsRow>()), m_create(create) {}

bool MsSysObjectEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (!sysObjectsInsertIsATopLevelCommand(record)) return false;
    BindTrigger(log, lsn);
    return true;
}

bool MsSysObjectEvent::sysObjectsInsertIsATopLevelCommand(const uint8_t* record) {
    const uint8_t op = m_create ? LOP_INSERT_ROWS : LOP_DELETE_ROWS;
    if (RecordOpcode(record) != op || !m_sysTables.CarriesRowOf(kSysObjects, record)) return false;
    SysObjectsRow row;
    if (DecodeSysObjectsRow(record, m_sysTables.Row(kSysObjects), &row) < 0) {
        SbxLog(LogError, "MsSysObjectEvent::sysObjectsInsertIsATopLevelCommand() failed on DecodeRow");
        return false;
    }
    const int kind = ObjectKindOf(row.xtype);
    if (kind < kKindScalarFunction || kind > kKindExtendedProcedure) return false;
    m_object = row;
    m_kind = kind;
    return true;
}

int MsSysObjectEvent::CollectSourceText() {
    m_source.clear();
    m_encrypted = false;
    const uint8_t op = m_create ? LOP_INSERT_ROWS : LOP_DELETE_ROWS;
    return ReadTransaction(
        [&](const uint8_t* record, const LSN&) -> int {
            if (!m_sysTables.CarriesRowOf(kSysObjects, record) ||
                DecodeSysObjectsRow(record, m_sysTables.Row(kSysObjects), &m_object) < 0) {
                SbxLog(LogError, "Db event analysis failed.  Unable to read the sysobjects insert.");
                return -1;
            }
            m_kind = ObjectKindOf(m_object.xtype);
            return IsFunctionKind(m_kind) || IsProcedureKind(m_kind) || m_kind == kKindTrigger || m_kind == kKindView
                       ? 1
                       : 0;
        },
        [&](const uint8_t* record, const LSN&) -> int {
            if (RecordOpcode(record) != op || !m_sysTables.CarriesRowOf(kSysComments, record)) return 1;
            const int decoded = DecodeSysCommentsRow(record, m_sysTables.Row(kSysComments), m_comments.get(), &m_object.id);
            if (decoded == 0) return 1;
            // A chunk of this object that cannot be read would leave a
            // source text with a hole in it: no text is better.
            if (decoded < 0) return -1;
            // SQL Server keeps a chunk as UTF-16 (syscomments.text is
            // nvarchar over ctext), unless its status has the compressed
            // bit 0x2: then a byte is a character. A chunk ends at 4,000
            // characters, so a surrogate pair may lie across two chunks;
            // the text is kept as UTF-16 code units and joins them again.
            const uint8_t* bytes = m_comments->ctext;
            const uint32_t length = m_comments->ctextLength;
            if (m_comments->status & kCommentCompressed) {
                for (uint32_t i = 0; i < length; ++i) m_source.push_back(static_cast<char16_t>(bytes[i]));
            } else {
                for (uint32_t i = 0; i + 1 < length; i += 2) m_source.push_back(static_cast<char16_t>(ByteIo::GetU16(bytes + i)));
            }
            if (m_comments->status & kCommentEncrypted) m_encrypted = true;
            return 1;
        });
}

bool MsSysObjectEvent::HasStatements() const {
    return (IsFunctionKind(m_kind) || IsProcedureKind(m_kind) || m_kind == kKindTrigger || m_kind == kKindView) &&
           !m_encrypted;
}

uint32_t MsSysObjectEvent::HasSourceText() {
    return IsFunctionKind(m_kind) || IsProcedureKind(m_kind) || m_kind == kKindTrigger || m_kind == kKindView ? 1 : 0;
}

const std::u16string& MsSysObjectEvent::ObjectText() {
    const std::u16string word = m_create ? u"CREATE" : u"DROP";
    const std::u16string name = FormatOwnerName(m_object.uid, m_object.name);
    const std::u16string tail = m_encrypted ? u" ... [ENCRYPTED] ..." : u"...";
    switch (m_kind) {
        case kKindScalarFunction: m_sql = word + u" /* scalar */ FUNCTION " + name + u" " + tail; break;
        case kKindInlineFunction: m_sql = word + u" /* inline */ FUNCTION " + name + u" " + tail; break;
        case kKindTableFunction: m_sql = word + u" /* multi-statement */ FUNCTION " + name + u" " + tail; break;
        case kKindProcedure: m_sql = word + u" PROCEDURE " + name + u" " + tail; break;
        case kKindReplicationFilter: m_sql = word + u" PROCEDURE " + name + u" " + tail + u" FOR REPLICATION"; break;
        case kKindTrigger: m_sql = word + u" TRIGGER " + name + u" " + tail; break;
        case kKindView: m_sql = word + u" VIEW " + name + u" " + tail; break;
        case kKindExtendedProcedure:
            m_sql = (m_create ? u"sp_addextendedproc " : u"sp_dropextendedproc ") + name + u" " + tail;
            break;
        default: m_sql = word + u" " + Widen(ObjectKindName(m_kind)) + u" " + name + u" " + tail; break;
    }
    return m_sql;
}

const std::u16string& MsSysObjectEvent::DropObjectText() {
    const std::u16string name = FormatOwnerName(m_object.uid, m_object.name);
    if (IsFunctionKind(m_kind)) m_undo = u"DROP FUNCTION " + name;
    else if (IsProcedureKind(m_kind)) m_undo = u"DROP PROCEDURE " + name;
    else if (m_kind == kKindTrigger) m_undo = u"DROP TRIGGER " + name;
    else m_undo = u"DROP VIEW " + name;
    return m_undo;
}

int MsSysObjectEvent::GetSql(const char16_t** text) { return Give(ObjectText(), text); }

int MsSysObjectEvent::GetRedoSql(const char16_t** text) {
    if (!HasStatements()) return None(text);
    if (!m_create) return Give(DropObjectText(), text);
    return Give(m_source, text);
}

int MsSysObjectEvent::GetUndoSql(const char16_t** text) {
    if (!HasStatements()) return None(text);
    if (m_create) return Give(DropObjectText(), text);
    return Give(m_source, text);
}

// ---- Columns ------------------------------------------------------------------

bool MsAddColumnEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (!sysObjectsTableInfoIncremented(record, lsn)) return false;
    BindTrigger(log, lsn);
    return true;
}

bool MsAddColumnEvent::sysObjectsTableInfoIncremented(const uint8_t* record, const LSN& lsn) {
    if (RecordOpcode(record) != LOP_MODIFY_ROW || !IsModifyContext(record) || !m_sysTables.IsOn(kSysObjects, record))
        return false;
    LOGREC_HDR hdr;
    BuildLogRecord(lsn, record, &hdr, nullptr);
    CModRow& mod = m_sysTables.Mod(kSysObjects);
    if (!mod.Decode(hdr)) {
        SbxLog(LogError, "MsAddColumnEvent::sysObjectsTableInfoIncremented() failed on DecodeData");
        return false;
    }
    const char16_t* name = nullptr;
    const char *before = nullptr, *after = nullptr;
    int end = 0;
    if (!mod.GetNextModifyData(&name, &before, &after, &end)) {
        SbxLog(LogError, "MsAddColumnEvent::sysObjectsTableInfoIncremented() failed on GetNextModifyData");
        return false;
    }
    if (end || !ColumnNameIs(name, "info")) return false;
    const char* value = nullptr;
    for (;;) {
        if (!mod.GetNextKeyData(&name, &value, &end)) {
            SbxLog(LogError, "MsAddColumnEvent::sysObjectsTableInfoIncremented() failed on GetNextkeyData");
            return false;
        }
        if (end) return false;
        if (ColumnNameIs(name, "id")) break;
    }
    const uint32_t id = static_cast<uint32_t>(ParseLong(value));
    int found = 0;
    char type = 0;
    const char16_t* table = Dictionary() != nullptr ? Dictionary()->GetObjectName(id, &type, &found) : nullptr;
    if (!found) return false;
    m_tableId = id;
    m_tableName = table;
    return true;
}

int MsAddColumnEvent::Analyze() { return AnalyzeAddedColumns(); }

int MsAddColumnEvent::AnalyzeAddedColumns() {
    m_added.clear();
    const int32_t table = static_cast<int32_t>(m_tableId);
    return ReadTransaction([](const uint8_t*, const LSN&) { return 1; },
                           [&](const uint8_t* record, const LSN&) -> int {
                               if (RecordOpcode(record) != LOP_INSERT_ROWS ||
                                   !m_sysTables.CarriesRowOf(kSysColumns, record))
                                   return 1;
                               auto column = std::make_unique<SysColumnsRow>();
                               const int decoded =
                                   DecodeSysColumnsRow(record, m_sysTables.Row(kSysColumns), column.get(), &table);
                               if (decoded < 0) {
                                   SbxLog(LogError, "Failed getting column information from syscolumns log record");
                                   return -1;
                               }
                               if (decoded > 0) m_added.push_back(std::move(column));
                               return 1;
                           });
}

int MsAddColumnEvent::GetSql(const char16_t** text) {
    m_sql = u"ALTER TABLE " + QuoteDictionaryName(m_tableName) + u" ADD";
    return Give(m_sql, text);
}

int MsAddColumnEvent::GetRedoSql(const char16_t** text) {
    m_redo = u"ALTER TABLE " + QuoteDictionaryName(m_tableName) + u" ADD ";
    for (size_t i = 0; i < m_added.size(); ++i) {
        if (i != 0) m_redo += u", ";
        m_redo += GetColumnDefinitionText(*m_added[i]);
    }
    return Give(m_redo, text);
}

int MsAddColumnEvent::GetUndoSql(const char16_t** text) { return None(text); }

bool MsDropColumnEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (RecordOpcode(record) != LOP_DELETE_ROWS || !m_sysTables.CarriesRowOf(kSysColumns, record)) return false;
    if (m_droppedSeen && SameXact(RecordXactId(record), m_droppedXact)) return false;
    return isDropEvent(log, record, lsn);
}

bool MsDropColumnEvent::isDropEvent(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (DecodeSysColumnsRow(record, m_sysTables.Row(kSysColumns), &m_column) < 0) {
        SbxLog(LogError, "MsDropColumnEvent::isDropEvent() Failed getting column information from syscolumns log record");
        return false;
    }
    if (Dictionary() == nullptr || !Dictionary()->IsKnownObject(static_cast<uint32_t>(m_column.id))) return false;
    BindTrigger(log, lsn);
    bool tableDropped = false;
    XactId xact{};
    const int read = ReadTransaction(
        [&](const uint8_t* trigger, const LSN&) {
            xact = RecordXactId(trigger);
            return 1;
        },
        [&](const uint8_t* r, const LSN&) -> int {
            if (RecordOpcode(r) != LOP_DELETE_ROWS || !m_sysTables.CarriesRowOf(kSysObjects, r)) return 1;
            SysObjectsRow object;
            if (DecodeSysObjectsRow(r, m_sysTables.Row(kSysObjects), &object) < 0 || object.id != m_column.id) return 1;
            tableDropped = true;
            return 0;
        });
    if (tableDropped) {
        m_droppedTableId = m_column.id;
        m_droppedXact = xact;
        m_droppedSeen = true;
        return false;
    }
    if (read < 0) return false;
    int found = 0;
    char type = 0;
    m_tableName = Dictionary()->GetObjectName(static_cast<uint32_t>(m_column.id), &type, &found);
    return true;
}

int MsDropColumnEvent::GetSql(const char16_t** text) {
    m_sql = u"ALTER TABLE " + QuoteDictionaryName(m_tableName) + u" DROP COLUMN";
    return Give(m_sql, text);
}
int MsDropColumnEvent::GetRedoSql(const char16_t** text) {
    m_redo = u"ALTER TABLE " + QuoteDictionaryName(m_tableName) + u" DROP COLUMN " + QuoteIdentifier(m_column.name);
    return Give(m_redo, text);
}
int MsDropColumnEvent::GetUndoSql(const char16_t** text) { return None(text); }

// ---- TRUNCATE TABLE -------------------------------------------------------------

bool MsTruncateTableEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (RecordOpcode(record) != LOP_BEGIN_XACT) return false;
    const uint32_t length = RecordLength(record);
    if (length < kBeginXactNameOffset || ByteIo::GetU16(record + kBeginXactNamePresentOffset) == 0) return false;
    const uint32_t bytes = ByteIo::GetU16(record + kBeginXactNameLengthOffset);
    if (bytes != 16 || kBeginXactNameOffset + bytes > length) return false;
    std::u16string name;
    for (uint32_t i = 0; i < bytes; i += 2) name.push_back(static_cast<char16_t>(ByteIo::GetU16(record + kBeginXactNameOffset + i)));
    if (!ColumnNameIs(name.c_str(), "TRUNCTAB")) return false;
    return FindTruncatedTable(log, record, lsn);
}

bool MsTruncateTableEvent::FindTruncatedTable(CVlog& log, const uint8_t*, const LSN& lsn) {
    BindTrigger(log, lsn);
    bool found = false;
    const int read = ReadTransaction([](const uint8_t*, const LSN&) { return 1; },
                                     [&](const uint8_t* record, const LSN& at) -> int {
                                         if (RecordOpcode(record) != LOP_MODIFY_ROW || !IsModifyContext(record) ||
                                             !m_sysTables.IsOn(kSysIndexes, record))
                                             return 1;
                                         // The first such record decides.
                                         LOGREC_HDR hdr;
                                         BuildLogRecord(at, record, &hdr, nullptr);
                                         CModRow& mod = m_sysTables.Mod(kSysIndexes);
                                         if (!mod.Decode(hdr)) return 0;
                                         const char16_t* name = nullptr;
                                         const char *before = nullptr, *after = nullptr;
                                         int end = 0;
                                         do {
                                             if (!mod.GetNextModifyData(&name, &before, &after, &end)) return 0;
                                         } while (!end && ColumnNameIs(name, "rowcnt"));
                                         if (end) return 0;
                                         for (;;) {
                                             const char* value = nullptr;
                                             if (!mod.GetNextKeyData(&name, &value, &end) || end) return 0;
                                             if (ColumnNameIs(name, "id")) {
                                                 m_tableId = static_cast<uint32_t>(ParseLong(value));
                                                 found = true;
                                                 return 0;
                                             }
                                         }
                                     });
    if (read < 0 || !found) return false;
    m_tableName = TableText(m_tableId);
    return true;
}

int MsTruncateTableEvent::GetSql(const char16_t** text) {
    m_sql = u"TRUNCATE TABLE " + m_tableName;
    return Give(m_sql, text);
}
int MsTruncateTableEvent::GetRedoSql(const char16_t** text) {
    m_redo = u"TRUNCATE TABLE " + m_tableName;
    return Give(m_redo, text);
}
int MsTruncateTableEvent::GetUndoSql(const char16_t** text) { return None(text); }

// ---- Permissions --------------------------------------------------------------

MsPermissionEvent::MsPermissionEvent() : m_row(std::make_unique<SysPermissionsRow>()) {
    std::memset(m_row.get(), 0, sizeof(SysPermissionsRow));
}

bool MsPermissionEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (!m_sysTables.IsOn(kSysPermissions, record)) return false;
    const uint8_t op = RecordOpcode(record);
    const bool row = (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS) && HasRowImage(record);
    const bool modify = op == LOP_MODIFY_ROW && IsModifyContext(record);
    if (!row && !modify) return false;
    BindTrigger(log, lsn);
    m_result = AnalyzePermissionRow(record, lsn);
    return true;
}

void MsPermissionEvent::ResolveBit(int a, int b, int c, int d, PermAction* action1, PermAction* action2) {
    auto set = [](PermAction* p, int32_t code, bool grantOption = false, bool cascade = false) {
        p->code = code;
        if (grantOption) p->grantOption = 1;
        if (cascade) p->cascade = 1;
    };
    if (a == 0) {
        if (b > 0) {
            if (c == 0) set(action1, kActionDeny);
            else if (c == 1) set(action1, kActionGrant, true);
            else {
                set(action1, kActionDeny);
                set(action2, kActionGrant, true);
            }
        } else if (b < 0) {
            if (c == 0) set(action1, kActionRevoke);
            else if (c == 1) set(action1, kActionRevoke, true);
            else {
                set(action1, kActionRevoke);
                set(action2, kActionRevoke, true);
            }
        }
    } else if (a > 0) {
        if (b > 0) set(action1, kActionGrant, true);
        else if (b < 0) set(action1, kActionGrant);
        else if (d == 0) set(action1, kActionGrant);
        else if (d == 1) set(action1, kActionGrant, true);
        else {
            set(action1, kActionGrant);
            set(action2, kActionGrant, true);
        }
    } else {
        if (b > 0) set(action1, kActionDeny);
        else if (b < 0) set(action1, kActionRevoke, false, true);
        else if (d == 0) set(action1, kActionRevoke);
        else if (d == 1) set(action1, kActionDeny, false, true);
        else {
            set(action1, kActionRevoke);
            set(action2, kActionDeny, false, true);
        }
    }
}

std::u16string MsPermissionEvent::PermissionList(uint32_t bits, bool statement) {
    static const struct {
        uint32_t bit;
        const char16_t* name;
    } kObject[] = {{0x1, u"SELECT"}, {0x2, u"UPDATE"}, {0x4, u"REFERENCES"}, {0x8, u"INSERT"}, {0x10, u"DELETE"},
                   {0x20, u"EXECUTE"}},
      kStatement[] = {{0x1, u"CREATE DATABASE"}, {0x2, u"CREATE TABLE"},   {0x4, u"CREATE PROCEDURE"},
                      {0x8, u"CREATE VIEW"},     {0x10, u"CREATE RULE"},   {0x20, u"CREATE DEFAULT"},
                      {0x40, u"BACKUP DATABASE"}, {0x80, u"BACKUP LOG"},   {0x200, u"CREATE FUNCTION"}};
    if (!statement && (bits & 0x1F) == 0x1F) return u"ALL";
    if (statement && (bits & 0x5FF) == 0x5FF) return u"ALL";
    std::u16string out;
    auto add = [&](const auto& table) {
        for (const auto& p : table) {
            if ((bits & p.bit) == 0) continue;
            if (!out.empty()) out += u", ";
            out += p.name;
        }
    };
    if (statement) add(kStatement);
    else add(kObject);
    return out;
}

int MsPermissionEvent::AnalyzePermissionRow(const uint8_t* record, const LSN& lsn) {
    const uint8_t op = RecordOpcode(record);
    const int decoded = op == LOP_MODIFY_ROW ? DecodeSysPermissionsModify(record, lsn, m_sysTables.Mod(kSysPermissions),
                                                                          Dictionary(), m_row.get())
                                             : DecodeSysPermissionsRow(record, m_sysTables.Row(kSysPermissions), m_row.get());
    if (decoded < 0) {
        SbxLog(LogError, "Unable to analyze syspermissions insert/delete/modify");
        return -1;
    }
    const SysPermissionsRow& r = *m_row;
    m_objectName = r.id != 0 ? TableText(static_cast<uint32_t>(r.id)) : std::u16string();
    auto user = [&](int16_t uid, std::u16string* name, bool flags[2]) {
        const char16_t* n = Dictionary() != nullptr ? Dictionary()->GetUidName(static_cast<uint16_t>(uid)) : nullptr;
        *name = QuoteIdentifier(n != nullptr ? n : Number(uid));
        flags[0] = Dictionary() != nullptr && Dictionary()->GetUserValue(static_cast<uint16_t>(uid)) == 1;
        flags[1] = Dictionary() != nullptr && Dictionary()->IsGroupOrRole(static_cast<uint16_t>(uid)) != 0;
    };
    user(r.grantee, &m_grantee, m_granteeFlags);
    user(r.grantor, &m_grantor, m_grantorFlags);
    m_action1 = PermAction();
    m_action2 = PermAction();
    for (int i = 0; i < 10; ++i) {
        const int newAdd = (r.newActadd >> i) & 1, oldAdd = (r.oldActadd >> i) & 1;
        const int newMod = (r.newActmod >> i) & 1, oldMod = (r.oldActmod >> i) & 1;
        const int c = (r.actaddMask >> i) & 1 ? newAdd : -1;
        const int d = (r.actmodMask >> i) & 1 ? newMod : -1;
        ResolveBit(newAdd - oldAdd, newMod - oldMod, c, d, &m_action1, &m_action2);
    }
    MarkColumnList();
    return 1;
}

void MsPermissionEvent::MarkColumnList() {
    bool any = false;
    for (const PermBitmap& b : m_row->bitmaps) any = any || b.present != 0;
    if (!any) return;
    if (m_action1.code == kActionNone) {
        m_action1.code = kActionAny;
        if (m_action2.code != kActionNone) m_action2.code = kActionAny;
    }
    m_action1.columnList = 1;
    if (m_action2.code != kActionNone) m_action2.columnList = 1;
}

bool MsPermissionEvent::ShowsAction2() const {
    if (m_action2.code == kActionNone) return false;
    return m_action2.code != m_action1.code || m_action2.cascade != m_action1.cascade ||
           (m_row->id != 0 && m_action2.grantOption != m_action1.grantOption);
}

namespace {
const char16_t* ActionWord(int32_t code) {
    switch (code) {
        case kActionGrant: return u"GRANT";
        case kActionRevoke: return u"REVOKE";
        case kActionDeny: return u"DENY";
        case kActionAny: return u"GRANT OR REVOKE OR DENY";
        default: return u"";
    }
}
}  // namespace

std::u16string MsPermissionEvent::BuildPermissionSql(const PermAction& a) const {
    const SysPermissionsRow& r = *m_row;
    const bool object = r.id != 0;
    const uint32_t changed = static_cast<uint16_t>((r.newActmod ^ r.oldActmod) | (r.newActadd ^ r.oldActadd));
    std::u16string s = ActionWord(a.code);
    s += u" ";
    if (object && a.code == kActionRevoke && a.grantOption) s += u"GRANT OPTION FOR ";
    s += PermissionList(changed, !object);
    if (object) {
        s += u" ON " + m_objectName;
        if (a.columnList) s += u" (...)";
    }
    s += a.code == kActionRevoke ? u" FROM " : u" TO ";
    s += m_grantee;
    if (object) {
        if (a.code == kActionGrant && a.grantOption) s += u" WITH GRANT OPTION";
        if (a.cascade) s += u" CASCADE";
        if (m_grantorFlags[0] || m_grantorFlags[1]) s += u" AS " + m_grantor;
    }
    return s;
}

int MsPermissionEvent::GetSql(const char16_t** text) {
    m_sql.clear();
    if (m_action1.code != kActionNone) m_sql = ActionWord(m_action1.code);
    if (ShowsAction2()) m_sql += std::u16string(u" OR ") + ActionWord(m_action2.code);
    if (m_sql.empty()) m_sql = u"Unknown permissions event";
    return Give(m_sql, text);
}

int MsPermissionEvent::GetRedoSql(const char16_t** text) {
    m_redo.clear();
    if (m_action1.code != kActionNone) m_redo = BuildPermissionSql(m_action1);
    if (ShowsAction2()) m_redo += (m_redo.empty() ? u"" : u" OR ") + BuildPermissionSql(m_action2);
    if (m_redo.empty()) return None(text);
    return Give(m_redo, text);
}

int MsPermissionEvent::GetUndoSql(const char16_t** text) { return None(text); }

// ---- Users and roles ------------------------------------------------------------

bool MsUserEvent::IsTrigger(CVlog& log, const uint8_t* record, const LSN& lsn) {
    const uint8_t op = RecordOpcode(record);
    if ((op != LOP_INSERT_ROWS && op != LOP_DELETE_ROWS) || !m_sysTables.CarriesRowOf(kSysUsers, record)) return false;
    BindTrigger(log, lsn);
    m_result = AnalyzeUserRow(record);
    return true;
}

int MsUserEvent::AnalyzeUserRow(const uint8_t* record) {
    m_insert = RecordOpcode(record) == LOP_INSERT_ROWS;
    m_name.clear();
    m_login.clear();
    m_owner.clear();
    if (DecodeSysUsersRow(record, m_sysTables.Row(kSysUsers), &m_row) < 0) {
        SbxLog(LogError, "Failed getting table information from sysusers log record");
        return -1;
    }
    m_name = m_row.name;
    if (m_row.status == 0) {
        const char16_t* owner =
            Dictionary() != nullptr ? Dictionary()->GetUidName(static_cast<uint16_t>(m_row.altuid)) : nullptr;
        m_owner = owner != nullptr ? owner : Number(m_row.altuid);
    } else if (m_row.status != 32 && m_row.sidLength > 0) {
        const uint32_t length = static_cast<uint32_t>(m_row.sidLength);
        const char16_t* login = Dictionary() != nullptr ? Dictionary()->FindLoginBySid(m_row.sid, length) : nullptr;
        if (login != nullptr) {
            m_login = login;
        } else {
            char hex[2 * kSysSidBytes + 1] = {};
            BytesToHex(m_row.sid, hex, length);
            m_login = u"0x" + Widen(hex);
        }
    }
    return 1;
}

std::u16string MsUserEvent::AddStatement() const {
    if (m_row.status == 0) return u"SP_ADDROLE " + QuoteLiteral(m_name) + u", " + QuoteLiteral(m_owner);
    if (m_row.status == 32) return u"SP_ADDAPPROLE " + QuoteLiteral(m_name);
    return u"SP_GRANTDBACCESS " + QuoteLiteral(m_login) + u", " + QuoteLiteral(m_name);
}

std::u16string MsUserEvent::DropStatement() const {
    if (m_row.status == 0) return u"SP_DROPROLE " + QuoteLiteral(m_name);
    if (m_row.status == 32) return u"SP_DROPAPPROLE " + QuoteLiteral(m_name);
    return u"SP_REVOKEDBACCESS " + QuoteLiteral(m_name);
}

int MsUserEvent::GetSql(const char16_t** text) {
    m_sql = m_insert ? AddStatement() : DropStatement();
    return Give(m_sql, text);
}
int MsUserEvent::GetRedoSql(const char16_t** text) {
    m_redo = m_insert ? AddStatement() : DropStatement();
    return Give(m_redo, text);
}
int MsUserEvent::GetUndoSql(const char16_t** text) {
    m_undo = m_insert ? DropStatement() : AddStatement();
    return Give(m_undo, text);
}

// ---- The analyser -----------------------------------------------------------------

MsDdlEventLog::MsDdlEventLog(CDBObject* dictionary, CColDescHash* columns) {
    for (MsDdlEventBase* e : std::initializer_list<MsDdlEventBase*>{
             &m_createTable, &m_dropTable, &m_createIndex, &m_dropIndex, &m_createObject, &m_dropObject, &m_addColumn,
             &m_dropColumn, &m_truncate, &m_permission, &m_user})
        e->Init(dictionary, columns);
}

MsDdlEventLog::~MsDdlEventLog() = default;

int MsDdlEventLog::SetEventFilter(const char* kinds) {
    if (kinds != nullptr) std::memcpy(m_filter.flags, kinds, sizeof m_filter.flags);
    return kDbEventFlagCount;
}

MsDdlEvent* MsDdlEventLog::AnalyzeRecord(CVlog& log, const uint8_t* record, const LSN& lsn) {
    if (record == nullptr || RecordLength(record) < kLogRecordHeaderSize) return nullptr;
    if (On(kFlagCreateTable) && m_createTable.IsTrigger(log, record, lsn)) return &m_createTable;
    if (On(kFlagDropTable) && m_dropTable.IsTrigger(log, record, lsn)) return &m_dropTable;
    if ((On(kFlagCreateFunction) || On(kFlagCreateProcedure) || On(kFlagCreateTrigger) || On(kFlagCreateView)) &&
        m_createObject.IsTrigger(log, record, lsn)) {
        const int k = m_createObject.GetKind();
        if ((IsFunctionKind(k) && On(kFlagCreateFunction)) || (IsProcedureKind(k) && On(kFlagCreateProcedure)) ||
            (k == kKindTrigger && On(kFlagCreateTrigger)) || (k == kKindView && On(kFlagCreateView)))
            return &m_createObject;
    }
    if ((On(kFlagDropFunction) || On(kFlagDropProcedure) || On(kFlagDropTrigger) || On(kFlagDropView)) &&
        m_dropObject.IsTrigger(log, record, lsn)) {
        const int k = m_dropObject.GetKind();
        if ((IsFunctionKind(k) && On(kFlagDropFunction)) || (IsProcedureKind(k) && On(kFlagDropProcedure)) ||
            (k == kKindTrigger && On(kFlagDropTrigger)) || (k == kKindView && On(kFlagDropView)))
            return &m_dropObject;
    }
    if (On(kFlagCreateIndex) && m_createIndex.IsTrigger(log, record, lsn)) return &m_createIndex;
    if (On(kFlagDropIndex) && m_dropIndex.IsTrigger(log, record, lsn)) return &m_dropIndex;
    if (On(kFlagAddColumn) && m_addColumn.IsTrigger(log, record, lsn)) return &m_addColumn;
    if (On(kFlagDropColumn) && m_dropColumn.IsTrigger(log, record, lsn)) return &m_dropColumn;
    if (On(kFlagTruncateTable) && m_truncate.IsTrigger(log, record, lsn)) return &m_truncate;
    if ((On(kFlagGrant) || On(kFlagRevoke) || On(kFlagDeny)) && m_permission.IsTrigger(log, record, lsn)) {
        const int32_t a = m_permission.Action1().code, b = m_permission.Action2().code;
        auto either = [&](int32_t code) { return a == code || b == code || a == kActionAny || b == kActionAny; };
        if (either(kActionGrant) && On(kFlagGrant)) return &m_permission;
        if (either(kActionRevoke) && On(kFlagRevoke)) return &m_permission;
        if (either(kActionDeny) && On(kFlagDeny)) return &m_permission;
    }
    if ((On(kFlagGrantDbAccess) || On(kFlagRevokeDbAccess) || On(kFlagAddRole) || On(kFlagAddAppRole) ||
         On(kFlagDropRole) || On(kFlagDropAppRole)) &&
        m_user.IsTrigger(log, record, lsn)) {
        const int16_t status = m_user.GetStatus();
        const bool user = status != 0 && status != 32;
        if (m_user.IsInsert()) {
            if ((user && On(kFlagGrantDbAccess)) || (status == 0 && On(kFlagAddRole)) ||
                (status == 32 && On(kFlagAddAppRole)))
                return &m_user;
        } else if ((user && On(kFlagRevokeDbAccess)) || (status == 0 && On(kFlagDropRole)) ||
                   (status == 32 && On(kFlagDropAppRole))) {
            return &m_user;
        }
    }
    return nullptr;
}

// ---- The handle's database events ---------------------------------------------

int CEventSession::FilterDbEvents(const char* kinds) {
    if (m_pDdlEventLog) m_pDdlEventLog->SetEventFilter(kinds);
    return 1;
}

int CEventSession::GetDbEvent(LOGREC_HDR* out, int wide) {
    MsDdlEvent* event = m_pLastEvent;
    if (event == nullptr) {
        SbxSetLastErrorMsg("The last read found no database event.");
        return 0;
    }
    if (event->Analyze() < 0) return 0;
    const char16_t* first = nullptr;
    const char16_t* statement = nullptr;
    const char16_t* second = nullptr;
    if (event->GetSql(&first) < 0) return 0;
    if (event->GetRedoSql(&statement) < 0) statement = nullptr;
    if (event->GetUndoSql(&second) < 0) second = nullptr;
    std::memset(out, 0, sizeof(*out));
    CVlog& side = *m_pSideVlog;
    if (!side.SetPosition(event->GetTriggerLsn())) return 0;
    const uint8_t* record = nullptr;
    LSN lsn{};
    if (!side.GetNextRecord(&record, &lsn)) return 0;
    if (record == nullptr) {
        SbxSetLastErrorMsg(("The record of the database event at " + std::string(LsnToString(event->GetTriggerLsn())) +
                            " could not be read.")
                               .c_str());
        return 0;
    }
    FillLogRecord(lsn, record, out);
    out->eventValue1 = event->GetObjectId();
    out->eventValue2 = event->GetEventValue2();
    auto length = [](const char16_t* t) {
        size_t n = 0;
        while (t[n] != 0) ++n;
        return static_cast<uint16_t>(n);
    };
    if (wide) {
        out->rowId = reinterpret_cast<const uint8_t*>(statement);
        out->eventText2 = second;
        if (statement) out->length = length(statement);
        out->body = reinterpret_cast<const uint8_t*>(first);
    } else {
        // Narrow copies in the calling thread's buffers.
        thread_local std::string firstText, statementText, secondText;
        firstText = first ? WideStringToTString(first) : std::string();
        statementText = statement ? WideStringToTString(statement) : std::string();
        secondText = second ? WideStringToTString(second) : std::string();
        out->rowId = statement ? reinterpret_cast<const uint8_t*>(statementText.c_str()) : nullptr;
        out->length = statement ? static_cast<uint16_t>(statementText.size()) : 0;
        out->eventText2 = second ? secondText.c_str() : nullptr;
        out->body = reinterpret_cast<const uint8_t*>(firstText.c_str());
    }
    out->isUserRow = 0;
    out->dbEventKind = event->HasSourceText();
    return 1;
}

// The schema of a table dropped in the log, from its DROP TABLE record: the
// table's columns (and clustered key, when the drop deleted its clustered
// index row) go into the column cache, its name and old id into the
// dictionary, and the id into the table filter, so that the table's earlier
// records are selected and decoded.
int CEventSession::FilterDroppedTableSchema(const char16_t* name, int32_t* objectId, const LSN& lsn) {
    if (objectId != nullptr) *objectId = 0;
    if (!RequireFilter()) return 0;
    if (name == nullptr || m_pDictionary == nullptr || m_pColDescHash == nullptr || m_pCurrentVlog == nullptr) {
        SbxSetLastErrorMsg("Table name not found");
        return 0;
    }
    std::unique_ptr<MsDropTableEvent> event;
    try {
        event = std::make_unique<MsDropTableEvent>();
    } catch (const std::bad_alloc&) {
        SbxSetLastErrorMsg("new MsDropTableEvent returned NULL");
        return 0;
    }
    if (event->Init(m_pDictionary, m_pColDescHash.get()) < 0 || !event->NewDropIndexEvent()) return 0;
    CVlog& vlog = *m_pCurrentVlog;
    if (!vlog.SetPosition(lsn)) return 0;
    const uint8_t* record = nullptr;
    LSN at{};
    if (!vlog.GetNextRecord(&record, &at) || record == nullptr) return 0;
    if (!event->IsTrigger(vlog, record, at)) return 1;
    if (event->Analyze() < 0) {
        SbxSetLastErrorMsg("Failed to analyze drop table event");
        return 0;
    }
    const uint32_t id = event->GetObjectId();
    CColumnDesc* desc = nullptr;
    if (!m_pColDescHash->AddColumnDesc(id, &desc)) return 0;
    for (int32_t i = 0;; ++i) {
        CColumn definition;
        int32_t end = 0;
        if (!event->GetColumnDef(i, &definition, &end)) return 0;
        if (end || !desc->AddColumnInfo(definition)) break;
    }
    if (!desc->BuildLayout(0)) return 0;
    if (!m_pDictionary->AddObject(name, id)) return 0;
    m_pFilter->AddTableId(static_cast<int32_t>(id));
    if (event->IsClusteredIndexFound()) {
        const MsDropIndexEvent* index = event->GetDropIndexEvent();
        const uint32_t count = static_cast<uint32_t>(index->GetKeyCount());
        std::vector<uint8_t> keys(4 * static_cast<size_t>(count) + 4, 0);
        for (uint32_t k = 0; k < count; ++k)
            ByteIo::PutU16(keys.data() + 4 * k, static_cast<uint16_t>(index->GetKeys()[k]));
        if (!desc->SetClusteredKey(count, static_cast<uint32_t>(index->GetStatus()), keys.data())) return 0;
    }
    if (objectId != nullptr) *objectId = static_cast<int32_t>(id);
    return 1;
}
