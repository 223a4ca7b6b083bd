#include "MtfWriter.h"

#include <cstring>

#include "Bytes.h"
#include "MtfLayout.h"

namespace SqlServerImage {

namespace L = MtfLayout;

namespace {

void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) { Standin::PutU16(b.data() + at, v); }
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { Standin::PutU32(b.data() + at, v); }
void PutU64(std::vector<uint8_t>& b, size_t at, uint64_t v) { Standin::PutU64(b.data() + at, v); }
void PutLsn(std::vector<uint8_t>& b, size_t at, const MtfLsn& lsn) {
    Standin::PutU32(b.data() + at, lsn.vlf);
    Standin::PutU32(b.data() + at + 4, lsn.block);
    Standin::PutU16(b.data() + at + 8, lsn.slot);
}
void PutDate(std::vector<uint8_t>& b, size_t at, const MtfDate& d) {
    uint64_t packed = (static_cast<uint64_t>(d.year & 0x3FFF) << 26) | (static_cast<uint64_t>(d.month & 0xF) << 22) |
                      (static_cast<uint64_t>(d.day & 0x1F) << 17) | (static_cast<uint64_t>(d.hour & 0x1F) << 12) |
                      (static_cast<uint64_t>(d.minute & 0x3F) << 6) | (d.second & 0x3F);
    for (int i = 0; i < 5; ++i) b[at + i] = static_cast<uint8_t>(packed >> (8 * (4 - i)));
}
uint64_t RoundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

std::string LsnText(const MtfLsn& lsn) {
    char text[32];
    std::snprintf(text, sizeof(text), "%08x:%08x:%04x", lsn.vlf, lsn.block, lsn.slot);
    return text;
}

}  // namespace

uint16_t MtfWriter::Checksum(const uint8_t* header, size_t size) {
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < size / 2; ++i) sum ^= Standin::GetU16(header + 2 * i);
    return sum;
}

MtfWriter::~MtfWriter() {
    if (m_file) std::fclose(m_file);
}

bool MtfWriter::Fail(const std::string& text) {
    m_error = text;
    return false;
}

bool MtfWriter::Write(const void* bytes, size_t size) {
    if (size && std::fwrite(bytes, 1, size, m_file) != size) return Fail("write failed");
    m_pos += size;
    return true;
}

bool MtfWriter::WriteZeros(uint64_t count) {
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
        size_t n = count < sizeof(zeros) ? static_cast<size_t>(count) : sizeof(zeros);
        if (!Write(zeros, n)) return false;
        count -= n;
    }
    return true;
}

// A descriptor block: the common header and the block's own fields, then
// zeros up to its first stream.
bool MtfWriter::WriteBlock(const char* type, std::vector<uint8_t> fields, size_t firstEvent) {
    fields.resize(firstEvent, 0);
    std::memcpy(fields.data() + L::kBlockType, type, 4);
    PutU16(fields, L::kBlockFirstEvent, static_cast<uint16_t>(firstEvent));
    PutU64(fields, L::kBlockFormatAddress, m_pos / m_manifest.logicalBlockSize);
    fields[L::kBlockStringType] = 2;
    PutU16(fields, L::kBlockChecksum, Checksum(fields.data(), L::kBlockHeaderSize));
    return Write(fields.data(), fields.size());
}

bool MtfWriter::WriteStreamHeader(const char* id, uint64_t length) {
    std::vector<uint8_t> h(L::kStreamHeaderSize, 0);
    std::memcpy(h.data() + L::kStreamId, id, 4);
    PutU64(h, L::kStreamLength, length);
    PutU16(h, L::kStreamChecksum, Checksum(h.data(), L::kStreamHeaderSize));
    return Write(h.data(), h.size());
}

// A padding stream that ends at the next multiple of boundary.
bool MtfWriter::PadTo(uint64_t boundary, const char* id) {
    uint64_t start = RoundUp(m_pos, L::kStreamAlignment);
    if (!WriteZeros(start - m_pos)) return false;
    uint64_t end = RoundUp(start + L::kStreamHeaderSize, boundary);
    if (!WriteStreamHeader(id, end - start - L::kStreamHeaderSize)) return false;
    return WriteZeros(end - m_pos);
}

// An APAD stream placing the next stream's payload (behind its header and
// two padding bytes) on a multiple of 512.
bool MtfWriter::PadPayload() {
    uint64_t start = RoundUp(m_pos, L::kStreamAlignment);
    if (!WriteZeros(start - m_pos)) return false;
    const uint64_t behind = L::kStreamHeaderSize + L::kPayloadPadding;
    uint64_t next = RoundUp(start + L::kStreamHeaderSize + behind, L::kPayloadAlignment) - behind;
    if (!WriteStreamHeader("APAD", next - start - L::kStreamHeaderSize)) return false;
    return WriteZeros(next - m_pos);
}

bool MtfWriter::Create(const std::string& path, uint16_t vendorId) {
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) return Fail("cannot create " + path);
    m_pos = 0;
    m_manifest = MtfManifest();
    std::vector<uint8_t> tape(L::kTapeFieldsEnd, 0);
    PutU32(tape, L::kBlockAttributes, 0x30000);
    PutU32(tape, L::kTapeFamilyId, 0x56544e52);
    PutU16(tape, L::kTapeSequence, 1);
    PutU16(tape, L::kTapeSoftFilemark, m_manifest.softFilemarkUnits);
    PutU16(tape, L::kTapeLogicalBlock, m_manifest.logicalBlockSize);
    PutU16(tape, L::kTapeVendorId, vendorId);
    tape[L::kTapeMajorVersion] = 1;
    if (!WriteBlock("TAPE", tape, L::kTapeFieldsEnd)) return false;
    if (!PadTo(m_manifest.logicalBlockSize, "SPAD")) return false;
    // The soft filemark that ends the media header.
    return WriteBlock("SFMB", {}, m_manifest.softFilemarkUnits * 512u);
}

bool MtfWriter::WriteConfigStream() {
    const MtfSetInfo& info = m_manifest.sets.back().info;
    size_t nameBytes = info.databaseName.size() * 2;
    size_t nameOffset = info.nameOffset;
    if (nameOffset == 0)
        nameOffset = L::kConfigNameDefaultOffset + nameBytes <= L::kConfigFixedSize ? L::kConfigNameDefaultOffset
                                                                                     : L::kConfigFixedSize;
    std::vector<uint8_t> record(std::max(L::kConfigFixedSize, nameOffset + nameBytes), 0);
    std::memcpy(record.data() + L::kConfigTagOffset, "SCIN", 4);
    PutLsn(record, L::kConfigLsnA, info.lsnA);
    PutLsn(record, L::kConfigLsnB, info.lsnB);
    PutLsn(record, L::kConfigLsnC, info.lsnC);
    // A backup of the stand-in takes no time: it starts and ends at its date.
    PutDate(record, L::kConfigStartDate, info.writeDate);
    PutDate(record, L::kConfigFinishDate, info.writeDate);
    record[L::kConfigBackupType] = static_cast<uint8_t>(info.backupType);
    PutU16(record, L::kConfigNameBytes, static_cast<uint16_t>(nameBytes));
    PutU16(record, L::kConfigNameOffset, static_cast<uint16_t>(nameOffset));
    for (size_t i = 0; i < info.databaseName.size(); ++i) PutU16(record, nameOffset + 2 * i, info.databaseName[i]);
    if (!WriteStreamHeader("MQCI", record.size())) return false;
    if (!Write(record.data(), record.size())) return false;
    return PadTo(m_manifest.logicalBlockSize, "SPAD");
}

bool MtfWriter::BeginSet(const MtfSetInfo& info) {
    if (!m_file || m_inSet) return Fail("BeginSet out of order");
    m_inSet = true;
    m_dataBlockOpen = false;
    ++m_setNumber;
    MtfManifestSet set;
    set.info = info;
    set.ssetPosition = m_pos;
    m_manifest.sets.push_back(set);

    std::vector<uint8_t> sset(L::kSsetFieldsEnd, 0);
    PutU16(sset, L::kSsetVendorId, 0x1200);
    PutU16(sset, L::kSsetNumber, m_setNumber);
    PutDate(sset, L::kSsetWriteDate, info.writeDate);
    sset[L::kSsetSoftwareMajor] = 8;
    if (!WriteBlock("SSET", sset, L::kSsetFieldsEnd) || !PadTo(m_manifest.logicalBlockSize, "SPAD")) return false;
    std::vector<uint8_t> volb(L::kVolbFieldsEnd, 0);
    PutDate(volb, L::kVolbWriteDate, info.writeDate);
    if (!WriteBlock("VOLB", volb, L::kVolbFieldsEnd) || !PadTo(m_manifest.logicalBlockSize, "SPAD")) return false;
    if (!WriteBlock("MSCI", {}, L::kMsciFieldsEnd)) return false;
    m_manifest.sets.back().configStreamPosition = m_pos;
    return WriteConfigStream();
}

bool MtfWriter::AddDataStream(const void* bytes, size_t size) {
    if (!m_inSet) return Fail("AddDataStream outside a set");
    if (!WriteBlock("MSDA", {}, L::kMsdaFieldsEnd) || !PadPayload()) return false;
    MtfManifestData data;
    data.streamPosition = m_pos;
    data.dataPosition = m_pos + L::kStreamHeaderSize;
    data.streamLength = size + L::kPayloadPadding;
    data.payloadPosition = data.dataPosition + L::kPayloadPadding;
    data.payloadLength = size;
    if (!WriteStreamHeader("MQDA", data.streamLength) || !WriteZeros(L::kPayloadPadding) || !Write(bytes, size))
        return false;
    // The server closes the data with an empty data stream.
    uint64_t aligned = RoundUp(m_pos, L::kStreamAlignment);
    if (!WriteZeros(aligned - m_pos) || !WriteStreamHeader("MQDA", 0)) return false;
    m_manifest.sets.back().data.push_back(data);
    return PadTo(m_manifest.logicalBlockSize, "SPAD");
}

bool MtfWriter::AddLogVlf(uint64_t logStart, const void* bytes, size_t size) {
    if (!m_inSet) return Fail("AddLogVlf outside a set");
    MtfManifestVlf vlf;
    vlf.mstlPosition = m_pos;
    vlf.logStart = logStart;
    vlf.logEnd = logStart + size;
    std::vector<uint8_t> mstl(L::kMstlFieldsEnd, 0);
    PutU64(mstl, L::kMstlStart, vlf.logStart);
    PutU64(mstl, L::kMstlEnd, vlf.logEnd);
    if (!WriteBlock("MSTL", mstl, L::kMstlFieldsEnd) || !PadPayload()) return false;
    vlf.streamPosition = m_pos;
    vlf.payloadPosition = m_pos + L::kStreamHeaderSize + L::kPayloadPadding;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    if (size >= 22) {
        vlf.firstLsn.vlf = Standin::GetU32(b + 12);
        vlf.firstLsn.block = Standin::GetU32(b + 16);
        vlf.firstLsn.slot = Standin::GetU16(b + 20);
    }
    if (size > 0) vlf.parity = b[0] & 0xC0;
    if (!WriteStreamHeader("MQTL", size + L::kPayloadPadding) || !WriteZeros(L::kPayloadPadding) ||
        !Write(bytes, size))
        return false;
    m_manifest.sets.back().vlfs.push_back(vlf);
    return PadTo(m_manifest.logicalBlockSize, "SPAD");
}

bool MtfWriter::AddEmptyLogDescriptor() {
    if (!m_inSet) return Fail("AddEmptyLogDescriptor outside a set");
    if (!WriteBlock("MSTL", std::vector<uint8_t>(L::kMstlFieldsEnd, 0), L::kMstlFieldsEnd)) return false;
    return PadTo(m_manifest.logicalBlockSize, "SPAD");
}

bool MtfWriter::EndSet() {
    if (!m_inSet) return Fail("EndSet outside a set");
    // The closing configuration, a filemark, the end of the set, a filemark.
    if (!WriteBlock("MSLS", {}, L::kMsciFieldsEnd) || !WriteConfigStream()) return false;
    if (!WriteBlock("SFMB", {}, m_manifest.softFilemarkUnits * 512u)) return false;
    m_manifest.sets.back().esetPosition = m_pos;
    std::vector<uint8_t> eset(L::kEsetFieldsEnd, 0);
    PutU16(eset, L::kEsetSetNumber, m_setNumber);
    PutDate(eset, L::kEsetWriteDate, m_manifest.sets.back().info.writeDate);
    if (!WriteBlock("ESET", eset, L::kEsetFieldsEnd) || !PadTo(m_manifest.logicalBlockSize, "SPAD")) return false;
    if (!WriteBlock("SFMB", {}, m_manifest.softFilemarkUnits * 512u)) return false;
    m_inSet = false;
    return true;
}

bool MtfWriter::Finish() {
    if (!m_file) return Fail("no file");
    if (m_inSet && !EndSet()) return false;
    m_manifest.fileSize = m_pos;
    bool ok = std::fclose(m_file) == 0;
    m_file = nullptr;
    return ok ? true : Fail("close failed");
}

std::string MtfManifest::ToText() const {
    std::string out;
    char line[512];
    std::snprintf(line, sizeof(line), "media softFilemarkUnits %u logicalBlockSize %u fileSize %llu\n",
                  softFilemarkUnits, logicalBlockSize, static_cast<unsigned long long>(fileSize));
    out += line;
    for (size_t s = 0; s < sets.size(); ++s) {
        const MtfManifestSet& set = sets[s];
        std::string name;
        for (char16_t c : set.info.databaseName) name += c < 0x80 ? static_cast<char>(c) : '?';
        std::snprintf(line, sizeof(line),
                      "set %zu type %c database %s lsnA %s lsnB %s lsnC %s date %04u-%02u-%02u %02u:%02u:%02u sset %llu "
                      "config %llu eset %llu\n",
                      s + 1, set.info.backupType, name.c_str(), LsnText(set.info.lsnA).c_str(),
                      LsnText(set.info.lsnB).c_str(), LsnText(set.info.lsnC).c_str(), set.info.writeDate.year,
                      set.info.writeDate.month, set.info.writeDate.day, set.info.writeDate.hour,
                      set.info.writeDate.minute, set.info.writeDate.second,
                      static_cast<unsigned long long>(set.ssetPosition),
                      static_cast<unsigned long long>(set.configStreamPosition),
                      static_cast<unsigned long long>(set.esetPosition));
        out += line;
        for (const MtfManifestVlf& v : set.vlfs) {
            std::snprintf(line, sizeof(line),
                          "vlf set %zu mstl %llu stream %llu payload %llu logStart %llu logEnd %llu firstLsn %s parity %u\n",
                          s + 1, static_cast<unsigned long long>(v.mstlPosition),
                          static_cast<unsigned long long>(v.streamPosition),
                          static_cast<unsigned long long>(v.payloadPosition),
                          static_cast<unsigned long long>(v.logStart), static_cast<unsigned long long>(v.logEnd),
                          LsnText(v.firstLsn).c_str(), v.parity);
            out += line;
        }
        for (const MtfManifestData& d : set.data) {
            std::snprintf(line, sizeof(line), "data set %zu stream %llu data %llu length %llu payload %llu payloadLength %llu\n",
                          s + 1, static_cast<unsigned long long>(d.streamPosition),
                          static_cast<unsigned long long>(d.dataPosition),
                          static_cast<unsigned long long>(d.streamLength),
                          static_cast<unsigned long long>(d.payloadPosition),
                          static_cast<unsigned long long>(d.payloadLength));
            out += line;
        }
    }
    return out;
}

}  // namespace SqlServerImage
