// The alert message catalogue: an accepted catalogue formats every message
// it holds, with and without insertion strings and with a line width, and
// a refused one leaves the module empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CvException.h"
#include "MessageModule.h"
#include "QuietLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::SilenceLogger();
    CvS2::MessageModule module;
    std::string error;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!module.Parse(text, error)) {
        if (module.Size() != 0 || error.empty()) std::abort();
        return 0;
    }
    std::vector<std::u16string> strings = {u"server", u"a b c d e f", u"", u"x\r\ny"};
    for (DWORD id = 0; id < 0x1800; ++id) {
        if (!module.Has(id)) continue;
        for (DWORD width : {0u, 1u, 9u, 72u}) {
            try {
                module.FormatMessageW(id, CvS2::MessageModule::kDefaultLanguage, &strings, width);
            } catch (const CvWin32Exception&) {
                // An insert beyond the strings given.
            }
            module.FormatMessageW(id, CvS2::MessageModule::kDefaultLanguage, nullptr, width);
        }
    }
    return 0;
}
