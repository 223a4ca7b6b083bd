// The bytes of one column of a data row, cut by the column descriptor's
// layout (fixed columns at their offset, variable columns by their end
// offsets, the null bitmap by column index), for the tests and the shell
// tool that print values as the reader formats them.
#pragma once

#include <cstdint>

#include "ByteIo.h"
#include "log/PageFormat.h"
#include "rows/column.h"

namespace SorbexTesting {

struct ColumnSlice {
    bool ok = false;    // false: the row does not hold the column
    bool null = false;
    const uint8_t* value = nullptr;
    uint32_t length = 0;
};

inline ColumnSlice SliceColumn(const uint8_t* row, uint32_t rowBytes, const CColumnDesc& desc, uint32_t index) {
    ColumnSlice s;
    const CColumn& c = desc.GetColumn(index);
    if (rowBytes < Row::kHeaderSize) return s;
    const uint32_t fixedEnd = ByteIo::GetU16(row + Row::kFixedEndOffset);
    if (fixedEnd + 2 > rowBytes) return s;
    const uint32_t columns = ByteIo::GetU16(row + fixedEnd);
    uint32_t pos = fixedEnd + 2;
    if (row[0] & Row::kHasNullBitmap) {
        const uint32_t bitmapBytes = (columns + 7) / 8;
        if (pos + bitmapBytes > rowBytes) return s;
        if (index < columns && (row[pos + index / 8] >> (index % 8)) & 1) {
            s.ok = s.null = true;
            return s;
        }
        pos += bitmapBytes;
    }
    if (c.xoffset > 0) {
        const uint32_t length = c.xtype == XType::kBit ? 1 : c.length;
        if (static_cast<uint32_t>(c.xoffset) + length > fixedEnd) return s;
        s.ok = true;
        s.value = row + c.xoffset;
        s.length = length;
        return s;
    }
    const uint32_t k = static_cast<uint32_t>(-c.xoffset);  // 1-based
    uint32_t varCount = 0;
    if (row[0] & Row::kHasVarColumns) {
        if (pos + 2 > rowBytes) return s;
        varCount = ByteIo::GetU16(row + pos);
        pos += 2;
    }
    if (k > varCount) {  // trailing variable columns left out are empty
        s.ok = true;
        return s;
    }
    if (pos + 2 * varCount > rowBytes) return s;
    const uint32_t dataStart = pos + 2 * varCount;
    const uint32_t start =
        k == 1 ? dataStart : (ByteIo::GetU16(row + pos + 2 * (k - 2)) & ~Row::kVarColumnOutOfRow);
    const uint32_t end = ByteIo::GetU16(row + pos + 2 * (k - 1)) & ~Row::kVarColumnOutOfRow;
    if (start > end || end > rowBytes) return s;
    s.ok = true;
    s.value = row + start;
    s.length = end - start;
    return s;
}

}  // namespace SorbexTesting
