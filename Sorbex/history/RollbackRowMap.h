// The spill store's rows by their numbers, in a probe table of slots, each
// a row number and its value. An eviction writes a row of the store for
// every image it evicts, and a map of nodes allocated (and later freed) one
// node for each of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ProbeTable.h"

template <class Value>
class RollbackRowMap {
public:
    // The row's value, or null for a row the map does not hold.
    Value* Find(uint32_t rid) {
        Slot* slot = m_table.Find(rid, Numbered(rid));
        return slot != nullptr ? &slot->value : nullptr;
    }
    const Value* Find(uint32_t rid) const { return const_cast<RollbackRowMap*>(this)->Find(rid); }

    // Asks the row's first slot into the processor's cache ahead of its
    // Find: the numbers of an eviction's batch lie one after another, and
    // their slots all over the map.
    void Prefetch(uint32_t rid) const { m_table.Prefetch(rid); }

    // The row's value, a value-initialized one added for a row not held.
    Value& operator[](uint32_t rid) {
        bool added = false;
        Slot& slot = m_table.Place(rid, Numbered(rid), &added);
        if (added) slot = Slot{rid, true, Value{}};
        return slot.value;
    }

    // Forgets the row; one the map does not hold is no failure.
    void Erase(uint32_t rid) { m_table.Erase(rid, Numbered(rid)); }

    void Clear() { m_table.Clear(); }
    size_t Size() const { return m_table.Size(); }

private:
    struct Slot {
        uint32_t rid = 0;
        bool used = false;
        Value value{};
    };
    struct SlotTraits {
        static constexpr size_t kFirstSlots = 64;
        static bool Used(const Slot& slot) { return slot.used; }
        static size_t HashOf(const Slot& slot) { return slot.rid; }
        // Numbers run one after another: a multiplicative hash spreads
        // them, so that rows kept from long ago and new ones never form one
        // long run.
        static size_t Home(size_t rid, unsigned bits) {
            return static_cast<size_t>((static_cast<uint32_t>(rid) * 0x9E3779B97F4A7C15ull) >> 32) &
                   ((size_t{1} << bits) - 1);
        }
    };
    static auto Numbered(uint32_t rid) {
        return [rid](const Slot& slot) { return slot.rid == rid; };
    }

    ProbeTable<Slot, SlotTraits> m_table;
};
