// A hash table in one power-of-two array of slots, with linear probing:
// an entry sits in the first free slot from its home on, the table doubles
// before it is more than half full, and a removal moves the later entries
// of the run back over the freed slot, so that no slot is ever marked
// deleted and a search ends at the first empty slot.
//
// The slot is the caller's record (copied as a whole when entries move),
// and Traits says how to read it:
//   static bool Used(const Slot&)          false for a value-initialized slot
//   static size_t HashOf(const Slot&)      the hash the entry was placed by
//   static size_t Home(size_t hash, unsigned bits)
//                                          its first slot in 2^bits slots
//   static constexpr size_t kFirstSlots    the first array's slots (a power of two)
// A search names the hash and a test of a used slot, so that a table that
// keeps each entry's hash compares it before the key.
#pragma once

#include <cstddef>
#include <memory>

template <class Slot, class Traits>
class ProbeTable {
public:
    ProbeTable() = default;
    ProbeTable(const ProbeTable&) = delete;
    ProbeTable& operator=(const ProbeTable&) = delete;

    size_t Size() const { return m_size; }
    // The slots of the array, 0 before the first entry and after Clear.
    size_t Capacity() const { return m_capacity; }

    // The used slot of the hash that `match` accepts; null for none.
    template <class Match>
    Slot* Find(size_t hash, Match&& match) const {
        if (m_capacity == 0) return nullptr;
        for (size_t i = Traits::Home(hash, m_bits);; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (!Traits::Used(slot)) return nullptr;
            if (match(slot)) return &slot;
        }
    }

    // The slot of the hash that `match` accepts, or, with *added set, a
    // free one now counted as used, which the caller fills before anything
    // else is asked of the table.
    template <class Match>
    Slot& Place(size_t hash, Match&& match, bool* added) {
        if (m_capacity != 0) {
            size_t i = Traits::Home(hash, m_bits);
            for (; Traits::Used(m_slots[i]); i = (i + 1) & m_mask)
                if (match(m_slots[i])) {
                    *added = false;
                    return m_slots[i];
                }
            if (2 * (m_size + 1) <= m_capacity) return Claim(i, added);
        }
        return PlaceGrown(hash, added);
    }

    // Asks the hash's home slot into the processor's cache ahead of the
    // search that follows, so that the work in between waits for it.
    // (The test is of the array itself: GCC 12 drops a prefetch whose
    // address is not made of the value its condition tests.)
    void Prefetch(size_t hash) const {
        if (const Slot* slots = m_slots.get()) __builtin_prefetch(slots + Traits::Home(hash, m_bits));
    }

    // Takes the used slot of the hash that `match` accepts out of the table,
    // its entry copied to *removed (when given); false for none.
    template <class Match>
    bool Erase(size_t hash, Match&& match, Slot* removed = nullptr) {
        if (m_capacity == 0) return false;
        size_t hole = Traits::Home(hash, m_bits);
        for (;; hole = (hole + 1) & m_mask) {
            if (!Traits::Used(m_slots[hole])) return false;
            if (match(m_slots[hole])) break;
        }
        if (removed != nullptr) *removed = m_slots[hole];
        // Each later entry of the run whose home does not lie cyclically in
        // (hole, j] moves back into the hole, which then moves on to its
        // slot: every entry stays reachable from its home.
        for (size_t j = (hole + 1) & m_mask; Traits::Used(m_slots[j]); j = (j + 1) & m_mask) {
            const size_t home = Traits::Home(Traits::HashOf(m_slots[j]), m_bits);
            if (((j - home) & m_mask) >= ((j - hole) & m_mask)) {
                m_slots[hole] = m_slots[j];
                hole = j;
            }
        }
        m_slots[hole] = Slot{};
        --m_size;
        return true;
    }

    template <class F>
    void ForEach(F&& f) const {
        for (size_t i = 0; i < m_capacity; ++i)
            if (Traits::Used(m_slots[i])) f(m_slots[i]);
    }

    // Forgets every entry and releases the array.
    void Clear() {
        m_slots.reset();
        m_capacity = 0;
        m_mask = 0;
        m_bits = 0;
        m_size = 0;
    }

private:
    Slot& Claim(size_t i, bool* added) {
        ++m_size;
        *added = true;
        return m_slots[i];
    }

    // A new entry's slot once the array is made or doubled: kept out of
    // line, away from the searches that place most entries.
    [[gnu::noinline]] Slot& PlaceGrown(size_t hash, bool* added) {
        Grow(m_capacity == 0 ? Traits::kFirstSlots : 2 * m_capacity);
        return Claim(FreeSlot(hash), added);
    }

    size_t FreeSlot(size_t hash) const {
        size_t i = Traits::Home(hash, m_bits);
        while (Traits::Used(m_slots[i])) i = (i + 1) & m_mask;
        return i;
    }

    void Grow(size_t capacity) {
        std::unique_ptr<Slot[]> former = std::move(m_slots);
        const size_t formerCapacity = m_capacity;
        m_slots.reset(new Slot[capacity]());
        m_capacity = capacity;
        m_mask = capacity - 1;
        m_bits = static_cast<unsigned>(__builtin_ctzll(capacity));
        for (size_t k = 0; k < formerCapacity; ++k)
            if (Traits::Used(former[k])) m_slots[FreeSlot(Traits::HashOf(former[k]))] = former[k];
    }

    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;  // 0 or a power of two
    size_t m_mask = 0;      // m_capacity - 1 while there is an array
    unsigned m_bits = 0;    // log2(m_capacity)
    size_t m_size = 0;
};
