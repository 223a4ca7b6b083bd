// The image builder's tape-format writer: SQL Server log, database and
// differential backups from given log and data bytes, with a manifest of
// every block and stream it wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace SqlServerImage {

struct MtfLsn {
    uint32_t vlf = 0;
    uint32_t block = 0;
    uint16_t slot = 0;
};

struct MtfDate {
    uint16_t year = 2003;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct MtfSetInfo {
    char backupType = 'L';        // 'L' log, 'D' database, 'I' differential
    std::u16string databaseName;
    MtfLsn lsnA, lsnB, lsnC;
    MtfDate writeDate;
    // Where the name lies in the configuration record; 0 chooses the place
    // behind the record's fields (or behind its fixed part for long names).
    uint16_t nameOffset = 0;
};

struct MtfManifestVlf {
    uint64_t mstlPosition = 0;
    uint64_t streamPosition = 0;   // MQTL stream header
    uint64_t payloadPosition = 0;  // first log block
    uint64_t logStart = 0, logEnd = 0;
    MtfLsn firstLsn;               // from the first block's header, when 22 bytes were given
    uint8_t parity = 0;
};

struct MtfManifestData {
    uint64_t streamPosition = 0;
    uint64_t dataPosition = 0;     // first byte of the stream's data (padding included)
    uint64_t streamLength = 0;
    uint64_t payloadPosition = 0;
    uint64_t payloadLength = 0;
};

struct MtfManifestSet {
    MtfSetInfo info;
    uint64_t ssetPosition = 0;
    uint64_t configStreamPosition = 0;
    std::vector<MtfManifestVlf> vlfs;
    std::vector<MtfManifestData> data;
    uint64_t esetPosition = 0;
};

struct MtfManifest {
    uint16_t softFilemarkUnits = 1;
    uint16_t logicalBlockSize = 1024;
    std::vector<MtfManifestSet> sets;
    uint64_t fileSize = 0;
    std::string ToText() const;
};

class MtfWriter {
public:
    MtfWriter() = default;
    ~MtfWriter();
    MtfWriter(const MtfWriter&) = delete;
    MtfWriter& operator=(const MtfWriter&) = delete;

    // Creates the file and writes the media header. false with a reason.
    bool Create(const std::string& path, uint16_t vendorId = 0x1200);
    bool BeginSet(const MtfSetInfo& info);
    // One VLF's log bytes, which lie at [logStart, logStart + size) of the log file.
    bool AddLogVlf(uint64_t logStart, const void* bytes, size_t size);
    // An MSTL block without log data, as the server writes for unused VLFs.
    bool AddEmptyLogDescriptor();
    // One database data stream (MSDA block and MQDA stream).
    bool AddDataStream(const void* bytes, size_t size);
    bool EndSet();
    bool Finish();

    const MtfManifest& Manifest() const { return m_manifest; }
    const std::string& Error() const { return m_error; }

    // XOR of the first size / 2 - 1 words.
    static uint16_t Checksum(const uint8_t* header, size_t size);

private:
    bool Write(const void* bytes, size_t size);
    bool WriteZeros(uint64_t count);
    bool WriteBlock(const char* type, std::vector<uint8_t> fields, size_t firstEvent);
    bool WriteStreamHeader(const char* id, uint64_t length);
    bool PadTo(uint64_t boundary, const char* id);
    bool PadPayload();
    bool WriteConfigStream();
    bool Fail(const std::string& text);

    FILE* m_file = nullptr;
    uint64_t m_pos = 0;
    bool m_inSet = false;
    bool m_dataBlockOpen = false;
    uint16_t m_setNumber = 0;
    MtfManifest m_manifest;
    std::string m_error;
};

}  // namespace SqlServerImage
