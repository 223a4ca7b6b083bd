/*
 * Keeps copies of recently read pages in pool buffers and undoes the torn-page marking of a raw
 * page. A map finds the buffer and a queue of the same keys gives the eviction order; both change
 * together under one lock, so each cached page has one entry in each.
 */
#include "log/PageCache.h"

#include <cstring>

#include "ByteIo.h"
#include "Logger.h"
#include "log/PageFormat.h"
#include "log/SorbexPools.h"

PageCache::PageCache() : m_readBuffer(new uint8_t[kReadBufferSize]()) {}

PageCache::~PageCache() { Flush(); }

// A hit leaves the queue alone, so eviction goes by time of first storing, not of last use. The
// lock ends on return: the pointer holds the page only until an eviction or flush.
BYTE* PageCache::Find(uint16_t fileId, uint32_t page) {
    MutexHolder hold(m_lock);
    auto it = m_pages.find(Key(fileId, page));
    if (it == m_pages.end()) {
        ++m_misses;
        return nullptr;
    }
    ++m_hits;
    return it->second;
}

int PageCache::SetCachePage(uint16_t fileId, uint32_t page, const BYTE* data) {
    MutexHolder hold(m_lock);
    const Key key(fileId, page);
    auto present = m_pages.find(key);
    if (present != m_pages.end()) {
        // Refreshed in place; a second queue entry for the key would break the match with the map.
        std::memcpy(present->second, data, kPageSize);
        return 1;
    }
    BYTE* buffer = nullptr;
    if (m_fifo.size() >= kCapacity) {
        const Key oldest = m_fifo.back();
        m_fifo.pop_back();
        auto it = m_pages.find(oldest);
        if (it != m_pages.end()) {
            buffer = it->second;
            m_pages.erase(it);
            std::memset(buffer, 0, kPageSize);
        } else {
            CvDebug("PageCache::SetCachePage(), FIFO and CACHE are out of sync.  Flushing cache.");
            FlushLocked();
        }
    }
    // Still null below capacity or after the flush above; an eviction hands its buffer straight
    // on.
    if (buffer == nullptr) buffer = static_cast<BYTE*>(TheBufPool.getBuf());
    if (buffer == nullptr) return 0;
    std::memcpy(buffer, data, kPageSize);
    m_pages.emplace(key, buffer);
    m_fifo.push_front(key);
    return 1;
}

void PageCache::Flush() {
    MutexHolder hold(m_lock);
    FlushLocked();
}

void PageCache::FlushLocked() {
    for (auto& entry : m_pages) TheBufPool.freeBuf(entry.second);
    m_pages.clear();
    m_fifo.clear();
}

uint32_t PageCache::FirstPageToRead(uint32_t wanted) const {
    // Backward, page 10 gives 3 (pages 3 to 10), and page 5 gives 0.
    if (m_readAheadMode != kReadBackward) return wanted;
    // The eight pages ending at the wanted one; near the start of the file
    // they start at page 0.
    return wanted >= kReadAheadPages - 1 ? wanted - (kReadAheadPages - 1) : 0;
}

size_t PageCache::GetCount() const {
    MutexHolder hold(m_lock);
    return m_pages.size();
}

// Run it once per page as read: the flag stays set, so a second pass would compare restored data
// bits with the pattern.
int CheckTornPage(uint8_t* page) {
    if (page == nullptr) return 0;
    if ((ByteIo::GetU16(page + Page::kFlagsOffset) & Page::kFlagTornBitsValid) == 0) return 0;
    const uint32_t bits = ByteIo::GetU32(page + Page::kTornBitsOffset);
    const uint32_t pattern = bits & 3u;
    if (pattern != 1 && pattern != 2) return 0;
    int torn = 0;
    for (uint32_t k = 1; k < Page::kSectors; ++k) {
        uint8_t& last = page[Page::kSectorSize * k + Page::kSectorSize - 1];
        if ((last & 3u) != pattern) torn = 1;
        // For k = 3, byte 2047 gets back bits 6 and 7 of the header field.
        last = static_cast<uint8_t>((last & ~3u) | ((bits >> (2 * k)) & 3u));
    }
    return torn;
}
