// The text of a row's clustered key, under which the before-image table and
// the scripts find the row. Each part (a key column's value text, then the
// uniqueifier in decimal) is written as its length in decimal, a colon and
// its bytes, so that no two different keys share a text: ("1","23") without
// uniqueifier is "1:12:231:0" and ("12","3") is "2:121:31:0"; a NULL part is
// "N:", so (NULL) is "N:1:0" and ('NULL') "4:NULL1:0". Texts are
// written into the caller's buffer with a bound and compared byte for byte.
#pragma once

#include <cstdint>

class CKeyText {
public:
    // capacity counts the terminating NUL; the buffer always holds a text.
    CKeyText(char* buffer, uint32_t capacity);
    // 0 (and the text stays as it was) when the part does not fit.
    int AppendPart(const char* bytes, uint32_t length);
    int AppendUniqueifier(int32_t value);
    // A NULL part: "N:", which no length-prefixed part begins with, so that
    // NULL and the text 'NULL' give two keys.
    int AppendNull();
    uint32_t Length() const { return m_length; }
    uint32_t Parts() const { return m_parts; }
    const char* Text() const { return m_buffer; }

private:
    char* m_buffer;
    uint32_t m_capacity;
    uint32_t m_length = 0;
    uint32_t m_parts = 0;
};

// 1 when two key texts are the same bytes.
int KeyTextEquals(const char* a, const char* b);

constexpr const char* kKeyTextTooLong = "Key text does not fit its buffer";
