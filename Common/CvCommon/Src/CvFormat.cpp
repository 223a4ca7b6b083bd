#include "CvFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iconv.h>

#include "CodePage.h"

namespace {

enum class Size { Default, Char, Short, Long32, Long64, LongDouble, SizeT, PtrDiff, IntMax };

template <typename Ch>
struct Out;

template <>
struct Out<char> {
    std::string s;
    void Narrow(const char* p, size_t n) { s.append(p, n); }
    void Wide(const char16_t* p, size_t n) { s += Utf16ToAnsi(p, n); }
    void Ascii(const char* p, size_t n) { s.append(p, n); }
    void Pad(size_t n) { s.append(n, ' '); }
    void Put(char c) { s.push_back(c); }
    size_t Length() const { return s.size(); }
};

template <>
struct Out<char16_t> {
    std::u16string s;
    void Narrow(const char* p, size_t n) { s += AnsiToUtf16(p, n); }
    void Wide(const char16_t* p, size_t n) { s.append(p, n); }
    void Ascii(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) s.push_back(static_cast<unsigned char>(p[i]));
    }
    void Pad(size_t n) { s.append(n, u' '); }
    void Put(char16_t c) { s.push_back(c); }
    size_t Length() const { return s.size(); }
};

size_t BoundedLength(const char* p, int precision) {
    if (precision < 0) return std::strlen(p);
    size_t n = 0;
    while (n < static_cast<size_t>(precision) && p[n]) ++n;
    return n;
}

size_t BoundedLength(const char16_t* p, int precision) {
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && p[n]) ++n;
    return n;
}

// A precision that stops inside a surrogate pair drops the pair's first
// half rather than write half a character.
size_t WholeUtf16Length(const char16_t* p, size_t n) {
    if (n > 0 && p[n - 1] >= 0xD800 && p[n - 1] <= 0xDBFF) --n;
    return n;
}

// The length of the longest prefix of the n bytes that ends on a character
// boundary of the ANSI code page; only the n bytes are read.
size_t WholeAnsiLength(const char* p, size_t n) {
    const unsigned codePage = GetACP();
    if (codePage == CP_UTF8) {
        size_t i = n;
        size_t trail = 0;
        while (i > 0 && trail < 3 && (static_cast<unsigned char>(p[i - 1]) & 0xC0) == 0x80) {
            --i;
            ++trail;
        }
        if (i == 0) return n;
        const unsigned char lead = static_cast<unsigned char>(p[i - 1]);
        size_t need = 1;
        if ((lead & 0xE0) == 0xC0) need = 2;
        else if ((lead & 0xF0) == 0xE0) need = 3;
        else if ((lead & 0xF8) == 0xF0) need = 4;
        return need > trail + 1 ? i - 1 : n;
    }
    // Other code pages: iconv stops with EINVAL at a sequence that the end
    // of the input cuts.
    const char* charset = CodePageCharset(codePage);
    if (!charset) return n;
    iconv_t cd = iconv_open("UTF-16LE", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return n;
    char* src = const_cast<char*>(p);
    size_t srcLeft = n;
    char scratch[256];
    while (srcLeft > 0) {
        char* dst = scratch;
        size_t dstLeft = sizeof scratch;
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        if (errno == EINVAL) break;
        // An invalid byte is written as a replacement character of its own.
        ++src;
        --srcLeft;
    }
    iconv_close(cd);
    return n - srcLeft;
}

template <typename Ch>
void Format(Out<Ch>& out, const Ch* fmt, va_list ap) {
    if (!fmt) return;
    const bool wideFormat = sizeof(Ch) == 2;
    for (const Ch* p = fmt; *p;) {
        if (*p != '%') {
            out.Put(*p++);
            continue;
        }
        const Ch* start = p++;
        if (*p == '%') {
            out.Put('%');
            ++p;
            continue;
        }
        // flags
        std::string flags;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'') {
            if (*p != '\'') flags.push_back(static_cast<char>(*p));
            ++p;
        }
        bool leftAlign = flags.find('-') != std::string::npos;
        int width = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                leftAlign = true;
                flags.push_back('-');
                width = -width;
            }
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                if (precision < 0) precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        Size size = Size::Default;
        bool narrowText = false, wideText = false;
        if (*p == 'I' && p[1] == '6' && p[2] == '4') {
            size = Size::Long64;
            p += 3;
        } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
            size = Size::Long32;
            p += 3;
        } else if (*p == 'I') {
            size = Size::SizeT;
            ++p;
        } else if (*p == 'h') {
            ++p;
            narrowText = true;
            size = Size::Short;
            if (*p == 'h') {
                size = Size::Char;
                ++p;
            }
        } else if (*p == 'l') {
            ++p;
            wideText = true;
            size = Size::Long32;
            if (*p == 'l') {
                size = Size::Long64;
                ++p;
            }
        } else if (*p == 'w') {
            ++p;
            wideText = true;
        } else if (*p == 'L' || *p == 'q') {
            size = (*p == 'L') ? Size::LongDouble : Size::Long64;
            ++p;
        } else if (*p == 'z') {
            size = Size::SizeT;
            ++p;
        } else if (*p == 't') {
            size = Size::PtrDiff;
            ++p;
        } else if (*p == 'j') {
            size = Size::IntMax;
            ++p;
        }
        const Ch conv = *p;
        if (!conv) {
            // A cut conversion is written as it stands.
            for (const Ch* q = start; q < p; ++q) out.Put(*q);
            break;
        }
        ++p;

        auto pad = [&](size_t len, auto emit) {
            size_t fill = (width > 0 && static_cast<size_t>(width) > len) ? width - len : 0;
            if (!leftAlign) out.Pad(fill);
            emit();
            if (leftAlign) out.Pad(fill);
        };

        switch (conv) {
            case 's':
            case 'S': {
                // Which kind of text the argument is.
                bool argWide = conv == 'S' ? !wideFormat : wideFormat;
                if (narrowText) argWide = false;
                if (wideText) argWide = true;
                if (argWide) {
                    const char16_t* s = va_arg(ap, const char16_t*);
                    if (!s) s = u"(null)";
                    size_t n = BoundedLength(s, precision);
                    if (precision >= 0 && n == static_cast<size_t>(precision)) n = WholeUtf16Length(s, n);
                    if (wideFormat) {
                        pad(n, [&] { out.Wide(s, n); });
                    } else {
                        std::string conv8 = Utf16ToAnsi(s, n);
                        pad(conv8.size(), [&] { out.Narrow(conv8.data(), conv8.size()); });
                    }
                } else {
                    const char* s = va_arg(ap, const char*);
                    if (!s) s = "(null)";
                    size_t n = BoundedLength(s, precision);
                    if (wideFormat) {
                        // Narrow text in a narrow format is cut by bytes, as
                        // the C library does; converted text is cut whole.
                        if (precision >= 0 && n == static_cast<size_t>(precision)) n = WholeAnsiLength(s, n);
                        std::u16string conv16 = AnsiToUtf16(s, n);
                        pad(conv16.size(), [&] { out.Wide(conv16.data(), conv16.size()); });
                    } else {
                        pad(n, [&] { out.Narrow(s, n); });
                    }
                }
                break;
            }
            case 'c':
            case 'C': {
                bool argWide = conv == 'C' ? !wideFormat : wideFormat;
                if (narrowText) argWide = false;
                if (wideText) argWide = true;
                int value = va_arg(ap, int);
                if (argWide) {
                    char16_t c = static_cast<char16_t>(value);
                    pad(1, [&] { out.Wide(&c, 1); });
                } else {
                    char c = static_cast<char>(value);
                    pad(1, [&] { out.Narrow(&c, 1); });
                }
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                bool isSigned = conv == 'd' || conv == 'i';
                std::string spec = "%";
                spec += flags;
                if (width >= 0) spec += std::to_string(width);
                if (precision >= 0) {
                    spec += '.';
                    spec += std::to_string(precision);
                }
                spec += "ll";
                spec.push_back(static_cast<char>(conv));
                long long sv = 0;
                unsigned long long uv = 0;
                switch (size) {
                    case Size::Long64:
                    case Size::IntMax:
                        if (isSigned) sv = va_arg(ap, long long);
                        else uv = va_arg(ap, unsigned long long);
                        break;
                    case Size::SizeT:
                    case Size::PtrDiff:
                        if (isSigned) sv = va_arg(ap, ptrdiff_t);
                        else uv = va_arg(ap, size_t);
                        break;
                    case Size::Short:
                        if (isSigned) sv = static_cast<short>(va_arg(ap, int));
                        else uv = static_cast<unsigned short>(va_arg(ap, unsigned));
                        break;
                    case Size::Char:
                        if (isSigned) sv = static_cast<signed char>(va_arg(ap, int));
                        else uv = static_cast<unsigned char>(va_arg(ap, unsigned));
                        break;
                    default:  // int and MSVC's 32-bit long
                        if (isSigned) sv = va_arg(ap, int);
                        else uv = va_arg(ap, unsigned);
                        break;
                }
                char buf[128];
                int n = isSigned ? std::snprintf(buf, sizeof buf, spec.c_str(), sv)
                                 : std::snprintf(buf, sizeof buf, spec.c_str(), uv);
                if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
                    out.Ascii(buf, n);
                } else if (n > 0) {
                    std::string big(static_cast<size_t>(n) + 1, '\0');
                    if (isSigned) std::snprintf(big.data(), big.size(), spec.c_str(), sv);
                    else std::snprintf(big.data(), big.size(), spec.c_str(), uv);
                    out.Ascii(big.data(), n);
                }
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                std::string spec = "%";
                spec += flags;
                if (width >= 0) spec += std::to_string(width);
                if (precision >= 0) {
                    spec += '.';
                    spec += std::to_string(precision);
                }
                if (size == Size::LongDouble) spec += "L";
                spec.push_back(static_cast<char>(conv));
                long double ld = 0;
                double d = 0;
                if (size == Size::LongDouble) ld = va_arg(ap, long double);
                else d = va_arg(ap, double);
                int n = size == Size::LongDouble ? std::snprintf(nullptr, 0, spec.c_str(), ld)
                                                 : std::snprintf(nullptr, 0, spec.c_str(), d);
                if (n > 0) {
                    std::string buf(static_cast<size_t>(n) + 1, '\0');
                    if (size == Size::LongDouble) std::snprintf(buf.data(), buf.size(), spec.c_str(), ld);
                    else std::snprintf(buf.data(), buf.size(), spec.c_str(), d);
                    out.Ascii(buf.data(), n);
                }
                break;
            }
            case 'p': {
                void* v = va_arg(ap, void*);
                char buf[32];
                // MSVC writes pointers as upper-case hex of full width.
                int n = std::snprintf(buf, sizeof buf, "%016llX",
                                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
                pad(static_cast<size_t>(n), [&] { out.Ascii(buf, n); });
                break;
            }
            case 'n':
                (void)va_arg(ap, void*);  // never written through
                break;
            default:
                // Unknown conversion: written as it stands, consuming nothing.
                for (const Ch* q = start; q < p; ++q) out.Put(*q);
                break;
        }
    }
}

template <typename Ch>
int Bounded(Ch* buffer, size_t count, const Ch* format, va_list args) {
    Out<Ch> out;
    Format(out, format, args);
    size_t n = out.Length();
    if (n > count) {
        if (count) std::memcpy(buffer, out.s.data(), count * sizeof(Ch));
        return -1;
    }
    std::memcpy(buffer, out.s.data(), n * sizeof(Ch));
    if (n < count) buffer[n] = 0;
    return static_cast<int>(n);
}

}  // namespace

std::string CvVFormat(const char* format, va_list args) {
    Out<char> out;
    va_list copy;
    va_copy(copy, args);
    Format(out, format, copy);
    va_end(copy);
    return std::move(out.s);
}

std::u16string CvVFormat(const char16_t* format, va_list args) {
    Out<char16_t> out;
    va_list copy;
    va_copy(copy, args);
    Format(out, format, copy);
    va_end(copy);
    return std::move(out.s);
}

std::string CvFormat(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = CvVFormat(format, ap);
    va_end(ap);
    return s;
}

std::u16string CvFormat(const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string s = CvVFormat(format, ap);
    va_end(ap);
    return s;
}

int CvVsnprintf(char* buffer, size_t count, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = Bounded(buffer, count, format, copy);
    va_end(copy);
    return n;
}

int CvVsnprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = Bounded(buffer, count, format, copy);
    va_end(copy);
    return n;
}
