#include "OperationFilter.h"

bool OperationFilterHasSelect(const std::u16string& opfilter) {
    static const std::u16string kSelect = u"SELECT";
    size_t begin = 0;
    for (;;) {
        const size_t end = opfilter.find(u';', begin);
        const size_t length = (end == std::u16string::npos ? opfilter.size() : end) - begin;
        if (length == kSelect.size()) {
            bool same = true;
            for (size_t i = 0; i < length && same; ++i) {
                char16_t c = opfilter[begin + i];
                if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
                same = c == kSelect[i];
            }
            if (same) return true;
        }
        if (end == std::u16string::npos) return false;
        begin = end + 1;
    }
}
