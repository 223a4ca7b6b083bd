#include "StrPool.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Logger.h"

// Built after the process logger (101) and before every static object of
// default priority, which may intern texts while they are built.
CStrPool TheStrPool __attribute__((init_priority(102))) (65536, 32768);

CStrPool::CStrPool(DWORD initialSize, DWORD growSize)
    : m_initialised(0), m_growSize(growSize), m_current(nullptr), m_remaining(0), m_bytes(0) {
    char* block = static_cast<char*>(std::malloc(initialSize));
    if (!block) {
        CvDebug("CStrPool: Initialization failed.  malloc() returned NULL.");
        return;
    }
    m_blocks.push_back(block);
    m_bytes = initialSize;
    m_current = block;
    m_remaining = initialSize;
    m_initialised = 1;
}

CStrPool::~CStrPool() { FreeBuffers(); }

int CStrPool::AddString(const char* text, unsigned int n, char*& copy) {
    MutexHolder hold(m_lock);
    if (n > m_remaining) {
        // Tested before a block is taken: a text that no growth block can
        // hold would only leave an empty block behind.
        if (n > m_growSize) {
            CvDebug("CStrPool::AddString() failed.  String is longer than the Pool Buffer.");
            return 0;
        }
        char* block = static_cast<char*>(std::malloc(m_growSize));
        if (!block) {
            CvDebug("CStrPool::AddString() failed.  malloc() returned NULL.");
            return 0;
        }
        // The free rest of the previous block is abandoned.
        m_blocks.push_back(block);
        m_bytes += m_growSize;
        m_current = block;
        m_remaining = m_growSize;
    }
    copy = m_current;
    if (n > 0) {
        std::memcpy(m_current, text, n);
        m_current += n;
        m_remaining -= n;
    }
    return 1;
}

void CStrPool::FreeBuffers() {
    for (char* block : m_blocks) std::free(block);
    m_blocks.clear();
    m_bytes = 0;
    m_current = nullptr;
    m_remaining = 0;
}

uint64_t CStrPool::GetByteCount() {
    MutexHolder hold(m_lock);
    return m_bytes;
}

CvStringList::CvStringList() : m_pool(65536, 32768), m_references(1) {}

CvStringList::~CvStringList() {
    m_pool.FreeBuffers();
    m_index.clear();
}

DWORD CvStringList::AddRef() { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }

DWORD CvStringList::Release() {
    // acq_rel: the holder that destroys the list sees every other holder's
    // use of it finished.
    DWORD left = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

char*& CvStringList::operator[](DWORD index) { return m_index[index]; }

char*& CvStringList::at(DWORD index) {
    if (index >= m_index.size()) throw std::out_of_range("CvStringList::at");
    return m_index[index];
}

unsigned int CvStringList::AddString(char* text) {
    char* copy = nullptr;
    if (!m_pool.AddString(text, static_cast<unsigned int>(std::strlen(text) + 1), copy)) return 0;
    m_index.push_back(copy);
    return 1;
}

DWORD CvStringList::count() { return static_cast<DWORD>(m_index.size()); }

DWORD CvStringList::find(const char* text) const {
    for (size_t i = 0; i < m_index.size(); ++i) {
        if (std::strcmp(m_index[i], text) == 0) return static_cast<DWORD>(i);
    }
    return kNotFound;
}
