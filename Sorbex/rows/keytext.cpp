#include "rows/keytext.h"

#include <cstring>

CKeyText::CKeyText(char* buffer, uint32_t capacity) : m_buffer(buffer), m_capacity(capacity) {
    if (m_capacity != 0) m_buffer[0] = '\0';
}

namespace {

// The decimal digits of value at the end of text[0..end), returned as the
// index of the first: what "%u" and "%d" write, without printf (every key
// of the audit path is made here, two numbers each).
uint32_t DecimalDigits(uint64_t value, char* text, uint32_t end) {
    do {
        text[--end] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

}  // namespace

int CKeyText::AppendPart(const char* bytes, uint32_t length) {
    char prefix[16];
    prefix[15] = ':';
    const uint32_t first = DecimalDigits(length, prefix, 15);
    const int n = static_cast<int>(16 - first);
    const uint64_t need = static_cast<uint64_t>(m_length) + static_cast<uint32_t>(n) + length + 1;
    if (need > m_capacity) return 0;
    std::memcpy(m_buffer + m_length, prefix + first, static_cast<size_t>(n));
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
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
    uint32_t first = DecimalDigits(magnitude, text, sizeof text);
    if (value < 0) text[--first] = '-';
    return AppendPart(text + first, static_cast<uint32_t>(sizeof text - first));
}

int KeyTextEquals(const char* a, const char* b) { return std::strcmp(a, b) == 0 ? 1 : 0; }
