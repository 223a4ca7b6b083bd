#include "history/RollbackCacheMM.h"

#include <cstdlib>
#include <new>

RollbackCacheMM* g_CvRollbackCacheMM = nullptr;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Every block carries its usable size in front of it; blocks are 16-byte
// aligned like the system heap's.
constexpr size_t kBlockHeader = 16;
constexpr size_t kBlockAlign = 16;

size_t RoundedSize(size_t size) { return (size + kBlockAlign - 1) & ~(kBlockAlign - 1); }

// Guards the creation and deletion of g_CvRollbackCacheMM. Never destroyed:
// the library's unload step takes it after static destruction may have begun.
Mutex& RollbackCacheLock() {
    static Mutex* lock = new Mutex;
    return *lock;
}

}  // namespace

uint64_t RollbackInitialHeapSize(uint64_t cacheBytes) {
    if (cacheBytes >= 128 * kMiB) return 30 * kMiB;
    if (cacheBytes >= 32 * kMiB) return 15 * kMiB;
    if (cacheBytes > 5 * kMiB) return 5 * kMiB;
    return cacheBytes;
}

RollbackCacheMM::RollbackCacheMM(uint64_t cacheBytes, uint64_t tempSpaceLimit)
    : m_cacheBytes(cacheBytes), m_tempSpaceLimit(tempSpaceLimit), m_initialHeapSize(RollbackInitialHeapSize(cacheBytes)) {}

RollbackCacheMM::~RollbackCacheMM() = default;

uint64_t RollbackCacheMM::BlockCost(size_t size) { return static_cast<uint64_t>(RoundedSize(size)) + kBlockHeader; }

uint64_t RollbackCacheMM::GetBytesInUse() const {
    MutexHolder hold(m_lock);
    return m_bytesInUse;
}

uint64_t RollbackCacheMM::GetPeakBytesInUse() const {
    MutexHolder hold(m_lock);
    return m_peakBytesInUse;
}

void* RollbackCacheMM::Alloc(size_t size) {
    if (size > SIZE_MAX - kBlockHeader - kBlockAlign) return nullptr;
    const uint64_t cost = BlockCost(size);
    MutexHolder hold(m_lock);
    // The bound is checked before any memory is taken, so a full heap
    // answers none without growing the process.
    if (m_cacheBytes != 0 && (cost > m_cacheBytes || m_bytesInUse > m_cacheBytes - cost)) return nullptr;
    void* raw = std::malloc(static_cast<size_t>(cost));
    if (!raw) return nullptr;
    *static_cast<size_t*>(raw) = RoundedSize(size);
    m_bytesInUse += cost;
    if (m_bytesInUse > m_peakBytesInUse) m_peakBytesInUse = m_bytesInUse;
    return static_cast<uint8_t*>(raw) + kBlockHeader;
}

void RollbackCacheMM::Free(void* block) {
    if (!block) return;
    void* raw = static_cast<uint8_t*>(block) - kBlockHeader;
    const uint64_t cost = BlockCost(*static_cast<size_t*>(raw));
    std::free(raw);
    MutexHolder hold(m_lock);
    m_bytesInUse -= cost;
}

size_t RollbackCacheMM::BlockSize(const void* block) const {
    if (!block) return 0;
    return *reinterpret_cast<const size_t*>(static_cast<const uint8_t*>(block) - kBlockHeader);
}

int InitRollbackCacheMM(const uint64_t* cacheBytes, const uint64_t* tempSpaceLimit) {
    MutexHolder hold(RollbackCacheLock());
    if (g_CvRollbackCacheMM) return 1;
    g_CvRollbackCacheMM =
        new (std::nothrow) RollbackCacheMM(cacheBytes ? *cacheBytes : 0, tempSpaceLimit ? *tempSpaceLimit : 0);
    return g_CvRollbackCacheMM ? 1 : 0;
}

void FreeRollbackCacheMM() {
    MutexHolder hold(RollbackCacheLock());
    delete g_CvRollbackCacheMM;
    g_CvRollbackCacheMM = nullptr;
}
