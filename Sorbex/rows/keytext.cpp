#include "rows/keytext.h"

#include <cstdio>
#include <cstring>

CKeyText::CKeyText(char* buffer, uint32_t capacity) : m_buffer(buffer), m_capacity(capacity) {
    if (m_capacity != 0) m_buffer[0] = '\0';
}

int CKeyText::AppendPart(const char* bytes, uint32_t length) {
    char prefix[16];
    const int n = std::snprintf(prefix, sizeof prefix, "%u:", length);
    if (n <= 0) return 0;
    const uint64_t need = static_cast<uint64_t>(m_length) + static_cast<uint32_t>(n) + length + 1;
    if (need > m_capacity) return 0;
    std::memcpy(m_buffer + m_length, prefix, static_cast<size_t>(n));
    if (length != 0) std::memcpy(m_buffer + m_length + n, bytes, length);
    m_length += static_cast<uint32_t>(n) + length;
    m_buffer[m_length] = '\0';
    ++m_parts;
    return 1;
}

int CKeyText::AppendNull() {
    if (static_cast<uint64_t>(m_length) + 3 > m_capacity) return 0;
    std::memcpy(m_buffer + m_length, "N:", 3);
    m_length += 2;
    ++m_parts;
    return 1;
}

int CKeyText::AppendUniqueifier(int32_t value) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", value);
    return n > 0 && AppendPart(text, static_cast<uint32_t>(n));
}

int KeyTextEquals(const char* a, const char* b) { return std::strcmp(a, b) == 0 ? 1 : 0; }
