#include "history/rollbacktable.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <exception>
#include <new>
#include <vector>

#include "ByteIo.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "history/RollbackRowMap.h"
#include "history/RollbackSpillFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "log/StatusCallback.h"

namespace {

constexpr uint64_t kMaxFlush = 20971520;  // 20 MiB
constexpr uint32_t kFlushReportEvery = 1000;
// An eviction writes at most so many images, or about so many bytes of
// them, in one write.
constexpr size_t kFlushBatchRows = 1024;
constexpr uint64_t kFlushBatchBytes = 1 << 20;
// How many rows ahead an eviction's walk of the LRU list asks for index entries.
constexpr size_t kFlushPrefetchRows = 8;

// Whether a "[CACHE]" line goes anywhere: to the debug log, or to the
// diagnostic print at its level 3. Its text is made only then (a full cache
// asks for an eviction on every row).
bool CacheTraceOn() {
    return logger.GetMinimum() <= LogDebugInfo || (g_SorbexSettings.diagnostic && TheDiagLogger.GetMinimum() <= 3);
}

// "[CACHE]" lines go to the debug log and the diagnostic print.
void CacheTrace(const std::string& text) {
    CvDebug("%s", text.c_str());
    DiagPrint(3, "%s", text.c_str());
}

}  // namespace

uint64_t RollbackKeyNumber(const char* keyText) {
    if (!keyText) return 0;
    const size_t length = std::strlen(keyText);
    uint64_t number = 0;
    for (size_t at = 0, chunk = 0; at < length; at += 8, ++chunk) {
        uint8_t bytes[8] = {};
        std::memcpy(bytes, keyText + at, length - at < 8 ? length - at : 8);
        // A shift of 64 or more leaves nothing of the chunk.
        if (chunk < 64) number += ByteIo::GetU64(bytes) << chunk;
    }
    return number;
}

uint64_t RollbackFlushAmount(uint64_t cacheBytes, uint64_t needed) {
    const uint64_t fifth = cacheBytes / 5;
    if (fifth < needed) return needed + needed / 2;
    return fifth < kMaxFlush ? fifth : kMaxFlush;
}

std::string RollbackSpaceWarningText(uint64_t limit, bool zeroLimit) {
    const std::string amount = zeroLimit ? std::string("0") : CvFormat("%08d%08I64u", 0, limit);
    return "Vantrel has exceeded the maximum temp spaced allotted (" + amount +
           " bytes). This could prevent Vantrel from collecting column values for UPDATE statements.\n"
           "To remedy this, take one of the following actions:\n"
           "- Increase the max. allotted temp space.\n"
           "- Collect data more frequently.\n"
           "- Use the 'noreconst' collection mode.";
}

// The spill store: a file of the collection machine, mode 0600 in a
// directory of mode 0700 that holds nothing else. Rows are found by their
// number through an index kept in memory.
class CvRollbackSpillFile {
public:
    // Null with *error set when the directory or the file cannot be made.
    static std::unique_ptr<CvRollbackSpillFile> Create(const std::string& parent, const std::string& name,
                                                       std::string* error) {
        std::string pattern = parent + "/vantrel-rollback-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            *error = CvFormat("cannot make a private directory in %s: %s", parent.c_str(), std::strerror(errno));
            return nullptr;
        }
        std::string path = pattern + "/" + name;
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, RollbackSpill::kFileMode);
        if (fd < 0 || fchmod(fd, RollbackSpill::kFileMode) != 0 || chmod(pattern.c_str(), RollbackSpill::kDirectoryMode) != 0) {
            *error = CvFormat("cannot create %s: %s", path.c_str(), std::strerror(errno));
            if (fd >= 0) {
                close(fd);
                unlink(path.c_str());
            }
            rmdir(pattern.c_str());
            return nullptr;
        }
        return std::unique_ptr<CvRollbackSpillFile>(new CvRollbackSpillFile(fd, pattern, path));
    }

    ~CvRollbackSpillFile() {
        close(m_fd);
        unlink(m_path.c_str());
        rmdir(m_directory.c_str());
    }
    CvRollbackSpillFile(const CvRollbackSpillFile&) = delete;
    CvRollbackSpillFile& operator=(const CvRollbackSpillFile&) = delete;

    const std::string& Path() const { return m_path; }
    const std::string& Directory() const { return m_directory; }
    uint64_t SpaceUsed() const { return m_end; }

    // One row of WriteBatch.
    struct BatchRow {
        uint32_t rid;
        char type;
        const uint8_t* image;
        uint32_t length;
    };

    // New rows, or new bytes for rows the store holds (in place when they
    // fit their room; a row that is gone, the store emptied, is written
    // anew): the new records behind one another in one write. The store takes
    // the rows only when every write succeeded: on a failure (0 with
    // *error) it holds none of them.
    int WriteBatch(const std::vector<BatchRow>& rows, std::string* error) {
        m_record.clear();
        m_appended.clear();
        for (size_t i = 0; i < rows.size(); ++i) {
            const BatchRow& row = rows[i];
            if (i + kPrefetchAhead < rows.size()) m_rows.Prefetch(rows[i + kPrefetchAhead].rid);
            const Extent* held = m_rows.Find(row.rid);
            if (held != nullptr && row.length <= held->room) {
                if (!WriteRecordAt(row, held->offset, error)) return 0;
                continue;
            }
            m_appended.push_back(i);
            AppendRecord(row, m_record);
        }
        if (!m_record.empty() && !ByteIo::WriteAllAt(m_fd, m_record.data(), m_record.size(), m_end)) {
            *error = CvFormat("cannot write to %s: %s", m_path.c_str(), std::strerror(errno));
            return 0;
        }
        size_t next = 0;
        uint64_t offset = m_end;
        for (size_t i = 0; i < rows.size(); ++i) {
            const BatchRow& row = rows[i];
            if (next < m_appended.size() && m_appended[next] == i) {
                ++next;
                m_rows[row.rid] = Extent{offset, row.length, row.length};
                offset += RollbackSpill::kHeaderSize + row.length;
            } else {
                m_rows[row.rid].length = row.length;
            }
        }
        m_end = offset;
        return 1;
    }

    // 1 with *found 0 for a row the store does not hold; 0 with *error on a
    // read failure, a damaged record or an image above the capacity.
    int Read(uint32_t rid, uint8_t* buffer, uint32_t capacity, uint32_t* length, char* type, int* found,
             std::string* error) {
        *found = 0;
        *length = 0;
        const Extent* held = m_rows.Find(rid);
        if (held == nullptr) return 1;
        const Extent& e = *held;
        uint8_t header[RollbackSpill::kHeaderSize];
        if (!ByteIo::ReadExactAt(m_fd, header, sizeof header, e.offset)) {
            *error = CvFormat("cannot read %s: %s", m_path.c_str(), std::strerror(errno));
            return 0;
        }
        const uint32_t stored = ByteIo::GetU32(header + RollbackSpill::kLengthOffset);
        const uint32_t bytes = stored == RollbackSpill::kNullImage ? 0 : stored;
        if (ByteIo::GetU32(header + RollbackSpill::kRidOffset) != rid || bytes != e.length) {
            *error = CvFormat("the record of row %u in %s is damaged", rid, m_path.c_str());
            return 0;
        }
        if (bytes > capacity) {
            *error = CvFormat("the image of row %u (%u bytes) is larger than its buffer", rid, bytes);
            return 0;
        }
        if (bytes && !ByteIo::ReadExactAt(m_fd, buffer, bytes, e.offset + RollbackSpill::kHeaderSize)) {
            *error = CvFormat("cannot read %s: %s", m_path.c_str(), std::strerror(errno));
            return 0;
        }
        *type = static_cast<char>(header[RollbackSpill::kTypeOffset]);
        *length = bytes;
        *found = 1;
        return 1;
    }

    // Forgets the row; its bytes stay until the store is emptied.
    void Delete(uint32_t rid) { m_rows.Erase(rid); }

    int Truncate(std::string* error) {
        if (ftruncate(m_fd, 0) != 0) {
            *error = CvFormat("cannot empty %s: %s", m_path.c_str(), std::strerror(errno));
            return 0;
        }
        m_rows.Clear();
        m_end = 0;
        return 1;
    }

private:
    // A batch's rows whose slots are asked for ahead of the one looked up:
    // each slot is a miss of the processor's cache in a large store.
    static constexpr size_t kPrefetchAhead = 8;
    struct Extent {
        uint64_t offset;  // of the record's header
        uint32_t length;  // of the image now
        uint32_t room;    // image bytes the record has room for
    };

    // A row's record (header and image) at the end of out.
    static void AppendRecord(const BatchRow& row, std::vector<uint8_t>& out) {
        const size_t at = out.size();
        out.resize(at + RollbackSpill::kHeaderSize + row.length, 0);
        uint8_t* record = out.data() + at;
        ByteIo::PutU32(record + RollbackSpill::kRidOffset, row.rid);
        ByteIo::PutU32(record + RollbackSpill::kLengthOffset, row.length == 0 ? RollbackSpill::kNullImage : row.length);
        record[RollbackSpill::kTypeOffset] = static_cast<uint8_t>(row.type);
        if (row.length) std::memcpy(record + RollbackSpill::kHeaderSize, row.image, row.length);
    }

    int WriteRecordAt(const BatchRow& row, uint64_t offset, std::string* error) {
        m_single.clear();
        AppendRecord(row, m_single);
        if (!ByteIo::WriteAllAt(m_fd, m_single.data(), m_single.size(), offset)) {
            *error = CvFormat("cannot write to %s: %s", m_path.c_str(), std::strerror(errno));
            return 0;
        }
        return 1;
    }
    CvRollbackSpillFile(int fd, std::string directory, std::string path)
        : m_fd(fd), m_directory(std::move(directory)), m_path(std::move(path)) {}

    int m_fd;
    std::string m_directory;
    std::string m_path;
    RollbackRowMap<Extent> m_rows;
    uint64_t m_end = 0;  // bytes of records written since the store was last emptied
    std::vector<uint8_t> m_record;   // the new records of a batch
    std::vector<uint8_t> m_single;   // a batch's record written in its place
    std::vector<size_t> m_appended;  // which rows of the batch go behind the others
};

// One row: its key, its image in memory (or none), the image's size, and
// its row in the spill store.
struct CvRollbackTable::IndexEntry {
    CvRollbackKey* key;
    CacheEntry* cache;
    uint32_t size;  // of the cache entry: header and images
    bool inTable;
    uint32_t rid;
    const CColumnDesc* desc;
};

// One image in memory, allocated as one block: this header, then the base,
// data and previous images.
struct CvRollbackTable::CacheEntry {
    corvBasicListNode link;  // first: the LRU list's node is the entry
    IndexEntry* owner;
    char type;
    uint32_t rid;
    uint8_t* data;
    uint16_t data_len;
    uint8_t* base;
    uint16_t base_len;
    uint8_t* prev;
    uint16_t prev_len;

    static size_t SizeFor(const CvRollbackImage* row) {
        return sizeof(CacheEntry) + row->base_len + row->data_len + row->prev_len;
    }
    // Points the images into the block behind the header and copies them.
    void CopyImages(const CvRollbackImage* row) {
        uint8_t* bytes = reinterpret_cast<uint8_t*>(this + 1);
        base = bytes;
        base_len = row->base_len;
        data = base + base_len;
        data_len = row->data_len;
        prev = data + data_len;
        prev_len = row->prev_len;
        if (base_len) std::memcpy(base, row->base, base_len);
        if (data_len) std::memcpy(data, row->data, data_len);
        if (prev_len) std::memcpy(prev, row->prev, prev_len);
    }
};
CvRollbackTable::CacheEntry* CvRollbackTable::FromNode(corvBasicListNode* node) {
    static_assert(offsetof(CacheEntry, link) == 0, "the LRU node begins the cache entry");
    return reinterpret_cast<CacheEntry*>(node);
}

size_t CvRollbackTable::KeyHash::operator()(const CvRollbackKey* key) const {
    uint64_t h = (static_cast<uint64_t>(key->page) << 32) ^ (static_cast<uint64_t>(key->file) << 16) ^ key->slot;
    h ^= static_cast<uint64_t>(key->tableId) * 0x9E3779B97F4A7C15ull;
    if (key->keyText) h ^= std::hash<std::string_view>()(std::string_view(key->keyText)) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    // The bits of the fields mixed over the whole word.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

bool CvRollbackTable::KeyEqual::operator()(const CvRollbackKey* a, const CvRollbackKey* b) const {
    if (a->file != b->file || a->page != b->page || a->slot != b->slot || a->tableId != b->tableId) return false;
    if (!a->keyText || !b->keyText) return !a->keyText && !b->keyText;
    return std::strcmp(a->keyText, b->keyText) == 0;
}

namespace {

// The key under which a clustered row is found: its text with the key
// number in place of page, file and slot, and the table id of rowId.
CvRollbackKey ClusteredKey(const char* keyText, const CvRollbackKey& rowId) {
    const uint64_t number = RollbackKeyNumber(keyText);
    CvRollbackKey key;
    key.page = static_cast<uint32_t>(number);
    key.file = static_cast<uint16_t>(number >> 32);
    key.slot = static_cast<uint16_t>(number >> 48);
    key.tableId = rowId.tableId;
    key.keyText = keyText;
    return key;
}

std::string SpillParent(const char* spillParent) {
    if (spillParent && *spillParent) return spillParent;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

CvRollbackTable::CvRollbackTable(const char* /*server*/, const char* database, const char* /*login*/,
                                 const char* /*password*/, RollbackCacheMM* cache, const char* spillParent)
    : m_cache(cache ? cache : g_CvRollbackCacheMM),
      m_databaseName(database ? database : ""),
      m_tempSpaceLimit(m_cache ? m_cache->GetTempSpaceLimit() : 0) {
    // The store's name from a new GUID: its first field, its second and
    // third fields, and the first four bytes of its last field.
    uint8_t guid[16];
    if (getrandom(guid, sizeof guid, 0) != static_cast<ssize_t>(sizeof guid)) {
        SbxLog(10, "Cannot make the name of the before-image store of database %s: %s", m_databaseName.c_str(),
               std::strerror(errno));
        return;
    }
    m_tableName = CvFormat("##Corvane_Rollback_{%08x-%08x-%08x-%08x}", ByteIo::GetU32(guid), ByteIo::GetU16(guid + 4),
                           ByteIo::GetU16(guid + 6), ByteIo::GetU32(guid + 8));
    std::string error;
    const std::string parent = SpillParent(spillParent);
    m_spill = CvRollbackSpillFile::Create(parent, m_tableName, &error);
    if (!m_spill) {
        SbxLog(10,
               "Cannot create the before-image store of database %s (%s). Column values of updates are collected "
               "only while they fit the cache; check that the directory %s exists and is writable.",
               m_databaseName.c_str(), error.c_str(), parent.c_str());
        return;
    }
    m_spillDirectory = m_spill->Directory();
    m_spillPath = m_spill->Path();
    m_readBack = static_cast<uint8_t*>(TheBufPool.getBuf());
    if (!m_readBack) {
        m_spill.reset();
        m_spillPath.clear();
        return;
    }
    m_ready = true;
}

CvRollbackTable::~CvRollbackTable() {
    MutexHolder hold(m_tableLock);
    m_index.ForEach([this](IndexEntry* entry) {
        if (entry->cache) m_cache->Free(entry->cache);
        entry->cache = nullptr;
        FreeIndexEntry(entry);
    });
    m_index.clear();
    m_lruList.reset();
    m_lruList.count = 0;
    m_spill.reset();
    if (m_readBack) TheBufPool.freeBuf(m_readBack);
}

uint64_t CvRollbackTable::GetSpaceUsed() const {
    MutexHolder hold(m_flushLock);
    return m_spill ? m_spill->SpaceUsed() : 0;
}

size_t CvRollbackTable::GetRowCount() const {
    MutexHolder hold(m_tableLock);
    return m_index.size();
}

void CvRollbackTable::FreeCacheEntry(CacheEntry* entry) {
    if (!entry) return;
    if (entry->link.next) m_lruList.remove(&entry->link);
    m_cache->Free(entry);
}

// Frees the index entry with its key and key text (one block); the cache
// entry is the caller's.
void CvRollbackTable::FreeIndexEntry(IndexEntry* entry) {
    if (m_lastEntry == entry) m_lastEntry = nullptr;
    m_cache->Free(entry);
}

void* CvRollbackTable::AllocCacheMem(size_t size) {
    MutexHolder hold(m_cacheLock);
    void* block = m_cache->Alloc(size);
    if (block) return block;
    if (!FlushDataToTable(RollbackFlushAmount(m_cache->GetCacheBytes(), static_cast<uint64_t>(size) + 40)))
        return nullptr;
    block = m_cache->Alloc(size);
    if (!block && CacheTraceOn()) CacheTrace(CvFormat("[CACHE] AllocCacheMem() failed to allocate %zu bytes\n", size));
    return block;
}

CvRollbackTable::CacheEntry* CvRollbackTable::ReallocCacheMem(CacheEntry* entry, size_t newSize) {
    MutexHolder hold(m_cacheLock);
    const size_t oldSize = m_cache->BlockSize(entry);
    if (oldSize == 0) return nullptr;
    // A block of the new size's cost already: the images are replaced in
    // place (an update that keeps the row's length), and the cache's use is
    // what a new block would make it.
    if (RollbackCacheMM::BlockCost(oldSize) == RollbackCacheMM::BlockCost(newSize)) {
        m_lruList.move_to_front(&entry->link);
        return entry;
    }
    // Out of the LRU list, the entry cannot be evicted by the flush below.
    m_lruList.remove(&entry->link);
    void* block = m_cache->Alloc(newSize);
    if (!block) {
        const uint64_t growth = newSize > oldSize ? newSize - oldSize : 0;
        if (!FlushDataToTable(RollbackFlushAmount(m_cache->GetCacheBytes(), growth + 40))) {
            DiagPrint(5, "FlushDataToTable() failed");
            m_lruList.push_front(&entry->link);
            return nullptr;
        }
        block = m_cache->Alloc(newSize);
        if (!block) {
            if (CacheTraceOn()) CacheTrace(CvFormat("[CACHE] ReallocCacheMem() failed to allocate %zu bytes\n", newSize));
            m_lruList.push_front(&entry->link);
            return nullptr;
        }
    }
    CacheEntry* moved = static_cast<CacheEntry*>(block);
    std::memcpy(static_cast<void*>(moved), entry, sizeof(CacheEntry));
    moved->link.next = moved->link.prev = nullptr;
    m_cache->Free(entry);
    m_lruList.push_front(&moved->link);
    return moved;
}

int CvRollbackTable::InsertRollbackRow(char type, const CvRollbackKey& key, const CvRollbackImage* row,
                                       const CColumnDesc* desc) {
    CvRollbackKey heapKey = key;
    heapKey.keyText = nullptr;
    return Insert(type, heapKey, nullptr, row, desc);
}

int CvRollbackTable::InsertRollbackRow_cl(char type, const char* keyText, const CvRollbackKey& rowId,
                                          const CvRollbackImage* row, const CColumnDesc* desc) {
    return Insert(type, ClusteredKey(keyText, rowId), keyText, row, desc);
}

int CvRollbackTable::Insert(char type, const CvRollbackKey& key, const char* keyText, const CvRollbackImage* row,
                            const CColumnDesc* desc) {
    MutexHolder hold(m_tableLock);
    if (!m_cache || !row) return 0;
    const size_t textLength = keyText && *keyText ? std::strlen(keyText) + 1 : 0;
    const size_t hash = m_index.Prefetch(key, textLength ? keyText : nullptr);  // a new row's slot is cold
    const size_t size = CacheEntry::SizeFor(row);
    CacheEntry* cache = static_cast<CacheEntry*>(AllocCacheMem(size));
    if (!cache) return 0;
    new (cache) CacheEntry{};
    cache->type = type;
    cache->rid = row->rid;
    cache->CopyImages(row);
    // The index entry, its key and the key text live as long as one another: one block holds them, in that order.
    static_assert(sizeof(IndexEntry) % alignof(CvRollbackKey) == 0, "the key follows the index entry aligned");
    void* block = AllocCacheMem(sizeof(IndexEntry) + sizeof(CvRollbackKey) + textLength);
    if (!block) {
        if (textLength) {  // the text made once: a full cache gives it for every row it cannot index
            static const std::string warning = CvFormat("AllocCacheMem() failed\n (File \"%s\", line %d)", __FILE__, __LINE__);
            SbxLogText(10, warning.c_str());
        }
        m_cache->Free(cache);
        return 0;
    }
    IndexEntry* entry = static_cast<IndexEntry*>(block);
    CvRollbackKey* ownKey = new (static_cast<uint8_t*>(block) + sizeof(IndexEntry)) CvRollbackKey(key);
    char* text = nullptr;
    if (textLength) {
        text = reinterpret_cast<char*>(ownKey + 1);
        std::memcpy(text, keyText, textLength);
    }
    ownKey->keyText = text;
    new (entry) IndexEntry{ownKey, cache, static_cast<uint32_t>(size), false, 0, desc};
    cache->owner = entry;
    if (!m_index.Insert(entry, hash)) {
        // The row is held already: its image stays.
        DiagPrint(3, "InsertRollbackRow(), insert failed 1");
        m_cache->Free(cache);
        entry->cache = nullptr;
        FreeIndexEntry(entry);
        return 1;
    }
    m_lruList.push_front(&cache->link);
    return 1;
}

int CvRollbackTable::EnsureInMemory(const CvRollbackKey& key, IndexEntry* entry) {
    if (entry->cache) return 1;
    if (!entry->inTable) return 0;
    return BringRowIntoCache(key, entry);
}

int CvRollbackTable::GetRollbackRow(const CvRollbackKey& key, CvRollbackImage* row, int* found) {
    CvRollbackKey heapKey = key;
    heapKey.keyText = nullptr;
    return Get(heapKey, row, found);
}

int CvRollbackTable::GetRollbackRow_cl(const char* keyText, const CvRollbackKey& rowId, CvRollbackImage* row,
                                       int* found) {
    MutexHolder hold(m_tableLock);
    *found = 0;
    CvRollbackKey key;
    IndexEntry* entry = FindClustered(keyText, rowId, &key);
    return GetEntry(entry, key, row, found);
}

CvRollbackTable::IndexEntry* CvRollbackTable::FindClustered(const char* keyText, const CvRollbackKey& rowId,
                                                            CvRollbackKey* key) {
    // A row's apply and its decoding ask for the row its undo found just before.
    const CvRollbackKey* last = m_lastEntry != nullptr ? m_lastEntry->key : nullptr;
    if (last != nullptr && last->keyText != nullptr && keyText != nullptr && last->tableId == rowId.tableId &&
        std::strcmp(last->keyText, keyText) == 0) {
        *key = *last;
        key->keyText = keyText;
        return m_lastEntry;
    }
    *key = ClusteredKey(keyText, rowId);
    return FindEntry(*key);
}

CvRollbackTable::IndexEntry* CvRollbackTable::FindEntry(const CvRollbackKey& key) {
    // A row's apply and its decoding ask for it one after the other.
    if (m_lastEntry != nullptr && KeyEqual()(&key, m_lastEntry->key)) return m_lastEntry;
    IndexEntry* entry = m_index.Find(key, KeyHash()(&key));
    if (entry == nullptr) return nullptr;
    m_lastEntry = entry;
    return m_lastEntry;
}

int CvRollbackTable::Get(const CvRollbackKey& key, CvRollbackImage* row, int* found) {
    MutexHolder hold(m_tableLock);
    *found = 0;
    return GetEntry(FindEntry(key), key, row, found);
}

int CvRollbackTable::GetEntry(IndexEntry* entry, const CvRollbackKey& key, CvRollbackImage* row, int* found) {
    if (entry == nullptr) return 1;
    if (!EnsureInMemory(key, entry)) return 0;
    const CacheEntry* cache = entry->cache;
    if (cache->base_len > row->base_cap || cache->data_len > row->data_cap || cache->prev_len > row->prev_cap)
        return 0;
    row->rid = cache->rid;
    row->type = cache->type;
    row->base_len = cache->base_len;
    row->data_len = cache->data_len;
    row->prev_len = cache->prev_len;
    if (cache->base_len) std::memcpy(row->base, cache->base, cache->base_len);
    if (cache->data_len) std::memcpy(row->data, cache->data, cache->data_len);
    if (cache->prev_len) std::memcpy(row->prev, cache->prev, cache->prev_len);
    m_lruList.move_to_front(&entry->cache->link);
    *found = 1;
    return 1;
}

int CvRollbackTable::ApplyChangeToRow(const CvRollbackKey& key, const CvRollbackImage* row) {
    CvRollbackKey heapKey = key;
    heapKey.keyText = nullptr;
    return Apply(heapKey, row);
}

int CvRollbackTable::ApplyChangeToRow_cl(const char* keyText, const CvRollbackKey& rowId, const CvRollbackImage* row) {
    MutexHolder hold(m_tableLock);
    if (row == nullptr) return 0;
    CvRollbackKey key;
    IndexEntry* entry = FindClustered(keyText, rowId, &key);
    return ApplyEntry(entry, key, row);
}

int CvRollbackTable::Apply(const CvRollbackKey& key, const CvRollbackImage* row) {
    MutexHolder hold(m_tableLock);
    return ApplyEntry(row ? FindEntry(key) : nullptr, key, row);
}

int CvRollbackTable::ApplyEntry(IndexEntry* entry, const CvRollbackKey& key, const CvRollbackImage* row) {
    if (entry == nullptr) return 0;
    if (!EnsureInMemory(key, entry)) return 0;
    const size_t size = CacheEntry::SizeFor(row);
    CacheEntry* cache = ReallocCacheMem(entry->cache, size);
    if (!cache) {
        // The row's image is now unknown: drop what is held of it, so that
        // no older image is read back in its place.
        FreeCacheEntry(entry->cache);
        entry->cache = nullptr;
        entry->size = 0;
        MutexHolder flush(m_flushLock);
        if (entry->inTable && m_spill) m_spill->Delete(entry->rid);
        entry->inTable = false;
        return 0;
    }
    entry->cache = cache;
    // The recorded size follows the entry, so an eviction counts what it frees.
    entry->size = static_cast<uint32_t>(size);
    cache->rid = row->rid;
    cache->CopyImages(row);
    return 1;
}

int CvRollbackTable::DeleteRollbackRow(const CvRollbackKey& key) {
    CvRollbackKey heapKey = key;
    heapKey.keyText = nullptr;
    return Delete(heapKey);
}

int CvRollbackTable::DeleteRollbackRow_cl(const char* keyText, const CvRollbackKey& rowId) {
    return Delete(ClusteredKey(keyText, rowId));
}

int CvRollbackTable::Delete(const CvRollbackKey& key) {
    MutexHolder hold(m_tableLock);
    IndexEntry* entry = m_index.Erase(key, KeyHash()(&key));
    if (entry == nullptr) return 1;
    if (entry->inTable) {
        MutexHolder flush(m_flushLock);
        if (m_spill) m_spill->Delete(entry->rid);
    }
    FreeCacheEntry(entry->cache);
    entry->cache = nullptr;
    FreeIndexEntry(entry);
    return 1;
}

int CvRollbackTable::BringRowIntoCache(const CvRollbackKey& key, IndexEntry* entry) {
    if (CacheTraceOn()) CacheTrace(CvFormat("[CACHE] BringRowIntoCache() called, %x,%x,%x,%x %s", key.tableId, key.file, key.page, key.slot,
                        key.keyText ? key.keyText : ""));
    MutexHolder flush(m_flushLock);
    if (!m_spill || !m_readBack) return 0;
    uint32_t length = 0;
    char type = 0;
    int found = 0;
    std::string error;
    if (!m_spill->Read(entry->rid, m_readBack, TheBufPool.GetBufSiz(), &length, &type, &found, &error)) {
        const std::string text = CvFormat("CvRollbackTable::GetRollbackRow_toTable() failed. RID=%I64d", static_cast<int64_t>(entry->rid));
        DiagPrint(5, "%s: %s", text.c_str(), error.c_str());
        SbxSetLastErrorMsg(text.c_str());
        return 0;
    }
    if (!found) {
        const std::string text = CvFormat("CvRollbackTable::BringRowIntoCache() did not find row (truncated?). RID=%I64d",
                                          static_cast<int64_t>(entry->rid));
        DiagPrint(5, "%s", text.c_str());
        SbxSetLastErrorMsg(text.c_str());
        return 0;
    }
    CvRollbackImage image;
    image.base = m_readBack;
    image.base_len = static_cast<uint16_t>(length);
    const size_t size = CacheEntry::SizeFor(&image);
    CacheEntry* cache = static_cast<CacheEntry*>(AllocCacheMem(size));
    if (!cache) return 0;
    new (cache) CacheEntry{};
    cache->owner = entry;
    cache->type = type;
    cache->rid = entry->rid;
    cache->CopyImages(&image);
    entry->cache = cache;
    entry->size = static_cast<uint32_t>(size);
    m_lruList.push_front(&cache->link);
    return 1;
}

void CvRollbackTable::ReportSpaceWarning(bool zeroLimit) {
    if (!m_warnSpace) return;
    m_warnSpace = false;
    const std::string text = RollbackSpaceWarningText(m_tempSpaceLimit, zeroLimit);
    STATUS status{};
    status.kind = kStatusWarning;
    status.message = text.c_str();
    g_StatusCallback.Poll(&status);
}

int CvRollbackTable::CheckSpace() {
    if (m_tempSpaceLimit == 0) {
        ReportSpaceWarning(true);
        return 0;
    }
    if (!m_spill || m_spill->SpaceUsed() < m_tempSpaceLimit) return 1;
    ReportSpaceWarning(false);
    std::string error;
    if (!m_spill->Truncate(&error)) {
        SbxLog(10, "Vantrel failed to clear temp table space.\n%s", error.c_str());
        return 0;
    }
    return 1;
}

int CvRollbackTable::FlushDataToTable(uint64_t bytes) {
    if (CacheTraceOn()) CacheTrace(CvFormat("[CACHE] FlushDataToTable(%I64x) called\n", bytes));
    try {
        MutexHolder flush(m_flushLock);
        if (!CheckSpace()) return 0;
        if (!m_ready) return 0;
        uint64_t freed = 0;
        uint32_t lastSize = 0;
        // The least recently used images are written a batch at a time, in
        // one write, and leave memory only once their batch is in the store.
        std::vector<CvRollbackSpillFile::BatchRow> rows;
        std::vector<CacheEntry*> batch;
        while (freed < bytes) {
            if (m_lruList.tail.prev == &m_lruList.head) {
                if (CacheTraceOn()) CacheTrace(CvFormat("[CACHE] FlushDataToTable pCacheData(%x) == m_lruList.front()\n", 0));
                return 1;
            }
            rows.clear();
            batch.clear();
            uint64_t planned = 0, batchBytes = 0;
            uint32_t nextRid = m_nextRid;
            // Each image's index entry lies anywhere in memory and the walk
            // waits on it for every row: the entries some rows ahead are
            // asked into the processor's cache while the rows in hand are
            // taken. Only a prefetch; what the walk reads is as before.
            corvBasicListNode* ahead = m_lruList.tail.prev;
            const auto prefetchAhead = [&] {
                if (ahead == &m_lruList.head) return;
                __builtin_prefetch(FromNode(ahead)->owner);
                ahead = ahead->prev;
            };
            for (size_t i = 0; i < kFlushPrefetchRows; ++i) prefetchAhead();
            for (corvBasicListNode* node = m_lruList.tail.prev;
                 node != &m_lruList.head && freed + planned < bytes && batch.size() < kFlushBatchRows &&
                 batchBytes < kFlushBatchBytes;
                 node = node->prev) {
                prefetchAhead();
                CacheEntry* cache = FromNode(node);
                const IndexEntry* entry = cache->owner;
                rows.push_back({entry->inTable ? entry->rid : ++nextRid, cache->type, cache->base, cache->base_len});
                batch.push_back(cache);
                planned += entry->size;
                batchBytes += cache->base_len;
            }
            std::string error;
            if (!m_spill->WriteBatch(rows, &error)) {
                SbxLog(10, "Cannot evict a before-image of database %s: %s", m_databaseName.c_str(), error.c_str());
                return 0;
            }
            for (size_t i = 0; i < batch.size(); ++i) {
                CacheEntry* cache = batch[i];
                IndexEntry* entry = cache->owner;
                if (!entry->inTable) {
                    m_nextRid = rows[i].rid;
                    entry->inTable = true;
                    entry->rid = rows[i].rid;
                }
                m_lruList.remove(&cache->link);
                m_cache->Free(cache);
                lastSize = entry->size;
                freed += entry->size;
                ++m_dataflushes;
                m_totalflusheddata += entry->size;
                entry->cache = nullptr;
                entry->size = 0;
                if (m_dataflushes % kFlushReportEvery == 0)
                    if (CacheTraceOn()) CacheTrace(CvFormat("[CACHE] FlushDataToTable dwFreeSize(%I64u);dwCacheFreeSize(%u);dwSpaceFreed(%I64u"
                                        ");m_dataflushes(%u);m_totalflusheddata(%I64u) called\n",
                                        bytes, lastSize, freed, m_dataflushes, m_totalflusheddata));
            }
        }
        if (CacheTraceOn()) CacheTrace(CvFormat("[CACHE] FlushDataToTable normal exit*** dwFreeSize(%I64u);dwCacheFreeSize(%u);dwSpaceFreed(%I64u"
                            ");m_dataflushes(%u);m_totalflusheddata(%I64u) called\n",
                            bytes, lastSize, freed, m_dataflushes, m_totalflusheddata));
        return 1;
    } catch (const CvException& e) {
        SbxLog(10, "%s, %s(%d)\n", e.GetMessage(), e.GetFile(), e.GetLine());
    } catch (const std::exception&) {
        SbxLog(10, "Unexpected exception in CvRollbackTable::FlushDataToTable().\n");
    }
    return 0;
}

auto CvRollbackTable::Index::SlotOf(const CvRollbackKey& key, size_t hash) {
    return [&key, hash](const Slot& slot) { return slot.hash == hash && KeyEqual()(&key, slot.entry->key); };
}

CvRollbackTable::IndexEntry* CvRollbackTable::Index::Find(const CvRollbackKey& key, size_t hash) const {
    const Slot* slot = m_table.Find(hash, SlotOf(key, hash));
    return slot != nullptr ? slot->entry : nullptr;
}

size_t CvRollbackTable::Index::Prefetch(const CvRollbackKey& key, const char* keyText) const {
    CvRollbackKey held = key;
    held.keyText = keyText;
    const size_t hash = KeyHash()(&held);
    m_table.Prefetch(hash);
    return hash;
}

bool CvRollbackTable::Index::Insert(IndexEntry* entry, size_t hash) {
    bool added = false;
    Slot& slot = m_table.Place(hash, SlotOf(*entry->key, hash), &added);
    if (added) slot = Slot{hash, entry};
    return added;
}

CvRollbackTable::IndexEntry* CvRollbackTable::Index::Erase(const CvRollbackKey& key, size_t hash) {
    Slot removed{};
    return m_table.Erase(hash, SlotOf(key, hash), &removed) ? removed.entry : nullptr;
}
