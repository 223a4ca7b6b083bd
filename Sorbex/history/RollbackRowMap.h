// The spill store's rows by their numbers: open addressing over a
// power-of-two array of slots, each a row number and its value, a number's
// slot found by probing on from the number's hash; kept at most half full.
// An eviction writes a row of the store for every image it evicts, and a
// map of nodes allocated (and later freed) one node for each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

template <class Value>
class RollbackRowMap {
public:
    RollbackRowMap() = default;
    RollbackRowMap(const RollbackRowMap&) = delete;
    RollbackRowMap& operator=(const RollbackRowMap&) = delete;

    // The row's value, or null for a row the map does not hold.
    Value* Find(uint32_t rid) {
        if (m_capacity == 0) return nullptr;
        const size_t mask = m_capacity - 1;
        for (size_t i = Home(rid);; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (!slot.used) return nullptr;
            if (slot.rid == rid) return &slot.value;
        }
    }
    const Value* Find(uint32_t rid) const { return const_cast<RollbackRowMap*>(this)->Find(rid); }

    // Asks the row's first slot into the processor's cache ahead of its
    // Find: the numbers of an eviction's batch lie one after another, and
    // their slots all over the map.
    void Prefetch(uint32_t rid) const {
        if (m_capacity != 0) __builtin_prefetch(&m_slots[Home(rid)]);
    }

    // The row's value, a value-initialized one added for a row not held.
    Value& operator[](uint32_t rid) {
        if (Value* held = Find(rid)) return *held;
        if (2 * (m_size + 1) > m_capacity) Grow();
        Slot& slot = FreeSlot(m_slots.get(), m_capacity, rid);
        slot.used = true;
        slot.rid = rid;
        slot.value = Value{};
        ++m_size;
        return slot.value;
    }

    // Forgets the row; one the map does not hold is no failure.
    void Erase(uint32_t rid) {
        if (m_capacity == 0) return;
        const size_t mask = m_capacity - 1;
        size_t hole = Home(rid);
        for (;; hole = (hole + 1) & mask) {
            if (!m_slots[hole].used) return;
            if (m_slots[hole].rid == rid) break;
        }
        // The slots behind the hole move back into it unless that would put
        // one before its own number's slot: every row stays reachable.
        for (size_t j = (hole + 1) & mask; m_slots[j].used; j = (j + 1) & mask) {
            const size_t home = Home(m_slots[j].rid);
            if (((j - home) & mask) >= ((j - hole) & mask)) {
                m_slots[hole] = m_slots[j];
                hole = j;
            }
        }
        m_slots[hole].used = false;
        --m_size;
    }

    void Clear() {
        m_slots.reset();
        m_capacity = 0;
        m_size = 0;
    }
    size_t Size() const { return m_size; }

private:
    struct Slot {
        uint32_t rid = 0;
        bool used = false;
        Value value{};
    };

    // Numbers run one after another: a multiplicative hash spreads them, so
    // that rows kept from long ago and new ones never form one long run.
    static size_t HomeIn(uint32_t rid, size_t capacity) {
        return static_cast<size_t>((rid * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
    }
    size_t Home(uint32_t rid) const { return HomeIn(rid, m_capacity); }

    static Slot& FreeSlot(Slot* slots, size_t capacity, uint32_t rid) {
        size_t i = HomeIn(rid, capacity);
        while (slots[i].used) i = (i + 1) & (capacity - 1);
        return slots[i];
    }

    void Grow() {
        const size_t capacity = m_capacity == 0 ? 64 : 2 * m_capacity;
        std::unique_ptr<Slot[]> slots(new Slot[capacity]());
        for (size_t k = 0; k < m_capacity; ++k)
            if (m_slots[k].used) FreeSlot(slots.get(), capacity, m_slots[k].rid) = m_slots[k];
        m_slots = std::move(slots);
        m_capacity = capacity;
    }

    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;  // 0 or a power of two
    size_t m_size = 0;
};
