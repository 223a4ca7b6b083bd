// Schema files for the tests: a tape-format file of vendor "Cv" with the
// dictionary streams given, each a run of records of a head and a UTF-16
// name, as the reader's extract writes them.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/MtfFormat.h"
#include "rows/SchemaFileFormat.h"
#include "rows/column.h"
#include "log/vlogmtf.h"

namespace SorbexTesting {

// Collects dictionary records in memory and lays them out as one tape-format file. The typed
// methods each build a fixed-size head, let Record append the UTF-16 name, and pass the result to
// Add, which groups records into tagged streams. Nothing reaches the disk until Write, which takes
// the whole image from Bytes. The order of the calls is the order of the records in the file, and
// neither Bytes nor Write empties the collected streams, so a test can write, add more and write
// again.
struct SchemaStreamData {
    std::string tag;  // "TwCO", "TwST", ...
    std::vector<uint8_t> data;
};

class SchemaFileWriter {
public:
    void Add(const std::string& tag, const std::vector<uint8_t>& record) {
        // Only the last stream is compared, so records of one tag share a stream while they are
        // added in a row. TwCO, TwCO, TwST, TwCO gives three streams, the last a second TwCO.
        if (m_streams.empty() || m_streams.back().tag != tag) m_streams.push_back({tag, {}});
        m_streams.back().data.insert(m_streams.back().data.end(), record.begin(), record.end());
    }
    // A record: the head's bytes, then the name (its byte length written at
    // lengthOffset of the head unless nameBytes overrides it).
    static std::vector<uint8_t> Record(std::vector<uint8_t> head, uint32_t lengthOffset, const std::u16string& name,
                                       int nameBytes = -1) {
        // The length counts bytes, not characters: a name of 5 UTF-16 units is stored as 10. An
        // override changes this field alone; the name below is still appended whole, so a record
        // can claim a length it does not have.
        ByteIo::PutU16(&head[lengthOffset],
                       static_cast<uint16_t>(nameBytes >= 0 ? nameBytes : static_cast<int>(name.size() * 2)));
        // Each unit goes low byte first, with no terminator, so the length field alone tells where
        // the name ends.
        for (char16_t c : name) {
            head.push_back(static_cast<uint8_t>(c & 0xFF));
            head.push_back(static_cast<uint8_t>(c >> 8));
        }
        return head;
    }
    void Object(uint32_t id, char type, const std::u16string& name) {
        // The vector starts zeroed, so head bytes that are not set here are written as 0.
        std::vector<uint8_t> head(SchemaFile::kObjectHeadSize);
        ByteIo::PutU32(&head[0], id);
        head[SchemaFile::kObjectTypeOffset] = static_cast<uint8_t>(type);
        Add("TwST", Record(head, SchemaFile::kObjectNameLengthOffset, name));
    }
    void Index(uint32_t id, uint16_t indid, const std::u16string& name) {
        std::vector<uint8_t> head(SchemaFile::kIndexHeadSize);
        ByteIo::PutU32(&head[0], id);
        ByteIo::PutU16(&head[SchemaFile::kIndexIdOffset], indid);
        Add("TwSI", Record(head, SchemaFile::kIndexNameLengthOffset, name));
    }
    void User(uint16_t uid, const std::u16string& name) {
        std::vector<uint8_t> head(SchemaFile::kUserHeadSize);
        ByteIo::PutU16(&head[0], uid);
        Add("TwSU", Record(head, SchemaFile::kUserNameLengthOffset, name));
    }
    void Database(const std::u16string& name) {
        // The name's length stands at the very start of this head, where the other records hold an
        // id or, for columns, other fields.
        Add("TwSD", Record(std::vector<uint8_t>(SchemaFile::kDatabaseHeadSize), 0, name));
    }
    // Returns the record without adding it, so a caller can give a false name length or alter
    // bytes and then pass it to Add under a tag of its choice.
    static std::vector<uint8_t> ColumnRecord(const CColumn& c, uint32_t objectId, uint32_t unique,
                                             const std::u16string& name, int nameBytes = -1) {
        using namespace SchemaFile;
        std::vector<uint8_t> head(kColumnHeadSize);
        ByteIo::PutU16(&head[kColumnColidOffset], c.colid);
        ByteIo::PutU16(&head[kColumnColstatOffset], c.colstat);
        ByteIo::PutU16(&head[kColumnKeyIndexOffset], c.keyIndex);
        ByteIo::PutU16(&head[kColumnKeynoOffset], c.keyno);
        ByteIo::PutU16(&head[kColumnLengthOffset], c.length);
        // The cast keeps the bits of a negative offset: -1 is stored as 0xFFFF.
        ByteIo::PutU16(&head[kColumnXoffsetOffset], static_cast<uint16_t>(c.xoffset));
        head[kColumnXprecOffset] = c.xprec;
        head[kColumnXscaleOffset] = c.xscale;
        head[kColumnXtypeOffset] = c.xtype;
        head[kColumnBitposOffset] = c.bitpos;
        ByteIo::PutU32(&head[kColumnLocaleOffset], c.locale);
        ByteIo::PutU32(&head[kColumnCaseOffset], c.caseSensitive);
        ByteIo::PutU32(&head[kColumnAccentOffset], c.accentSensitive);
        ByteIo::PutU32(&head[kColumnBinaryOffset], c.binary);
        ByteIo::PutU32(&head[kColumnObjectIdOffset], objectId);
        ByteIo::PutU32(&head[kColumnUniqueOffset], unique);
        return Record(head, kColumnNameLengthOffset, name, nameBytes);
    }
    void Column(const CColumn& c, uint32_t objectId, uint32_t unique, const std::u16string& name) {
        Add("TwCO", ColumnRecord(c, objectId, unique, name));
    }

    std::vector<uint8_t> Bytes() const {
        // 1112 is 512 for the TAPE block plus the 600 that SSET gives as its first event offset,
        // so the first stream starts right there.
        std::vector<uint8_t> file(1112, 0);
        auto block = [&](size_t at, const char* type, uint16_t firstEvent) {
            if (file.size() < at + 512) file.resize(at + 512, 0);
            std::memcpy(&file[at], type, 4);
            ByteIo::PutU16(&file[at + Mtf::kBlockFirstEventOffset], firstEvent);
            // Taken last, because the checksum has to cover the type and the event offset just
            // stored.
            ByteIo::PutU16(&file[at + Mtf::kBlockChecksumOffset],
                           CVlogMtf::MtfChecksum(&file[at], Mtf::kBlockHeaderSize));
        };
        std::memcpy(&file[Mtf::kTapeVendorIdOffset], "Cv", 2);
        ByteIo::PutU16(&file[Mtf::kTapeSoftFilemarkOffset], 1);
        block(0, "TAPE", 512);
        block(512, "SSET", 600);
        size_t at = 1112;
        for (const SchemaStreamData& s : m_streams) {
            // The 8 extra zero bytes leave room for the padding of up to 3 bytes that aligns the
            // next header.
            file.resize(at + Mtf::kStreamHeaderSize + s.data.size() + 8, 0);
            // Exactly four bytes are copied, so a tag needs at least four characters.
            std::memcpy(&file[at], s.tag.data(), 4);
            ByteIo::PutU64(&file[at + Mtf::kStreamLengthOffset], s.data.size());
            ByteIo::PutU16(&file[at + Mtf::kStreamChecksumOffset],
                           CVlogMtf::MtfChecksum(&file[at], Mtf::kStreamHeaderSize));
            std::copy(s.data.begin(), s.data.end(), file.begin() + static_cast<long>(at + Mtf::kStreamHeaderSize));
            // Rounds the stream's end up to a multiple of 4: an end at 1141 moves to 1144, one at
            // 1144 stays.
            at = (at + Mtf::kStreamHeaderSize + s.data.size() + 3) & ~size_t{3};
        }
        // With no streams added, this block follows directly at 1112.
        block(at, "ESET", 0);
        file.resize(at + 512);
        return file;
    }
    void Write(const std::filesystem::path& path) const {
        const std::vector<uint8_t> bytes = Bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::vector<SchemaStreamData> m_streams;
};

}  // namespace SorbexTesting
