// Prints the event log of a machine: eventlog [--root DIR] [--source NAME]
#include <cstdio>
#include <cstring>
#include <string>

#include "EventLog.h"
#include "Machine.h"

// Reads the whole log first and filters while printing. Exits with 2 for bad arguments, 1 when the
// log cannot be read and 0 otherwise, even if no record matched.
int main(int argc, char** argv) {
    std::string root = Platform::Machine::LocalRoot();
    const char* source = nullptr;
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails the count check and ends in the usage
        // message.
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "--source") == 0 && i + 1 < argc) {
            source = argv[++i];
        } else {
            std::fprintf(stderr, "usage: eventlog [--root DIR] [--source NAME]\n");
            return 2;
        }
    }
    std::vector<Platform::EventLog::Record> records;
    if (!Platform::EventLog::ReadAll(root, records)) {
        std::fprintf(stderr, "eventlog: cannot read %s: %s\n", Platform::EventLog::LogPath(root).c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (const auto& r : records) {
        // The source must match exactly, including case; without --source the pointer stays null
        // and every record is printed.
        if (source && r.source != source) continue;
        std::string text = Platform::EventLog::FormatMessage(r);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::printf("%s  %-11s  %-12s  %s\n", r.time.c_str(), Platform::EventLog::TypeName(r.type), r.source.c_str(),
                    text.c_str());
    }
    return 0;
}
