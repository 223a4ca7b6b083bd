// A file path as a wide-text value: joining, name and parent, existence
// tests, file size, directory creation with missing parents, file removal,
// whole-file reading, and the reservation of unique numbered file names.
//
// The text is kept exactly as built, in the system's own form: backslash
// and slash both separate names, joining puts a backslash between path and
// name, and nothing converts one separator into the other, changes case or
// resolves "." and "..". Only when a call reaches the local file system is
// the text turned into the disk form of LocalDiskPath (every separator a
// slash, UTF-8), so C:\a\b stays C:\a\b for names, parents and messages
// while the file system sees C:/a/b.
//
// A missing path is a result of the operations that can meet one; every
// other platform error is thrown as Win32::Exception whose text is "The
// following error occurred while attempting to <operation> '<path>'".
#pragma once

#include <string>
#include <vector>

#include "CvTypes.h"

class Path {
public:
    Path() = default;
    Path(const Path& other) = default;
    Path& operator=(const Path& other) = default;
    // From text: taken as it stands, then normalised (trailing separators
    // removed, see Init). Narrow text is in the ANSI code page.
    Path(const char16_t* text);
    Path(const std::u16string& text);
    Path(const char* text);
    Path(const std::string& text);
    // parent, a separator (AddSeparator), name; then normalised.
    Path(const Path& parent, const char16_t* name);
    Path(const Path& parent, const std::u16string& name);

    // A separator (AddSeparator) and the name, not normalised.
    Path& operator/=(const char16_t* name);
    Path& operator/=(const std::u16string& name);
    Path operator/(const char16_t* name) const;
    Path operator/(const std::u16string& name) const;

    operator std::u16string() const { return m_path; }
    // The text in the ANSI code page.
    operator std::string() const;

    // The text behind the last separator; all of it when there is none;
    // empty when it ends with a separator.
    std::u16string GetName() const;
    // The text up to and including the last separator, normalised; the
    // empty path when there is no separator. A root is its own parent.
    Path GetParent() const;
    // A drive (C:, C:dir) or a text of 3 or more characters that begins
    // with two backslashes or two slashes.
    bool IsAbsolute() const;

    bool Exists() const;
    bool IsFile() const;
    bool IsDir() const;
    // Bytes of the file; 0 for a directory. Throws for a missing file.
    ULONGLONG GetSize() const;

    // False when the file or its directory does not exist.
    bool RemoveFile() const;
    // False when a directory of that name exists (the thread's last error
    // is then 0); an existing file of that name throws with error 183.
    bool CreateDir() const;
    // Creates the directory and its missing parents; true when this
    // directory was created, false when it already existed.
    bool EnsureDirExists() const;
    // This path is a directory: creates a new empty file named after
    // `name` with a number one above the highest present (report.txt gives
    // report-0001.txt, report-0002.txt, ...) and returns its path. The name
    // is claimed by exclusive creation, so callers in several threads or
    // processes never receive the same one.
    Path GenerateUniqueFilename(const std::u16string& name) const;

    std::string ReadBytes() const;
    // The whole file decoded. With code page 0 a byte-order mark (UTF-16
    // either way round, UTF-8) chooses the decoding; otherwise, and without
    // a mark, the bytes are in `codePage` (0 = the ANSI code page).
    std::u16string ReadText(unsigned codePage) const;
    // The whole file decoded as ReadText does, split at LF, CR, U+0085 and
    // U+2028; an LF right behind a line end belongs to it.
    void ReadLines(std::vector<std::u16string>& lines, unsigned codePage, bool keepLineEnds) const;

private:
    void Init();
    static void AddSeparator(std::u16string& text);

    std::u16string m_path;  // empty for the empty path
};

// A path in the form that the local file system takes: every backslash a
// slash, encoded in UTF-8 (file names are UTF-8 on disk).
std::string LocalDiskPath(const std::u16string& path);
