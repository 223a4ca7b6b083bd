/*
 * Walks a backup file from header to header, keeping one header in m_header with its file offset
 * in m_pos. Classify tells a descriptor block from a stream, Skip computes where the next header
 * starts, and ReadHeaderAt loads it or sets m_end. WalkToNextSet stops at a set of the wanted
 * database, and FindStream looks for a stream from there on. A reader that has found something
 * leaves the position on that header, so the next call must skip it before it searches again.
 * Reaching the end counts as success: methods return 1 and callers have to look at m_end or the
 * end argument, while 0 means failure.
 */
#include "log/vlogmtf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "ByteIo.h"
#include "CodePage.h"
#include "FileDescriptor.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "Logger.h"
#include "Path.h"
#include "log/SorbexFrame.h"
#include "Win32Error.h"

namespace {

constexpr size_t kMaxDatabaseNameChars = 127;
// Counted in UTF-16 units before conversion, whereas the limit above cuts the caller's name in
// bytes.
constexpr size_t kMaxStoredNameChars = 256;

const char kUnknownBlock[] = "Unknown MTF block type";
const char kUnknownSchemaBlock[] = "Unknown CvMTF block type";
const char kInvalidFormat[] = "Invalid MTF file format";
const char kNoMediaHeader[] = "Media header is not found in the file";

// Returns 0 so that a failing method can set its message and leave in one statement.
int SetError(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// The mask works only for an alignment that is a power of two. With an alignment of 4, for
// instance, 13 becomes 16 and 16 stays 16.
uint64_t RoundUpToStreamAlignment(uint64_t position) {
    return (position + Mtf::kStreamAlignment - 1) & ~(Mtf::kStreamAlignment - 1);
}

// Folds ASCII letters only, independent of the locale; bytes outside A to Z must match exactly, so
// accented letters in different case count as different.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Returns a pointer into the constant table, or null for a stream that is not a schema stream. The
// tag needs no terminator, since exactly kTypeSize bytes are compared.
const Mtf::SchemaStream* FindSchemaStream(const BYTE* tag) {
    for (const Mtf::SchemaStream& stream : Mtf::kSchemaStreams) {
        if (std::memcmp(stream.tag, tag, Mtf::kTypeSize) == 0) return &stream;
    }
    return nullptr;
}

}  // namespace

CVlogMtf::CVlogMtf()
    : m_fd(-1),
      m_fileSize(0),
      m_header{},
      m_headerBytes(0),
      m_pos(0),
      m_opened(false),
      m_end(false),
      m_schemaFile(false),
      m_softFilemarkSize(0),
      m_logicalBlockSize(0),
      m_setDate{},
      m_acceptedDate{},
      m_acceptedSets(0),
      m_lsnA{},
      m_lsnB{},
      m_lsnC{},
      m_currentLsnA{},
      m_currentLsnC{},
      m_currentLastLsn{},
      m_backupType(0),
      m_configRecord{},
      m_firstConfigTag(0),
      m_logSize(0),
      m_schemaTag{},
      m_schemaOpen(false),
      m_schemaDataPos(0),
      m_schemaLength(0),
      m_schemaConsumed(0),
      m_dataPos(0),
      m_dataRemaining(0),
      m_window{},
      m_windowPos(0),
      m_windowBytes(0),
      m_windowAtEnd(false) {}

// Reads nothing yet. With m_opened still false, the first NextLogVlf reads the media header, while
// NextSet, FindDataStream and NextSchemaStream refuse to work until it has been read. A null name
// becomes an empty one, which matches only a set whose stored name is empty.
CVlogMtf::CVlogMtf(const char* databaseName, int fd) : CVlogMtf() {
    m_databaseName = databaseName ? std::string(databaseName).substr(0, kMaxDatabaseNameChars) : std::string();
    m_fd = fd;
    m_windowBytes = 0;
}

CVlogMtf::~CVlogMtf() { Close(); }

// Resetting m_ownedFile gives up a file that OpenFile opened; a descriptor supplied by the caller
// is merely forgotten.
void CVlogMtf::Close() {
    m_ownedFile.reset();
    m_fd = -1;
    m_windowBytes = 0;
    m_opened = false;
}

// An odd size yields 0 with an error message, but 0 is also a possible checksum, so the result
// alone does not show the failure.
uint16_t CVlogMtf::MtfChecksum(const void* header, uint32_t size) {
    if (size % 2 != 0) {
        SetError("size of ntf header structure is not multiple of 2");
        return 0;
    }
    const BYTE* p = static_cast<const BYTE*>(header);
    uint16_t sum = 0;
    // Writing i + 1 on the left keeps a size of 0 from wrapping around. With size 8 there are four
    // words, and the loop takes words 0 to 2.
    for (uint32_t i = 0; i + 1 < size / 2; ++i) sum ^= ByteIo::GetU16(p + 2 * i);
    return sum;
}

bool CVlogMtf::HeaderIs(const char* type) const {
    return m_headerBytes >= Mtf::kTypeSize && std::memcmp(m_header, type, Mtf::kTypeSize) == 0;
}

// Neither accessor checks m_headerBytes. Near the end of the file the missing bytes read as zero,
// because ReadHeaderAt clears the buffer first.
uint16_t CVlogMtf::HeaderU16(size_t offset) const { return ByteIo::GetU16(m_header + offset); }
uint64_t CVlogMtf::HeaderU64(size_t offset) const { return ByteIo::GetU64(m_header + offset); }

// Success with *got below length means that the file ended. The window is found by offset alone,
// so whoever changes m_fd must also set m_windowBytes to 0, or bytes of the previous file would be
// served.
int CVlogMtf::ReadThroughWindow(uint64_t position, uint32_t length, void* buffer, uint32_t* got) {
    *got = 0;
    const uint64_t windowEnd = m_windowPos + m_windowBytes;
    // A request that runs past the window is served from it only if the window met the end of the
    // file. With 4096 bytes held from offset 0, a request for 100 bytes at 4050 finds 46 and loads
    // a new window starting at 4050.
    const bool held = m_windowBytes != 0 && position >= m_windowPos && position <= windowEnd &&
                      (length <= windowEnd - position || m_windowAtEnd);
    if (!held) {
        // A request larger than the window goes straight to the file and leaves the window as it
        // was.
        if (length > kWindowSize) return ReadLocalFileAt(m_fd, position, length, buffer, got);
        // Emptied before the read, so a failed read cannot leave old offsets paired with
        // overwritten bytes.
        m_windowBytes = 0;
        uint32_t read = 0;
        if (!ReadLocalFileAt(m_fd, position, kWindowSize, m_window, &read)) return 0;
        m_windowPos = position;
        m_windowBytes = read;
        m_windowAtEnd = read < kWindowSize;
    }
    const uint64_t available = m_windowPos + m_windowBytes - position;
    *got = static_cast<uint32_t>(length < available ? length : available);
    std::memcpy(buffer, m_window + (position - m_windowPos), *got);
    return 1;
}

// A position at or beyond the end is not an error: nothing is read, m_end is set and the call
// returns 1. A header shorter than kHeaderReadSize is accepted as long as it can hold a stream
// header.
int CVlogMtf::ReadHeaderAt(uint64_t position) {
    std::memset(m_header, 0, sizeof(m_header));
    m_headerBytes = 0;
    m_pos = position;
    uint32_t got = 0;
    if (position < m_fileSize) {
        if (!ReadThroughWindow(position, Mtf::kHeaderReadSize, m_header, &got)) return 0;
    }
    m_headerBytes = got;
    if (got < Mtf::kStreamHeaderSize) m_end = true;
    return 1;
}

CVlogMtf::HeaderKind CVlogMtf::Classify() const {
    // These two block types are recognised by name alone, before a checksum is tried, so theirs is
    // not examined.
    if (HeaderIs(Mtf::kTypeMstl) || HeaderIs(Mtf::kTypeMsci)) return kHeaderDescriptor;
    // Stream and block headers keep their checksums at different offsets and over different sizes,
    // so the sum that fits decides the kind. A header made up entirely of zeros also fits here and
    // is passed as a stream of length 0.
    if (m_headerBytes >= Mtf::kStreamHeaderSize &&
        MtfChecksum(m_header, Mtf::kStreamHeaderSize) == HeaderU16(Mtf::kStreamChecksumOffset))
        return kHeaderStream;
    if (m_headerBytes >= Mtf::kBlockHeaderSize &&
        MtfChecksum(m_header, Mtf::kBlockHeaderSize) == HeaderU16(Mtf::kBlockChecksumOffset))
        return kHeaderDescriptor;
    return kHeaderUnknown;
}

// The bytes of a stream's data that the file holds from dataPosition on; a
// length that runs past the end of the file is refused, so no position
// computed from it can wrap.
int CVlogMtf::StreamLengthInFile(uint64_t dataPosition, uint64_t* length) const {
    uint64_t declared = HeaderU64(Mtf::kStreamLengthOffset);
    // Comparing with the remainder avoids a sum that could overflow, and the first test keeps the
    // subtraction from wrapping. In a file of 1000 bytes, data at 900 may declare at most 100.
    if (dataPosition > m_fileSize || declared > m_fileSize - dataPosition) return SetError(kInvalidFormat);
    *length = declared;
    return 1;
}

int CVlogMtf::Skip(int kind) {
    uint64_t next = 0;
    if (kind == kHeaderStream) {
        uint64_t length = 0;
        if (!StreamLengthInFile(m_pos + Mtf::kStreamHeaderSize, &length)) return 0;
        // Streams start on aligned positions, so the padding behind the data is stepped over too.
        // If that leads past the end of the file, ReadHeaderAt sets m_end.
        next = RoundUpToStreamAlignment(m_pos + Mtf::kStreamHeaderSize + length);
    } else if (kind == kHeaderDescriptor) {
        uint32_t step = HeaderU16(Mtf::kBlockFirstEventOffset);
        // A block that gives no offset for what follows it is taken to fill one soft filemark
        // block, whose size came from the media header.
        if (step == 0) step = m_softFilemarkSize;
        // A step of 0 would read the same header for ever; a step past the
        // end of the file means the block is damaged.
        if (step == 0 || step > m_fileSize - m_pos) return SetError(kInvalidFormat);
        next = m_pos + step;
    } else {
        char text[96];
        std::snprintf(text, sizeof(text), "Invalid block type passed to CVlogMtf::Skip (%d)", kind);
        ReportFileError(GetLastError(), text);
        return 0;
    }
    return ReadHeaderAt(next);
}

// An unrecognised header makes this fail, since Skip has no way to tell its length.
int CVlogMtf::SkipCurrent() { return Skip(Classify()); }

int CVlogMtf::Open(const char* databaseName, int fd) {
    m_databaseName = databaseName ? std::string(databaseName).substr(0, kMaxDatabaseNameChars) : std::string();
    // The caller's descriptor stays open however it came to be owned here.
    if (m_ownedFile && m_ownedFile->get() == fd) m_ownedFile->release();
    m_ownedFile.reset();
    m_fd = fd;
    m_windowBytes = 0;
    return ReadMediaHeader();
}

int CVlogMtf::ReadMediaHeader() {
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        ReportFileError(SetLastErrorFromErrno(), "ReadFile() failed");
        return 0;
    }
    // The size is taken once, and later bounds checks use it; data appended after this point is
    // not seen.
    m_fileSize = static_cast<uint64_t>(st.st_size);
    m_end = false;
    m_firstConfigTag = 0;
    if (!ReadHeaderAt(0)) return 0;
    if (m_headerBytes < Mtf::kHeaderReadSize || !HeaderIs(Mtf::kTypeTape)) {
        // A file that is too short has just set m_end. Later calls test m_end before m_opened, so
        // on a reader not yet opened they would report a quiet end instead of the missing header.
        m_end = false;
        return SetError(kNoMediaHeader);
    }
    m_softFilemarkSize = HeaderU16(Mtf::kTapeSoftFilemarkOffset) * Mtf::kSoftFilemarkUnit;
    m_logicalBlockSize = HeaderU16(Mtf::kTapeLogicalBlockOffset);
    // In a schema file WalkToNextSet stops at every set without comparing database names.
    m_schemaFile = std::memcmp(m_header + Mtf::kTapeVendorIdOffset, Mtf::kVendorSchemaFile, 2) == 0;
    m_opened = true;
    // The walk begins on the media header itself, which it passes like any other descriptor block.
    return WalkToNextSet();
}

// A file too short for a media header is a valid answer of "no"; 0 is returned only when the file
// cannot be opened or read. The result pointer may be null.
int CVlogMtf::IsTapeFile(const std::u16string& fileName, int* isTape) {
    if (isTape) *isTape = 0;
    FileDescriptor file(::open(LocalDiskPath(fileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        ReportFileError(SetLastErrorFromErrno(), "Failed to open the backup file, " + Utf16ToAnsi(fileName));
        return 0;
    }
    BYTE block[Mtf::kHeaderReadSize];
    uint32_t got = 0;
    if (!ReadLocalFileAt(file.get(), 0, sizeof(block), block, &got)) return 0;
    if (isTape) *isTape = got == sizeof(block) && std::memcmp(block, Mtf::kTypeTape, Mtf::kTypeSize) == 0;
    return 1;
}

int CVlogMtf::OpenFile(const std::u16string& fileName, const char* databaseName, int* isTape) {
    if (isTape) *isTape = 0;
    Close();
    m_databaseName = databaseName ? std::string(databaseName).substr(0, kMaxDatabaseNameChars) : std::string();
    FileDescriptor file(OpenBackupFileForReading(fileName));
    if (file.get() < 0) return 0;
    BYTE block[Mtf::kHeaderReadSize];
    uint32_t got = 0;
    if (!ReadLocalFileAt(file.get(), 0, sizeof(block), block, &got)) return 0;
    if (got < sizeof(block)) return 1;
    // A file that is long enough but no tape file still goes on to ReadMediaHeader, which fails;
    // *isTape lets the caller tell this from a damaged backup.
    if (isTape) *isTape = std::memcmp(block, Mtf::kTypeTape, Mtf::kTypeSize) == 0;
    m_fd = file.get();
    // Ownership passes to m_ownedFile before the header is read, so the file stays held even if
    // that read fails, until Close or the next open.
    m_ownedFile.emplace(file.release());
    m_windowBytes = 0;
    return ReadMediaHeader();
}

// Expects the current header to be a configuration stream and does not move off it. Returning 1
// with *accepted false means another database, an untagged record or a file that ended early.
int CVlogMtf::ReadConfigRecord(bool* accepted) {
    *accepted = false;
    const uint64_t dataPos = m_pos + Mtf::kStreamHeaderSize;
    uint64_t streamLength = 0;
    if (!StreamLengthInFile(dataPos, &streamLength)) return 0;
    BYTE record[Mtf::kConfigRecordSize];
    uint32_t got = 0;
    if (!ReadThroughWindow(dataPos, sizeof(record), record, &got)) return 0;
    if (got < sizeof(record)) {
        m_end = true;
        return 1;
    }
    const bool tagged =
        std::memcmp(record + Mtf::kConfigTagOffset, Mtf::kConfigRecordTag, sizeof(Mtf::kConfigRecordTag)) == 0;
    // Set by the first record only; later records leave it alone.
    if (m_firstConfigTag == 0) m_firstConfigTag = tagged ? 1 : -1;
    if (!tagged) return 1;
    LSN lsnA = ByteIo::GetLsn<LSN>(record + Mtf::kConfigLsnAOffset);
    LSN lsnB = ByteIo::GetLsn<LSN>(record + Mtf::kConfigLsnBOffset);
    LSN lsnC = ByteIo::GetLsn<LSN>(record + Mtf::kConfigLsnCOffset);
    uint8_t backupType = record[Mtf::kConfigBackupTypeOffset];

    // The name may lie beyond the fixed part of the record, but never
    // beyond the stream that holds it.
    uint32_t nameOffset = ByteIo::GetU16(record + Mtf::kConfigNameOffsetOffset);
    uint32_t nameBytes = ByteIo::GetU16(record + Mtf::kConfigNameLengthOffset);
    if (nameBytes > Mtf::kConfigNameMaxBytes) nameBytes = Mtf::kConfigNameMaxBytes;
    // Drops an odd last byte, as the name is made of 16-bit units: 21 bytes become 20, or 10
    // characters.
    nameBytes &= ~1u;
    // The offset counts from the start of the record. Adding in 64 bits keeps the sum from
    // wrapping.
    if (nameOffset + static_cast<uint64_t>(nameBytes) > streamLength) return SetError(kInvalidFormat);
    BYTE nameData[Mtf::kConfigNameMaxBytes];
    uint32_t nameGot = 0;
    if (nameBytes > 0 && !ReadThroughWindow(dataPos + nameOffset, nameBytes, nameData, &nameGot)) return 0;
    if (nameGot != nameBytes) return SetError(kInvalidFormat);
    std::u16string wide(nameBytes / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(ByteIo::GetU16(nameData + 2 * i));
    if (wide.size() > kMaxStoredNameChars) wide.resize(kMaxStoredNameChars);
    std::string stored = Utf16ToAnsi(wide);
    // These three follow every tagged record, even one of another database, so IsLogBackup
    // reflects the record read last. m_lsnB and m_configRecord change only on a match.
    m_lsnA = lsnA;
    m_lsnC = lsnC;
    m_backupType = backupType;
    if (EqualIgnoringCase(stored, m_databaseName)) {
        m_lsnB = lsnB;
        std::memcpy(m_configRecord, record, sizeof(m_configRecord));
        *accepted = true;
    }
    return 1;
}

// Stops on the SSET block in a schema file, otherwise on the accepted configuration stream.
// Calling it again without skipping that header would find the same set once more.
int CVlogMtf::WalkToNextSet() {
    while (!m_end) {
        HeaderKind kind = Classify();
        if (kind == kHeaderDescriptor) {
            if (HeaderIs(Mtf::kTypeSset)) {
                // Held apart from m_acceptedDate, because the block comes before the configuration
                // stream that tells whose set it is.
                std::memcpy(m_setDate, m_header + Mtf::kSsetWriteDateOffset, Mtf::kDateSize);
                if (m_schemaFile) return 1;
            } else if (HeaderIs(Mtf::kTypeMsls)) {
                // The closing configuration stream names the database again;
                // it does not start a set.
                if (!Skip(kind)) return 0;
                if (m_end) break;
                kind = Classify();
                if (kind == kHeaderUnknown) return SetError(kUnknownBlock);
            }
            // After an MSLS block this is the second step, so the header behind it is not tested
            // for SSET or MQCI.
            if (!Skip(kind)) return 0;
        } else if (kind == kHeaderStream) {
            if (HeaderIs(Mtf::kStreamMqci)) {
                bool accepted = false;
                if (!ReadConfigRecord(&accepted)) return 0;
                if (accepted) {
                    std::memcpy(m_acceptedDate, m_setDate, Mtf::kDateSize);
                    ++m_acceptedSets;
                    return 1;
                }
                if (m_end) break;
            }
            if (!Skip(kind)) return 0;
        } else {
            return SetError(kUnknownBlock);
        }
    }
    return 1;
}

int CVlogMtf::NextSet() {
    if (m_end) return 1;
    if (!m_opened) return SetError(kNoMediaHeader);
    if (!SkipCurrent()) return 0;
    return WalkToNextSet();
}

// Tests the current header too, so a stream found earlier must be skipped first. *found stays
// false with a return of 1 only when the file ends.
int CVlogMtf::FindStream(const char* tag, bool* found) {
    *found = false;
    while (!m_end) {
        // Whether the set is a log backup: the set being walked decides.
        const bool isLogBackup = IsLogBackup();
        HeaderKind kind = Classify();
        if (kind == kHeaderStream) {
            const bool isMqtl = HeaderIs(Mtf::kStreamMqtl);
            if (HeaderIs(tag) && (!isMqtl || isLogBackup)) {
                m_currentLsnA = m_lsnA;
                m_currentLsnC = m_lsnC;
                // A data stream leaves m_currentLastLsn, the value GetLsn returns, unchanged.
                if (!HeaderIs(Mtf::kStreamMqda)) m_currentLastLsn = m_lsnB;
                *found = true;
                return 1;
            }
            // In a set that is not a log backup, a log stream ends the search in that set
            // whichever tag is wanted, and the search resumes in the next accepted set.
            if (isMqtl && !isLogBackup) {
                if (!WalkToNextSet()) return 0;
                // The walk stopped at an accepted configuration stream,
                // which the next round skips.
                continue;
            }
            if (!Skip(kind)) return 0;
        } else if (kind == kHeaderDescriptor) {
            if (HeaderIs(Mtf::kTypeMstl) && isLogBackup) {
                uint64_t start = HeaderU64(Mtf::kMstlStartOffset);
                uint64_t endOffset = HeaderU64(Mtf::kMstlEndOffset);
                // Stored before the error return, so a reversed range leaves 0 and not the size of
                // an earlier block. A start of 1000 and an end of 5000 give 4000.
                m_logSize = endOffset >= start ? endOffset - start : 0;
                if (endOffset < start) return SetError(kInvalidFormat);
            } else if (HeaderIs(Mtf::kTypeEset)) {
                if (!WalkToNextSet()) return 0;
                continue;
            }
            if (!Skip(kind)) return 0;
        } else {
            return SetError(kUnknownBlock);
        }
    }
    return 1;
}

// Needs the position on a log stream, m_logSize from the last MSTL block and m_currentLastLsn from
// FindStream.
int CVlogMtf::BuildVlf(VLF_ENTRY* vlf) {
    const uint64_t dataPos = RoundUpToStreamAlignment(m_pos + Mtf::kStreamHeaderSize);
    uint64_t streamLength = 0;
    if (!StreamLengthInFile(m_pos + Mtf::kStreamHeaderSize, &streamLength)) return 0;
    // The log data of the VLF must lie in the stream and fit a VLF entry.
    const uint64_t streamEnd = m_pos + Mtf::kStreamHeaderSize + streamLength;
    // The size field of the entry has 32 bits, hence the first limit. The second test must precede
    // the subtraction in the third: data at 5000 in a stream ending at 9000 leaves room for 4000
    // bytes.
    if (m_logSize > UINT32_MAX || dataPos > streamEnd || m_logSize > streamEnd - dataPos)
        return SetError(kInvalidFormat);
    BYTE probe[Mtf::kLogBlockProbeSize];
    uint32_t got = 0;
    if (!ReadThroughWindow(dataPos, sizeof(probe), probe, &got)) return 0;
    if (got < Mtf::kLogBlockProbeSize) return SetError(kInvalidFormat);
    std::memset(vlf, 0, sizeof(*vlf));
    vlf->file = 0;
    vlf->size = static_cast<uint32_t>(m_logSize);
    vlf->fileOffset = dataPos;
    vlf->logicalOffset = 0;
    vlf->firstBlockOffset = 0;
    // The first log block supplies both the LSN and the parity, so the stream's own header is not
    // consulted for them.
    vlf->vlfLsn = ByteIo::GetLsn<LSN>(probe + offsetof(PACKAGE_HDR, lsn));
    vlf->firstLsn = vlf->vlfLsn;
    vlf->lastLsn = m_currentLastLsn;
    vlf->parity = static_cast<uint8_t>(probe[0] & kVlfParityBits);
    return 1;
}

int CVlogMtf::NextLogVlf(VLF_ENTRY* vlf, int* end, int* found) {
    *found = 0;
    *end = 0;
    if (m_end) {
        *end = 1;
        return 1;
    }
    if (!m_opened) {
        if (!ReadMediaHeader()) return 0;
        if (m_end) {
            *end = 1;
            return 1;
        }
    } else if (!SkipCurrent()) {
        return 0;
    }
    while (!m_end) {
        HeaderKind kind = Classify();
        if (kind == kHeaderUnknown) return SetError(kUnknownBlock);
        if (kind == kHeaderDescriptor && HeaderIs(Mtf::kTypeMstl) && IsLogBackup()) {
            uint64_t start = HeaderU64(Mtf::kMstlStartOffset);
            uint64_t endOffset = HeaderU64(Mtf::kMstlEndOffset);
            if (endOffset < start) return SetError(kInvalidFormat);
            m_logSize = endOffset - start;
            // An MSTL block with an empty range yields no VLF, and the loop moves on to the next
            // header.
            if (m_logSize != 0) {
                bool streamFound = false;
                if (!FindStream(Mtf::kStreamMqtl, &streamFound)) return 0;
                // FindStream gives up without an error only at the end of the file.
                if (!streamFound) break;
                if (!BuildVlf(vlf)) return 0;
                *found = 1;
                return 1;
            }
        } else if (kind == kHeaderDescriptor && HeaderIs(Mtf::kTypeEset)) {
            // The walk stops at the next accepted configuration stream,
            // which the next round skips.
            if (!WalkToNextSet()) return 0;
            continue;
        }
        if (!Skip(kind)) return 0;
    }
    m_end = true;
    *end = 1;
    return 1;
}

int CVlogMtf::FindDataStream(int* end) {
    *end = 0;
    // Cleared first, so that after a failure or at the end ReadStreamData reports the end and does
    // not go on with the old stream.
    m_dataRemaining = 0;
    if (!m_end) {
        if (!m_opened) return SetError(kNoMediaHeader);
        // Skips from m_pos, not m_dataPos, so a data stream that was read in part or not at all is
        // still left as a whole.
        if (!SkipCurrent()) return 0;
    }
    bool found = false;
    if (!m_end && !FindStream(Mtf::kStreamMqda, &found)) return 0;
    if (!found) {
        *end = 1;
        return 1;
    }
    uint64_t length = 0;
    if (!StreamLengthInFile(m_pos + Mtf::kStreamHeaderSize, &length)) return 0;
    m_dataPos = m_pos + Mtf::kStreamHeaderSize;
    m_dataRemaining = length;
    // The data set reads the file's current offset as the stream's start.
    ::lseek(m_fd, static_cast<off_t>(m_dataPos), SEEK_SET);
    return 1;
}

// May deliver less than size; the end is reported by the call after the last bytes. With 5000
// bytes left and a size of 4096, successive full reads give 4096, then 904, then the end.
int CVlogMtf::ReadStreamData(void* buffer, uint32_t size, uint32_t* bytesRead, int* end) {
    *bytesRead = 0;
    *end = 0;
    if (m_dataRemaining == 0) {
        *end = 1;
        return 1;
    }
    uint32_t want = m_dataRemaining < size ? static_cast<uint32_t>(m_dataRemaining) : size;
    uint32_t got = 0;
    if (!ReadLocalFileAt(m_fd, m_dataPos, want, buffer, &got)) return 0;
    // Without this a file cut short would give no bytes and no end, and a caller reading until the
    // end would never stop.
    if (got == 0 && want > 0) return SetError(kInvalidFormat);
    m_dataPos += got;
    m_dataRemaining -= got;
    ::lseek(m_fd, static_cast<off_t>(m_dataPos), SEEK_SET);
    *bytesRead = got;
    return 1;
}

int CVlogMtf::NextSchemaStream(char tag[4], int* end) {
    *end = 0;
    // An open stream means that its header is still the current one. The flag is cleared before
    // the skip, so a failed skip leaves no stream open.
    if (m_schemaOpen) {
        m_schemaOpen = false;
        if (!m_end && !SkipCurrent()) return 0;
    }
    if (!m_end && !m_opened) return SetError(kNoMediaHeader);
    while (!m_end) {
        HeaderKind kind = Classify();
        if (kind == kHeaderUnknown) return SetError(kUnknownSchemaBlock);
        if (kind == kHeaderStream && FindSchemaStream(m_header) != nullptr) {
            uint64_t length = 0;
            if (!StreamLengthInFile(m_pos + Mtf::kStreamHeaderSize, &length)) return 0;
            std::memcpy(m_schemaTag, m_header, sizeof(m_schemaTag));
            std::memcpy(tag, m_header, sizeof(m_schemaTag));
            m_schemaOpen = true;
            m_schemaDataPos = m_pos + Mtf::kStreamHeaderSize;
            m_schemaLength = length;
            m_schemaConsumed = 0;
            return 1;
        }
        if (kind == kHeaderDescriptor && HeaderIs(Mtf::kTypeEset)) {
            if (!WalkToNextSet()) return 0;
            continue;
        }
        if (!Skip(kind)) return 0;
    }
    *end = 1;
    return 1;
}

int CVlogMtf::ReadSchemaRecord(void* buffer, uint32_t bufferSize, uint32_t* bytesRead, int* end) {
    *bytesRead = 0;
    *end = 0;
    // These refusals set no message, and an empty stream is among them.
    if (buffer == nullptr || !m_schemaOpen || m_schemaLength == 0) return 0;
    const Mtf::SchemaStream* stream = FindSchemaStream(reinterpret_cast<const BYTE*>(m_schemaTag));
    if (stream == nullptr) return 0;
    const uint64_t remaining = m_schemaLength - m_schemaConsumed;
    // One or two leftover bytes count as the end, not as a damaged record.
    if (remaining < 3) {
        *end = 1;
        return 1;
    }
    // A stream type without a head size is not split into records: the call succeeds with no bytes
    // and no end, and the position does not move.
    if (stream->headSize == 0) return 1;
    if (stream->headSize > remaining || stream->headSize > bufferSize) return SetError(kInvalidFormat);
    BYTE* out = static_cast<BYTE*>(buffer);
    uint32_t got = 0;
    const uint64_t position = m_schemaDataPos + m_schemaConsumed;
    if (!ReadLocalFileAt(m_fd, position, stream->headSize, out, &got)) return 0;
    if (got != stream->headSize) return SetError(kInvalidFormat);
    // The tail length is stored inside the head, so the head has to be read first. A head of 10
    // bytes that announces a tail of 20 needs 30 bytes in both the stream and the buffer.
    const uint32_t tail = ByteIo::GetU16(out + stream->tailLengthOffset);
    const uint64_t total = static_cast<uint64_t>(stream->headSize) + tail;
    if (total > remaining || total > bufferSize) return SetError(kInvalidFormat);
    if (tail > 0) {
        if (!ReadLocalFileAt(m_fd, position + stream->headSize, tail, out + stream->headSize, &got)) return 0;
        if (got != tail) return SetError(kInvalidFormat);
    }
    // Advanced only once the record is complete, so after a failure, such as a buffer that is too
    // small, the same record can be read again.
    m_schemaConsumed += total;
    *bytesRead = static_cast<uint32_t>(total);
    return 1;
}

// The step is not checked against record boundaries. It should be the sum of the lengths just
// read, because the next read takes whatever it lands on as a head.
int CVlogMtf::SeekBack(uint32_t n) {
    if (!m_schemaOpen || n > m_schemaConsumed) return 0;
    m_schemaConsumed -= n;
    return 1;
}

uint64_t CVlogMtf::PackedDate(const BYTE* date) {
    uint64_t packed = 0;
    // The first byte ends up most significant; final bytes 01 02 after zeros give 258.
    for (size_t i = 0; i < Mtf::kDateSize; ++i) packed = (packed << 8) | date[i];
    return packed;
}

SYSTEMTIME CVlogMtf::DecodeDate(const BYTE* date) {
    const uint64_t packed = PackedDate(date);
    // From the top the fields take 14, 4, 5, 5, 6 and 6 bits. Low bits of 0xA7AD give hour 10,
    // minute 30 and second 45. Ranges are not checked, and the weekday and milliseconds stay zero.
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>((packed >> 26) & 0x3FFF);
    st.wMonth = static_cast<WORD>((packed >> 22) & 0xF);
    st.wDay = static_cast<WORD>((packed >> 17) & 0x1F);
    st.wHour = static_cast<WORD>((packed >> 12) & 0x1F);
    st.wMinute = static_cast<WORD>((packed >> 6) & 0x3F);
    st.wSecond = static_cast<WORD>(packed & 0x3F);
    return st;
}
