// PageCache: the last data pages that a log-server proxy read, keyed by
// (file id, page number). Pages are read ahead eight at a time in the
// read-ahead modes; the oldest page stored goes first when the cache is
// full. Its buffers come from TheBufPool.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "CvTypes.h"
#include "Mutex.h"

class PageCache {
public:
    static constexpr uint32_t kCapacity = 10;
    static constexpr uint32_t kPageSize = 8192;
    static constexpr uint32_t kReadBufferSize = 65536;  // eight pages
    static constexpr uint32_t kReadAheadPages = kReadBufferSize / kPageSize;

    // Read-ahead modes: one page; eight starting at the wanted page; eight
    // ending at it.
    static constexpr int kReadOne = 0;
    static constexpr int kReadForward = 1;
    static constexpr int kReadBackward = 2;

    using Key = std::pair<uint16_t, uint32_t>;  // file id, page number

    PageCache();
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The cached page, or null; counts a hit or a miss.
    BYTE* Find(uint16_t fileId, uint32_t page);
    // Copies a page in, evicting the oldest when the cache is full. 0 when
    // no buffer could be had (the page is then not cached).
    int SetCachePage(uint16_t fileId, uint32_t page, const BYTE* data);
    // Every buffer back to the pool.
    void Flush();

    // The first page a miss reads for the wanted page in the current mode.
    uint32_t FirstPageToRead(uint32_t wanted) const;
    uint32_t BytesToRead() const { return m_readAheadMode == kReadOne ? kPageSize : kReadBufferSize; }

    void SetReadAheadMode(int mode) { m_readAheadMode = mode; }
    int GetReadAheadMode() const { return m_readAheadMode; }
    uint8_t* ReadBuffer() { return m_readBuffer.get(); }
    uint64_t GetHits() const { return m_hits; }
    uint64_t GetMisses() const { return m_misses; }
    size_t GetCount() const;

private:
    void FlushLocked();

    mutable Mutex m_lock;
    std::map<Key, BYTE*> m_pages;  // guarded by m_lock; buffers of TheBufPool
    std::deque<Key> m_fifo;        // guarded by m_lock; newest first
    std::unique_ptr<uint8_t[]> m_readBuffer;
    int m_readAheadMode = kReadOne;
    uint64_t m_hits = 0;    // guarded by m_lock
    uint64_t m_misses = 0;  // guarded by m_lock
};
