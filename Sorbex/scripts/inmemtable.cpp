/*
 * Starting from one known sysindexes page, finds the pages and columns of a single named table in
 * a page source. The constructor does the work: it finds the first IAM page of each of the three
 * system tables, turns the IAM chains into page maps, looks the name up in sysobjects, then maps
 * the table's own pages and builds its column descriptor from syscolumns. Query objects test one
 * row at a time and pack the matches into a byte store, while RunQuery and GetFirstIAM feed them
 * rows. Page reads share the buffer m_page, so anything pointing into it lasts until the next
 * read. Failures are thrown as exceptions.
 */
#include "scripts/inmemtable.h"

#include <cstring>
#include <set>

#include "ByteIo.h"
#include "CodePage.h"
#include "CvException.h"
#include "CvFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexPools.h"
#include "StringUtil.h"
#include "rows/column.h"

namespace {

// These ids serve twice: as keys for the column descriptors of the system tables, and as values to
// match in the id column of sysindexes.
constexpr uint32_t kSysObjectsId = 1;
constexpr uint32_t kSysIndexesId = 2;
constexpr uint32_t kSysColumnsId = 3;
// Page 24 of file 1. It is the one page address taken as given; the other pages are reached
// through what its rows say.
constexpr PageId kFirstSysIndexesPage{24, 1};
constexpr size_t kMaxTableNameBytes = 256;

[[noreturn]] void Fail(const std::string& text) { throw CvAppException(text); }

// A little-endian integer of 1, 2 or 4 bytes, sign-extended from its width.
int64_t RawInteger(const uint8_t* bytes, uint32_t length) {
    // A width other than 1, 2 or 4 gives 0 and no error. Callers cast the result to the field's
    // own type, which undoes the sign extension where the field is unsigned: the single byte F0
    // becomes -16 here and 240 again as uint8_t.
    switch (length) {
        case 1: return static_cast<int8_t>(bytes[0]);
        case 2: return static_cast<int16_t>(ByteIo::GetU16(bytes));
        case 4: return static_cast<int32_t>(ByteIo::GetU32(bytes));
        default: return 0;
    }
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly. "Orders" equals "ORDERS", but a difference in length fails at once. b must end in a
// zero byte.
bool EqualNoCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A page address is stored in six bytes, a 4-byte page number followed by a 2-byte file number,
// both little-endian.
PageId PageIdAt(const uint8_t* bytes) { return PageId{ByteIo::GetU32(bytes), ByteIo::GetU16(bytes + 4)}; }

}  // namespace

// ---- Queries --------------------------------------------------------------------------

CCorvQuery::CCorvQuery(const CColumnDesc* desc) : m_row(desc) {
    if (!m_row.Reset()) Fail("Allocation failure");
}

CCorvQuery::~CCorvQuery() = default;

// Must run before any column is read, since the column getters work on the row set here. available
// is the room from the row to the end of its page and is handed to GetRowLength; a length of 0
// counts as a failure.
void CCorvQuery::SetRow(const BYTE* row, uint32_t available, const char* failure) {
    const uint32_t length = GetRowLength(row, available);
    if (length == 0 || !m_row.SetRow(row, length)) Fail(failure);
}

// Returns the stored bytes of a column of the current row and writes their count to length. Two
// messages keep the causes apart: cannotRead when the lookup itself fails, missing when the column
// is NULL. A caller that gets a result may therefore use the pointer without a null test, but must
// still look at length.
const uint8_t* CCorvQuery::Raw(const char16_t* column, uint32_t* length, const char* cannotRead, const char* missing) {
    const uint8_t* bytes = nullptr;
    int isNull = 1;
    if (!m_row.GetColumnRawByName(column, &bytes, length, &isNull)) Fail(cannotRead);
    if (isNull || bytes == nullptr) Fail(missing);
    return bytes;
}

// Reserves room for one more result without counting it. The caller fills the entry and then
// raises m_count, so if a column read throws in between, the half-filled entry stays outside the
// results and its space is reused.
BYTE* CCorvQuery::NextEntry(uint32_t entrySize, uint32_t capacity, const char* tooLarge) {
    if (m_count >= capacity) Fail(tooLarge);
    const size_t at = static_cast<size_t>(m_count) * entrySize;
    // With two results of 6 bytes each, at is 12 and the store grows to 18. Growing can move the
    // data, so m_results is set again on each call and older entry pointers must not be kept.
    if (m_store.size() < at + entrySize) m_store.resize(at + entrySize);
    m_results = m_store.data();
    return m_results + at;
}

CCorvQuerySysIndexesForIAM::CCorvQuerySysIndexesForIAM(const CColumnDesc* desc, uint32_t objectId, uint16_t indexId)
    : CCorvQuery(desc), m_objectId(objectId), m_indexId(indexId) {}

// Tests id and then indid before touching FirstIAM, so a NULL FirstIAM is an error only in a row
// that matches both.
void CCorvQuerySysIndexesForIAM::Query(const BYTE* row, uint32_t available, int* match) {
    *match = 0;
    SetRow(row, available, "CCorvQuerySysIndexesForIAM::Query(), DecodeData() failed");
    uint32_t length = 0;
    const uint8_t* id = Raw(u"id", &length, "CCorvQuerySysIndexesForIAM::Query(), GetColumnData('id') failed",
                            "CCorvQuerySysIndexesForIAM::Query(), failed to read column 'id'");
    // Both sides are compared as unsigned 32-bit values, so an id stored as a negative number
    // still matches when m_objectId came from the same signed value.
    if (static_cast<uint32_t>(RawInteger(id, length)) != m_objectId) return;
    const uint8_t* indid = Raw(u"indid", &length, "CCorvQuerySysIndexesForIAM::Query(), GetColumnData('indid') failed",
                               "CCorvQuerySysIndexesForIAM::Query(), failed to read column 'indid'");
    if (static_cast<uint16_t>(RawInteger(indid, length)) != m_indexId) return;
    BYTE* entry = NextEntry(kEntrySize, kCapacity, "CCorvQuerySysIndexesForIAM::Query(), Result set too large");
    const uint8_t* iam = Raw(u"FirstIAM", &length, "CCorvQuerySysIndexesForIAM::Query(), GetColumnData('FirstIAM') failed",
                             "CCorvQuerySysIndexesForIAM::Query(), Row match, could not retrieve FirstIAM");
    // GetResult decodes a 4-byte page number and a 2-byte file number from the entry, so a shorter
    // value cannot be a page address.
    if (length < 6) Fail("CCorvQuerySysIndexesForIAM::Query(), Row match, could not retrieve FirstIAM");
    std::memcpy(entry, iam, kEntrySize);
    ++m_count;
    *match = 1;
}

// The limit is m_count and not the size of the store, because the store can hold an entry that was
// reserved but never counted.
CCorvQuerySysIndexesForIAM::Result CCorvQuerySysIndexesForIAM::GetResult(uint32_t i) const {
    if (i >= m_count) Fail("record beyond result set bounds");
    const BYTE* entry = m_results + static_cast<size_t>(i) * kEntrySize;
    return Result{ByteIo::GetU32(entry), ByteIo::GetU16(entry + 4)};
}

// A null name becomes an empty string, and a long one is cut to its first 256 bytes before it is
// compared.
CCorvQuerySysObjectsForId::CCorvQuerySysObjectsForId(const CColumnDesc* desc, const char* tableName)
    : CCorvQuery(desc), m_name(tableName ? std::string(tableName).substr(0, kMaxTableNameBytes) : std::string()) {}

void CCorvQuerySysObjectsForId::Query(const BYTE* row, uint32_t available, int* match) {
    *match = 0;
    SetRow(row, available, "CCorvQuerySysObjectsForId::Query(), DecodeData() failed");
    const char16_t* column = nullptr;
    const char* value = nullptr;
    uint8_t type = 0;
    int end = 0, isNull = 1;
    // The name is fetched through GetColumnByName because the comparison needs narrow text ending
    // in a zero byte, whereas Raw hands back the bytes as stored in the row.
    if (!m_row.GetColumnByName(u"name", &column, &value, &type, &end, 0, 0, &isNull))
        Fail("CCorvQuerySysObjectsForId::Query(), GetColumnData('name') failed");
    if (isNull || value == nullptr) Fail("CCorvQuerySysObjectsForId::Query(), failed to read column 'name'");
    if (!EqualNoCase(m_name, value)) return;
    BYTE* entry = NextEntry(sizeof(Result), kCapacity, "CCorvQuerySysObjectsForId::Query(), Result set too large");
    uint32_t length = 0;
    Result result{};
    const uint8_t* id = Raw(u"id", &length, "CCorvQuerySysObjectsForId::Query(), GetColumnData('id') failed",
                            "CCorvQuerySysObjectsForId::Query(), failed to read column 'id'");
    result.id = static_cast<int32_t>(RawInteger(id, length));
    const uint8_t* uid = Raw(u"uid", &length, "CCorvQuerySysObjectsForId::Query(), GetColumnData('uid') failed",
                             "CCorvQuerySysObjectsForId::Query(), failed to read column 'uid'");
    result.uid = static_cast<int16_t>(RawInteger(uid, length));
    const uint8_t* xtype = Raw(u"xtype", &length, "CCorvQuerySysObjectsForId::Query(), GetColumnData('xtype') failed",
                               "CCorvQuerySysObjectsForId::Query(), failed to read column 'xtype'");
    // Only the first byte of xtype is kept; an empty value gives a zero character.
    result.xtype = length > 0 ? static_cast<char>(xtype[0]) : '\0';
    std::memcpy(entry, &result, sizeof(result));
    ++m_count;
    *match = 1;
}

CCorvQuerySysObjectsForId::Result CCorvQuerySysObjectsForId::GetResult(uint32_t i) const {
    if (i >= m_count) Fail("record beyond result set bounds");
    Result r;
    // Copying the bytes out gives the caller a result that stays valid when the store later grows.
    std::memcpy(&r, m_results + static_cast<size_t>(i) * sizeof(Result), sizeof(r));
    return r;
}

CCorvQuerySysColumnsForId::CCorvQuerySysColumnsForId(const CColumnDesc* desc, uint32_t objectId)
    : CCorvQuery(desc), m_objectId(objectId) {}

// Collects one descriptor entry for each row whose id is the wanted object. A NULL in any of the
// columns read below throws, so a counted result has all its fields filled.
void CCorvQuerySysColumnsForId::Query(const BYTE* row, uint32_t available, int* match) {
    *match = 0;
    SetRow(row, available, "CCorvQuerySysColumnsForId::Query(), DecodeData() failed");
    uint32_t length = 0;
    const uint8_t* id = Raw(u"id", &length, "CCorvQuerySysColumnsForId::Query(), GetColumnData('id') failed",
                            "CCorvQuerySysColumnsForId::Query(), failed to read column 'id'");
    if (static_cast<uint32_t>(RawInteger(id, length)) != m_objectId) return;
    BYTE* entry = NextEntry(sizeof(Result), kCapacity, "CCorvQuerySysColumnsForId::Query(), Result set too large");
    Result result{};
    // The name is UTF-16 in the row; the descriptor takes narrow text.
    const uint8_t* name = Raw(u"name", &length, "CCorvQuerySysColumnsForId::Query(), GetColumnData('name') failed",
                              "CCorvQuerySysColumnsForId::Query(), failed to read column 'name'");
    // length counts bytes, so half of it is the number of UTF-16 units: 10 bytes make a name of 5
    // units. An odd last byte is dropped.
    std::u16string wide(length / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(ByteIo::GetU16(name + 2 * i));
    const std::string narrow = Utf16ToAnsi(wide);
    // One byte less than the field is copied. As result starts zeroed, the last byte stays zero
    // and a name too long for the field is cut but still terminated.
    std::strncpy(result.name, narrow.c_str(), sizeof(result.name) - 1);
    // Reads through the shared length variable, so each call replaces the length of the column
    // before it. Nothing after this point may rely on the length of the name.
    auto integer = [&](const char16_t* column, const char* cannotRead, const char* missing) {
        const uint8_t* bytes = Raw(column, &length, cannotRead, missing);
        return RawInteger(bytes, length);
    };
    result.colid = static_cast<uint16_t>(integer(u"colid", "CCorvQuerySysColumnsForId::Query(), GetColumnData('colid') failed",
                                                 "CCorvQuerySysColumnsForId::Query(), failed to read column 'colid'"));
    result.length = static_cast<uint16_t>(integer(u"length", "CCorvQuerySysColumnsForId::Query(), GetColumnData('length') failed",
                                                  "CCorvQuerySysColumnsForId::Query(), failed to read column 'length'"));
    result.xoffset = static_cast<int16_t>(integer(u"xoffset", "CCorvQuerySysColumnsForId::Query(), GetColumnData('xoffset') failed",
                                                  "CCorvQuerySysColumnsForId::Query(), failed to read column 'xoffset'"));
    result.xprec = static_cast<uint8_t>(integer(u"xprec", "CCorvQuerySysColumnsForId::Query(), GetColumnData('xprec') failed",
                                                "CCorvQuerySysColumnsForId::Query(), failed to read column 'xprec'"));
    result.xscale = static_cast<uint8_t>(integer(u"xscale", "CCorvQuerySysColumnsForId::Query(), GetColumnData('xscale') failed",
                                                 "CCorvQuerySysColumnsForId::Query(), failed to read column 'xscale'"));
    result.xtype = static_cast<uint8_t>(integer(u"xtype", "CCorvQuerySysColumnsForId::Query(), GetColumnData('xtype') failed",
                                                "CCorvQuerySysColumnsForId::Query(), failed to read column 'xtype'"));
    result.bitpos = static_cast<uint8_t>(integer(u"bitpos", "CCorvQuerySysColumnsForId::Query(), GetColumnData('bitpos') failed",
                                                 "CCorvQuerySysColumnsForId::Query(), failed to read column 'bitpos'"));
    result.colstat = static_cast<int16_t>(integer(u"colstat", "CCorvQuerySysColumnsForId::Query(), GetColumnData('colstat') failed",
                                                  "CCorvQuerySysColumnsForId::Query(), failed to read column 'colstat'"));
    std::memcpy(entry, &result, sizeof(result));
    ++m_count;
    *match = 1;
}

// Returns a reference into the store and not a copy. It must not be held across another matching
// Query call, which may move the data.
const CCorvQuerySysColumnsForId::Result& CCorvQuerySysColumnsForId::GetResult(uint32_t i) const {
    if (i >= m_count) Fail("record beyond result set bounds");
    return reinterpret_cast<const Result*>(m_results)[i];
}

// Runs the query over the rows of one page already in memory. A limit of 0 means every row;
// otherwise the scan stops once this page has given that many matches. The count starts afresh on
// each call, so RunQuery checks the query's total between pages.
void GetFirstIAM(CCorvQuery& query, uint32_t limit, const BYTE* page) {
    // The slot count is taken as signed, so a stored value of 0x8000 or more turns negative and
    // the loop does not run.
    const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(page + Page::kSlotCountOffset));
    uint32_t matches = 0;
    for (int16_t slot = 0; slot < slots; ++slot) {
        const BYTE* row = nullptr;
        if (!GetRowFromPage(page, static_cast<uint16_t>(slot), &row)) Fail("GetFirstIAM(), GetRowFromPage() failed to read row");
        // A null row from a successful call ends the scan of this page without an error.
        if (row == nullptr) return;
        int match = 0;
        // The distance from the row to the end of the page is the most the row can occupy, and
        // SetRow needs it to bound the length.
        query.Query(row, static_cast<uint32_t>(page + Page::kSize - row), &match);
        matches += match ? 1 : 0;
        if (limit != 0 && matches >= limit) return;
    }
}

// ---- The table ------------------------------------------------------------------------

CCorvInMemTable::CCorvInMemTable(const char* tableName, CCorvPageSource* source, CColDescHash* columns)
    : m_tableName(tableName ? tableName : ""), m_source(source), m_columns(columns) {
    m_page = static_cast<BYTE*>(TheTmpBufPool.getBuf());
    // Without a buffer, source or descriptors nothing is built and nothing is thrown. The table
    // then has no pages, which GetFirstPage reports as the end.
    if (m_page == nullptr || m_source == nullptr || m_columns == nullptr) return;
    try {
        BuildSystemTables();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the pool buffer
        // has to be given back here before the exception goes on.
        TheTmpBufPool.freeBuf(m_page);
        m_page = nullptr;
        throw;
    }
}

CCorvInMemTable::~CCorvInMemTable() {
    if (m_page) TheTmpBufPool.freeBuf(m_page);
}

// Looks up a descriptor in the hash supplied to the constructor and throws the given text if there
// is none, so callers need no null test. The pointer is borrowed; nothing here frees it.
CColumnDesc* CCorvInMemTable::SystemDesc(uint32_t objectId, const char* missing) {
    CColumnDesc* desc = nullptr;
    if (!m_columns->GetColumnDesc(objectId, &desc) || desc == nullptr) Fail(missing);
    return desc;
}

// Finds the FirstIAM value for one object and index. An empty map means that the sysindexes page
// to search is already in m_page, which is how the first lookups work before any map exists. With
// a null missing text, no match comes back as page 0 of file 0 instead of an exception.
PageId CCorvInMemTable::FindFirstIam(const PageMap& sysindexes, CColumnDesc* desc, uint32_t objectId,
                                     uint16_t indexId, const char* missing) {
    CCorvQuerySysIndexesForIAM query(desc, objectId, indexId);
    if (sysindexes.empty()) {
        query.Clear();
        GetFirstIAM(query, 1, m_page);
    } else {
        RunQuery(sysindexes, query, 1);
    }
    if (query.GetCount() == 0) {
        if (missing) Fail(missing);
        return PageId{0, 0};
    }
    const auto r = query.GetResult(0);
    return PageId{r.page, r.file};
}

void CCorvInMemTable::BuildSystemTables() {
    static constexpr const char* kNoSysObjects =
        "CCorvInMemTable::BuildSystemTables(0, column not find column descriptor for sysobjects";
    static constexpr const char* kNoSysColumns =
        "CCorvInMemTable::BuildSystemTables(0, column not find column descriptor for syscolumns";
    static constexpr const char* kNoSysIndexes =
        "CCorvInMemTable::BuildSystemTables(0, column not find column descriptor for sysindexes";
    int found = 0;
    m_source->ReadPage(kFirstSysIndexesPage, m_page, &found);
    if (!found)
        Fail("CCorvInMemTable::BuildSystemTables(), column not read first sysindexes page (pagenum == 24) in the "
             "dataset");
    // These two results are not used. The calls make a missing descriptor fail before any page map
    // is built.
    SystemDesc(kSysObjectsId, kNoSysObjects);
    SystemDesc(kSysColumnsId, kNoSysColumns);
    CColumnDesc* sysindexes = SystemDesc(kSysIndexesId, kNoSysIndexes);
    const PageMap none;
    // All three lookups search page 24 in m_page and must finish before the first BuildTable call,
    // which reads IAM pages into the same buffer. If they were interleaved, the later lookups
    // would search an IAM page.
    const PageId objectsIam = FindFirstIam(
        none, sysindexes, kSysObjectsId, 1,
        "CCorvInMemTable::BuildSystemTables(), could not read first IAM for sysobjects from pagenum 24");
    const PageId indexesIam = FindFirstIam(
        none, sysindexes, kSysIndexesId, 1,
        "CCorvInMemTable::BuildSystemTables(), could not read first IAM for sysindexes from pagenum 24");
    const PageId columnsIam = FindFirstIam(
        none, sysindexes, kSysColumnsId, 1,
        "CCorvInMemTable::BuildSystemTables(), could not read first IAM for syscolumns from pagenum 24");
    BuildTable(indexesIam, m_sysindexes, *m_source, m_page);
    BuildTable(objectsIam, m_sysobjects, *m_source, m_page);
    BuildTable(columnsIam, m_syscolumns, *m_source, m_page);

    CColumnDesc* sysobjects = SystemDesc(kSysObjectsId, kNoSysObjects);
    CCorvQuerySysObjectsForId objects(sysobjects, m_tableName.c_str());
    RunQuery(m_sysobjects, objects, 1);
    // An unknown table name is not an error. The system table maps stay filled, but the table gets
    // no pages and no column descriptor.
    if (objects.GetCount() == 0) return;
    const auto object = objects.GetResult(0);
    sysindexes = SystemDesc(kSysIndexesId, kNoSysIndexes);
    // In sysindexes, indid 1 is the clustered index, which holds the data rows, and indid 0 is a
    // heap. A table has one or the other, so 0 is tried only when 1 gives no usable page.
    PageId first = FindFirstIam(m_sysindexes, sysindexes, static_cast<uint32_t>(object.id), 1, nullptr);
    if (first.page == 0 && first.file == 0)
        first = FindFirstIam(m_sysindexes, sysindexes, static_cast<uint32_t>(object.id), 0, nullptr);
    if (first.page == 0 && first.file == 0)
        Fail(CvFormat("CCorvInMemTable::BuildSystemTables(), sysindexes holds no data row (indid 0 or 1) for table "
                      "%s (id %d)",
                      m_tableName.c_str(), object.id));
    m_objectId = static_cast<uint32_t>(object.id);
    m_ownerUid = object.uid;
    m_firstIam = first;
    BuildTable(first, m_tablePages, *m_source, m_page);
    BuildSchema(m_objectId);
}

void CCorvInMemTable::BuildSchema(uint32_t objectId) {
    // Once a descriptor exists, further calls do nothing, whatever object id they pass.
    if (m_desc) return;
    CColumnDesc* syscolumns =
        SystemDesc(kSysColumnsId, "CCorvInMemTable::BuildSystemTables(0, column not find column descriptor for syscolumns");
    CCorvQuerySysColumnsForId query(syscolumns, objectId);
    // Limit 0 gathers all matching rows, since every column is needed; the name lookup stops at
    // the first match.
    RunQuery(m_syscolumns, query, 0);
    if (query.GetCount() == 0) Fail("CCorvInMemTable::BuildSchema(), no table columns found");
    // The descriptor is built in a local owner and moved to m_desc only after BuildLayout
    // succeeds, so a failure part way leaves m_desc empty. It takes the server version of the
    // syscolumns descriptor.
    std::unique_ptr<CColumnDesc> desc(new CColumnDesc(nullptr, syscolumns->GetServerVersion()));
    for (uint32_t i = 0; i < query.GetCount(); ++i) {
        const auto& c = query.GetResult(i);
        if (!desc->AddSysColumn(c.name, c.colid, static_cast<uint16_t>(c.colstat), c.length, c.xoffset, c.xprec,
                                c.xscale, c.xtype, c.bitpos))
            Fail("CCorvInMemTable::BuildSchema(), failed buildind column descriptor");
    }
    if (!desc->BuildLayout(0)) Fail("CCorvInMemTable::BuildSchema(), failed buildind column descriptor");
    m_desc = std::move(desc);
}

// Follows a chain of IAM pages and adds each page they name to map. Two sources feed it: the list
// of single pages in row 0 and the extent bitmap in row 1. buffer is overwritten for each IAM
// page, so header and bitmap are good for one round only. A first page number of 0 leaves the map
// as it was.
void CCorvInMemTable::BuildTable(const PageId& firstIam, PageMap& map, CCorvPageSource& source, BYTE* buffer) {
    std::set<PageId, PageIdLess> visited;
    PageId iam = firstIam;
    while (iam.page != 0) {
        // A page seen before means that the chain loops, and without this test the walk would
        // never end.
        if (!visited.insert(iam).second)
            Fail(CvFormat("BuildTable(), the IAM chain returns to page %u of file %u; the chain is damaged", iam.page,
                          iam.file));
        int found = 0;
        source.ReadPage(iam, buffer, &found);
        if (!found) Fail("BuildTable(), IAM page not found in dataset");
        const BYTE* header = nullptr;
        if (!GetRowFromPage(buffer, 0, &header)) Fail("BuildTable(), GetRowFromPage() failed to read IAM header row");
        if (header == nullptr) Fail("BuildTable(), IAM header row not found in IAM page");
        const uint32_t headerRoom = static_cast<uint32_t>(buffer + Page::kSize - header);
        // Checks that the whole single-page list fits between the header row and the end of the
        // page before the loop reads it.
        if (headerRoom < Iam::kSinglePagesOffset + Iam::kSinglePageCount * Iam::kSinglePageEntrySize)
            Fail("BuildTable(), IAM header row not found in IAM page");
        for (uint32_t i = 0; i < Iam::kSinglePageCount; ++i) {
            const BYTE* entry = header + Iam::kSinglePagesOffset + i * Iam::kSinglePageEntrySize;
            const PageId single = PageIdAt(entry);
            // An entry with both numbers zero is an unused slot. Adding a page that is already
            // present leaves the map unchanged.
            if (single.page != 0 || single.file != 0) map.emplace(single, 0);
        }
        const BYTE* bitmap = nullptr;
        if (!GetRowFromPage(buffer, 1, &bitmap)) Fail("BuildTable(), GetRowFromPage() failed to read IAM bitmap row");
        if (bitmap == nullptr) Fail("BuildTable(), IAM bitmap row not found in IAM page");
        const uint32_t first = ByteIo::GetU32(header + Iam::kIntervalFirstPageOffset);
        const uint16_t file = ByteIo::GetU16(header + Iam::kIntervalFileOffset);
        // The bits run to the row's fixed end, which must lie inside the page.
        const uint32_t fixedEnd = ByteIo::GetU16(bitmap + Row::kFixedEndOffset);
        const uint32_t bitmapRoom = static_cast<uint32_t>(buffer + Page::kSize - bitmap);
        // The lower bound keeps the subtraction below from wrapping to a huge bit count, and the
        // upper bound keeps the last bitmap byte inside the buffer.
        if (fixedEnd < Iam::kBitmapBitsOffset || fixedEnd > bitmapRoom)
            Fail("BuildTable(), IAM bitmap row not found in IAM page");
        // Taking off 32 bits leaves out the four bytes ahead of the bitmap. A fixed end of 104
        // gives 832 - 32 = 800 bits, held in 100 bytes.
        const uint32_t bits = 8 * fixedEnd - 32;
        for (uint32_t i = 0; i < bits; ++i) {
            // Bit i stands for a whole extent, lowest bit of each byte first. With eight pages to
            // an extent and an interval starting at page 0, bit 3 adds pages 24 to 31. Pages are
            // added whether or not they hold rows.
            if (!(bitmap[Iam::kBitmapBitsOffset + i / 8] & (1u << (i % 8)))) continue;
            for (uint32_t p = 0; p < Iam::kPagesPerExtent; ++p)
                map.emplace(PageId{first + Iam::kPagesPerExtent * i + p, file}, 0);
        }
        // The link to the next IAM page sits in the page header and must be taken before the next
        // read replaces the buffer. A page number of 0 ends the chain, whatever the file number.
        iam = PageId{ByteIo::GetU32(buffer + Page::kNextPageOffset), ByteIo::GetU16(buffer + Page::kNextFileOffset)};
    }
}

// Clears the query and runs it over the mapped pages until limit matches are found, or over all of
// them when limit is 0. The return value is always 1; failures arrive as exceptions. Afterwards
// m_page holds whichever page was read last.
int CCorvInMemTable::RunQuery(const PageMap& pages, CCorvQuery& query, uint32_t limit) {
    query.Clear();
    for (const auto& [id, unused] : pages) {
        (void)unused;
        int found = 0;
        m_source->ReadPage(id, m_page, &found);
        // The map lists whole extents, so it can name pages that the source does not have. Those
        // are passed over.
        if (!found) continue;
        GetFirstIAM(query, limit, m_page);
        if (limit != 0 && query.GetCount() >= limit) break;
    }
    return 1;
}

// Gives out the shared buffer, so its content lasts until the next read through this object. A
// page outside the table sets found to 0 without reading, and the buffer then still holds older
// data. A page of the table that the source lacks throws.
void CCorvInMemTable::ReadPage(const PageId& id, BYTE** buffer, int* found) {
    *found = 0;
    *buffer = m_page;
    if (!m_tablePages.count(id)) return;
    int had = 0;
    m_source->ReadPage(id, m_page, &had);
    if (!had) Fail("unexpected failure:  CCorvInMemTable::ReadPage(),could not find table page in dataset");
    *found = 1;
}

// Starts a walk in map order. For a table without pages it sets end and leaves id untouched.
void CCorvInMemTable::GetFirstPage(PageId* id, BYTE** buffer, int* end) {
    *buffer = m_page;
    *end = m_tablePages.empty();
    if (*end) return;
    *id = m_tablePages.begin()->first;
    int had = 0;
    m_source->ReadPage(*id, m_page, &had);
    if (!had) Fail("unexpected failure:  CCorvInMemTable::GetFirstPage(),could not find table page in dataset");
}

// Steps on from the page in id, which must belong to the table or the call throws. The position
// lives in id alone, so other reads between two calls do not disturb the walk. At the end id keeps
// the last page, and calling again reports the end again.
void CCorvInMemTable::GetNextPage(PageId* id, BYTE** buffer, int* end) {
    *buffer = m_page;
    auto it = m_tablePages.find(*id);
    if (it == m_tablePages.end()) Fail("unexpected failure:  last read page no longer in table");
    ++it;
    *end = it == m_tablePages.end();
    if (*end) return;
    *id = it->first;
    int had = 0;
    m_source->ReadPage(*id, m_page, &had);
    if (!had) Fail("unexpected failure:  CCorvInMemTable::GetNextPage(),could not find table page in dataset");
}
