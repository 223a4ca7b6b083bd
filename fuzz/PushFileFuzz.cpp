// The push file reader over any file: open, every header getter, then every
// section the directory names (and one it does not), its rows read into a
// buffer of the largest size a reader uses, then again into a small one.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ICvPushFile.h"
#include "QuietLogger.h"
#include "PushFileFormat.h"

namespace {

struct Releaser {
    void operator()(ICvPushFile* file) const {
        if (file) file->Release();
    }
};

void ReadHeader(ICvPushFile& file) {
    BYTE major, minor;
    WORD b1, b2, b3;
    file.GetSchemaVersion(major, minor, b1, b2, b3);
    file.GetSourceVersion(major, minor, b1, b2, b3);
    DWORD count;
    file.GetSectionCount(count);
    SYSTEMTIME start, end;
    file.GetTimeRange(start, end);
    char first[PushFile::kUniqueIdSize], last[PushFile::kUniqueIdSize];
    file.GetUniqueIdRange(first, sizeof first, last, sizeof last);
    char small[4];
    file.GetUniqueIdRange(small, sizeof small, small, sizeof small);
    eCvPFServerType server;
    file.GetServerType(server);
    eCvPFMachineType machine;
    file.GetMachineType(machine);
    char name[PushFile::kServerNameSize];
    file.GetSrcServerName(name, sizeof name);
    file.GetSrcDatabaseName(name, sizeof name);
    file.GetDestRepositoryName(name, sizeof name);
    file.GetSrcServerName(small, sizeof small);
    LONGLONG size;
    file.GetFileSize(size);
}

// Reads every row of a section into a buffer of `bufferSize` bytes.
void ReadSection(ICvPushFile& file, const std::string& tag, DWORD bufferSize) {
    DWORD rowCount = 0;
    int notFound = 0;
    if (!file.OpenSection(tag.c_str(), rowCount, notFound) || notFound) return;
    char text[PushFile::kSectionTagSize];
    file.GetCurrentSectionTag(text, sizeof text);
    LONGLONG value;
    file.GetCurrentSectionSize(value);
    file.GetCurrentSectionRowCount(value);
    file.GetCurrentSectionRawDataOffset(value);
    file.GetCurrentSectionOffset(value);
    file.GetCurrentSectionRow();
    std::vector<unsigned char> buffer(bufferSize);
    for (int row = 0; row < 100000; ++row) {
        DWORD bytesRead = 0, type = 0;
        int end = 0;
        if (!file.ReadNextRowFromSection(buffer.data(), bufferSize, bytesRead, type, end) || end) return;
        if (bytesRead > bufferSize) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::InputFile input(data, size);
    ICvPushFile* raw = nullptr;
    if (!_AllocationCvPFInterface(&raw)) return 0;
    std::unique_ptr<ICvPushFile, Releaser> file(raw);
    if (!file->OpenFile(input.Path().c_str(), 0)) return 0;
    ReadHeader(*file);
    // The tags as the directory holds them, whatever it says.
    std::vector<std::string> tags;
    for (uint32_t i = 0; i < PushFile::kMaxSections; ++i) {
        size_t at = PushFile::kDirectoryOffset + i * PushFile::kDirectoryEntrySize + PushFile::kDirectoryEntryTag;
        if (at + PushFile::kDirectoryTagSize > size) break;
        const char* tag = reinterpret_cast<const char*>(data + at);
        std::string text(tag, strnlen(tag, PushFile::kDirectoryTagSize));
        if (!text.empty()) tags.push_back(text);
    }
    tags.push_back("NONE");
    for (const std::string& tag : tags) {
        ReadSection(*file, tag, 70000);
        ReadSection(*file, tag, 16);
    }
    file->CloseFile();
    return 0;
}
