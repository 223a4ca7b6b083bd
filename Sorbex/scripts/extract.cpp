/*
 * Writes the dictionary of a database into a file framed as a tape: a TAPE block, an SSET block,
 * seven streams and an ESET block, with pad streams after the blocks. The record builders each run
 * one enumeration of the dictionary or of a list and return its records as one byte vector.
 * WriteSchemaFile gathers those vectors and hands them in a fixed order to SchemaWriter, which
 * adds headers, lengths, checksums and alignment. The file position is the state its steps share,
 * so the order of the calls is the layout of the file.
 */
#include "scripts/extract.h"

#include <cstring>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "Logger.h"
#include "log/MtfFormat.h"
#include "rows/SchemaFileFormat.h"
#include "log/SorbexFrame.h"
#include "Win32Error.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "log/vlogmtf.h"
#include "scripts/winfile.h"

namespace {

constexpr DWORD kFileBufferSize = 65536;

// The name and its terminator as UTF-16 bytes, cut as the streams cut long
// names.
void AppendName(std::vector<uint8_t>& record, uint32_t lengthOffset, const char16_t* name) {
    // The record must already have its full head, because the length goes into the head and the
    // name is appended behind it. "abc" gives length 8, three characters and the terminator at 2
    // bytes each; a null name gives 2, the terminator alone.
    std::u16string text(name ? name : u"");
    uint16_t bytes = 0;
    // A cut name has a fixed byte length. With the terminator the text then holds kNameCutChars +
    // 1 characters, so kNameCutLength must not exceed twice that, or the loop below would run past
    // the text.
    if (text.size() >= SchemaFile::kNameCutAt) {
        text.resize(SchemaFile::kNameCutChars);
        bytes = SchemaFile::kNameCutLength;
    } else {
        bytes = static_cast<uint16_t>((text.size() + 1) * 2);
    }
    ByteIo::PutU16(&record[lengthOffset], bytes);
    text.push_back(u'\0');
    for (size_t i = 0; i < bytes; ++i) {
        // Low byte first whatever the machine's own order: 0x0041 becomes 41 00.
        const char16_t c = text[i / 2];
        record.push_back(static_cast<uint8_t>(i % 2 == 0 ? c & 0xFF : c >> 8));
    }
}

// Frames blocks and streams at the file's current position. The methods return false at the first
// failed step, except Pad, which only logs. The file is borrowed and must outlive the writer.
class SchemaWriter {
public:
    explicit SchemaWriter(CBufferedWinFile& file) : m_file(file) {}

    bool Position(uint64_t* at) { return m_file.Tell(at) == 1; }
    bool Write(const void* bytes, size_t count) {
        DWORD written = 0;
        // A short write counts as a failure even when the call itself succeeds.
        return m_file.Write(bytes, static_cast<DWORD>(count), &written) == 1 && written == count;
    }
    // Splits the position into the two halves that Seek takes: 0x100000200 goes in as low 0x200
    // and high 1.
    bool SeekTo(uint64_t at) {
        return m_file.Seek(static_cast<LONG>(at & 0xFFFFFFFFu), static_cast<LONG>(at >> 32), FILE_BEGIN) == 1;
    }

    // A descriptor block of `size` bytes whose first event follows it.
    bool Block(const char* type, uint32_t size, uint64_t physicalAddressAt = 0, bool withAddress = false) {
        std::vector<uint8_t> block(size, 0);
        std::memcpy(block.data(), type, Mtf::kTypeSize);
        // The first event lies right behind the block, so its offset is the block's own size. The
        // size must fit 16 bits and be no less than kBlockHeaderSize, which the checksum below
        // reads.
        ByteIo::PutU16(&block[Mtf::kBlockFirstEventOffset], static_cast<uint16_t>(size));
        if (std::memcmp(type, Mtf::kTypeTape, Mtf::kTypeSize) == 0) {
            ByteIo::PutU64(&block[SchemaFile::kTapeFormatAddressOffset], 0);
            std::memcpy(&block[Mtf::kTapeVendorIdOffset], Mtf::kVendorSchemaFile, 2);
        }
        if (withAddress) ByteIo::PutU64(&block[SchemaFile::kSsetPhysicalAddressOffset], physicalAddressAt);
        // The checksum comes last because it covers the first kBlockHeaderSize bytes; a field set
        // there afterwards would make it wrong.
        ByteIo::PutU16(&block[Mtf::kBlockChecksumOffset], CVlogMtf::MtfChecksum(block.data(), Mtf::kBlockHeaderSize));
        return Write(block.data(), block.size());
    }

    // A "SPAD" stream up to the next boundary; its failure is logged and
    // the file goes on.
    void Pad() {
        uint64_t at = 0;
        if (!Position(&at)) {
            LogFileIo();
            return;
        }
        // With a boundary of 512, position 1000 gives 24. The outer remainder turns the 512 of a
        // position already on a boundary into 0.
        uint32_t pad = static_cast<uint32_t>((SchemaFile::kBlockBoundary - at % SchemaFile::kBlockBoundary) %
                                             SchemaFile::kBlockBoundary);
        // The pad is itself a stream and needs room for its header, so too small a gap grows by
        // one whole boundary and still ends on one. kMinPad must be no less than
        // kStreamHeaderSize, or the length below would wrap round.
        if (pad < SchemaFile::kMinPad) pad += SchemaFile::kBlockBoundary;
        std::vector<uint8_t> bytes(pad, 0);
        std::memcpy(bytes.data(), SchemaFile::kPadTag, Mtf::kTypeSize);
        ByteIo::PutU64(&bytes[Mtf::kStreamLengthOffset], pad - Mtf::kStreamHeaderSize);
        ByteIo::PutU16(&bytes[Mtf::kStreamChecksumOffset], CVlogMtf::MtfChecksum(bytes.data(), Mtf::kStreamHeaderSize));
        if (!Write(bytes.data(), bytes.size())) LogFileIo();
    }

    // A stream: its header with length 0, the records, zeros up to the next
    // multiple of 4, then the header again with the length and checksum.
    bool Stream(const char* tag, const std::vector<uint8_t>& data) {
        uint64_t start = 0;
        uint8_t header[Mtf::kStreamHeaderSize] = {};
        std::memcpy(header, tag, Mtf::kTypeSize);
        ByteIo::PutU16(header + Mtf::kStreamChecksumOffset, CVlogMtf::MtfChecksum(header, Mtf::kStreamHeaderSize));
        if (!Position(&start) || !Write(header, sizeof header)) return false;
        if (!data.empty() && !Write(data.data(), data.size())) return false;
        const size_t total = sizeof header + data.size();
        // A total of 30 bytes with an alignment of 4 gives 2 bytes of padding, and 32 gives none.
        // The zeros array holds 4 bytes, enough for the largest pad of 3.
        const size_t pad = (Mtf::kStreamAlignment - total % Mtf::kStreamAlignment) % Mtf::kStreamAlignment;
        const uint8_t zeros[4] = {};
        if (pad != 0 && !Write(zeros, pad)) return false;
        uint64_t end = 0;
        if (!Position(&end)) return false;
        // The recorded length counts neither the header nor the alignment zeros, so a reader has
        // to round up to find the next stream.
        ByteIo::PutU64(header + Mtf::kStreamLengthOffset, data.size());
        ByteIo::PutU16(header + Mtf::kStreamChecksumOffset, CVlogMtf::MtfChecksum(header, Mtf::kStreamHeaderSize));
        // Going back to the end matters: without it the next stream or block would overwrite the
        // records just written.
        return SeekTo(start) && Write(header, sizeof header) && SeekTo(end);
    }

    static void LogFileIo() { logger.Log(LogError, "File IO"); }

private:
    CBufferedWinFile& m_file;
};

// Hands the code back so that a caller can log, set the last error and return in one statement. A
// null text skips its step.
DWORD Failure(const char* logged, const char* text, DWORD code) {
    if (logged) logger.Log(LogError, logged);
    if (text) SbxSetLastErrorMsg(text);
    return code;
}

// The enumeration's state lives in the dictionary: ListTables starts it and each GetNextTableName
// moves it on until null. Records follow one another without a count or separator, so a reader
// finds the next one by the name length in the head.
std::vector<uint8_t> TableRecords(CDBObject& dictionary) {
    std::vector<uint8_t> data;
    dictionary.ListTables();
    uint32_t id = 0;
    char type = 0;
    while (const char16_t* name = dictionary.GetNextTableName(&id, &type)) {
        std::vector<uint8_t> record(SchemaFile::kObjectHeadSize, 0);
        ByteIo::PutU32(&record[SchemaFile::kObjectIdOffset], id);
        record[SchemaFile::kObjectTypeOffset] = static_cast<uint8_t>(type);
        AppendName(record, SchemaFile::kObjectNameLengthOffset, name);
        data.insert(data.end(), record.begin(), record.end());
    }
    return data;
}

// Built like the table records, but the head carries the object id together with the index id,
// since an index id alone does not identify an index.
std::vector<uint8_t> IndexRecords(CDBObject& dictionary) {
    std::vector<uint8_t> data;
    dictionary.ListIndexes();
    const char16_t* name = nullptr;
    uint32_t id = 0;
    uint16_t indexId = 0;
    while (dictionary.GetNextIndex(&name, &id, &indexId)) {
        std::vector<uint8_t> record(SchemaFile::kIndexHeadSize, 0);
        ByteIo::PutU32(&record[SchemaFile::kIndexObjectIdOffset], id);
        ByteIo::PutU16(&record[SchemaFile::kIndexIdOffset], indexId);
        AppendName(record, SchemaFile::kIndexNameLengthOffset, name);
        data.insert(data.end(), record.begin(), record.end());
    }
    return data;
}

// The list ends at the end flag or at a failed call alike, so a failure part way gives the users
// read so far.
std::vector<uint8_t> UserRecords(CDBObject& dictionary) {
    std::vector<uint8_t> data;
    dictionary.ListUidNames();
    const char16_t* name = nullptr;
    uint16_t uid = 0;
    int end = 0;
    while (dictionary.GetNextUidName(&name, &uid, &end) && !end) {
        std::vector<uint8_t> record(SchemaFile::kUserHeadSize, 0);
        ByteIo::PutU16(&record[SchemaFile::kUserUidOffset], uid);
        AppendName(record, SchemaFile::kUserNameLengthOffset, name);
        data.insert(data.end(), record.begin(), record.end());
    }
    return data;
}

// A missing list gives an empty stream, not an error. The rewind makes the result independent of
// how far the list was read before.
std::vector<uint8_t> DatabaseRecords(CDBList* databases) {
    std::vector<uint8_t> data;
    if (databases == nullptr) return data;
    databases->Rewind();
    while (const char16_t* name = databases->GetNextDBName()) {
        std::vector<uint8_t> record(SchemaFile::kDatabaseHeadSize, 0);
        AppendName(record, SchemaFile::kDatabaseNameLengthOffset, name);
        data.insert(data.end(), record.begin(), record.end());
    }
    return data;
}

// The column image of the file: the column's fields from colid on; the
// first bytes, a reference to the name in memory, are written as zeros so
// no address leaves the process.
void PutColumnImage(uint8_t* image, const CColumn& c) {
    using namespace SchemaFile;
    std::memset(image, 0, kColumnImageSize);
    ByteIo::PutU16(image + kColumnColidOffset, c.colid);
    ByteIo::PutU16(image + kColumnColstatOffset, c.colstat);
    ByteIo::PutU16(image + kColumnKeyIndexOffset, c.keyIndex);
    ByteIo::PutU16(image + kColumnKeynoOffset, c.keyno);
    ByteIo::PutU16(image + kColumnLengthOffset, c.length);
    // The cast keeps the bit pattern of a negative offset: -1 is written as 0xFFFF.
    ByteIo::PutU16(image + kColumnXoffsetOffset, static_cast<uint16_t>(c.xoffset));
    image[kColumnXprecOffset] = c.xprec;
    image[kColumnXscaleOffset] = c.xscale;
    image[kColumnXtypeOffset] = c.xtype;
    image[kColumnBitposOffset] = c.bitpos;
    ByteIo::PutU32(image + kColumnLocaleOffset, c.locale);
    ByteIo::PutU32(image + kColumnCaseOffset, c.caseSensitive);
    ByteIo::PutU32(image + kColumnAccentOffset, c.accentSensitive);
    ByteIo::PutU32(image + kColumnBinaryOffset, c.binary);
}

std::vector<uint8_t> ColumnRecords(CDBObject& dictionary, CColDescHash& columns) {
    std::vector<uint8_t> data;
    // The table enumeration first: loading a descriptor may not disturb it.
    std::vector<uint32_t> ids;
    dictionary.ListTables();
    uint32_t id = 0;
    char type = 0;
    while (dictionary.GetNextTableName(&id, &type)) ids.push_back(id);
    for (uint32_t objectId : ids) {
        CColumnDesc* desc = nullptr;
        // A table without a descriptor is passed over here, though its record still stands in the
        // table stream.
        if (!columns.GetColumnDesc(objectId, &desc) || desc == nullptr) continue;
        // The key columns' keyno and keyIndex are the key descriptor's.
        for (uint32_t i = 0; i < desc->GetColCnt(); ++i) {
            CColumn c = desc->GetColumn(i);
            std::vector<uint8_t> record(SchemaFile::kColumnHeadSize, 0);
            // The image goes in first because it clears its bytes; the fields set after it would
            // be lost if they lay within that range. The head must be at least kColumnImageSize
            // bytes long.
            PutColumnImage(record.data(), c);
            ByteIo::PutU32(&record[SchemaFile::kColumnObjectIdOffset], objectId);
            // A property of the table's key, repeated in each of its column records because the
            // stream has no record per table.
            ByteIo::PutU32(&record[SchemaFile::kColumnUniqueOffset], static_cast<uint32_t>(desc->IsUniqueKey()));
            AppendName(record, SchemaFile::kColumnNameLengthOffset, c.name);
            data.insert(data.end(), record.begin(), record.end());
        }
    }
    return data;
}

}  // namespace

DWORD WriteSchemaFile(const char* fileName, int keepExisting, CDBObject& dictionary, CDBList* databases,
                      CColDescHash& columns) {
    if (fileName == nullptr || fileName[0] == '\0') return kExtractInvalidName;
    CBufferedWinFile file(kFileBufferSize);
    // OPEN_ALWAYS keeps the bytes of an existing file, CREATE_ALWAYS empties it; in both cases
    // writing starts at position 0.
    if (!file.Open(fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                   keepExisting ? OPEN_ALWAYS : CREATE_ALWAYS,
                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE)) {
        // Taken before any other call can replace the thread's error code.
        const DWORD error = GetLastError();
        ReportFileError(error, "Failed to open the export file");
        SbxSetLastErrorMsg("Cannot create/open schema output file");
        // 0 means success to the caller, so a failed open without an error code is reported as
        // kExtractFailure.
        return error != 0 ? error : kExtractFailure;
    }
    SchemaWriter w(file);
    if (!w.SeekTo(0) || !w.Block(Mtf::kTypeTape, SchemaFile::kTapeBlockSize)) return kExtractFailure;
    w.Pad();
    uint64_t ssetAt = 0;
    // The position is read after the padding, so the SSET block records the address at which it
    // starts itself.
    if (!w.Position(&ssetAt) || !w.Block(Mtf::kTypeSset, SchemaFile::kSsetBlockSize, ssetAt, true))
        return Failure("File IO", "File IO, write failure", kExtractFailure);
    w.Pad();

    struct Stream {
        const char* tag;
        std::vector<uint8_t> data;
        const char* failure;
    };
    // The initialisers run in order and each builder finishes before the next one starts, so the
    // enumerations of the shared dictionary never overlap. Streams 0 and 3 have no records but are
    // still written, as a header with length 0, which keeps the sequence of tags complete.
    const Stream streams[] = {
        {SchemaFile::kStreamOrder[0], {}, "Error Extracting log data"},
        {SchemaFile::kStreamOrder[1], TableRecords(dictionary), "Error Extracting table data"},
        {SchemaFile::kStreamOrder[2], IndexRecords(dictionary), "Error Extracting index data"},
        {SchemaFile::kStreamOrder[3], {}, "Error Extracting suid data"},
        {SchemaFile::kStreamOrder[4], UserRecords(dictionary), "Error Extracting uid data"},
        {SchemaFile::kStreamOrder[5], DatabaseRecords(databases), "Error Extracting db list"},
        {SchemaFile::kStreamOrder[6], ColumnRecords(dictionary, columns), "Error Extracting column data"},
    };
    for (const Stream& s : streams)
        if (!w.Stream(s.tag, s.data)) return Failure("File IO", s.failure, kExtractFailure);
    if (!w.Block(Mtf::kTypeEset, SchemaFile::kEsetBlockSize))
        return Failure("File IO", "File IO, write failure", kExtractFailure);
    w.Pad();
    // Closing explicitly lets a failure at this last step reach the caller; left to the destructor
    // it would go unseen.
    if (file.Close() != 1) return Failure("File IO", "File IO, write failure", kExtractFailure);
    return 0;
}
