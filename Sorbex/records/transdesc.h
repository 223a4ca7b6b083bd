// The transaction table of a browsing handle: one descriptor per
// transaction met, with the facts that only its BEGIN_XACT record holds,
// and the searches for a transaction's begin and end records.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>

#include "CvTypes.h"
#include "ProbeTable.h"
#include "log/SorbexRecords.h"

class CVlog;

// Descriptor states.
constexpr uint32_t kTdescUnknown = 0;
constexpr uint32_t kTdescCommitted = 1;
constexpr uint32_t kTdescAborted = 2;
constexpr uint32_t kTdescNoEnd = 3;
// Descriptor flags.
constexpr uint32_t kTdescNotByBackPointer = 0x1;  // the begin record was not taken through an end record
constexpr uint32_t kTdescBeginCopied = 0x2;
constexpr uint32_t kTdescFromEndRecord = 0x8;

// One transaction's descriptor: a 176-byte block of TheTdescPool.
struct CTdesc {
    uint32_t state;
    uint32_t flags;
    uint32_t spid;       // 0xFFFFFFFF until copied
    uint16_t uid;        // 0xFFFF until copied
    uint16_t beginWord;  // 0xFFFF until copied
    SYSTEMTIME beginTime;
    LSN beginLsn;
    char16_t name[64];   // at most 62 bytes of name, the rest zero
    uint32_t recordCount;  // records of the transaction that browsing returned
};
static_assert(offsetof(CTdesc, spid) == 8 && offsetof(CTdesc, beginTime) == 16 && offsetof(CTdesc, beginLsn) == 32 &&
                  offsetof(CTdesc, name) == 42 && offsetof(CTdesc, recordCount) == 172 && sizeof(CTdesc) == 176,
              "CTdesc layout");

// A descriptor with the defaults of a transaction whose begin is not known.
CTdesc EmptyTdesc();
// Copies the begin data of a BEGIN_XACT record (uid, word, spid, time,
// begin LSN, name) into the descriptor and sets kTdescBeginCopied. Fields
// that the record is too short to hold stay as they were.
void CopyBeginXact(const uint8_t* record, const LSN& lsn, CTdesc* desc);
// Copies a wide name of `bytes` bytes into a 64-character field, cut to
// kXactNameMaxBytes when it and a NUL exceed the field; the rest is zero.
void CopyXactName(const uint8_t* name, uint32_t bytes, char16_t out[64]);

// XactId to descriptor. Descriptors come from TheTdescPool; the slot
// array (kInitialSlots slots) is allocated at the first insert and kept
// while the table empties, unless it grew past twice that.
//
// A key's slot in the probe table is the top bits of its multiplicative
// hash, so a look-up costs a multiplication and a shift where a
// prime-sized table divides.
class CTransDesc {
public:
    // The slots of the first array; the table doubles past half full.
    static constexpr size_t kInitialSlots = 2048;

    CTransDesc() = default;
    ~CTransDesc();
    CTransDesc(const CTransDesc&) = delete;
    CTransDesc& operator=(const CTransDesc&) = delete;

    // Copies the descriptor in (over an existing one of the id); 0 with the
    // last error "new CTdesc returned NULL" when the pool has no block.
    int Insert(const XactId& id, const CTdesc& desc);
    // Copies the descriptor out; 1 found, 0 not.
    int Find(const XactId& id, CTdesc* out) const;
    CTdesc* Lookup(const XactId& id) { return FindEntry(Key(id)); }
    void Remove(const XactId& id);
    void Clear();
    size_t Count() const { return m_table.Size(); }
    // The slots of the array in use, 0 before the first insert.
    size_t SlotCount() const { return m_table.Capacity(); }

private:
    struct Slot {
        uint64_t key;
        CTdesc* desc;  // null: the slot is empty
    };
    struct SlotTraits {
        static constexpr size_t kFirstSlots = kInitialSlots;
        static bool Used(const Slot& slot) { return slot.desc != nullptr; }
        static size_t HashOf(const Slot& slot) { return slot.key; }
        // Transaction ids are handed out in sequence: every bit of the id
        // goes into the slot, so that neighbours do not share a run.
        static size_t Home(size_t key, unsigned bits) {
            return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
        }
    };
    static uint64_t Key(const XactId& id) { return (static_cast<uint64_t>(id.high) << 32) | id.low; }
    // Inline for the last descriptor found: a transaction's records mostly
    // follow one another, and browsing looks each record's up.
    CTdesc* FindEntry(uint64_t key) const {
        if (m_lastKey == key && (m_last != nullptr || m_lastRemoved)) return m_last;
        return FindInTable(key);
    }
    CTdesc* FindInTable(uint64_t key) const;

    ProbeTable<Slot, SlotTraits> m_table;
    // The block of the descriptor removed last, kept from the pool until the
    // next insert or Clear, so that the pool's lock is not taken twice for
    // each transaction a walk passes.
    CTdesc* m_spareBlock = nullptr;
    // The last descriptor found or inserted, until it is removed; after a
    // removal, the id removed, which the table no longer holds until it is
    // inserted again.
    mutable uint64_t m_lastKey = 0;
    mutable CTdesc* m_last = nullptr;
    mutable bool m_lastRemoved = false;
};

// What a search looks for and what it found.
struct SEARCH_REQUEST {
    XactId key{};
    const uint8_t* record = nullptr;  // the record found, valid until the log's next read
    LSN lsn{};                        // its LSN
    uint8_t endKind = 0;              // COMMIT_XACT or ABORT_XACT; 0 when none was found
    SYSTEMTIME endTime{};
    LSN beginLsn{};
    LSN endLsn{};
    uint32_t recordsRead = 0;
};

// How far the search for a transaction's start reads back before it gives
// the begin record up as not found: a damaged or foreign transaction id
// would otherwise cost a read of the whole log before it for every record.
struct SEARCH_DEPTH {
    uint32_t records = 4000000;
    uint32_t seconds = 60;
};

class CSearch {
public:
    void SetVlog(CVlog* vlog) { m_vlog = vlog; }
    void SetDepth(const SEARCH_DEPTH& depth) { m_depth = depth; }
    // Backward from the current position to the BEGIN_XACT of the key: 1
    // with the record; 1 with eof at the start of the log or when the depth
    // ran out first; 0 on a read failure.
    int FindTransStart(SEARCH_REQUEST& request, int* eof);
    // Forward to the key's COMMIT_XACT or ABORT_XACT: 1 with the end, 1
    // with eof at the end of the log, 0 on a read failure.
    int FindTransEnd(SEARCH_REQUEST& request, int* eof);

private:
    CVlog* m_vlog = nullptr;
    SEARCH_DEPTH m_depth;
};
