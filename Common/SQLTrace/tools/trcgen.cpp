// trcgen: writes a trace file from a small text description.
//
//   trcgen [--later] DESCRIPTION OUTPUT      (DESCRIPTION "-" reads stdin)
//
// The description, one statement a line ('#' starts a comment line):
//   event CLASS                 starts an event (the previous one ends)
//   NAME VALUE                  a column by name or id: UINT32 as a decimal,
//                               StartTime/EndTime as YYYY-MM-DD hh:mm:ss.mmm,
//                               texts as the rest of the line (\n \r \t \\)
//   fill NAME COUNT CHAR        a text column of COUNT times CHAR
//   bytes NAME HEX              a column of any bytes
//   repeat NAME...              the repeated-columns record
//   end                         ends the event
//   stop                        a trace stop record
//   zeros COUNT                 COUNT zero bytes
// --later writes the layout of SQL Server 2005 and after.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "StringUtil.h"
#include "TimeUtil.h"
#include "TraceColumns.h"
#include "TraceFileWriter.h"

namespace {

// Known names are tried first, without regard to case, then the whole text as a number in C
// notation: 10, 0x0A and 012 all give column 10, while 10x gives -1. Ids above TRACE_COL_MAX pass
// up to 65535, so a description can hold columns that have no name.
int ColumnByName(const std::string& name) {
    for (int id = 1; id <= TRACE_COL_MAX; ++id)
        if (strcasecmp(GetTraceColumnInfo(id)->Name, name.c_str()) == 0) return id;
    char* end = nullptr;
    long id = std::strtol(name.c_str(), &end, 0);
    if (!name.empty() && *end == '\0' && id > 0 && id <= 0xFFFF) return static_cast<int>(id);
    return -1;
}

// Undoes the escapes on the bytes and decodes the result as UTF-8 afterwards. A backslash before
// any other character yields that character, so two backslashes give one; a single backslash at
// the very end stays as it is.
std::u16string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return StrDecode(out, 65001);
}

// Carries a finished message from Fail to main, which prints it and returns 2 before Save is
// reached.
struct Failure {
    std::string text;
};

// Doesn't return, so callers use the value they have just checked without an else branch.
[[noreturn]] void Fail(int line, const std::string& text) {
    throw Failure{"line " + std::to_string(line) + ": " + text};
}

// Hands each statement to the writer as it is read. The first word decides: the keywords are
// compared first, and whatever is left is looked up as a column.
void Generate(std::istream& in, TraceFileWriter& writer) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Input files are opened in binary mode, so a line ending of CR LF would otherwise leave
        // the CR at the end of a text value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        size_t space = line.find_first_of(" \t");
        std::string word = line.substr(0, space);
        std::string rest;
        if (space != std::string::npos) {
            // Blanks before the value are dropped, but blanks after it are kept and become part of
            // a text column.
            size_t value = line.find_first_not_of(" \t", space);
            if (value != std::string::npos) rest = line.substr(value);
        }
        std::istringstream args(rest);
        if (word == "event") {
            long eventClass = -1;
            if (!(args >> eventClass) || eventClass < 0 || eventClass > 0xFFFF) Fail(number, "event needs a class 0 to 65535");
            writer.BeginEvent(static_cast<WORD>(eventClass));
        } else if (word == "end") {
            writer.EndEvent();
        } else if (word == "stop") {
            writer.Stop();
        } else if (word == "zeros") {
            long count = -1;
            if (!(args >> count) || count < 0) Fail(number, "zeros needs a count");
            writer.Zeros(static_cast<size_t>(count));
        } else if (word == "repeat") {
            std::vector<WORD> ids;
            std::string name;
            while (args >> name) {
                int id = ColumnByName(name);
                if (id < 0) Fail(number, "unknown column '" + name + "'");
                ids.push_back(static_cast<WORD>(id));
            }
            writer.Repeated(ids);
        } else if (word == "fill") {
            std::string name, fill;
            long count = -1;
            // The fill character is read as a word and measured in bytes, so it can be neither a
            // blank nor a character that UTF-8 writes in several bytes.
            if (!(args >> name >> count >> fill) || count < 0 || fill.size() != 1)
                Fail(number, "fill needs a column, a count and one character");
            int id = ColumnByName(name);
            if (id < 0) Fail(number, "unknown column '" + name + "'");
            writer.WString(static_cast<WORD>(id), std::u16string(static_cast<size_t>(count), static_cast<char16_t>(fill[0])));
        } else if (word == "bytes") {
            std::string name, hex;
            args >> name >> hex;
            int id = ColumnByName(name);
            if (id < 0) Fail(number, "unknown column '" + name + "'");
            // Two digits make one byte, so 0A1 is refused. A missing value counts as zero digits
            // and passes.
            if (hex.size() % 2) Fail(number, "bytes needs an even number of hexadecimal digits");
            std::string data = ConvertHexToBytes(hex);
            writer.Column(static_cast<WORD>(id), data.data(), static_cast<uint32_t>(data.size()));
        } else {
            int id = ColumnByName(word);
            if (id < 0) Fail(number, "unknown statement or column '" + word + "'");
            const TraceColumnInfo* info = GetTraceColumnInfo(id);
            // An id without a description is treated as a blob, which ends in the last branch
            // below: such a column can be written with the bytes statement only.
            TRACE_COLTYPE type = info ? info->pType->TypeCode : TRACE_COLTYPE_BLOB;
            if (type == TRACE_COLTYPE_UINT32) {
                char* end = nullptr;
                unsigned long long value = std::strtoull(rest.c_str(), &end, 0);
                // The value is parsed in 64 bits so that too large a number shows: 4294967295 is
                // accepted, 4294967296 is not. A text of -1 wraps to the largest 64-bit value and
                // is refused as well.
                if (rest.empty() || *end != '\0' || value > 0xFFFFFFFFull) Fail(number, "not a 32-bit number: " + rest);
                writer.UInt32(static_cast<WORD>(id), static_cast<DWORD>(value));
            } else if (type == TRACE_COLTYPE_TIMESTAMP) {
                SYSTEMTIME time{};
                if (!StringToSYSTEMTIME(time, rest.c_str())) Fail(number, "not a time: " + rest);
                writer.Timestamp(static_cast<WORD>(id), time);
            } else if (type == TRACE_COLTYPE_WSTRING) {
                writer.WString(static_cast<WORD>(id), Unescape(rest));
            } else if (type == TRACE_COLTYPE_UINT64) {
                char* end = nullptr;
                unsigned long long value = std::strtoull(rest.c_str(), &end, 0);
                if (rest.empty() || *end != '\0') Fail(number, "not a number: " + rest);
                uint8_t data[8];
                // The lowest byte goes first whatever the machine's own order: 258 becomes 02 01
                // and six zero bytes.
                for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
                writer.Column(static_cast<WORD>(id), data, 8);
            } else {
                Fail(number, "column '" + word + "' takes its value with bytes");
            }
        }
    }
    // Closes an event that the description left open at its end. The call is also made when the
    // last event was already ended.
    writer.EndEvent();
}

}  // namespace

int main(int argc, char** argv) {
    bool later = false;
    int arg = 1;
    // The option is recognised as the first argument only; after it exactly two arguments must
    // remain.
    if (arg < argc && std::strcmp(argv[arg], "--later") == 0) {
        later = true;
        ++arg;
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: trcgen [--later] DESCRIPTION OUTPUT\n");
        return 1;
    }
    TraceFileWriter writer(later ? TraceFileLayout::Later : TraceFileLayout::Sql2000);
    try {
        if (std::strcmp(argv[arg], "-") == 0) {
            Generate(std::cin, writer);
        } else {
            std::ifstream in(argv[arg], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "Error:  cannot read '%s'\n", argv[arg]);
                return 2;
            }
            Generate(in, writer);
        }
    } catch (const Failure& failure) {
        std::fprintf(stderr, "Error:  %s\n", failure.text.c_str());
        return 2;
    }
    // The output is saved only after the whole description has been read without a failure, so an
    // error in it leaves an existing output file as it was.
    if (!writer.Save(argv[arg + 1])) {
        std::fprintf(stderr, "Error:  cannot write '%s'\n", argv[arg + 1]);
        return 2;
    }
    return 0;
}
