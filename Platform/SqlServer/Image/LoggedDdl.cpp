#include "LoggedDdl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Bytes.h"
#include "LogLayout.h"
#include "PageLayout.h"
#include "TableModel.h"

namespace SqlStandin {
namespace Image {

namespace L = LogLayout;
namespace P = PageLayout;

std::vector<ReleasedRun> ReleasedRuns(std::vector<std::pair<uint32_t, uint8_t>> pages) {
    std::sort(pages.begin(), pages.end());
    std::vector<ReleasedRun> runs;
    for (const auto& [page, pfs] : pages) {
        const uint32_t interval = page / P::kPfsInterval;
        const uint32_t pfsPage = interval == 0 ? P::kPfsFirstPage : interval * P::kPfsInterval;
        if (runs.empty() || runs.back().pfsPage != pfsPage ||
            runs.back().firstPage + runs.back().before.size() != page) {
            ReleasedRun r;
            r.pfsPage = pfsPage;
            r.firstPage = page;
            runs.push_back(r);
        }
        runs.back().before.push_back(pfs);
    }
    return runs;
}

std::vector<uint8_t> ReleaseRecordBody(const ReleasedRun& run, const Lsn& pfsPageLsn) {
    const size_t n = run.before.size();
    // Two elements (before, after), each behind the length array and
    // aligned to 4, as every MODIFY_ROW lays them out.
    const size_t lengthsEnd = L::kRowElementLengths + 2 * L::kSlotEntrySize;
    const size_t first = (lengthsEnd + 3) / 4 * 4;
    const size_t second = (first + n + 3) / 4 * 4;
    std::vector<uint8_t> body(second + n - L::kRecBody, 0);
    uint8_t* b = body.data() - L::kRecBody;
    Standin::PutU32(b + L::kRowPage, run.pfsPage);
    Standin::PutU16(b + L::kRowFile, 1);
    Standin::PutU16(b + L::kRowSlot, 0);
    Standin::PutU32(b + L::kRowObjectId, kAllocationObjectId);
    Standin::PutU32(b + L::kRowPrevPageLsn, pfsPageLsn.seq);
    Standin::PutU32(b + L::kRowPrevPageLsn + 4, pfsPageLsn.block);
    Standin::PutU16(b + L::kRowPrevPageLsn + 8, pfsPageLsn.slot);
    Standin::PutU16(b + L::kRowIndexId, 0);
    const uint32_t base = run.pfsPage == P::kPfsFirstPage ? 0 : run.pfsPage;
    Standin::PutU16(b + L::kRowModifyOffset, static_cast<uint16_t>(P::kPfsRowHeader + run.firstPage - base));
    Standin::PutU16(b + L::kRowReplaced, static_cast<uint16_t>(n));
    Standin::PutU16(b + L::kRowElementCount, 2);
    Standin::PutU16(b + L::kRowElementLengths, static_cast<uint16_t>(n));
    Standin::PutU16(b + L::kRowElementLengths + L::kSlotEntrySize, static_cast<uint16_t>(n));
    std::memcpy(b + first, run.before.data(), n);
    // The bytes after: the pages are free.
    return body;
}

bool CommentChunks(const std::string& text, bool unicode, bool encrypted, std::vector<std::vector<uint8_t>>& out) {
    out.clear();
    std::vector<uint8_t> stored(text.begin(), text.end());
    if (unicode && !Utf8ToUtf16Bytes(text, stored)) return false;
    constexpr size_t kChunk = 4000;
    const size_t chunk = unicode ? 2 * kChunk : kChunk;
    for (size_t at = 0; at < stored.size(); at += chunk) {
        std::vector<uint8_t>& part = out.emplace_back(stored.begin() + static_cast<ptrdiff_t>(at),
                                                      stored.begin() + static_cast<ptrdiff_t>(std::min(stored.size(), at + chunk)));
        if (encrypted)
            for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<uint8_t>(part[i] ^ (0xA5 + i) ^ 0x80);
    }
    return true;
}

namespace {

// The first `count` characters of UTF-8 text.
std::string Characters(const std::string& text, size_t count) {
    size_t end = 0;
    for (size_t seen = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return text.substr(0, end);
}

}  // namespace

std::string ConstraintName(const std::string& prefix, const std::string& table, const std::string& column, uint32_t id) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", id);
    return prefix + "__" + Characters(table, 9) + "__" + (column.empty() ? "" : Characters(column, 5) + "__") + hex;
}

std::string TextHex(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex = "0x";
    for (unsigned char c : text) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return hex;
}

std::string ConstraintLine(const std::string& table, const std::string& kind, const std::string& name,
                           const std::string& column, const std::string& text, const std::string& in) {
    std::string line = "constraint " + table + " kind=" + kind + " texthex=" + TextHex(text);
    if (!name.empty()) line += " name=" + name;
    if (!column.empty()) line += " column=" + column;
    if (!in.empty()) line += " in=" + in;
    return line;
}

}  // namespace Image
}  // namespace SqlStandin
