// cvpkgtrace: packages one finished SQL Server trace file into audit data
// files (see PackageTraceFile.h). The arguments arrive in UTF-8.
#include <string>
#include <vector>

#include "CodePage.h"
#include "PackageTraceFile.h"
#include "StringUtil.h"

int main(int argc, char** argv) {
    std::vector<std::u16string> wide;
    wide.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) wide.push_back(StrDecode(std::string(argv[i]), CP_UTF8));
    std::vector<const char16_t*> args;
    for (const std::u16string& w : wide) args.push_back(w.c_str());
    args.push_back(nullptr);
    return PkgTraceMain(argc, args.data());
}
