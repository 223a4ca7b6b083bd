#include "GapReport.h"

#include <cstring>

#include "CommandLine.h"
#include "ExportMail.h"
#include "Reporting.h"

namespace {

// Reads up to 8 hexadecimal digits into value; false when there is none or
// the number does not fit the width.
bool ReadHex(const char*& p, const char* end, uint32_t& value, uint32_t max) {
    uint64_t v = 0;
    int digits = 0;
    // As the scanning form, leading white space before a number is skipped.
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    while (p < end) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > max) return false;
        ++digits;
        ++p;
    }
    if (digits == 0) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool Expect(const char*& p, const char* end, char c) {
    if (p >= end || *p != c) return false;
    ++p;
    return true;
}

// "%x:%x:%hx(%[^)])" with the file name bounded.
bool ReadPoint(const char*& p, const char* end, LSN& lsn, std::string& file) {
    uint32_t vlf = 0, block = 0, slot = 0;
    if (!ReadHex(p, end, vlf, 0xFFFFFFFFu) || !Expect(p, end, ':') || !ReadHex(p, end, block, 0xFFFFFFFFu) ||
        !Expect(p, end, ':') || !ReadHex(p, end, slot, 0xFFFF) || !Expect(p, end, '('))
        return false;
    const char* close = static_cast<const char*>(std::memchr(p, ')', static_cast<size_t>(end - p)));
    const size_t length = close ? static_cast<size_t>(close - p) : static_cast<size_t>(end - p);
    if (length == 0 || length > kGapFileNameChars) return false;
    file.assign(p, length);
    p += length;
    lsn = LSN{vlf, block, static_cast<uint16_t>(slot)};
    // The closing parenthesis of the second name is not needed for the eight fields.
    if (p < end) ++p;
    return true;
}

}  // namespace

bool ParseGapLine(const char* line, size_t length, LogGap& gap) {
    const char* p = line;
    const char* end = line + length;
    if (!ReadPoint(p, end, gap.begin, gap.beginFile)) return false;
    if (p > end || static_cast<size_t>(end - p) < 3 || std::memcmp(p, " - ", 3) != 0) return false;
    p += 3;
    return ReadPoint(p, end, gap.end, gap.endFile);
}

std::string CollectGapLines(const std::string& gapText, const LSN& rangeStart) {
    std::string collected;
    size_t start = 0;
    for (;;) {
        const size_t feed = gapText.find('\n', start);
        if (feed == std::string::npos) break;  // a last piece without a line feed is not examined
        LogGap gap;
        if (ParseGapLine(gapText.data() + start, feed - start, gap) && CompareLsn(gap.end, rangeStart) >= 0) {
            collected.append(gapText, start, feed - start);
            collected += '\n';
        }
        start = feed + 1;
    }
    return collected;
}

void ReportGapString(std::string gapText, const char* database, const LSN& rangeStart) {
    const std::string collected = CollectGapLines(gapText, rangeStart);
    if (collected.empty()) return;
    LastErrorString().Format(
        "For Audited server(%s) Database=%s, missing the following log records between the following log files: "
        "(%s).\n",
        g_run.targetServer.c_str(), database ? database : "", collected.c_str());
    SendMail(LastErrorString().safe_c_str(), nullptr, nullptr);
    ReportWarning();
    LastErrorString() = "";
}
