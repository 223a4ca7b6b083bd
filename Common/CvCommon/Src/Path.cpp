#include "Path.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteIo.h"
#include "CodePage.h"
#include "Machine.h"
#include "CvException.h"
#include "FileDescriptor.h"
#include "CvFormat.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace {

constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Attempts of GenerateUniqueFilename before it gives up.
constexpr int kUniqueNameAttempts = 1000;
// Smallest read buffer of ReadBytes.
constexpr size_t kMinReadBuffer = 1024;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }


struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Formats "<operation> '<path>'" and throws it as Win32::Exception through
// Win32::HandleError, which also logs it as a debug message.
[[noreturn]] void PathError(const char* operation, const Path& path, const char* function, DWORD errorCode) {
    std::string text = CvFormat("%hs '%ls'", operation, std::u16string(path).c_str());
    SetLastError(errorCode);
    Win32::HandleError(function, errorCode, text.c_str());
}

// The Win32 code of a failed call on diskPath. The file system reports a
// missing file and a missing directory on the way to it alike (ENOENT);
// Windows tells them apart (2 and 3), and callers rely on the difference.
DWORD FileError(int err, std::string diskPath) {
    if (err != ENOENT) return Win32ErrorFromErrno(err);
    while (diskPath.size() > 1 && diskPath.back() == '/') diskPath.pop_back();
    if (diskPath.empty()) return ERROR_PATH_NOT_FOUND;
    size_t slash = diskPath.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : diskPath.substr(0, slash);
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// stat() of the path: 0 or the errno value.
int StatPath(const Path& path, struct stat& st) {
    return stat(LocalDiskPath(path).c_str(), &st) == 0 ? 0 : errno;
}

// The path's attributes (the directory bit 16, else the normal bit);
// false when it does not exist.
bool GetAttrs(const Path& path, DWORD& attributes) {
    struct stat st;
    int err = StatPath(path, st);
    if (err != 0) {
        if (IsMissing(err)) return false;
        PathError("read file or directory attributes for", path, "GetFileAttributesW",
                  FileError(err, LocalDiskPath(path)));
    }
    attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    return true;
}

const char16_t kLineEnds[] = u"\n\r\u0085\u2028";

// Splits text at LF, CR, NEL (U+0085) and LINE SEPARATOR (U+2028); an LF
// that follows a line end belongs to it. An empty text gives no lines and a
// final line end no empty last line.
void SplitLines(std::vector<std::u16string>& lines, const std::u16string& text, bool keepLineEnds) {
    lines.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(kLineEnds, start);
        if (end == std::u16string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t endLength = (end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1;
        lines.push_back(text.substr(start, (keepLineEnds ? end + endLength : end) - start));
        start = end + endLength;
    }
}

// Digits at the start of text, as an unsigned 32-bit number that stops
// at its largest value; 0 without digits.
DWORD LeadingNumber(const char* p, const char* end) {
    unsigned long long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        value = std::min<unsigned long long>(value * 10 + unsigned(*p - '0'), 0xFFFFFFFFull);
    return static_cast<DWORD>(value);
}

}  // namespace

// A drive-letter path (C:\dir) is a directory of the local machine root,
// and an administrative share (\\MACHINE\C$\dir) the same directory of the
// named machine's root, found through the machine map; so several simulated
// machines share one host. Below the drive, names are looked up without
// regard to case, as the machine's file system finds them. Every other path
// keeps its text, with slashes.
std::string LocalDiskPath(const std::u16string& path) {
    std::u16string text = path;
    std::replace(text.begin(), text.end(), u'\\', u'/');
    auto isLetter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    auto upper = [](char16_t c) { return static_cast<char>(c >= u'a' ? c - (u'a' - u'A') : c); };
    if (text.size() >= 3 && isLetter(text[0]) && text[1] == u':' && text[2] == u'/') {
        return Platform::Machine::ResolveIgnoringCase(Platform::Machine::LocalRoot() + "/drives/" + upper(text[0]),
                                                      StrEncode(text.substr(2), CP_UTF8));
    }
    if (text.size() > 2 && text[0] == u'/' && text[1] == u'/') {
        size_t machineEnd = text.find(u'/', 2);
        if (machineEnd != std::u16string::npos && machineEnd + 2 < text.size() + 0 && isLetter(text[machineEnd + 1]) &&
            text[machineEnd + 2] == u'$' && (machineEnd + 3 == text.size() || text[machineEnd + 3] == u'/')) {
            std::string machine = StrEncode(text.substr(2, machineEnd - 2), CP_UTF8);
            std::string root;
            if (Platform::Machine::FindRoot(machine.c_str(), root))
                return Platform::Machine::ResolveIgnoringCase(root + "/drives/" + upper(text[machineEnd + 1]),
                                                              StrEncode(text.substr(machineEnd + 3), CP_UTF8));
        }
    }
    return StrEncode(text, CP_UTF8);
}

// ------------------------------------------------------------ construction

Path::Path(const char16_t* text) : m_path(text ? text : u"") { Init(); }

Path::Path(const std::u16string& text) : m_path(text) { Init(); }

Path::Path(const char* text) : m_path(text ? TStringToWideString(text) : std::u16string()) { Init(); }

Path::Path(const std::string& text) : m_path(TStringToWideString(text)) { Init(); }

Path::Path(const Path& parent, const char16_t* name) : m_path(parent.m_path) {
    AddSeparator(m_path);
    if (name) m_path += name;
    Init();
}

Path::Path(const Path& parent, const std::u16string& name) : m_path(parent.m_path) {
    AddSeparator(m_path);
    m_path += name;
    Init();
}

Path& Path::operator/=(const char16_t* name) {
    AddSeparator(m_path);
    if (name) m_path += name;
    return *this;
}

Path& Path::operator/=(const std::u16string& name) {
    AddSeparator(m_path);
    m_path += name;
    return *this;
}

Path Path::operator/(const char16_t* name) const {
    Path joined(*this);
    joined /= name;
    return joined;
}

Path Path::operator/(const std::u16string& name) const {
    Path joined(*this);
    joined /= name;
    return joined;
}

Path::operator std::string() const { return StrEncode(m_path, CP_ACP); }

// Removes trailing separators. A text of separators only keeps its first
// one; a drive (a colon at index 1) keeps one separator behind it.
void Path::Init() {
    size_t last = m_path.size();
    while (last > 0 && IsSeparator(m_path[last - 1])) --last;
    if (last == m_path.size()) return;
    if (last == 0) {
        m_path.resize(1);
    } else if (last == 2 && m_path[1] == u':') {
        m_path.resize(3);
    } else {
        m_path.resize(last);
    }
}

void Path::AddSeparator(std::u16string& text) {
    if (!text.empty() && text.back() == u'/') text.pop_back();
    if (text.empty() || text.back() != u'\\') text.push_back(u'\\');
}

// ----------------------------------------------------------------- queries

std::u16string Path::GetName() const {
    size_t separator = m_path.find_last_of(u"\\/");
    if (separator == std::u16string::npos) return m_path;
    return m_path.substr(separator + 1);
}

Path Path::GetParent() const {
    size_t separator = m_path.find_last_of(u"\\/");
    if (separator == std::u16string::npos) return Path();
    return Path(m_path.substr(0, separator + 1));
}

bool Path::IsAbsolute() const {
    if (m_path.size() >= 2 && m_path[0] < 128 && ((m_path[0] | 0x20) >= u'a' && (m_path[0] | 0x20) <= u'z') &&
        m_path[1] == u':')
        return true;
    return m_path.size() >= 3 &&
           ((m_path[0] == u'\\' && m_path[1] == u'\\') || (m_path[0] == u'/' && m_path[1] == u'/'));
}

bool Path::Exists() const {
    DWORD attributes = 0;
    return GetAttrs(*this, attributes);
}

bool Path::IsFile() const {
    DWORD attributes = 0;
    return GetAttrs(*this, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Path::IsDir() const {
    DWORD attributes = 0;
    return GetAttrs(*this, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

ULONGLONG Path::GetSize() const {
    struct stat st;
    int err = StatPath(*this, st);
    if (err != 0) PathError("get size of file", *this, "GetFileAttributesExW", FileError(err, LocalDiskPath(m_path)));
    if (S_ISDIR(st.st_mode)) return 0;
    return static_cast<ULONGLONG>(st.st_size);
}

// ------------------------------------------------------ file-system changes

bool Path::RemoveFile() const {
    const std::string disk = LocalDiskPath(m_path);
    if (unlink(disk.c_str()) == 0) return true;
    int err = errno;
    if (IsMissing(err)) return false;
    PathError("delete file", *this, "DeleteFileW", FileError(err, disk));
}

bool Path::CreateDir() const {
    const std::string disk = LocalDiskPath(m_path);
    if (mkdir(disk.c_str(), 0777) == 0) return true;
    int err = errno;
    if (err != EEXIST) PathError("create directory", *this, "CreateDirectoryW", FileError(err, disk));
    struct stat st;
    if (stat(disk.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_SUCCESS);
        return false;
    }
    PathError("create directory", *this, "CreateDirectoryW", ERROR_ALREADY_EXISTS);
}

bool Path::EnsureDirExists() const {
    struct stat st;
    int err = StatPath(*this, st);
    if (err == 0) {
        if (S_ISDIR(st.st_mode)) return false;
        return CreateDir();  // a file of that name: the "create directory" error
    }
    if (!IsMissing(err))
        PathError("check whether directory exists", *this, "GetFileAttributesW", FileError(err, LocalDiskPath(m_path)));
    SetLastError(ERROR_SUCCESS);
    // A root is its own parent. The empty parent of a relative name is the
    // current directory, which exists and is never created.
    Path parent = GetParent();
    if (parent.m_path != m_path && !parent.m_path.empty()) parent.EnsureDirExists();
    return CreateDir();
}

Path Path::GenerateUniqueFilename(const std::u16string& name) const {
    const size_t dot = name.find_last_of(u'.');
    const std::u16string stem = dot == std::u16string::npos ? name : name.substr(0, dot);
    const std::u16string extension = dot == std::u16string::npos ? std::u16string() : name.substr(dot);
    const Path like = *this / name;

    // The numbered names present: stem, "-", anything, extension.
    std::u16string directoryText = m_path;
    AddSeparator(directoryText);
    std::unique_ptr<DIR, DirCloser> directory(opendir(LocalDiskPath(directoryText).c_str()));
    if (!directory) {
        int err = errno;
        PathError("generate unique filename like", like, "FindFirstFileW",
                  IsMissing(err) ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(err));
    }
    const std::string prefix = StrEncode(stem + u"-", CP_UTF8);
    const std::string suffix = StrEncode(extension, CP_UTF8);
    DWORD highest = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(directory.get());
        if (!entry) {
            if (errno != 0) {
                DWORD code = Win32ErrorFromErrno(errno);
                directory.reset();
                PathError("generate unique filename like", like, "FindNextFileW", code);
            }
            break;
        }
        const std::string entryName = entry->d_name;
        if (entryName.size() < prefix.size() + suffix.size()) continue;
        if (entryName.compare(0, prefix.size(), prefix) != 0) continue;
        if (entryName.compare(entryName.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        const char* number = entryName.data() + prefix.size();
        highest = std::max(highest, LeadingNumber(number, entryName.data() + entryName.size()));
    }
    directory.reset();

    // Exclusive creation claims a name: a competitor that took the
    // candidate first only moves this call on to the next number.
    DWORD number = highest;
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        ++number;
        const Path candidate = *this / CvFormat(u"%s-%04lu%s", stem.c_str(), number, extension.c_str());
        const std::string disk = LocalDiskPath(candidate);
        SetLastError(ERROR_SUCCESS);
        int fd;
        do {
            fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            close(fd);
            return candidate;
        }
        if (errno != EEXIST) PathError("generate unique filename like", like, "CreateFileW", FileError(errno, disk));
    }
    throw CvAppException(
        CvFormat("failed to generate unique filename like '%ls':  every attempted filename already existed",
                 std::u16string(like).c_str())
            .c_str(),
        __FILE__, __LINE__);
}

// ----------------------------------------------------------------- reading

std::string Path::ReadBytes() const {
    const std::string disk = LocalDiskPath(m_path);
    FileDescriptor fd(open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) PathError("read bytes from file", *this, "CreateFileW", FileError(errno, disk));
    struct stat st;
    if (fstat(fd.get(), &st) != 0) PathError("read bytes from file", *this, "GetFileSize", Win32ErrorFromErrno(errno));
    // Windows does not open a directory as a file.
    if (S_ISDIR(st.st_mode)) PathError("read bytes from file", *this, "CreateFileW", ERROR_ACCESS_DENIED);
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // One byte beyond the size lets the second read see the end without
    // growing the buffer; a file that grows meanwhile is read to its end.
    std::string bytes;
    size_t length = 0;
    try {
        bytes.resize(std::max<size_t>(static_cast<size_t>(st.st_size) + 1, kMinReadBuffer));
        for (;;) {
            if (length == bytes.size()) bytes.resize(bytes.size() * 2);
            size_t got = 0;
            bool filled = ByteIo::ReadExact(fd.get(), bytes.data() + length, bytes.size() - length, &got);
            length += got;
            if (filled) continue;
            if (errno != 0) PathError("read bytes from file", *this, "ReadFile", Win32ErrorFromErrno(errno));
            break;
        }
    } catch (const std::bad_alloc&) {
        throw CvOutOfMemoryException(__FILE__, __LINE__);
    } catch (const std::length_error&) {
        throw CvOutOfMemoryException(__FILE__, __LINE__);
    }
    bytes.resize(length);
    return bytes;
}

std::u16string Path::ReadText(unsigned codePage) const {
    const std::string bytes = ReadBytes();
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    if (codePage == 0 && n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool bigEndian = b[0] == 0xFE;
        std::u16string text((n - 2) / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i) {
            const uint16_t unit = ByteIo::GetU16(b + 2 + 2 * i);
            text[i] = char16_t(bigEndian ? static_cast<uint16_t>((unit >> 8) | (unit << 8)) : unit);
        }
        if ((n - 2) % 2 != 0) text.push_back(u'?');
        return text;
    }
    if (codePage == 0 && n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return StrDecode(bytes.data() + 3, static_cast<unsigned>(n - 3), CP_UTF8);
    return StrDecode(bytes, codePage);
}

void Path::ReadLines(std::vector<std::u16string>& lines, unsigned codePage, bool keepLineEnds) const {
    SplitLines(lines, ReadText(codePage), keepLineEnds);
}
