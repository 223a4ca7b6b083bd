// Writes a SQL Server backup in tape format from files:
//   mtf-write --out FILE [--manifest FILE] [--type L|D|I] --database NAME
//             [--lsn-a V:B:S] [--lsn-b V:B:S] [--lsn-c V:B:S]
//             [--vlf LOGSTART:FILE]... [--data FILE]...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MtfWriter.h"

using namespace SqlServerImage;

// Replaces the content of out with the bytes of the file. Binary mode keeps line ends as they are.
// A file that cannot be opened gives false; an empty one gives true and an empty buffer.
static bool ReadWhole(const std::string& path, std::vector<char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Reads three hexadecimal numbers: 7:60:3 gives vlf 7, block 96 and slot 3. With fewer than three,
// lsn is left as it was.
static bool ParseLsn(const char* text, MtfLsn& lsn) {
    unsigned v = 0, b = 0, s = 0;
    if (std::sscanf(text, "%x:%x:%x", &v, &b, &s) != 3) return false;
    lsn.vlf = v;
    lsn.block = b;
    lsn.slot = static_cast<uint16_t>(s);
    return true;
}

// Collects the whole command line before it writes anything, so the backup holds the logs first
// and the data after them, each in the order given, however the options were mixed. Exit code 2
// stands for bad usage, 1 for a file that could not be read or written.
int main(int argc, char** argv) {
    std::string out, manifest;
    MtfSetInfo info;
    std::vector<std::pair<uint64_t, std::string>> vlfs;
    std::vector<std::string> data;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Each option takes one value, so a last word without a successor is an error, and the
        // loop moves two words at a time.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            std::fprintf(stderr, "mtf-write: %s needs a value\n", a.c_str());
            return 2;
        }
        ++i;
        // The --lsn options are parsed inside their conditions: a value that ParseLsn refuses
        // matches no branch and ends as a bad argument.
        if (a == "--out") out = v;
        else if (a == "--manifest") manifest = v;
        else if (a == "--type") info.backupType = v[0];
        else if (a == "--database") for (const char* p = v; *p; ++p) info.databaseName += static_cast<char16_t>(static_cast<unsigned char>(*p));
        else if ((a == "--lsn-a" && ParseLsn(v, info.lsnA)) || (a == "--lsn-b" && ParseLsn(v, info.lsnB)) ||
                 (a == "--lsn-c" && ParseLsn(v, info.lsnC))) {
        } else if (a == "--vlf" && std::strchr(v, ':')) {
            // The number is decimal and stops at the first colon; what follows is the path, which
            // may hold colons itself. 8192:/tmp/a:b gives 8192 and /tmp/a:b.
            vlfs.emplace_back(std::strtoull(v, nullptr, 10), std::string(std::strchr(v, ':') + 1));
        } else if (a == "--data") data.emplace_back(v);
        else {
            std::fprintf(stderr, "mtf-write: bad argument %s %s\n", a.c_str(), v);
            return 2;
        }
    }
    // Tested before Create, so bad usage does not touch an output file.
    if (out.empty() || info.databaseName.empty()) {
        std::fprintf(stderr, "usage: mtf-write --out FILE --database NAME [--type L|D|I] [--vlf START:FILE] [--data FILE]\n");
        return 2;
    }
    MtfWriter writer;
    // Once a step fails, ok stays false and the short-circuit skips the later writer calls, so the
    // error printed at the end belongs to the step that failed.
    bool ok = writer.Create(out) && writer.BeginSet(info);
    for (const auto& [start, path] : vlfs) {
        std::vector<char> bytes;
        if (!ReadWhole(path, bytes)) {
            std::fprintf(stderr, "mtf-write: cannot read %s\n", path.c_str());
            return 1;
        }
        ok = ok && writer.AddLogVlf(start, bytes.data(), bytes.size());
    }
    for (const std::string& path : data) {
        std::vector<char> bytes;
        if (!ReadWhole(path, bytes)) {
            std::fprintf(stderr, "mtf-write: cannot read %s\n", path.c_str());
            return 1;
        }
        ok = ok && writer.AddDataStream(bytes.data(), bytes.size());
    }
    ok = ok && writer.EndSet() && writer.Finish();
    if (!ok) {
        std::fprintf(stderr, "mtf-write: %s\n", writer.Error().c_str());
        return 1;
    }
    // Taken only after Finish has succeeded, when all positions and the file size are settled.
    const std::string text = writer.Manifest().ToText();
    if (manifest.empty()) {
        std::fputs(text.c_str(), stdout);
    } else {
        std::ofstream m(manifest);
        m << text;
        if (!m) return 1;
    }
    return 0;
}
