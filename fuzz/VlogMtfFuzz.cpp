// The tape-format reader over any file, for a database of the name the
// seeds use: its log VLFs set by set, its data streams, and its schema
// streams and records, each by a reader of its own from the media header.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "QuietLogger.h"
#include "log/vlogmtf.h"

namespace {

constexpr const char* kDatabase = "Ledger";
constexpr int kMaxSteps = 4096;

void WalkLog(int fd) {
    CVlogMtf reader;
    if (!reader.Open(kDatabase, fd)) return;
    for (int step = 0; step < kMaxSteps; ++step) {
        VLF_ENTRY vlf;
        int end = 0, found = 0;
        if (!reader.NextLogVlf(&vlf, &end, &found) || end || !found) break;
        reader.GetLsn();
    }
    reader.DecodeSetDate();
}

void WalkData(int fd) {
    CVlogMtf reader;
    if (!reader.Open(kDatabase, fd)) return;
    std::vector<uint8_t> buffer(8192);
    for (int stream = 0; stream < kMaxSteps; ++stream) {
        int end = 0;
        if (!reader.FindDataStream(&end) || end) break;
        for (int step = 0; step < kMaxSteps; ++step) {
            uint32_t got = 0;
            end = 0;
            const uint32_t want = step % 2 ? 8192 : 13;
            if (!reader.ReadStreamData(buffer.data(), want, &got, &end) || end || got == 0) break;
            if (got > want) __builtin_trap();
        }
    }
}

void WalkSchema(int fd) {
    CVlogMtf reader;
    if (!reader.Open(kDatabase, fd)) return;
    std::vector<uint8_t> record(65536);
    for (int stream = 0; stream < kMaxSteps; ++stream) {
        char tag[4];
        int end = 0;
        if (!reader.NextSchemaStream(tag, &end) || end) break;
        for (int step = 0; step < kMaxSteps; ++step) {
            uint32_t got = 0;
            end = 0;
            if (!reader.ReadSchemaRecord(record.data(), static_cast<uint32_t>(record.size()), &got, &end) || end ||
                got == 0)
                break;
            if (got > record.size()) __builtin_trap();
            if (step == 0 && got > 3) reader.SeekBack(3);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::InputFile input(data, size);
    WalkLog(input.Descriptor());
    WalkData(input.Descriptor());
    WalkSchema(input.Descriptor());
    return 0;
}
