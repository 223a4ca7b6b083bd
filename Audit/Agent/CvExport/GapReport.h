// The log reader's report of log records missing between the attached log
// files, turned into a warning (and a mail) for the gaps that reach into a
// collection's range.
#pragma once

#include <string>
#include <vector>

#include "log/SorbexRecords.h"

// One line of the gap text: "%x:%x:%x(file) - %x:%x:%x(file)".
struct LogGap {
    LSN begin{};
    std::string beginFile;
    LSN end{};
    std::string endFile;
};

// Longest file name a gap line may carry (the attached log files' paths).
constexpr size_t kGapFileNameChars = 259;

// Parses one line (without its line feed); false when it does not have all
// eight fields or a file name is longer than kGapFileNameChars.
bool ParseGapLine(const char* line, size_t length, LogGap& gap);

// The lines of the gap text, each with its line feed, whose gap ends at or
// after rangeStart. Lines that do not parse are left out; the others are
// still collected.
std::string CollectGapLines(const std::string& gapText, const LSN& rangeStart);

// Warns (and mails) the collected lines for the database; nothing when none.
void ReportGapString(std::string gapText, const char* database, const LSN& rangeStart);
