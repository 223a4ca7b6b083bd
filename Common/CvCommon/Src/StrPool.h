// An arena for many short texts that are collected once and then only read,
// and a reference-counted list of such texts that can be handed from the
// thread that fills it to other holders.
#pragma once

#include <atomic>
#include <deque>

#include "CvTypes.h"
#include "Mutex.h"

// Copies texts one after another into large blocks: one heap allocation per
// block, none per text. Texts live until FreeBuffers() or the pool's end;
// the pool adds no NUL of its own.
class CStrPool {
public:
    // The first block has initialSize bytes, every later block growSize.
    CStrPool(DWORD initialSize, DWORD growSize);
    ~CStrPool();
    CStrPool(const CStrPool&) = delete;
    CStrPool& operator=(const CStrPool&) = delete;

    // Copies n bytes of text into the pool and sets copy to where they now
    // stand: 1. A text longer than a growth block that does not fit into the
    // current block is refused: 0, nothing allocated.
    int AddString(const char* text, unsigned int n, char*& copy);
    // Frees every block; every pointer handed out before becomes invalid.
    // Takes no lock: nobody may add or read meanwhile.
    void FreeBuffers();
    // Bytes of the blocks the pool holds now.
    uint64_t GetByteCount();

private:
    int32_t m_initialised;     // 1 once the constructor obtained the first block
    Mutex m_lock;              // serialises AddString
    const DWORD m_growSize;
    char* m_current;           // next free byte of the current block; guarded by m_lock
    DWORD m_remaining;         // free bytes left in the current block; guarded by m_lock
    std::deque<char*> m_blocks;  // every block, in allocation order; guarded by m_lock
    uint64_t m_bytes;            // bytes of the blocks in m_blocks; guarded by m_lock
};

// The interface through which holders use a string list. Holders never
// delete a list; they Release their reference.
class IStringList {
public:
    virtual DWORD AddRef() = 0;
    virtual DWORD Release() = 0;
    virtual char*& operator[](DWORD index) = 0;
    virtual char*& at(DWORD index) = 0;
    virtual unsigned int AddString(char* text) = 0;
    virtual DWORD count() = 0;
    virtual DWORD find(const char* text) const = 0;

protected:
    // Not virtual: a list is destroyed by its last Release, never through
    // this interface.
    ~IStringList() = default;
};

// A list of texts copied into a pool of its own. A new list holds one
// reference, its creator's; the last Release destroys it. The list is
// filled by one thread and then only read: only the count is shared.
class CvStringList final : public IStringList {
public:
    static constexpr DWORD kNotFound = 0xFFFFFFFF;

    CvStringList();
    CvStringList(const CvStringList&) = delete;
    CvStringList& operator=(const CvStringList&) = delete;

    DWORD AddRef() override;
    // The new count; 0 when this call destroyed the list.
    DWORD Release() override;
    // No range check.
    char*& operator[](DWORD index) override;
    // Throws std::out_of_range when index >= count().
    char*& at(DWORD index) override;
    // Copies the text with its NUL: 1, or 0 with the list unchanged.
    unsigned int AddString(char* text) override;
    DWORD count() override;
    // Position of the first entry equal to text (byte-wise), or kNotFound.
    DWORD find(const char* text) const override;

private:
    // Only Release destroys a list.
    ~CvStringList();

    std::deque<char*> m_index;       // the entries in the order added, pointing into m_pool
    CStrPool m_pool;
    std::atomic<DWORD> m_references;  // holders of the list, 1 after construction
};

// The process-wide string pool (first block 65536 bytes, growth 32768).
extern CStrPool TheStrPool;
