// Helpers shared by the push file tests: owning handles, little-endian
// byte access to file images, and a fixture builder that lays out files of
// either version byte by byte at the offsets of PushFileFormat.h, without
// the library's writer (so the readers are checked against layouts they did
// not make, and version-1 files exist at all).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../../CvCommon/tests/TestSupport.h"
#include "ByteIo.h"
#include "ICvPushFile.h"
#include "Logger.h"
#include "PushFileFormat.h"

// The interface is given back through Release and not delete, so unique_ptr needs this deleter.
// With it, an early return or a failed assertion in a test still releases the object.
struct PushFileReleaser {
    void operator()(ICvPushFile* file) const {
        if (file) file->Release();
    }
};
using PushFilePtr = std::unique_ptr<ICvPushFile, PushFileReleaser>;

inline PushFilePtr MakePushFile() {
    ICvPushFile* file = nullptr;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_EQ(_AllocationCvPFInterface(&file), 1);
    return PushFilePtr(file);
}

// The extended text of the last logged error, emptied by ClearLastError.
inline void ClearLastError() { logger.SetLastErrorMsg(""); }
inline std::string LastError() { return logger.GetLastErrorMsg(); }

// Fields of a file image, little-endian; reading past the image's end
// throws, a put past its end grows the image.
inline const char* FieldAt(const std::string& bytes, size_t offset, size_t width) {
    (void)bytes.at(offset + width - 1);
    // The at() call above probes the last byte of the field, which proves that the whole field
    // lies inside. Reading 4 bytes at offset 7 of a 10-byte image probes index 10 and throws
    // std::out_of_range.
    return bytes.data() + offset;
}
inline uint16_t U16At(const std::string& b, size_t o) { return ByteIo::GetU16(FieldAt(b, o, 2)); }
inline uint32_t U32At(const std::string& b, size_t o) { return ByteIo::GetU32(FieldAt(b, o, 4)); }
inline uint64_t U64At(const std::string& b, size_t o) { return ByteIo::GetU64(FieldAt(b, o, 8)); }

// Makes room for the field and fills a gap with zeros. The pointer holds only until the string
// grows again, so the callers use it at once.
inline char* GrowTo(std::string& bytes, size_t offset, size_t width) {
    if (bytes.size() < offset + width) bytes.resize(offset + width, '\0');
    return bytes.data() + offset;
}
// The value parameter is 64 bits wide so that sizes and counts can be passed without a cast; the
// narrower puts keep only the low bits.
inline void PutU16(std::string& b, size_t o, uint64_t v) { ByteIo::PutU16(GrowTo(b, o, 2), static_cast<uint16_t>(v)); }
inline void PutU32(std::string& b, size_t o, uint64_t v) { ByteIo::PutU32(GrowTo(b, o, 4), static_cast<uint32_t>(v)); }
inline void PutU64(std::string& b, size_t o, uint64_t v) { ByteIo::PutU64(GrowTo(b, o, 8), v); }
// Exactly as many bytes are replaced as the text has, so nothing behind it moves. No terminator is
// written: it comes from zeros already in the image, and the caller must keep the text shorter
// than its field.
inline void PutBytes(std::string& b, size_t o, const std::string& text) {
    GrowTo(b, o, text.size());
    b.replace(o, text.size(), text);
}
// The NUL-terminated text of a fixed field.
inline std::string TextAt(const std::string& b, size_t o, size_t fieldSize) {
    // A field without a NUL is returned whole, because find then gives npos. The slice may also be
    // shorter than fieldSize at the end of the image; only a start past the end throws.
    std::string field = b.substr(o, fieldSize);
    return field.substr(0, field.find('\0'));
}
// The range is half-open, so an empty one counts as zero, while one that runs past the end of the
// image throws instead of passing.
inline bool AllZero(const std::string& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b.at(i) != '\0') return false;
    return true;
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps the bytes as they are, and an existing file is replaced.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

inline SYSTEMTIME MakeTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
    // The day of the week stays 0, since it is not among the parameters. A comparison of whole
    // SYSTEMTIME values therefore expects 0 to come back too.
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

// Row data whose bytes depend on a seed and their position, so that a row
// read back from the wrong place does not compare equal.
inline std::string PatternRow(size_t length, unsigned seed) {
    std::string row(length, '\0');
    // 31 * i alone repeats every 256 bytes, so the i >> 8 term shifts each further block of 256.
    // With seed 1, bytes 0, 1 and 256 are 7, 38 and 8.
    for (size_t i = 0; i < length; ++i) row[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return row;
}

// The length is not kept apart from the data: the builder writes data.size() into the row prefix,
// so the two agree in a fixture.
struct FixtureRow {
    uint32_t type;
    std::string data;
};

struct FixtureSection {
    std::string tag;
    std::vector<FixtureRow> rows;
};

struct FixtureHeader {
    // Both types are plain numbers and not enums, so a test can store values such as 0x01020304
    // that make a mixed-up field visible.
    uint32_t machineType = 1;
    uint32_t serverType = 1;
    SYSTEMTIME start = MakeTime(2003, 5, 1, 10, 20, 30, 250);
    SYSTEMTIME end = MakeTime(2003, 5, 2, 11, 21, 31, 999);
    std::string firstId = "00000001-first";
    std::string lastId = "000000ff-last";
    std::string srcServer = "AUDITED01";
    std::string srcDatabase = "Payroll";
    std::string destRepository = "REPO-EAST";
    PushFile::FileVersion sourceVersion = {3, 1, 200, 4, 5};  // version 2 only
};

enum class FixtureVersion { V1, V2 };

// The offsets of one version's header record, gathered so that one
// builder serves both versions.
struct HeaderLayout {
    // When this is false, schemaVersion and sourceVersion are 0 and must not be used: in version 1
    // offset 0 holds the file magic, which a version written there would overwrite.
    bool hasVersions;
    size_t magic, schemaVersion, accumulatedSize, machineType, sourceVersion, startTime, endTime, firstUniqueId,
        lastUniqueId, serverType, srcServer, srcDatabase, destRepository, sectionCount, directoryOffset, size;
    // Both magics are read with the explicit length kMagicSize, so they need no terminator.
    const char* fileMagic;
    const char* sectionMagic;
};

// The values are matched to the members of HeaderLayout by position alone. Nearly all are size_t,
// so two swapped entries would compile and put fields in the wrong place; a new member needs its
// value at the same position in both lists.
inline HeaderLayout LayoutOf(FixtureVersion version) {
    using namespace PushFile;
    if (version == FixtureVersion::V2)
        return {true,
                V2::kMagic,
                V2::kSchemaVersion,
                V2::kAccumulatedSize,
                V2::kMachineType,
                V2::kSourceVersion,
                V2::kStartTime,
                V2::kEndTime,
                V2::kFirstUniqueId,
                V2::kLastUniqueId,
                V2::kServerType,
                V2::kSrcServer,
                V2::kSrcDatabase,
                V2::kDestRepository,
                V2::kSectionCount,
                V2::kDirectoryOffsetField,
                V2::kHeaderSize,
                kFileMagicV2,
                kSectionMagicV2};
    return {false,
            V1::kMagic,
            0,
            V1::kAccumulatedSize,
            V1::kMachineType,
            0,
            V1::kStartTime,
            V1::kEndTime,
            V1::kFirstUniqueId,
            V1::kLastUniqueId,
            V1::kServerType,
            V1::kSrcServer,
            V1::kSrcDatabase,
            V1::kDestRepository,
            V1::kSectionCount,
            V1::kDirectoryOffsetField,
            V1::kHeaderSize,
            kFileMagicV1,
            kSectionMagicV1};
}

inline void PutTime(std::string& b, size_t o, const SYSTEMTIME& t) {
    const WORD parts[8] = {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
    for (size_t i = 0; i < 8; ++i) PutU16(b, o + 2 * i, parts[i]);
}
inline void PutVersion(std::string& b, size_t o, const PushFile::FileVersion& v) {
    // at() does not grow the image as the puts do, so the image must already reach this offset.
    // BuildPushFile sizes it before it writes a version.
    b.at(o) = static_cast<char>(v.major);
    b.at(o + 1) = static_cast<char>(v.minor);
    PutU16(b, o + 2, v.build1);
    PutU16(b, o + 4, v.build2);
    PutU16(b, o + 6, v.build3);
}

struct FixtureFile {
    std::string bytes;
    // One offset per section, in the order of the sections passed to the builder.
    std::vector<size_t> sectionOffsets;
    // Offsets at which a field, a block, a row prefix or row data begins or
    // ends, every one before the end of the last row's data.
    std::vector<size_t> boundaries;
    size_t dataEnd = 0;  // end of the last row's data
};

// Adding one less than a block before the division rounds up and leaves exact multiples alone:
// 1337 becomes 1536, and 1536 stays 1536.
inline size_t RoundUpToBlock(size_t n) { return (n + PushFile::kBlockSize - 1) / PushFile::kBlockSize * PushFile::kBlockSize; }

// Lays out the header, then each section with its directory entry, and fills in the sizes once the
// rows have been placed. The tags and texts are not checked against their field sizes, so the
// caller must pass ones that fit.
inline FixtureFile BuildPushFile(FixtureVersion version, const FixtureHeader& h,
                                 const std::vector<FixtureSection>& sections) {
    using namespace PushFile;
    HeaderLayout l = LayoutOf(version);
    FixtureFile f;
    std::string& b = f.bytes;
    // The fill covers the header, the directory and their padding at once. Unused directory
    // entries, text terminators and reserved fields get their zeros from here and are not written
    // later.
    b.assign(kFirstSectionOffset, '\0');

    PutBytes(b, l.magic, std::string(l.fileMagic, kMagicSize));
    if (l.hasVersions) {
        PutVersion(b, l.schemaVersion, kSchemaVersionV2);
        PutVersion(b, l.sourceVersion, h.sourceVersion);
    }
    PutU32(b, l.machineType, h.machineType);
    PutTime(b, l.startTime, h.start);
    PutTime(b, l.endTime, h.end);
    PutBytes(b, l.firstUniqueId, h.firstId);
    PutBytes(b, l.lastUniqueId, h.lastId);
    PutU32(b, l.serverType, h.serverType);
    PutBytes(b, l.srcServer, h.srcServer);
    PutBytes(b, l.srcDatabase, h.srcDatabase);
    PutBytes(b, l.destRepository, h.destRepository);
    PutU32(b, l.sectionCount, sections.size());
    PutU64(b, l.directoryOffset, kDirectoryOffset);

    // The offsets come in layout order of neither version; the list ends with the end of the
    // header record and the end of its block.
    size_t fields[] = {l.magic,         l.accumulatedSize, l.machineType, l.startTime,   l.endTime,
                       l.firstUniqueId, l.lastUniqueId,    l.serverType,  l.srcServer,   l.srcDatabase,
                       l.destRepository, l.sectionCount,   l.directoryOffset, l.size,    kHeaderBlockSize};
    f.boundaries.assign(std::begin(fields), std::end(fields));
    if (l.hasVersions) {
        f.boundaries.push_back(l.schemaVersion);
        f.boundaries.push_back(l.sourceVersion);
    }

    // The sum starts with the header record, not with its padded block or the directory, and later
    // takes in each section without its padding.
    uint64_t accumulated = l.size;
    size_t position = kFirstSectionOffset;
    for (size_t i = 0; i < sections.size(); ++i) {
        const FixtureSection& s = sections[i];
        size_t entry = kDirectoryOffset + i * kDirectoryEntrySize;
        PutBytes(b, entry + kDirectoryEntryTag, s.tag);
        PutU64(b, entry + kDirectoryEntryOffset, position);
        f.boundaries.push_back(entry);
        f.boundaries.push_back(entry + kDirectoryEntryOffset);

        f.sectionOffsets.push_back(position);
        // The whole header block is made first, so an empty section still takes up a full block
        // and the bytes behind its fields are zero.
        b.resize(position + kBlockSize, '\0');
        uint64_t sectionSize = kBlockSize;
        PutBytes(b, position + kSectionMagic, std::string(l.sectionMagic, kMagicSize));
        PutBytes(b, position + kSectionTag, s.tag);
        PutU32(b, position + kSectionDataOffsetField, kSectionDataOffset);
        PutU32(b, position + kSectionRowCount, s.rows.size());
        for (size_t field : {kSectionMagic, kSectionTag, kSectionDataOffsetField, kSectionSize, kSectionRowCount,
                             kSectionReserved, kSectionHeaderSize})
            f.boundaries.push_back(position + field);

        size_t row = position + kSectionDataOffset;
        for (const FixtureRow& r : s.rows) {
            PutU32(b, row + kRowType, r.type);
            PutU32(b, row + kRowLength, r.data.size());
            PutBytes(b, row + kRowPrefixSize, r.data);
            f.boundaries.push_back(row);
            f.boundaries.push_back(row + kRowLength);
            f.boundaries.push_back(row + kRowPrefixSize);
            // An offset inside the data. For rows of 0 or 1 byte the half is 0 and it falls on the
            // start of the data again, so the list can hold duplicates.
            f.boundaries.push_back(row + kRowPrefixSize + r.data.size() / 2);
            row += kRowPrefixSize + r.data.size();
            sectionSize += kRowPrefixSize + r.data.size();
            // Moves only when a row is written, so an empty section at the end of the file leaves
            // it at the last row before that section.
            f.dataEnd = row;
        }
        // The size is known only after the rows, so this field is filled in last; the same goes
        // for the accumulated size after the loop.
        PutU64(b, position + kSectionSize, sectionSize);
        accumulated += sectionSize;
        // Growing the image to the rounded position adds the zero padding. An empty section
        // already ends on a block and gets none.
        position = RoundUpToBlock(row);
        b.resize(position, '\0');
    }
    PutU64(b, l.accumulatedSize, accumulated);
    std::vector<size_t> kept;
    // An offset at or behind dataEnd is dropped, because a file cut there would still hold all its
    // row data. Without any row dataEnd is 0 and nothing is kept.
    for (size_t offset : f.boundaries)
        if (offset < f.dataEnd) kept.push_back(offset);
    f.boundaries = kept;
    return f;
}

// The sections most tests use: rows crossing 512-byte boundaries, an empty
// section in the middle, and the tags in use.
inline std::vector<FixtureSection> SampleSections() {
    // The type 0xFFFFFFFF uses all 32 bits of its field. Counted from the section start, the
    // 700-byte row has its data from 637 to 1337 and so crosses the boundary at 1024.
    return {{"CSLD", {{1, "a"}, {7, PatternRow(100, 1)}, {0xFFFFFFFF, PatternRow(700, 2)}}},
            {"CSET", {}},
            {"CSSE", {{42, PatternRow(513, 3)}, {43, PatternRow(9, 4)}}}};
}

// How far a reader got through a whole file.
enum class ReadOutcome { OpenFailed, SectionFailed, RowFailed, SectionMissing, Complete };

inline const char* OutcomeName(ReadOutcome o) {
    switch (o) {
        case ReadOutcome::OpenFailed: return "OpenFailed";
        case ReadOutcome::SectionFailed: return "SectionFailed";
        case ReadOutcome::RowFailed: return "RowFailed";
        case ReadOutcome::SectionMissing: return "SectionMissing";
        case ReadOutcome::Complete: return "Complete";
    }
    // Reached only for a value outside the enum. Without a default case, a compiler that checks
    // switches can point out an enumerator missing above.
    return "?";
}

// Opens the file and reads every section of `expected` in order, row by row
// into a buffer of bufferSize bytes. With `compare`, what comes back must be
// what `expected` holds; without, only the outcome counts (damaged files).
inline ReadOutcome ReadWholePushFile(const std::string& path, const std::vector<FixtureSection>& expected,
                                     DWORD bufferSize = 70000, bool compare = true) {
    PushFilePtr file = MakePushFile();
    if (!file->OpenFile(path.c_str(), 0)) return ReadOutcome::OpenFailed;
    std::vector<unsigned char> buffer(bufferSize);
    for (const FixtureSection& s : expected) {
        DWORD rowCount = 0;
        int notFound = 0;
        // A missing section is reported by a successful call with notFound set, so the return
        // value must be looked at first to keep the two outcomes apart.
        if (!file->OpenSection(s.tag.c_str(), rowCount, notFound)) return ReadOutcome::SectionFailed;
        if (notFound) return ReadOutcome::SectionMissing;
        if (compare) {
            EXPECT_EQ(rowCount, s.rows.size()) << s.tag;
        }
        // The loop has no bound of its own and relies on the reader to report the end or a
        // failure. At the end i is the number of rows handed out.
        for (size_t i = 0;; ++i) {
            DWORD bytesRead = 0, type = 0;
            int end = 0;
            if (!file->ReadNextRowFromSection(buffer.data(), bufferSize, bytesRead, type, end))
                return ReadOutcome::RowFailed;
            if (end) {
                if (compare) {
                    EXPECT_EQ(i, s.rows.size()) << s.tag;
                }
                break;
            }
            // In a damaged file the row count and contents may be anything, so s.rows is not
            // touched without compare.
            if (!compare) continue;
            // Checked before s.rows[i] is used below; a surplus row stops the reading instead of
            // running past the vector.
            if (i >= s.rows.size()) {
                ADD_FAILURE() << "more rows than written in " << s.tag;
                return ReadOutcome::RowFailed;
            }
            EXPECT_EQ(type, s.rows[i].type) << s.tag << " row " << i;
            // The text is built with bytesRead because row data may contain NUL bytes.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), bytesRead), s.rows[i].data)
                << s.tag << " row " << i;
        }
    }
    EXPECT_EQ(file->CloseFile(), 1);
    return ReadOutcome::Complete;
}

// Writes a version-2 file through the library, as the system's writers do.
inline bool WriteWithLibrary(const std::string& path, const FixtureHeader& h,
                             const std::vector<FixtureSection>& sections) {
    // The handle releases the file on the early returns below, so a failed step needs no clean-up
    // of its own.
    PushFilePtr file = MakePushFile();
    if (!file->OpenFile(path.c_str(), 1)) return false;
    // The casts let a header carry numbers outside the enums; whether such a value is accepted is
    // left to the library, and a refusal makes this function return false.
    if (!file->Initialize(static_cast<eCvPFMachineType>(h.machineType), static_cast<eCvPFServerType>(h.serverType),
                          h.srcServer.c_str(), h.srcDatabase.c_str(), h.destRepository.c_str()))
        return false;
    const PushFile::FileVersion& v = h.sourceVersion;
    if (!file->SetAgentVersion(v.major, v.minor, v.build1, v.build2, v.build3)) return false;
    if (!file->SetTimeRange(h.start, h.end)) return false;
    if (!file->SetUniqueIdRange(h.firstId.c_str(), h.lastId.c_str())) return false;
    for (const FixtureSection& s : sections) {
        if (!file->CreateSection(s.tag.c_str())) return false;
        for (const FixtureRow& r : s.rows)
            if (!file->WriteRowToSection(reinterpret_cast<const unsigned char*>(r.data.data()), r.type,
                                         static_cast<DWORD>(r.data.size())))
                return false;
        // A section is closed before the next one is created, and the last one before the file is
        // closed.
        if (!file->CloseSection()) return false;
    }
    // Closing counts as part of the writing, so a file whose close fails is not reported as
    // written.
    return file->CloseFile() == 1;
}
