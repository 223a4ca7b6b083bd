#include "log/StringArena.h"

#include <vector>

#include "StrPool.h"

namespace {

constexpr DWORD kArenaBlockSize = 256 * 1024;

CStrPool& Arena() {
    static CStrPool arena(kArenaBlockSize, kArenaBlockSize);
    return arena;
}

}  // namespace

const char16_t* InternName(const char16_t* text, size_t units) {
    if (text == nullptr) units = 0;
    // Every text of the arena has an even length, so each one starts on an
    // even address of its block.
    std::vector<char16_t> copy(units + 1, u'\0');
    for (size_t i = 0; i < units; ++i) copy[i] = text[i];
    char* stored = nullptr;
    if (!Arena().AddString(reinterpret_cast<const char*>(copy.data()),
                           static_cast<unsigned>(copy.size() * sizeof(char16_t)), stored))
        return nullptr;
    return reinterpret_cast<const char16_t*>(stored);
}
