// The deployment library's readers of outside text: message templates with
// their inserts (the input split at NUL bytes, the first piece the
// template), server names split into machine and instance, texts cut into
// callers' buffers, and a machine's list of files in use (the whole input
// as that file).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "CErrorMsg.h"
#include "FuzzSupport.h"
#include "CKtInstallDir.h"
#include "Machine.h"
#include "TextCut.h"

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = Fuzz::ScratchDirectory();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    size_t start = 0;
    while (pieces.size() < 6) {
        size_t nul = input.find('\0', start);
        pieces.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    while (pieces.size() < 6) pieces.push_back(std::string());
    std::string text = FormatInserts(pieces[0].c_str(), {pieces[1].c_str(), pieces[2].c_str(), pieces[3].c_str(),
                                                         pieces[4].c_str(), pieces[5].c_str()});
    char buffer[17];
    unsigned n = CopyAnsiTextCut(buffer, sizeof buffer, text);
    if (n >= sizeof buffer || buffer[n] != '\0') std::abort();

    CKtServerDirs dirs;
    dirs.SetServer(pieces[0].c_str());
    if (dirs.Machine().size() > kMaxServerName) std::abort();

    std::ofstream(Platform::Machine::InUseListPath(root), std::ios::binary | std::ios::trunc) << input;
    Platform::Machine::FileInUseError(root, root + "/missing-file");
    return 0;
}
