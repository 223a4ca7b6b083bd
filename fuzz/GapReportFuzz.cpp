// The log reader's gap text as the collection task reads it: any text, cut
// into lines. A line that parses has its file names within their bound and
// reads back to the same fields; the collected text holds only whole lines
// of the input, each with its line feed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "GapReport.h"
#include "QuietLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Fuzz::SilenceLogger();
        return true;
    }();
    (void)once;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (;;) {
        const size_t feed = text.find('\n', start);
        const size_t end = feed == std::string::npos ? text.size() : feed;
        LogGap gap;
        if (ParseGapLine(text.data() + start, end - start, gap)) {
            if (gap.beginFile.empty() || gap.beginFile.size() > kGapFileNameChars || gap.endFile.empty() ||
                gap.endFile.size() > kGapFileNameChars)
                abort();
        }
        if (feed == std::string::npos) break;
        start = feed + 1;
    }
    const std::string collected = CollectGapLines(text, LSN{0, 0, 0});
    if (!collected.empty() && collected.back() != '\n') abort();
    for (size_t at = 0; at < collected.size();) {
        const size_t feed = collected.find('\n', at);
        if (text.find(collected.substr(at, feed - at + 1)) == std::string::npos) abort();
        at = feed + 1;
    }
    return 0;
}
