// Log blocks (packages) of a VLF: header and layout checks, restoration of
// the bytes displaced by sector parity, and access to the records by slot.
#ifndef SORBEX_LOGBLOCK_H
#define SORBEX_LOGBLOCK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "log/SorbexRecords.h"

// Size of the read buffer and the largest single read.
constexpr uint32_t LOG_CHUNK_SIZE = 0x10000;

// The rule that the block at `block` breaks, as the debug line of
// ValidatePackage names it, or nullptr when the block passes.
// `bytesAvailable` counts the bytes from the block's start to the end of the
// buffer that holds it. Besides the header rules, a block with records must
// keep its slot array between its records and its stuffed bytes; when the
// block lies whole in the buffer, every slot entry must point at a record that
// starts after the header and ends before the slot array. A block that does
// not lie whole in the buffer is checked again once it does (LoadPackage).
// Reads no byte outside [block, block + bytesAvailable).
const char* PackageRuleBroken(const uint8_t* block, size_t bytesAvailable, uint32_t vlfnum);

// PackageRuleBroken as a yes/no; a refused block writes the debug line
// "ValidatePackage() returning false. (<rule>)".
bool ValidatePackage(const uint8_t* block, size_t bytesAvailable, uint32_t vlfnum);

// Puts back the byte that sector parity displaced from the start of every
// sector of the block, checking each parity byte on the way. Nothing is
// tested or changed for a block without records or shorter than a sector.
// False on the first sector that fails (the sectors before it stay restored)
// and for a block that does not lie whole in the `bytesAvailable` bytes.
bool ReplaceSectorBytes(uint8_t* block, size_t bytesAvailable, uint8_t vlfParity);

// The texts of a refused block: its parity or stuffed bytes, and its header
// ("Bad Package!\n" and PackageDump).
constexpr char kParityText[] = "Bad Package! Parity failure or corrupted stuffed bytes.";
std::string BadPackageText(const uint8_t* block, size_t bytesAvailable);

// The one path of a refused block: the text goes to the diagnostic log at
// `level` and becomes the last error text.
void RefuseBlock(int level, const char* text);

// "Package Dump:\n..." with the header fields of the block (fewer than 24
// bytes available: the missing ones as 0).
std::string PackageDump(const uint8_t* block, size_t bytesAvailable);

// Makes the block at the start of `buffer` usable: it must pass
// ValidatePackage, lie whole in the `bytes` bytes and have its stuffed bytes
// restored. On failure the reason goes to the diagnostic log and becomes the
// last error text: "Bad Package!\n<dump>", "Package length %d exceeds buffer
// size %d.\n<dump>" or "Bad Package! Parity failure or corrupted stuffed
// bytes.".
bool LoadPackage(uint8_t* buffer, size_t bytes, uint32_t vlfnum, uint8_t vlfParity);

// Restores the blocks of a buffer that follow one another from the block at
// `offset` on (along offsetToNext, ReplaceFirstByte) or back from it (along
// offsetToPrev, ReplaceFirstByteReverse), as long as each lies whole in the
// `bytes` bytes. A block that fails ValidatePackage ends the walk; a parity
// failure fails it (the blocks before stay restored). Restoring a block twice
// changes nothing.
// `restoredEnd`, when given, receives where the forward walk stopped: every
// block along offsetToNext from `offset` that starts before it passed
// ValidatePackage and is restored.
bool ReplaceFirstByte(uint8_t* buffer, size_t bytes, size_t offset, uint32_t vlfnum, uint8_t vlfParity,
                      size_t* restoredEnd = nullptr);
bool ReplaceFirstByteReverse(uint8_t* buffer, size_t bytes, size_t offset, uint32_t vlfnum, uint8_t vlfParity);

// Record n (from 1) of a block that LoadPackage accepted, found through the
// slot array; nullptr when n is 0 or beyond the block's records. Inline with
// the accessors below: the readers call them for every record.
inline const uint8_t* PackageRecord(const uint8_t* block, uint32_t n) {
    if (n == 0 || n > ByteIo::GetU16(block + offsetof(PACKAGE_HDR, NumOfRecs))) return nullptr;
    const uint32_t slotArrayEnd = ByteIo::GetU16(block + offsetof(PACKAGE_HDR, offsetToSlotArray));
    return block + ByteIo::GetU16(block + slotArrayEnd - kSlotEntrySize * n);
}

// Length of a record (kLogRecordLengthOffset).
inline uint16_t RecordLength(const uint8_t* record) { return ByteIo::GetU16(record + kLogRecordLengthOffset); }

// Fields of the fixed part of a record that the block check accepted.
inline uint8_t RecordOpcode(const uint8_t* record) { return record[kLogRecordOpcodeOffset]; }
inline XactId RecordXactId(const uint8_t* record) {
    XactId id;
    id.low = ByteIo::GetU32(record + kLogRecordXactOffset);
    id.high = ByteIo::GetU16(record + kLogRecordXactHighOffset);
    return id;
}
inline LSN RecordPrevLsn(const uint8_t* record) { return ByteIo::GetLsn<LSN>(record + kLogRecordPrevLsnOffset); }
// The 8-byte SQL Server datetime at `offset` of the record; false when the
// record is too short to hold it.
bool RecordDateTime(const uint8_t* record, uint32_t offset, uint8_t dateTime[8]);

#endif // SORBEX_LOGBLOCK_H
