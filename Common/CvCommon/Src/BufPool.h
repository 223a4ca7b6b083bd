// Pools of equal, zero-filled buffers for memory that is taken and given
// back often in one size (session receive buffers, file-transfer buffers,
// work items). Buffers are obtained from the system on demand, reused first
// in, first out, and given back to the system only by freeAllBufs() or the
// pool's destruction. corvBuffer holds one buffer for the length of a scope.
#pragma once

#include <cstddef>
#include <deque>

#include "CvTypes.h"
#include "Mutex.h"

class BufPool {
public:
    // A pool whose buffers come from committed anonymous pages when
    // useVirtualAlloc is nonzero, from the heap otherwise. Nothing is
    // allocated until the first getBuf().
    BufPool(int bufferSize, int useVirtualAlloc);
    ~BufPool();
    BufPool(const BufPool&) = delete;
    BufPool& operator=(const BufPool&) = delete;

    // A zero-filled buffer of the pool's size, or null (logged) when the
    // system has no memory for a new one.
    void* getBuf();
    // Returns a buffer to the back of the free list. The caller returns each
    // buffer once, to the pool it came from; nothing checks that.
    void freeBuf(void* buffer);
    // Buffers in the free list.
    int getCount();
    int GetBufSiz() const { return m_bufferSize; }
    // Buffers obtained from the system and not yet given back to it.
    LONGLONG GetAllocatedCount();
    // Gives every buffer of the free list back to the system; buffers that
    // are out stay with their holders and may still be returned.
    void freeAllBufs();

private:
    void* AllocateFromSystem();
    void ReleaseToSystem(void* buffer);

    const int32_t m_useVirtualAlloc;
    const int32_t m_bufferSize;
    LONGLONG m_allocatedCount;     // guarded by m_lock
    Mutex m_lock;
    std::deque<void*> m_freeList;  // guarded by m_lock; front = returned longest ago
    int32_t m_outstandingCount;    // guarded by m_lock
};

// Holds one buffer, from a pool or from the heap, for the length of a scope.
class corvBuffer {
public:
    // Throws CvAppException("Allocation failure") when the pool has none.
    explicit corvBuffer(BufPool& pool);
    // A plain heap buffer of size bytes that belongs to no pool; throws
    // CvAppException("Allocation failure") when the heap has none.
    explicit corvBuffer(DWORD size);
    ~corvBuffer();
    corvBuffer(const corvBuffer&) = delete;
    corvBuffer& operator=(const corvBuffer&) = delete;

    void* Ptr() const { return m_buffer; }
    BYTE* BytePtr() const { return static_cast<BYTE*>(m_buffer); }
    DWORD GetSize() const { return m_size; }

private:
    void* m_buffer;
    BufPool* m_pool;  // null for a plain heap buffer
    DWORD m_size;
};

// The common library's named pools. They are built before every static
// object of default priority (and after the process logger), so that other
// static objects may take buffers while they are built and destroyed.
extern BufPool TheCVCOMMONBufPool;          // 65536-byte receive buffers, heap
extern BufPool TheCvFTPSessionReadBufPool;  // 65536-byte file buffers, committed pages
extern BufPool CThreadPoolWorkItemBP;       // CThreadPoolWorkItem objects
