// The trace file reader over any file: every column bound as trcdump binds
// it, then the trace packager's reader with a successor to look for.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CvException.h"
#include "FuzzSupport.h"
#include "QuietLogger.h"
#include "StringUtil.h"
#include "TraceColumns.h"
#include "TraceFileReader.h"

namespace {

constexpr size_t kBytes = 256;
constexpr size_t kSlot = 8 + kBytes;  // present flag and length, then the value

void ReadAllColumns(const std::u16string& name) {
    TraceFileReader reader(name);
    std::vector<uint8_t> record(8 + kSlot * TRACE_COL_MAX);
    uint8_t* r = record.data();
    reader.SetRecordSize(record.size());
    for (int column = 1; column <= TRACE_COL_MAX; ++column) {
        uint8_t* slot = r + 8 + kSlot * (column - 1);
        bool* present = reinterpret_cast<bool*>(slot);
        uint8_t* value = slot + 8;
        WORD id = static_cast<WORD>(column);
        switch (GetTraceColumnInfo(column)->pType->TypeCode) {
            case TRACE_COLTYPE_UINT32: reader.BindUInt32(id, r, present, reinterpret_cast<DWORD*>(value)); break;
            case TRACE_COLTYPE_TIMESTAMP: reader.BindTimestamp(id, r, present, reinterpret_cast<SYSTEMTIME*>(value)); break;
            case TRACE_COLTYPE_WSTRING:
                reader.BindWString(id, r, present, reinterpret_cast<char16_t*>(value), column == 1 ? kBytes / 2 : 100);
                break;
            default: reader.BindBytes(id, r, present, reinterpret_cast<DWORD*>(slot + 4), value, kBytes); break;
        }
    }
    for (int i = 0; i < 100000 && reader.ReadEvent(); ++i) {
    }
}

void ReadAsPackager(const std::u16string& name) {
    SYSTEMTIME successor{2002, 5, 3, 1, 12, 0, 0, 0};
    PkgTraceFileReader reader(Path(name), 7, successor, false);
    for (int i = 0; i < 100000; ++i) {
        const TraceFileEvent* e = reader.ReadEvent();
        if (!e) break;
        if (e->HasText && e->Text[8191] != 0) __builtin_trap();
        if (e->HasApplicationName && e->ApplicationName[128] != 0) __builtin_trap();
    }
    reader.GetEndKind();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::InputFile input(data, size);
    std::u16string name = TStringToWideString(input.Path());
    // A damaged file is refused with an exception of the CvException family.
    try {
        ReadAllColumns(name);
    } catch (const CvException&) {
    }
    try {
        ReadAsPackager(name);
    } catch (const CvException&) {
    }
    return 0;
}
