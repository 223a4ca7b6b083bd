// An independent reader of SQL Server data pages and rows for the image
// builder's tests, written from the page and row format alone (it shares
// no code with the builder): torn-bit restoration, the page header and
// slot array with their consistency rules, the data row's status bits,
// fixed part, null bitmap and variable end offsets, and the text of each
// column type as the log reader formats it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ImageTest {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Puts back the two bits of each sector's last byte that torn-page
// detection replaced (flag bit 0x100 at byte 4, the kept bits at 60).
inline void RestoreTornBits(uint8_t* page) {
    if (!(Le16(page + 4) & 0x100)) return;
    const uint32_t kept = Le32(page + 60);
    for (int k = 1; k < 16; ++k) {
        uint8_t& b = page[512 * k + 511];
        b = static_cast<uint8_t>((b & ~3u) | ((kept >> (2 * k)) & 3u));
    }
}

struct PageView {
    uint8_t type = 0;
    uint16_t indexId = 0, slotCount = 0, freeCount = 0, freeData = 0, ghosts = 0, fixedLength = 0;
    uint32_t objectId = 0, thisPage = 0, prevPage = 0, nextPage = 0;
    uint32_t lsnSeq = 0, lsnBlock = 0;
    uint16_t lsnSlot = 0;
    std::vector<uint16_t> slots;
};

inline PageView ViewPage(const uint8_t* page) {
    PageView v;
    v.type = page[1];
    v.indexId = Le16(page + 6);
    v.prevPage = Le32(page + 8);
    v.fixedLength = Le16(page + 14);
    v.nextPage = Le32(page + 16);
    v.slotCount = Le16(page + 22);
    v.objectId = Le32(page + 24);
    v.freeCount = Le16(page + 28);
    v.freeData = Le16(page + 30);
    v.thisPage = Le32(page + 32);
    v.lsnSeq = Le32(page + 40);
    v.lsnBlock = Le32(page + 44);
    v.lsnSlot = Le16(page + 48);
    v.ghosts = Le16(page + 58);
    for (uint16_t s = 0; s < v.slotCount && 8190u >= 2u * s; ++s) v.slots.push_back(Le16(page + 8190 - 2 * s));
    return v;
}

struct RowView {
    uint8_t status = 0;
    uint8_t type = 0;          // bits 1-3 of the status byte
    uint16_t fixedEnd = 0, columns = 0, varCount = 0;
    std::vector<bool> nulls;
    std::vector<uint16_t> varEnds;  // as stored, bit 0x8000 included
    size_t varStart = 0;            // first byte of the variable data
    size_t length = 0;
    std::string error;
};

// The variable part of a row from `at` when status bit 0x20 is set: the
// count, the end offsets (bit 0x8000 marks a value kept out of the row),
// the data; sets r.error when it leaves the row.
inline void ViewVariablePart(const uint8_t* row, size_t limit, size_t at, RowView& r) {
    r.varStart = at;
    r.length = at;
    if (!(r.status & 0x20)) return;
    if (at + 2 > limit) {
        r.error = "variable count outside the row";
        return;
    }
    r.varCount = Le16(row + at);
    at += 2;
    if (at + 2u * r.varCount > limit) {
        r.error = "end offsets outside the row";
        return;
    }
    size_t previous = at + 2u * r.varCount;
    r.varStart = previous;
    for (uint16_t k = 0; k < r.varCount; ++k) {
        const uint16_t e = Le16(row + at + 2 * k);
        const size_t end = e & 0x7FFF;
        if (end < previous || end > limit) {
            r.error = "end offsets not ascending inside the row";
            return;
        }
        r.varEnds.push_back(e);
        previous = end;
    }
    r.length = previous;
}

// Parses the data row (or forwarding stub) at row[0, limit).
inline RowView ViewRow(const uint8_t* row, size_t limit) {
    RowView r;
    auto fail = [&](const char* why) {
        r.error = why;
        return r;
    };
    if (limit < 1) return fail("no status byte");
    r.status = row[0];
    r.type = (row[0] >> 1) & 7;
    if (r.type == 2) {
        r.length = 9;
        return limit < 9 ? fail("short stub") : r;
    }
    if (r.type == 4) {  // a text fragment carries its length
        if (limit < 14) return fail("short fragment");
        r.length = Le16(row + 2);
        return r.length < 14 || r.length > limit ? fail("fragment length outside the page") : r;
    }
    if (limit < 4) return fail("short row");
    r.fixedEnd = Le16(row + 2);
    if (r.fixedEnd < 4 || r.fixedEnd + 2u > limit) return fail("fixed end outside the row");
    r.columns = Le16(row + r.fixedEnd);
    size_t at = r.fixedEnd + 2u;
    if (r.status & 0x10) {
        const size_t bytes = (r.columns + 7u) / 8u;
        if (at + bytes > limit) return fail("null bitmap outside the row");
        for (uint16_t i = 0; i < r.columns; ++i) r.nulls.push_back((row[at + i / 8] >> (i % 8)) & 1);
        at += bytes;
    }
    ViewVariablePart(row, limit, at, r);
    return r;
}

// Parses an index row at row[0, limit) of a page whose header gives the
// rows' fixed part (status, fixed key columns, a row locator's or child
// page id's fixed bytes):
// the column count and null bitmap when status bit 0x10 is set, then the
// variable part when 0x20 is.
inline RowView ViewIndexRow(const uint8_t* row, size_t limit, uint16_t fixedLength) {
    RowView r;
    auto fail = [&](const char* why) {
        r.error = why;
        return r;
    };
    if (limit < 1 || fixedLength < 1 || fixedLength > limit) return fail("fixed part outside the row");
    r.status = row[0];
    r.type = (row[0] >> 1) & 7;
    r.fixedEnd = fixedLength;
    size_t at = fixedLength;
    if (r.status & 0x10) {
        if (at + 2 > limit) return fail("column count outside the row");
        r.columns = Le16(row + at);
        at += 2;
        const size_t bytes = (r.columns + 7u) / 8u;
        if (at + bytes > limit) return fail("null bitmap outside the row");
        for (uint16_t i = 0; i < r.columns; ++i) r.nulls.push_back((row[at + i / 8] >> (i % 8)) & 1);
        at += bytes;
    }
    ViewVariablePart(row, limit, at, r);
    return r;
}

// A column as syscolumns describes it.
struct ColumnDesc {
    uint8_t xtype = 0;
    uint16_t length = 0;
    int16_t xoffset = 0;
    uint8_t precision = 0, scale = 0, bitpos = 0;
    size_t ordinal = 0;        // its bit in the null bitmap
};

inline std::string HexText(const uint8_t* p, size_t n) {
    std::string s = "0x";
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::string Utf16Text(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const unsigned u = Le16(p + i);  // the tests use the basic plane only
        if (u < 0x80) {
            s += static_cast<char>(u);
        } else if (u < 0x800) {
            s += static_cast<char>(0xC0 | (u >> 6));
            s += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | (u >> 12));
            s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return s;
}

// Civil date of a Julian day number (Fliegel and Van Flandern).
inline void JulianToDate(long jd, int& y, int& m, int& d) {
    long l = jd + 68569;
    const long n = 4 * l / 146097;
    l -= (146097 * n + 3) / 4;
    const long i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    const long j = 80 * l / 2447;
    d = static_cast<int>(l - 2447 * j / 80);
    l = j / 11;
    m = static_cast<int>(j + 2 - 12 * l);
    y = static_cast<int>(100 * (n - 49) + i + l);
}

inline std::string DateTimeValueText(uint32_t ticks, int32_t days, bool small) {
    int y, m, d;
    JulianToDate(days + 2415021L, y, m, d);
    const double x = ticks / 300.0 + 0.0005;
    const unsigned long whole = static_cast<unsigned long>(x);
    const unsigned ms = static_cast<unsigned>(static_cast<unsigned long long>(x * 1000) % 1000);
    char text[64];
    if (small)
        std::snprintf(text, sizeof(text), "%d-%02d-%02d %02lu:%02lu", y, m, d, whole / 3600, whole % 3600 / 60);
    else
        std::snprintf(text, sizeof(text), "%d-%02d-%02d %02lu:%02lu:%02lu.%03u", y, m, d, whole / 3600,
                      whole % 3600 / 60, whole % 60, ms);
    return text;
}

inline std::string MoneyValueText(int64_t v) {
    const int64_t r = v % 10000, q = (v - r) / 10000;
    char text[64];
    std::snprintf(text, sizeof(text), q == 0 && v < 0 ? "-%lld.%04lld" : "%lld.%04lld", static_cast<long long>(q),
                  static_cast<long long>(r < 0 ? -r : r));
    return text;
}

// Decimal text by long division of the 32-bit words by ten.
inline std::string DecimalValueText(const uint8_t* p, size_t n, unsigned precision, unsigned scale) {
    std::vector<uint32_t> words;
    for (size_t i = 1; i + 4 <= n; i += 4) words.push_back(Le32(p + i));
    std::string digits;
    auto zero = [&] {
        for (uint32_t w : words)
            if (w) return false;
        return true;
    };
    while (!zero()) {
        uint64_t rem = 0;
        for (size_t i = words.size(); i-- > 0;) {
            const uint64_t cur = rem << 32 | words[i];
            words[i] = static_cast<uint32_t>(cur / 10);
            rem = cur % 10;
        }
        digits.insert(digits.begin(), static_cast<char>('0' + rem));
    }
    while (digits.size() < scale + 1) digits.insert(digits.begin(), '0');
    std::string whole = digits.substr(0, digits.size() - scale), frac = digits.substr(digits.size() - scale);
    (void)precision;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return (p[0] == 0 ? "-" : "") + whole + (frac.empty() ? "" : "." + frac);
}

inline std::string ValueTextOf(uint8_t xtype, uint8_t precision, uint8_t scale, const uint8_t* p, size_t n) {
    char text[64];
    switch (xtype) {
        case 48: return std::to_string(p[0]);
        case 52: return std::to_string(static_cast<int16_t>(Le16(p)));
        case 56: return std::to_string(static_cast<int32_t>(Le32(p)));
        case 127: return std::to_string(static_cast<long long>(Le64(p)));
        case 60: return MoneyValueText(static_cast<int64_t>(Le64(p)));
        case 122: return MoneyValueText(static_cast<int32_t>(Le32(p)));
        case 106: case 108: return DecimalValueText(p, n, precision, scale);
        case 59: {
            float f;
            std::memcpy(&f, p, 4);
            std::snprintf(text, sizeof(text), "%.17g", static_cast<double>(f));
            return text;
        }
        case 62: {
            double d;
            std::memcpy(&d, p, 8);
            std::snprintf(text, sizeof(text), "%.17g", d);
            return text;
        }
        case 61: return DateTimeValueText(Le32(p), static_cast<int32_t>(Le32(p + 4)), false);
        case 58: return DateTimeValueText(Le16(p) * 18000u, Le16(p + 2), true);
        case 35: case 167: case 175: return std::string(reinterpret_cast<const char*>(p), n);
        case 99: case 231: case 239: return Utf16Text(p, n);
        case 36:
            std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                          p[3], p[2], p[1], p[0], p[5], p[4], p[7], p[6], p[8], p[9], p[10], p[11], p[12], p[13], p[14],
                          p[15]);
            return text;
        case 98: {
            const uint8_t base = p[0];
            size_t skip = 2;
            if (base == 165) skip = 4;
            else if (base == 167 || base == 175 || base == 231 || base == 239) skip = 8;
            if (base == 106 || base == 108) return DecimalValueText(p + 4, n - 4, p[2], p[3]);
            return ValueTextOf(base, 0, 0, p + skip, n - skip);
        }
        default: return HexText(p, n);  // binary, varbinary, image, timestamp
    }
}

// A BLOB value's bytes, from the text pointer or in-row root the row holds,
// through the fragments of the data file's text pages; error set when a
// fragment is missing or carries the wrong stamp.
struct BlobRead {
    std::vector<uint8_t> data;
    size_t fragments = 0;
    std::string error;
};

inline bool ReadFragmentTree(const std::vector<uint8_t>& file, uint32_t page, uint16_t slot, const uint8_t* stamp,
                             BlobRead& out, int depth = 0) {
    if (depth > 8 || (static_cast<size_t>(page) + 1) * 8192 > file.size()) {
        out.error = "link outside the file";
        return false;
    }
    std::vector<uint8_t> p(file.begin() + static_cast<ptrdiff_t>(page) * 8192,
                           file.begin() + static_cast<ptrdiff_t>(page + 1) * 8192);
    RestoreTornBits(p.data());
    const PageView pv = ViewPage(p.data());
    if (pv.type != 3 || slot >= pv.slots.size() || !pv.slots[slot]) {
        out.error = "no fragment at " + std::to_string(page) + ":" + std::to_string(slot);
        return false;
    }
    const uint8_t* f = p.data() + pv.slots[slot];
    const RowView rv = ViewRow(f, 8192 - pv.slots[slot]);
    if (!rv.error.empty() || rv.type != 4 || std::memcmp(f + 6, stamp, 6) != 0) {
        out.error = "bad fragment or stamp at " + std::to_string(page) + ":" + std::to_string(slot);
        return false;
    }
    ++out.fragments;
    const size_t len = Le16(f + 2);
    switch (f[12]) {
        case 0: out.data.insert(out.data.end(), f + 20, f + 20 + Le16(f + 14)); return true;
        case 3: out.data.insert(out.data.end(), f + 14, f + len); return true;
        case 2:
            for (unsigned i = 0; i < f[16]; ++i) {
                const uint8_t* l = f + 20 + 16 * i;
                if (!ReadFragmentTree(file, Le32(l + 8), Le16(l + 14), f + 6, out, depth + 1)) return false;
            }
            return true;
        case 4:
            for (unsigned i = 0; i < f[16]; ++i) {
                const uint8_t* l = f + 24 + 12 * i;
                if (!ReadFragmentTree(file, Le32(l + 4), Le16(l + 10), f + 6, out, depth + 1)) return false;
            }
            return true;
        default: return true;
    }
}

inline BlobRead ReadBlob(const std::vector<uint8_t>& file, const uint8_t* value, size_t length) {
    BlobRead out;
    static const uint8_t kNoStamp[6] = {};
    if (length >= 16 && Le16(value) == 0) {
        ReadFragmentTree(file, Le32(value + 8), Le16(value + 14), value + 2, out);
    } else if (length >= 12 && (length - 12) % 12 == 0) {
        for (size_t i = 0; i < (length - 12) / 12; ++i) {
            const uint8_t* l = value + 12 + 12 * i;
            if (!ReadFragmentTree(file, Le32(l + 4), Le16(l + 10), kNoStamp, out)) break;
        }
    } else {
        out.error = "neither a text pointer nor an in-row root";
    }
    return out;
}

// The bytes of variable column k (from 1) of a parsed row, with whether its
// end offset marks it as kept outside the row.
inline std::vector<uint8_t> VarColumn(const uint8_t* row, const RowView& r, size_t k, bool& outOfRow) {
    outOfRow = false;
    if (k < 1 || k > r.varCount) return {};
    const size_t begin = k == 1 ? r.varStart : (r.varEnds[k - 2] & 0x7FFF);
    outOfRow = (r.varEnds[k - 1] & 0x8000) != 0;
    return std::vector<uint8_t>(row + begin, row + (r.varEnds[k - 1] & 0x7FFF));
}

// The text of column c of a parsed row: "NULL" for a null or a column the
// row does not hold, else the value's text.
inline std::string ColumnText(const uint8_t* row, const RowView& r, const ColumnDesc& c) {
    if (c.ordinal >= r.columns || (c.ordinal < r.nulls.size() && r.nulls[c.ordinal])) return "NULL";
    if (c.xoffset > 0) {
        if (c.xtype == 104) return std::to_string((row[c.xoffset] >> c.bitpos) & 1);
        return ValueTextOf(c.xtype, c.precision, c.scale, row + c.xoffset, c.length);
    }
    const size_t k = static_cast<size_t>(-c.xoffset);
    if (k > r.varCount) return "NULL";
    const size_t begin = k == 1 ? r.varStart : (r.varEnds[k - 2] & 0x7FFF);
    const size_t end = r.varEnds[k - 1] & 0x7FFF;
    uint8_t xtype = c.xtype;
    if (xtype == 34) xtype = 165;  // text, ntext and image in the row read as their varying types
    if (xtype == 35) xtype = 167;
    if (xtype == 99) xtype = 231;
    if (end == begin && xtype != 165) return "";
    return ValueTextOf(xtype, c.precision, c.scale, row + begin, end - begin);
}

}  // namespace ImageTest
