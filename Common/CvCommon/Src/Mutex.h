// The lock of all server-side code: a recursive critical section that
// records which thread holds it, and its scoped holder.
#pragma once

#include <atomic>
#include <mutex>

#include "CvTypes.h"

class Mutex {
public:
    Mutex() : m_owner(0) {}
    ~Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() {
        m_section.lock();
        m_owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!m_section.try_lock()) return false;
        m_owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
        return true;
    }
    // Clears the owner even when an outer hold of the same thread remains;
    // the owner is only recorded, never tested.
    void unlock() {
        m_owner.store(0, std::memory_order_relaxed);
        m_section.unlock();
    }
    DWORD owner() const { return m_owner.load(std::memory_order_relaxed); }

private:
    std::recursive_mutex m_section;
    std::atomic<DWORD> m_owner;  // thread holding the lock, 0 when free
};

class MutexHolder {
public:
    explicit MutexHolder(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexHolder() { m_mutex.unlock(); }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

private:
    Mutex& m_mutex;
};
