#include "PushFileName.h"

#include <algorithm>
#include <cstdio>

namespace {

bool EndsWithSeparator(const std::string& s) { return !s.empty() && (s.back() == '\\' || s.back() == '/'); }

// One name part of a file name: no separator, no reserved or control
// character; a part of dots alone is written as underscores.
std::string SafePart(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool reserved = c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
                              c == '"' || c == '<' || c == '>' || c == '|';
        out += reserved ? '_' : static_cast<char>(c);
    }
    if (out.find_first_not_of('.') == std::string::npos)
        for (char& c : out) c = '_';
    return out;
}

}  // namespace

bool MakePushFileName(const std::string& directory, const std::string& server, const std::string& database,
                      const SYSTEMTIME& now, std::string& name, std::string& reason) {
    name.clear();
    if (directory.empty()) {
        reason = "the intermediate directory is not set";
        return false;
    }
    std::string serverPart = server;
    const size_t instance = serverPart.find('\\');
    if (instance != std::string::npos) serverPart[instance] = '_';
    serverPart = SafePart(serverPart);
    std::string databasePart = SafePart(database);
    char time[64];
    std::snprintf(time, sizeof time, "_%04d_%02d_%02d_%02d_%02d_%02d.tmp", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    const std::string prefix = EndsWithSeparator(directory) ? directory : directory + "\\";
    const size_t fixed = prefix.size() + 1 + std::string(time).size();  // the "_" between the names
    // Room for at least a few characters of each name.
    if (fixed + 2 > kPushFileNameMax) {
        reason = "the intermediate directory's name is too long for a file name of " +
                 std::to_string(kPushFileNameMax) + " characters";
        return false;
    }
    const size_t room = kPushFileNameMax - fixed;
    if (serverPart.size() + databasePart.size() > room) {
        // The database gives way first; each keeps at least half the room it needs.
        const size_t databaseRoom = room > databasePart.size() ? room - databasePart.size() : 0;
        const size_t serverKeep = std::min(serverPart.size(), std::max(room / 2, databaseRoom));
        serverPart.resize(serverKeep);
        databasePart.resize(room - serverKeep);
    }
    const std::string file = serverPart + "_" + databasePart + time;
    if (file.find_first_of("\\/") != std::string::npos || file == "." || file == "..") {
        reason = "the file name would not lie in the intermediate directory";
        return false;
    }
    name = prefix + file;
    return true;
}
