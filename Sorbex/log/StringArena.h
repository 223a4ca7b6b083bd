// The process string arena of the log reader: names of tables, columns,
// indexes and users, interned once and kept for the life of the process.
#pragma once

#include <cstddef>

// A NUL-terminated copy of the first units UTF-16 units of text, aligned for
// char16_t; null when the arena has no room.
const char16_t* InternName(const char16_t* text, size_t units);
