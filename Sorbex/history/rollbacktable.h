// The before-image table of the auditing path: one image per table row, the
// row as it was at the audit path's read position. Images live in a memory
// cache drawn from the process's RollbackCacheMM, ordered least recently
// used first for eviction; evicted images go to the table's spill store and
// come back into memory on their next use.
//
// The spill store is a file of the collection machine that only the
// collecting account can open: it is made with mode 0600 in a directory of
// its own with mode 0700 (under $TMPDIR, else /tmp), and removed with the
// table. No other login of the audited server and no other local user can
// read or change the before-images of audited rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BasicList.h"
#include "Mutex.h"
#include "ProbeTable.h"
#include "history/RollbackCacheMM.h"
#include "log/SorbexRecords.h"

class CColumnDesc;
class CvRollbackSpillFile;

// A row's key in the table: the row id and table id of a heap row; for a
// row of a clustered table its key text with, in place of page, file and
// slot, the key number made from the text (RollbackKeyNumber).
struct CvRollbackKey {
    uint32_t page = 0;
    uint16_t file = 0;
    uint16_t slot = 0;
    uint32_t tableId = 0;
    const char* keyText = nullptr;  // none for a heap row
};

inline CvRollbackKey RollbackKeyOf(const ROWID& rid, uint32_t tableId) {
    CvRollbackKey key;
    key.page = rid.page;
    key.file = rid.file;
    key.slot = rid.slot;
    key.tableId = tableId;
    return key;
}

// Key number of a clustered row: the text (without its ending zero) cut into
// chunks of 8 bytes, each read as a 64-bit little-endian number (missing
// trailing bytes zero), shifted left by its chunk number and added modulo
// 2^64. The low 32 bits fill the page, the next 16 the file, the top 16 the
// slot.
uint64_t RollbackKeyNumber(const char* keyText);

// The before-image row that the callers exchange with the table: a type
// character, the row's number in the spill store, and three images, each a
// caller's buffer with its capacity and length.
struct CvRollbackImage {
    char type = 0;
    uint32_t rid = 0;
    uint8_t* data = nullptr;
    uint16_t data_cap = 0;
    uint16_t data_len = 0;
    uint8_t* base = nullptr;
    uint16_t base_cap = 0;
    uint16_t base_len = 0;
    uint8_t* prev = nullptr;
    uint16_t prev_cap = 0;
    uint16_t prev_len = 0;
};

// Bytes to evict for a shortage of `needed` bytes in a cache of cacheBytes:
// a fifth of the cache, at most 20 MiB; one and a half times the need when
// that fifth is below it.
uint64_t RollbackFlushAmount(uint64_t cacheBytes, uint64_t needed);

// The status text when the spill store reached its space limit.
std::string RollbackSpaceWarningText(uint64_t limit, bool zeroLimit);

class CvRollbackTable {
public:
    // The row images of one auditing session for the database. The server,
    // login and password name the audited server's connection of the
    // session; the spill store does not use them, it lives on this machine.
    // cache: the memory manager (null: g_CvRollbackCacheMM); spillParent:
    // where the store's private directory is made (null: $TMPDIR or /tmp).
    // Never fails outright: IsReady tells whether the spill store exists.
    CvRollbackTable(const char* server, const char* database, const char* login, const char* password,
                    RollbackCacheMM* cache = nullptr, const char* spillParent = nullptr);
    // Empties the cache and removes the spill store and its directory.
    ~CvRollbackTable();
    CvRollbackTable(const CvRollbackTable&) = delete;
    CvRollbackTable& operator=(const CvRollbackTable&) = delete;

    // All return nonzero on success. The _cl forms find a clustered row by
    // its key text; their row key supplies only the table id.
    int InsertRollbackRow(char type, const CvRollbackKey& key, const CvRollbackImage* row, const CColumnDesc* desc);
    int InsertRollbackRow_cl(char type, const char* keyText, const CvRollbackKey& rowId, const CvRollbackImage* row,
                             const CColumnDesc* desc);
    // Copies the row's images into the caller's buffers; *found 0 (and 1
    // returned) for a row the table does not hold. An image longer than the
    // caller's capacity gives 0.
    int GetRollbackRow(const CvRollbackKey& key, CvRollbackImage* row, int* found);
    int GetRollbackRow_cl(const char* keyText, const CvRollbackKey& rowId, CvRollbackImage* row, int* found);
    // Replaces the images of a row the table holds (0 for another).
    int ApplyChangeToRow(const CvRollbackKey& key, const CvRollbackImage* row);
    int ApplyChangeToRow_cl(const char* keyText, const CvRollbackKey& rowId, const CvRollbackImage* row);
    // Removes the row; a row the table does not hold succeeds at once.
    int DeleteRollbackRow(const CvRollbackKey& key);
    int DeleteRollbackRow_cl(const char* keyText, const CvRollbackKey& rowId);

    // Evicts least recently used images to the spill store until `bytes`
    // are freed (or none is left in memory).
    int FlushDataToTable(uint64_t bytes);

    bool IsReady() const { return m_ready; }
    // "##Corvane_Rollback_{%08x-%08x-%08x-%08x}", the store's name.
    const std::string& GetTableName() const { return m_tableName; }
    const std::string& GetDatabaseName() const { return m_databaseName; }
    // The spill store's file; empty when there is none.
    const std::string& GetSpillPath() const { return m_spillPath; }
    uint64_t GetTempSpaceLimit() const { return m_tempSpaceLimit; }
    // Bytes the spill store occupies.
    uint64_t GetSpaceUsed() const;
    size_t GetRowCount() const;
    uint32_t GetFlushCount() const { return m_dataflushes; }
    uint64_t GetTotalFlushedBytes() const { return m_totalflusheddata; }

private:
    struct IndexEntry;
    struct CacheEntry;
    // Rows are found by hash: the row id, the table and the key text, whose
    // bytes are compared one for one (under a case-sensitive collation "a"
    // and "A" are two rows, and each keeps its own image).
    struct KeyHash {
        size_t operator()(const CvRollbackKey* key) const;
    };
    struct KeyEqual {
        bool operator()(const CvRollbackKey* a, const CvRollbackKey* b) const;
    };
    // The rows' index: a probe table of slots, each a key's hash and its
    // row's index entry (none: the slot is free). One look-up touches a
    // slot and the entry it names, where a node-based map walked a bucket
    // list, a node and the key behind it. Its memory is the process's, not
    // the cache's: the cache's use is what the map's was.
    class Index {
    public:
        // The hash (KeyHash) of the key with the text it is held with (an
        // empty text is held as none), its slot asked into the processor's
        // cache ahead of the look-up that follows, so that the work in
        // between waits for it.
        size_t Prefetch(const CvRollbackKey& key, const char* keyText) const;
        // hash: KeyHash of the key.
        IndexEntry* Find(const CvRollbackKey& key, size_t hash) const;
        // false (and nothing added) when a row of the entry's key is held.
        bool Insert(IndexEntry* entry, size_t hash);
        // The entry the row had, taken out of the index; null for none.
        IndexEntry* Erase(const CvRollbackKey& key, size_t hash);
        size_t size() const { return m_table.Size(); }
        template <class F>
        void ForEach(F f) const {
            m_table.ForEach([&f](const Slot& slot) { f(slot.entry); });
        }
        void clear() { m_table.Clear(); }

    private:
        struct Slot {
            size_t hash;
            IndexEntry* entry;
        };
        struct SlotTraits {
            static constexpr size_t kFirstSlots = 64;
            static bool Used(const Slot& slot) { return slot.entry != nullptr; }
            static size_t HashOf(const Slot& slot) { return slot.hash; }
            static size_t Home(size_t hash, unsigned bits) { return hash & ((size_t{1} << bits) - 1); }
        };
        // A slot of the key: its hash first, the key itself only behind an
        // equal one.
        static auto SlotOf(const CvRollbackKey& key, size_t hash);
        ProbeTable<Slot, SlotTraits> m_table;
    };

    int Insert(char type, const CvRollbackKey& key, const char* keyText, const CvRollbackImage* row,
               const CColumnDesc* desc);
    int Get(const CvRollbackKey& key, CvRollbackImage* row, int* found);
    int Apply(const CvRollbackKey& key, const CvRollbackImage* row);
    // Get and Apply of the entry found for the key (null: none); under
    // m_tableLock.
    int GetEntry(IndexEntry* entry, const CvRollbackKey& key, CvRollbackImage* row, int* found);
    int ApplyEntry(IndexEntry* entry, const CvRollbackKey& key, const CvRollbackImage* row);
    // The entry of a clustered row, or null, and its key: FindEntry of the
    // key made from the text, which the row found last answers without the
    // key number and the index when it has the text and the table (its key
    // number is the same text's). Under m_tableLock.
    IndexEntry* FindClustered(const char* keyText, const CvRollbackKey& rowId, CvRollbackKey* key);
    int Delete(const CvRollbackKey& key);
    // The row's index entry, or null; under m_tableLock.
    IndexEntry* FindEntry(const CvRollbackKey& key);
    // Reads a row's image back from the spill store into memory.
    int BringRowIntoCache(const CvRollbackKey& key, IndexEntry* entry);
    // An image in memory, or brought back into memory: 0 when it is in
    // neither place or cannot be read back.
    int EnsureInMemory(const CvRollbackKey& key, IndexEntry* entry);
    // Cache memory with eviction on shortage; null when none can be had.
    void* AllocCacheMem(size_t size);
    CacheEntry* ReallocCacheMem(CacheEntry* entry, size_t newSize);
    void FreeCacheEntry(CacheEntry* entry);
    void FreeIndexEntry(IndexEntry* entry);
    // Checks the spill store's space before a flush: 0 when nothing may be
    // flushed.
    int CheckSpace();
    void ReportSpaceWarning(bool zeroLimit);
    static CacheEntry* FromNode(corvBasicListNode* node);

    RollbackCacheMM* m_cache;  // not owned
    std::string m_databaseName;
    std::string m_tableName;
    std::string m_spillDirectory;
    std::string m_spillPath;
    std::unique_ptr<CvRollbackSpillFile> m_spill;  // guarded by m_flushLock
    Index m_index;                                 // guarded by m_tableLock
    IndexEntry* m_lastEntry = nullptr;             // the last one found, until freed; m_tableLock
    corvBasicList m_lruList;                       // most recent first; walks under m_flushLock
    uint32_t m_dataflushes = 0;                    // guarded by m_flushLock
    uint64_t m_totalflusheddata = 0;               // guarded by m_flushLock
    const uint64_t m_tempSpaceLimit;
    bool m_warnSpace = true;                       // the space warning may still be sent
    uint32_t m_nextRid = 0;                        // guarded by m_flushLock
    uint8_t* m_readBack = nullptr;                 // TheBufPool buffer for images read back; m_flushLock
    bool m_ready = false;
    // Nest as table lock, cache lock, flush lock; all re-entrant by their
    // owner (a read-back allocates, and an allocation may flush).
    mutable Mutex m_tableLock;
    Mutex m_cacheLock;
    mutable Mutex m_flushLock;
};
