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
#include <unordered_map>
#include <vector>

#include "ByteIo.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "history/RollbackSpillFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "log/StatusCallback.h"

namespace {

constexpr uint64_t kMaxFlush = 20971520;  // 20 MiB
constexpr uint32_t kFlushReportEvery = 1000;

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

    // A new row, or new bytes for a row the store holds (in place when they
    // fit its room); a row that is gone (the store was emptied) is written
    // anew. 0 with *error on a write failure; the store is then as before.
    int Write(uint32_t rid, char type, const uint8_t* image, uint32_t length, std::string* error) {
        auto it = m_rows.find(rid);
        const bool inPlace = it != m_rows.end() && length <= it->second.room;
        const uint64_t offset = inPlace ? it->second.offset : m_end;
        std::vector<uint8_t> record(RollbackSpill::kHeaderSize + length, 0);
        ByteIo::PutU32(&record[RollbackSpill::kRidOffset], rid);
        ByteIo::PutU32(&record[RollbackSpill::kLengthOffset], length == 0 ? RollbackSpill::kNullImage : length);
        record[RollbackSpill::kTypeOffset] = static_cast<uint8_t>(type);
        if (length) std::memcpy(&record[RollbackSpill::kHeaderSize], image, length);
        if (!ByteIo::WriteAllAt(m_fd, record.data(), record.size(), offset)) {
            *error = CvFormat("cannot write to %s: %s", m_path.c_str(), std::strerror(errno));
            return 0;
        }
        if (inPlace) {
            it->second.length = length;
        } else {
            m_rows[rid] = Extent{offset, length, length};
            m_end += record.size();
        }
        return 1;
    }

    // 1 with *found 0 for a row the store does not hold; 0 with *error on a
    // read failure, a damaged record or an image above the capacity.
    int Read(uint32_t rid, uint8_t* buffer, uint32_t capacity, uint32_t* length, char* type, int* found,
             std::string* error) {
        *found = 0;
        *length = 0;
        auto it = m_rows.find(rid);
        if (it == m_rows.end()) return 1;
        const Extent& e = it->second;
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
    void Delete(uint32_t rid) { m_rows.erase(rid); }

    int Truncate(std::string* error) {
        if (ftruncate(m_fd, 0) != 0) {
            *error = CvFormat("cannot empty %s: %s", m_path.c_str(), std::strerror(errno));
            return 0;
        }
        m_rows.clear();
        m_end = 0;
        return 1;
    }

private:
    struct Extent {
        uint64_t offset;  // of the record's header
        uint32_t length;  // of the image now
        uint32_t room;    // image bytes the record has room for
    };
    CvRollbackSpillFile(int fd, std::string directory, std::string path)
        : m_fd(fd), m_directory(std::move(directory)), m_path(std::move(path)) {}

    int m_fd;
    std::string m_directory;
    std::string m_path;
    std::unordered_map<uint32_t, Extent> m_rows;
    uint64_t m_end = 0;  // bytes of records written since the store was last emptied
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
    for (auto& [key, entry] : m_index) {
        if (entry->cache) m_cache->Free(entry->cache);
        entry->cache = nullptr;
        FreeIndexEntry(entry);
    }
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

// Frees the key text, the key and the index entry; the cache entry is the
// caller's.
void CvRollbackTable::FreeIndexEntry(IndexEntry* entry) {
    if (m_lastEntry == entry) m_lastEntry = nullptr;
    CvRollbackKey* key = entry->key;
    if (key) {
        m_cache->Free(const_cast<char*>(key->keyText));
        m_cache->Free(key);
    }
    m_cache->Free(entry);
}

void* CvRollbackTable::AllocCacheMem(size_t size) {
    MutexHolder hold(m_cacheLock);
    void* block = m_cache->Alloc(size);
    if (block) return block;
    if (!FlushDataToTable(RollbackFlushAmount(m_cache->GetCacheBytes(), static_cast<uint64_t>(size) + 40)))
        return nullptr;
    block = m_cache->Alloc(size);
    if (!block) CacheTrace(CvFormat("[CACHE] AllocCacheMem() failed to allocate %zu bytes\n", size));
    return block;
}

CvRollbackTable::CacheEntry* CvRollbackTable::ReallocCacheMem(CacheEntry* entry, size_t newSize) {
    MutexHolder hold(m_cacheLock);
    const size_t oldSize = m_cache->BlockSize(entry);
    if (oldSize == 0) return nullptr;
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
            CacheTrace(CvFormat("[CACHE] ReallocCacheMem() failed to allocate %zu bytes\n", newSize));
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
    const size_t size = CacheEntry::SizeFor(row);
    CacheEntry* cache = static_cast<CacheEntry*>(AllocCacheMem(size));
    if (!cache) return 0;
    new (cache) CacheEntry{};
    cache->type = type;
    cache->rid = row->rid;
    cache->CopyImages(row);

    char* text = nullptr;
    if (keyText && *keyText) {
        const size_t length = std::strlen(keyText) + 1;
        text = static_cast<char*>(AllocCacheMem(length));
        if (!text) {
            SbxLog(10, "AllocCacheMem() failed\n (File \"%s\", line %d)", __FILE__, __LINE__);
            m_cache->Free(cache);
            return 0;
        }
        std::memcpy(text, keyText, length);
    }
    CvRollbackKey* ownKey = static_cast<CvRollbackKey*>(AllocCacheMem(sizeof(CvRollbackKey)));
    IndexEntry* entry = ownKey ? static_cast<IndexEntry*>(AllocCacheMem(sizeof(IndexEntry))) : nullptr;
    if (!entry) {
        m_cache->Free(ownKey);
        m_cache->Free(text);
        m_cache->Free(cache);
        return 0;
    }
    *new (ownKey) CvRollbackKey = key;
    ownKey->keyText = text;
    new (entry) IndexEntry{ownKey, cache, static_cast<uint32_t>(size), false, 0, desc};
    cache->owner = entry;
    if (!m_index.emplace(ownKey, entry).second) {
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
    return Get(ClusteredKey(keyText, rowId), row, found);
}

CvRollbackTable::IndexEntry* CvRollbackTable::FindEntry(const CvRollbackKey& key) {
    // A row's apply and its decoding ask for it one after the other.
    if (m_lastEntry != nullptr && KeyEqual()(&key, m_lastEntry->key)) return m_lastEntry;
    auto it = m_index.find(&key);
    if (it == m_index.end()) return nullptr;
    m_lastEntry = it->second;
    return m_lastEntry;
}

int CvRollbackTable::Get(const CvRollbackKey& key, CvRollbackImage* row, int* found) {
    MutexHolder hold(m_tableLock);
    *found = 0;
    IndexEntry* entry = FindEntry(key);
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
    return Apply(ClusteredKey(keyText, rowId), row);
}

int CvRollbackTable::Apply(const CvRollbackKey& key, const CvRollbackImage* row) {
    MutexHolder hold(m_tableLock);
    IndexEntry* entry = row ? FindEntry(key) : nullptr;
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
    auto it = m_index.find(&key);
    if (it == m_index.end()) return 1;
    IndexEntry* entry = it->second;
    if (entry->inTable) {
        MutexHolder flush(m_flushLock);
        if (m_spill) m_spill->Delete(entry->rid);
    }
    m_index.erase(it);
    FreeCacheEntry(entry->cache);
    entry->cache = nullptr;
    FreeIndexEntry(entry);
    return 1;
}

int CvRollbackTable::BringRowIntoCache(const CvRollbackKey& key, IndexEntry* entry) {
    CacheTrace(CvFormat("[CACHE] BringRowIntoCache() called, %x,%x,%x,%x %s", key.tableId, key.file, key.page, key.slot,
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
    CacheTrace(CvFormat("[CACHE] FlushDataToTable(%I64x) called\n", bytes));
    try {
        MutexHolder flush(m_flushLock);
        if (!CheckSpace()) return 0;
        if (!m_ready) return 0;
        uint64_t freed = 0;
        uint32_t lastSize = 0;
        while (freed < bytes) {
            corvBasicListNode* back = m_lruList.tail.prev;
            if (back == &m_lruList.head) {
                CacheTrace(CvFormat("[CACHE] FlushDataToTable pCacheData(%x) == m_lruList.front()\n", 0));
                return 1;
            }
            CacheEntry* cache = FromNode(back);
            IndexEntry* entry = cache->owner;
            const uint32_t rid = entry->inTable ? entry->rid : m_nextRid + 1;
            std::string error;
            if (!m_spill->Write(rid, cache->type, cache->base, cache->base_len, &error)) {
                SbxLog(10, "Cannot evict a before-image of database %s: %s", m_databaseName.c_str(), error.c_str());
                return 0;
            }
            if (!entry->inTable) {
                m_nextRid = rid;
                entry->inTable = true;
                entry->rid = rid;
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
                CacheTrace(CvFormat("[CACHE] FlushDataToTable dwFreeSize(%I64u);dwCacheFreeSize(%u);dwSpaceFreed(%I64u"
                                    ");m_dataflushes(%u);m_totalflusheddata(%I64u) called\n",
                                    bytes, lastSize, freed, m_dataflushes, m_totalflusheddata));
        }
        CacheTrace(CvFormat("[CACHE] FlushDataToTable normal exit*** dwFreeSize(%I64u);dwCacheFreeSize(%u);dwSpaceFreed(%I64u"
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
