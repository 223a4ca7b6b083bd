// Five-part versions, major.minor.build1.build2.build3, packed into one
// 64-bit value so that a newer version is a greater number:
//
//   bits 63..56 major, 55..48 minor, 47..32 build1, 31..16 build2, 15..0 build3
//
// Set from the parts, from dotted text, or from the version record of a
// file or loaded module; written back as "%u.%u.%u.%u.%u".
#pragma once

#include <compare>
#include <string>

#include "CvTypes.h"

namespace Corvane {

class Version {
public:
    Version() : m_value(0) {}

    void Set(unsigned char major, unsigned char minor, unsigned short build1, unsigned short build2,
             unsigned short build3);
    // Dotted text; CvAppException "Invalid version string,'...'." when the
    // text has 64 or more characters or fewer than four dots. The version
    // keeps its old value when it throws.
    void Set(const char16_t* text);
    void Set(const char* text);

    std::u16string ToString() const;
    // "major.minor".
    std::u16string GetProtocolVersion() const;
    // The build parts, without one or two trailing zero parts.
    std::u16string GetBuildNumber() const;

    unsigned char GetMajor() const { return static_cast<unsigned char>(m_value >> 56); }
    unsigned char GetMinor() const { return static_cast<unsigned char>(m_value >> 48); }
    unsigned short GetBuild1() const { return static_cast<unsigned short>(m_value >> 32); }
    unsigned short GetBuild2() const { return static_cast<unsigned short>(m_value >> 16); }
    unsigned short GetBuild3() const { return static_cast<unsigned short>(m_value); }
    ULONGLONG GetValue() const { return m_value; }

    // The version record of a file. Win32::Exception when the file cannot be
    // read or carries no record; CvAppException when its record holds no
    // version. The version keeps its old value when it throws.
    void FromFile(const char16_t* path);
    // The version record of the loaded module that holds the address
    // `module`; null is the program itself.
    void FromModule(HINSTANCE module);

    friend auto operator<=>(const Version&, const Version&) = default;

private:
    ULONGLONG m_value;
};

}  // namespace Corvane
