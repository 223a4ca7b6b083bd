// trcdump: prints a trace file event by event, each column by name.
//
//   trcdump FILE
//
// Every trace column 1 to 44 is read as the trace packager reads it: texts
// of TextData up to 8,191 characters, other texts up to 128; integers in
// decimal, times as YYYY-MM-DD hh:mm:ss.mmm, bytes in hexadecimal. Texts
// show a line break, tab or backslash as \n, \r, \t, \\. The last line
// tells how the stream ended.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CvException.h"
#include "Logger.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "TraceColumns.h"
#include "TraceFileReader.h"

namespace {

// Room for one value of a column that is neither an integer, a time nor a text. ValueBytes
// reserves it and main passes it to BindBytes as the limit, so both must use this one constant.
constexpr size_t kBytesCapacity = 8000;

// Byte offsets into the record of one event, indexed by column id; entry 0 stays unused because
// ids start at 1. The offsets serve twice in main, to bind the columns and to find them again in
// each event read.
struct Layout {
    size_t PresentAt[TRACE_COL_MAX + 1] = {};
    size_t LengthAt[TRACE_COL_MAX + 1] = {};
    size_t ValueAt[TRACE_COL_MAX + 1] = {};
    size_t Size = 0;
};

// Counted in char16_t units with the closing zero included, so 8192 leaves room for 8,191
// characters and 129 for 128.
size_t TextCapacity(int column) { return column == TRACE_COL_TEXTDATA ? 8192 : 129; }

// Bytes to reserve for a column's value. A time takes 16 because SYSTEMTIME is eight 16-bit
// fields. A 64-bit integer has no case here and gets the byte capacity, which matches main binding
// it as bytes.
size_t ValueBytes(int column) {
    switch (GetTraceColumnInfo(column)->pType->TypeCode) {
        case TRACE_COLTYPE_UINT32: return 4;
        case TRACE_COLTYPE_TIMESTAMP: return 16;
        case TRACE_COLTYPE_WSTRING: return TextCapacity(column) * 2;
        default: return kBytesCapacity;
    }
}

Layout MakeLayout() {
    Layout layout;
    // The first 8 bytes are left for the event class, which main reads as a DWORD from the start
    // of the record.
    size_t at = 8;
    for (int column = 1; column <= TRACE_COL_MAX; ++column) {
        layout.PresentAt[column] = at;
        layout.LengthAt[column] = at + 4;
        layout.ValueAt[column] = at + 8;
        // A slot is 4 bytes for the present flag, 4 for the length and the value rounded up to a
        // multiple of 8, so that each value starts at an offset divisible by 8. A text of 129
        // units needs 258 bytes, rounded to 264, and its slot takes 272.
        at += 8 + (ValueBytes(column) + 7) / 8 * 8;
    }
    layout.Size = at;
    return layout;
}

// Reads up to the first zero, so the text must be terminated. Escaping after the conversion to
// UTF-8 works byte by byte, since the bytes of a multi-byte character are all 0x80 or above and
// can't be mistaken for a line break, tab or backslash.
std::string Escape(const char16_t* text) {
    std::string utf8 = StrEncode(std::u16string(text), 65001);
    std::string out;
    for (char c : utf8) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

const char* EndName(TraceEndKind kind) {
    switch (kind) {
        case TraceEndStopped: return "stopped";
        case TraceEndInteractive: return "interactive";
        case TraceEndFull: return "full";
        default: return "none";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trcdump FILE\n");
        return 1;
    }
    logger.SetStderrThreshold(LogWarning);
    try {
        TraceFileReader reader(TStringToWideString(argv[1]));
        Layout layout = MakeLayout();
        // The bound pointers below point into this buffer, so it must not be resized once binding
        // has begun. Events are read through the pointer that ReadEvent returns, at the same
        // offsets.
        std::vector<uint8_t> binder(layout.Size);
        uint8_t* record = binder.data();
        reader.SetRecordSize(layout.Size);
        for (int column = 1; column <= TRACE_COL_MAX; ++column) {
            WORD id = static_cast<WORD>(column);
            bool* present = reinterpret_cast<bool*>(record + layout.PresentAt[column]);
            uint8_t* value = record + layout.ValueAt[column];
            switch (GetTraceColumnInfo(column)->pType->TypeCode) {
                case TRACE_COLTYPE_UINT32:
                    reader.BindUInt32(id, record, present, reinterpret_cast<DWORD*>(value));
                    break;
                case TRACE_COLTYPE_TIMESTAMP:
                    reader.BindTimestamp(id, record, present, reinterpret_cast<SYSTEMTIME*>(value));
                    break;
                case TRACE_COLTYPE_WSTRING:
                    reader.BindWString(id, record, present, reinterpret_cast<char16_t*>(value), TextCapacity(column));
                    break;
                default:
                    // UINT64 columns come here too. The length bound with them lets the print loop
                    // tell an 8-byte number from other data.
                    reader.BindBytes(id, record, present, reinterpret_cast<DWORD*>(record + layout.LengthAt[column]),
                                     value, kBytesCapacity);
                    break;
            }
        }
        if (reader.GetLayout() == TraceFileLayout::Later)
            std::printf("header later server %d build %d, stream at %llu\n", reader.GetServerMajorVersion(),
                        reader.GetServerBuild(), static_cast<unsigned long long>(reader.GetStreamOffset()));
        unsigned long count = 0;
        while (const void* event = reader.ReadEvent()) {
            const uint8_t* e = static_cast<const uint8_t*>(event);
            DWORD eventClass;
            // Copying the bytes out avoids any demand on the alignment or type of the record
            // memory; the values below are read the same way.
            std::memcpy(&eventClass, e, sizeof eventClass);
            std::printf("event %lu class %u\n", ++count, static_cast<unsigned>(eventClass));
            for (int column = 1; column <= TRACE_COL_MAX; ++column) {
                // A column that the event lacks prints nothing, and its slot must not be read as a
                // value.
                if (!e[layout.PresentAt[column]]) continue;
                const TraceColumnInfo* info = GetTraceColumnInfo(column);
                const uint8_t* value = e + layout.ValueAt[column];
                std::string text;
                switch (info->pType->TypeCode) {
                    case TRACE_COLTYPE_UINT32: {
                        DWORD v;
                        std::memcpy(&v, value, 4);
                        text = std::to_string(v);
                        break;
                    }
                    case TRACE_COLTYPE_TIMESTAMP: {
                        SYSTEMTIME t;
                        std::memcpy(&t, value, sizeof t);
                        char buffer[kSysTimeTextSize];
                        text = SysTimeToTCHAR(buffer, t);
                        break;
                    }
                    case TRACE_COLTYPE_WSTRING:
                        text = Escape(reinterpret_cast<const char16_t*>(value));
                        break;
                    default: {
                        DWORD length;
                        std::memcpy(&length, e + layout.LengthAt[column], 4);
                        // A UINT64 of another length than 8 can't be read as a number, so it is
                        // shown in hexadecimal like the other byte columns.
                        if (info->pType->TypeCode == TRACE_COLTYPE_UINT64 && length == 8) {
                            uint64_t v;
                            std::memcpy(&v, value, 8);
                            text = std::to_string(v);
                        } else {
                            text = "0x" + ConvertBytesToHex(value, length);
                        }
                        break;
                    }
                }
                std::printf("  %s %s\n", info->Name, text.c_str());
            }
        }
        std::printf("end %s after %lu events\n", EndName(reader.GetEndKind()), count);
    } catch (const CvException& e) {
        // stdout may be buffered while stderr is not; flushing first keeps the events already
        // printed ahead of the error when both go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "Error:  %s\n", e.GetMessage());
        return 2;
    }
    return 0;
}
