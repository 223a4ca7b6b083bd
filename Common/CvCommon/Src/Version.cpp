#include "Version.h"

#include <climits>
#include <cstring>

#include "CodePage.h"
#include "CrString.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Path.h"
#include "StringUtil.h"
#include "VersionResource.h"
#include "Win32Error.h"

namespace Corvane {

namespace {

// Texts of this many characters or more are refused before parsing.
constexpr size_t kMaxVersionText = 64;

// The codes that the Windows version calls report for a file that is not a
// program and for a program without a version resource.
constexpr DWORD kErrorBadExeFormat = 193;
constexpr DWORD kErrorResourceTypeNotFound = 1813;

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The C runtime's conversion of a leading decimal integer: blanks, a sign,
// the digits up to the first other character, 0 without digits; a value
// beyond the range of int gives INT_MAX or INT_MIN.
int LeadingInteger(const char16_t* p, const char16_t* end) {
    while (p < end && IsBlank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-')) {
        negative = *p == u'-';
        ++p;
    }
    long long value = 0;
    for (; p < end && *p >= u'0' && *p <= u'9'; ++p) {
        value = value * 10 + (*p - u'0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

DWORD CodeOf(Platform::Version::Status status, int error) {
    using Platform::Version::Status;
    switch (status) {
        case Status::SystemError: return Win32ErrorFromErrno(error);
        case Status::NotElf:
        case Status::Damaged: return kErrorBadExeFormat;
        case Status::NoRecord: return kErrorResourceTypeNotFound;
        case Status::NoModule: return ERROR_MOD_NOT_FOUND;
        case Status::Ok:
        case Status::BadRecord:
        case Status::ShortRecord: break;
    }
    return ERROR_INVALID_DATA;
}

[[noreturn]] void Fail(const char* function, DWORD code) {
    SetLastError(code);
    Win32::HandleError(function, code);
}

}  // namespace

void Version::Set(unsigned char major, unsigned char minor, unsigned short build1, unsigned short build2,
                  unsigned short build3) {
    m_value = (static_cast<ULONGLONG>(major) << 56) | (static_cast<ULONGLONG>(minor) << 48) |
              (static_cast<ULONGLONG>(build1) << 32) | (static_cast<ULONGLONG>(build2) << 16) |
              static_cast<ULONGLONG>(build3);
}

void Version::Set(const char16_t* text) {
    CV_ASSERT(text != nullptr);
    const size_t length = Utf16Length(text);
    if (length >= kMaxVersionText)
        throw CvAppException(CvFormat("Invalid version string,'%S'.", text).c_str(), __FILE__, __LINE__);

    // Four dots cut five pieces; the fifth is the rest, dots and all.
    const char16_t* end = text + length;
    const char16_t* pieces[6];
    pieces[0] = text;
    int found = 0;
    for (const char16_t* p = text; p < end && found < 4; ++p) {
        if (*p == u'.') pieces[++found] = p + 1;
    }
    if (found < 4) throw CvAppException(CvFormat("Invalid version string,'%S'.", text).c_str(), __FILE__, __LINE__);
    pieces[5] = end + 1;  // each piece ends one before the next begins

    int values[5];
    for (int i = 0; i < 5; ++i) values[i] = LeadingInteger(pieces[i], pieces[i + 1] - 1);
    Set(static_cast<unsigned char>(values[0]), static_cast<unsigned char>(values[1]),
        static_cast<unsigned short>(values[2]), static_cast<unsigned short>(values[3]),
        static_cast<unsigned short>(values[4]));
}

void Version::Set(const char* text) {
    CV_ASSERT(text != nullptr);
    if (strlen(text) >= kMaxVersionText)
        throw CvAppException(CvFormat("Invalid version string,'%hs'.", text).c_str(), __FILE__, __LINE__);
    Set(TStringToWideString(text).c_str());
}

std::u16string Version::ToString() const {
    std::u16string text;
    StrFormat(text, u"%u.%u.%u.%u.%u", unsigned(GetMajor()), unsigned(GetMinor()), unsigned(GetBuild1()),
              unsigned(GetBuild2()), unsigned(GetBuild3()));
    return text;
}

std::u16string Version::GetProtocolVersion() const {
    std::u16string text;
    StrFormat(text, u"%u.%u", unsigned(GetMajor()), unsigned(GetMinor()));
    return text;
}

std::u16string Version::GetBuildNumber() const {
    std::u16string text;
    if (GetBuild3() != 0)
        StrFormat(text, u"%u.%u.%u", unsigned(GetBuild1()), unsigned(GetBuild2()), unsigned(GetBuild3()));
    else if (GetBuild2() != 0)
        StrFormat(text, u"%u.%u", unsigned(GetBuild1()), unsigned(GetBuild2()));
    else
        StrFormat(text, u"%u", unsigned(GetBuild1()));
    return text;
}

// The three steps of the Windows version calls, on the record that the
// build embeds (Platform/Version): find it and its size, read it, take the
// fixed version out of it. Failures name the Windows call of the step.
void Version::FromFile(const char16_t* path) {
    namespace pv = Platform::Version;
    CV_ASSERT(path != nullptr);
    const std::string diskPath = LocalDiskPath(path);

    pv::RecordLocation where;
    int error = 0;
    pv::Status status = pv::LocateRecord(diskPath, where, error);
    if (status != pv::Status::Ok) Fail("GetFileVersionInfoSizeW", CodeOf(status, error));
    if (where.size == 0) Fail("GetFileVersionInfoSizeW", ERROR_INVALID_DATA);

    CrBuffer info(static_cast<int>(where.size));
    status = pv::ReadRecord(diskPath, where, info.Ptr(), static_cast<size_t>(where.size), error);
    if (status != pv::Status::Ok) Fail("GetFileVersionInfoW", CodeOf(status, error));

    pv::FileVersion record;
    status = pv::DecodeRecord(info.Ptr(), static_cast<size_t>(where.size), where.bigEndian, record);
    if (status == pv::Status::ShortRecord)
        throw CvAppException("Version information not available in file", __FILE__, __LINE__);
    if (status != pv::Status::Ok) Fail("VerQueryValueW", CodeOf(status, error));
    Set(record.major, record.minor, record.build1, record.build2, record.build3);
}

void Version::FromModule(HINSTANCE module) {
    std::string fileName;
    int error = 0;
    Platform::Version::Status status = Platform::Version::ModuleFileName(module, fileName, error);
    if (status != Platform::Version::Status::Ok) Fail("GetModuleFileNameW", CodeOf(status, error));
    // The module's name is its file's name on disk, UTF-8.
    FromFile(StrDecode(fileName, CP_UTF8).c_str());
}

}  // namespace Corvane
