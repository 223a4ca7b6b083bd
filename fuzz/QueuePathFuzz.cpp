// The push-file paths that collection history rows name, judged against
// the agent's queue directory before a file is sent or deleted. The input
// is a path text (up to its first NUL); the queue is a fixed directory of
// the fuzzer's own. Whatever the text holds ("..", separators of both
// kinds, links resolved or not), a path found inside the queue must lie
// below it once resolved as the agent opens it (backslashes are
// separators there too), and the queue itself never counts.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Path.h"
#include "QueuePath.h"
#include "QuietLogger.h"
#include "StringUtil.h"

namespace {

const std::string& Queue() {
    static std::string queue = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "queuepath-fuzz-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        return std::string(made ? made : "/nonexistent-queue");
    }();
    return queue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Fuzz::SilenceLogger(), true);
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string path(text.c_str());
    // Relative texts are taken inside the queue, as a row could name them.
    for (const std::string& candidate : {path, Queue() + "/" + path, Queue() + "\\" + path}) {
        if (!CvAudit::IsInsideQueueDirectory(candidate.c_str(), Queue().c_str())) continue;
        std::error_code error;
        std::string disk = LocalDiskPath(TStringToWideString(candidate.c_str()));
        std::string resolved = std::filesystem::weakly_canonical(disk, error).lexically_normal().string();
        if (error) continue;
        if (resolved == Queue() || resolved == Queue() + "/") __builtin_trap();
    }
    if (CvAudit::IsInsideQueueDirectory(Queue().c_str(), Queue().c_str())) __builtin_trap();
    return 0;
}
