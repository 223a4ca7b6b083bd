// sorbex-shell: prints what the log reader makes of the bytes of a database
// image, for checks from the shell.
//
//   sorbex-shell value TYPE HEX [--raw] [--wide] [--collation=NAME]
//       the value text of stored bytes (HEX, "0x" optional) of TYPE, a
//       character type's in the code page of the collation NAME
//   sorbex-shell page DATAFILE PAGE
//       the page header and every slot: offset, row type and length
//   sorbex-shell row DATAFILE PAGE SLOT (--columns SPEC | --schema FILE)
//       every column of the row in the slot as the reader formats it
//   sorbex-shell record BACKUPFILE DATABASE LSN (--columns SPEC | --schema FILE)
//       the operation of the log backup's record at LSN ("%08x:%08x:%04x")
//       and its row, or its changes, and its key as the decoder gives them
//   sorbex-shell events BACKUPFILE DATABASE --schema FILE
//       every schema, permission and security event of the log backup: its
//       LSN and short text, then the statement that repeats it and the one
//       that reverses it; the schema file gives the dictionary with the
//       system tables' descriptors
//
// TYPE is a type name as CREATE TABLE writes it (int, decimal(10,2),
// varchar(20), ...) or an xtype number. SPEC lists the table's columns in
// colid order, "name TYPE[@XOFFSET],...": fixed columns are laid out from
// byte 4 in order, bit columns share bytes, variable columns take -1, -2,
// ...; @XOFFSET gives a column's syscolumns xoffset where the layout differs
// (a non-unique clustered key's uniqueifier). A schema file gives the
// descriptor of the page's or the record's object.
//
// Each command is one function of the table below; a new one takes its
// arguments after the command's name and returns the exit code: 0, 1 when
// the reader refused the input, 2 for a usage error.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CSorbex.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "RowSlices.h"
#include "log/SorbexFrame.h"
#include "StringUtil.h"
#include "records/browse.h"
#include "rows/column.h"
#include "rows/dataparser.h"
#include "rows/format.h"
#include "rows/page.h"
#include "log/vlog.h"

namespace {

using Args = std::vector<std::string>;

struct TypeName {
    const char* name;
    uint8_t xtype;
    uint16_t length;  // stored bytes of a fixed type; 0 when the name gives it
};

const TypeName kTypes[] = {
    {"image", XType::kImage, 16},       {"text", XType::kText, 16},
    {"uniqueidentifier", XType::kUniqueIdentifier, 16},
    {"tinyint", XType::kTinyInt, 1},    {"smallint", XType::kSmallInt, 2},
    {"int", XType::kInt, 4},            {"smalldatetime", XType::kSmallDateTime, 4},
    {"real", XType::kReal, 4},          {"money", XType::kMoney, 8},
    {"datetime", XType::kDateTime, 8},  {"float", XType::kFloat, 8},
    {"sql_variant", XType::kSqlVariant, 8016}, {"ntext", XType::kNText, 16},
    {"bit", XType::kBit, 1},            {"decimal", XType::kDecimal, 0},
    {"numeric", XType::kNumeric, 0},    {"smallmoney", XType::kSmallMoney, 4},
    {"bigint", XType::kBigInt, 8},      {"varbinary", XType::kVarBinary, 0},
    {"varchar", XType::kVarChar, 0},    {"binary", XType::kBinary, 0},
    {"char", XType::kChar, 0},          {"timestamp", XType::kTimestamp, 8},
    {"nvarchar", XType::kNVarChar, 0},  {"nchar", XType::kNChar, 0},
};

bool IsVariable(uint8_t xtype) {
    switch (xtype) {
        case XType::kImage: case XType::kText: case XType::kNText: case XType::kSqlVariant:
        case XType::kVarBinary: case XType::kVarChar: case XType::kNVarChar:
            return true;
        default:
            return false;
    }
}

// Bytes of a DECIMAL or NUMERIC of a precision, sign byte included.
uint16_t DecimalLength(unsigned precision) {
    return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

bool ParseNumber(const std::string& text, long lo, long hi, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

// "decimal(10,2)", "varchar(20)", "int" or "56" into the column's type
// fields.
bool ParseType(const std::string& text, CColumn* c) {
    long number = 0;
    if (ParseNumber(text, 0, 255, &number)) {
        c->xtype = static_cast<uint8_t>(number);
        return true;
    }
    const size_t open = text.find('(');
    std::string name = text.substr(0, open);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::vector<long> parameters;
    if (open != std::string::npos) {
        if (text.back() != ')') return false;
        std::string inside = text.substr(open + 1, text.size() - open - 2);
        size_t start = 0;
        for (;;) {
            const size_t comma = inside.find(',', start);
            if (!ParseNumber(inside.substr(start, comma - start), 0, 8000, &number)) return false;
            parameters.push_back(number);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    for (const TypeName& t : kTypes) {
        if (name != t.name) continue;
        c->xtype = t.xtype;
        c->length = t.length;
        if (t.xtype == XType::kDecimal || t.xtype == XType::kNumeric) {
            if (parameters.empty() || parameters[0] < 1 || parameters[0] > 38) return false;
            c->xprec = static_cast<uint8_t>(parameters[0]);
            c->xscale = static_cast<uint8_t>(parameters.size() > 1 ? parameters[1] : 0);
            if (c->xscale > c->xprec) return false;
            c->length = DecimalLength(c->xprec);
        } else if (t.length == 0) {
            const long n = parameters.empty() ? 1 : parameters[0];
            if (n < 1) return false;
            const bool wide = t.xtype == XType::kNVarChar || t.xtype == XType::kNChar;
            c->length = static_cast<uint16_t>(wide ? 2 * n : n);
        } else if (!parameters.empty() && t.xtype != XType::kFloat) {
            return false;
        }
        return true;
    }
    return false;
}

std::vector<uint8_t> ParseHex(const std::string& text, bool* ok) {
    const char* hex = SkipHexPrefix(text.c_str());
    const uint32_t digits = HexTextLength(hex);
    *ok = digits % 2 == 0 && hex + digits == text.c_str() + text.size();
    std::vector<uint8_t> bytes(digits / 2);
    if (*ok && !bytes.empty()) HexTextToBytes(hex, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// The value text into a printable line: the wide form is narrowed back.
std::string ValueText(const CColumn& c, const uint8_t* value, uint32_t length, bool wide, bool raw, bool* ok) {
    std::vector<char> out(2 * (length * 4u + 256u));
    uint8_t type = c.xtype;
    *ok = FormatColumnValue(c, value, length, out.data(), static_cast<uint32_t>(out.size()), wide ? 1 : 0, raw ? 1 : 0,
                            &type) != 0;
    if (!*ok) return std::string();
    if (!wide) {
        if (c.xtype == XType::kImage || c.xtype == XType::kText || c.xtype == XType::kNText)
            return std::string(out.data(), length);
        return std::string(out.data());
    }
    std::string narrow;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        const uint16_t unit = ByteIo::GetU16(reinterpret_cast<const uint8_t*>(out.data()) + i);
        if (unit == 0) break;
        if (unit < 0x80) {
            narrow.push_back(static_cast<char>(unit));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unit);
            narrow += escaped;
        }
    }
    return narrow;
}

int Usage(const char* text) {
    std::fprintf(stderr, "usage: sorbex-shell %s\n", text);
    return 2;
}

int Refused(const std::string& what) {
    std::string reason = SbxGetLastErrorMsg();
    std::fprintf(stderr, "sorbex-shell: %s%s%s\n", what.c_str(), reason.empty() ? "" : ": ", reason.c_str());
    return 1;
}

int ValueCommand(const Args& args) {
    const char* usage = "value TYPE HEX [--raw] [--wide] [--collation=NAME]";
    if (args.size() < 2) return Usage(usage);
    bool raw = false, wide = false;
    std::u16string collation;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--raw") raw = true;
        else if (args[i] == "--wide") wide = true;
        else if (args[i].rfind("--collation=", 0) == 0) collation.assign(args[i].begin() + 12, args[i].end());
        else return Usage(usage);
    }
    CColumn c;
    c.name = u"value";
    if (!ParseType(args[0], &c)) return Usage(usage);
    if (!collation.empty() &&
        !SetColumnCollation(collation.c_str(), &c))
        return Usage(usage);
    bool ok = false;
    const std::vector<uint8_t> bytes = ParseHex(args[1], &ok);
    if (!ok) return Usage(usage);
    const std::string text = ValueText(c, bytes.data(), static_cast<uint32_t>(bytes.size()), wide, raw, &ok);
    if (!ok) return Refused("no value text");
    std::printf("%s\n", text.c_str());
    return 0;
}

// The page through a file proxy of the data file, as the reader reads it.
bool ReadDataPage(const std::string& file, const std::string& number, std::vector<BYTE>& buffer) {
    long page = 0;
    if (!ParseNumber(number, 0, 0x7FFFFFFF, &page)) return false;
    std::u16string path(file.begin(), file.end());
    CLocalFileProxy proxy(path);
    buffer.assign(Page::kSize, 0);
    BYTE* data = buffer.data();
    if (!proxy.IsValid() || !proxy.ReadPage(1, static_cast<uint32_t>(page), 0, &data)) return false;
    if (data != buffer.data()) std::memcpy(buffer.data(), data, Page::kSize);
    return true;
}

const char* RowTypeName(uint8_t type) {
    static const char* const names[] = {"primary",  "forwarded",  "forwarding-stub", "index",
                                        "blob",     "ghost-index", "ghost-data",     "ghost-version"};
    return type < 8 ? names[type] : "none";
}

int PageCommand(const Args& args) {
    if (args.size() != 2) return Usage("page DATAFILE PAGE");
    std::vector<BYTE> page;
    if (!ReadDataPage(args[0], args[1], page)) return Refused("cannot read page " + args[1] + " of " + args[0]);
    const BYTE* p = page.data();
    const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(p + Page::kSlotCountOffset));
    std::printf("page %s type %u object %u slots %d freedata %u fixedlength %u\n", args[1].c_str(),
                p[Page::kTypeOffset], ByteIo::GetU32(p + Page::kObjectIdOffset), slots,
                ByteIo::GetU16(p + Page::kFreeDataOffset), ByteIo::GetU16(p + Page::kFixedLengthOffset));
    // The last byte of every sector holds torn-page bits until they are
    // put back; the slot array ends in one.
    std::vector<BYTE> restored = page;
    std::printf("torn %s\n", CheckTornPage(restored.data()) ? "yes" : "no");
    for (int slot = 0; slot < slots && slot < static_cast<int>(Page::kSize / 2); ++slot) {
        const BYTE* row = nullptr;
        GetRowFromPage(restored.data(), static_cast<uint16_t>(slot), &row);
        const uint16_t offset =
            ByteIo::GetU16(restored.data() + Page::kSlotArrayEnd - 2u * static_cast<uint32_t>(slot));
        if (row == nullptr) {
            std::printf("slot %d offset %u no row\n", slot, offset);
            continue;
        }
        const uint8_t type = GetRowType(row);
        std::printf("slot %d offset %u status 0x%02x %s length %u\n", slot, offset, row[0], RowTypeName(type),
                    GetRowLength(row, static_cast<uint32_t>(restored.data() + Page::kSize - row)));
    }
    return 0;
}

// "name TYPE[@XOFFSET],..." into a descriptor with the server's layout.
bool DescribeColumns(const std::string& spec, CColumnDesc* desc, std::vector<std::u16string>* names) {
    std::vector<std::string> items;
    size_t start = 0, depth = 0;
    for (size_t i = 0; i <= spec.size(); ++i) {
        if (i < spec.size() && spec[i] == '(') ++depth;
        if (i < spec.size() && spec[i] == ')' && depth > 0) --depth;
        if (i == spec.size() || (spec[i] == ',' && depth == 0)) {
            items.push_back(spec.substr(start, i - start));
            start = i + 1;
        }
    }
    names->reserve(items.size());
    int16_t offset = Row::kFixedDataOffset, variable = 0, bitOffset = 0;
    int bitsLeft = 0;
    uint8_t nextBit = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        const size_t blank = item.find(' ', item.find_first_not_of(' '));
        if (blank == std::string::npos) return false;
        const std::string name = item.substr(item.find_first_not_of(' '), blank - item.find_first_not_of(' '));
        std::string type = item.substr(item.find_first_not_of(' ', blank));
        while (!type.empty() && type.back() == ' ') type.pop_back();
        long given = 0;
        bool hasOffset = false;
        const size_t at = type.find('@');
        if (at != std::string::npos) {
            if (!ParseNumber(type.substr(at + 1), -8000, 8000, &given)) return false;
            hasOffset = true;
            type.resize(at);
        }
        CColumn c;
        if (!ParseType(type, &c)) return false;
        names->emplace_back(name.begin(), name.end());
        c.name = names->back().c_str();
        c.colid = static_cast<uint16_t>(i + 1);
        if (IsVariable(c.xtype)) {
            c.xoffset = static_cast<int16_t>(-(++variable));
        } else if (c.xtype == XType::kBit) {
            if (bitsLeft == 0) {
                bitOffset = offset++;
                bitsLeft = 8;
                nextBit = 0;
            }
            c.xoffset = bitOffset;
            c.bitpos = nextBit++;
            --bitsLeft;
        } else {
            c.xoffset = offset;
            offset = static_cast<int16_t>(offset + c.length);
        }
        if (hasOffset) c.xoffset = static_cast<int16_t>(given);
        if (!desc->AddColumnInfo(c)) return false;
    }
    return !items.empty() && desc->BuildLayout(0) != 0;
}

// The descriptor of an object from "--columns SPEC" or "--schema FILE":
// 0 with it, else the exit code (the usage or the refusal printed).
struct DescriptorSource {
    std::unique_ptr<CColDescHash> schema;
    std::unique_ptr<CColumnDesc> own;
    std::vector<std::u16string> names;
    const CColumnDesc* desc = nullptr;

    int Find(const std::string& option, const std::string& value, uint32_t objectId, const char* usage) {
        if (option == "--columns") {
            own.reset(new CColumnDesc(nullptr, 8));
            if (!DescribeColumns(value, own.get(), &names)) return Usage(usage);
            desc = own.get();
            return 0;
        }
        schema.reset(new CColDescHash(std::u16string(value.begin(), value.end()), "", nullptr));
        if (!schema->IsLoaded()) return Refused("cannot read the schema file " + value);
        CColumnDesc* found = nullptr;
        if (!schema->GetColumnDesc(objectId, &found))
            return Refused("the schema file does not describe object " + std::to_string(objectId));
        desc = found;
        return 0;
    }
};

int RowCommand(const Args& args) {
    const char* usage = "row DATAFILE PAGE SLOT (--columns SPEC | --schema FILE)";
    if (args.size() != 5 || (args[3] != "--columns" && args[3] != "--schema")) return Usage(usage);
    long slot = 0;
    if (!ParseNumber(args[2], 0, 4095, &slot)) return Usage(usage);
    std::vector<BYTE> page;
    if (!ReadDataPage(args[0], args[1], page)) return Refused("cannot read page " + args[1] + " of " + args[0]);
    CheckTornPage(page.data());
    const uint32_t objectId = ByteIo::GetU32(page.data() + Page::kObjectIdOffset);

    DescriptorSource source;
    if (const int refused = source.Find(args[3], args[4], objectId, usage)) return refused;
    const CColumnDesc* desc = source.desc;
    const BYTE* row = nullptr;
    GetRowFromPage(page.data(), static_cast<uint16_t>(slot), &row);
    if (row == nullptr) return Refused("slot " + args[2] + " holds no row");
    const uint8_t type = GetRowType(row);
    if (type != Row::kPrimary && type != Row::kForwarded && type != Row::kGhostData) {
        std::printf("row %s\n", RowTypeName(type));
        return 0;
    }
    const uint32_t rowBytes = static_cast<uint32_t>(page.data() + Page::kSize - row);
    std::printf("row %s length %u object %u\n", RowTypeName(type), GetRowLength(row, rowBytes), objectId);
    int result = 0;
    for (uint32_t i = 0; i < desc->GetColCnt(); ++i) {
        const CColumn& c = desc->GetColumn(i);
        char typeName[64];
        if (!FormatColumnType(c.xtype, c.length, c.xprec, c.xscale, typeName, sizeof typeName))
            std::snprintf(typeName, sizeof typeName, "%u", c.xtype);
        std::string name;
        for (const char16_t* n = c.name; n != nullptr && *n != 0; ++n) name.push_back(static_cast<char>(*n));
        const SorbexTesting::ColumnSlice s = SorbexTesting::SliceColumn(row, rowBytes, *desc, i);
        if (!s.ok) {
            std::printf("%s %s (not in the row)\n", name.c_str(), typeName);
            result = 1;
            continue;
        }
        if (s.null) {
            std::printf("%s %s NULL\n", name.c_str(), typeName);
            continue;
        }
        bool ok = false;
        const std::string text = ValueText(c, s.value, s.length, false, false, &ok);
        if (!ok) {
            std::printf("%s %s (no text: %s)\n", name.c_str(), typeName, SbxGetLastErrorMsg().c_str());
            result = 1;
            continue;
        }
        std::printf("%s %s %s\n", name.c_str(), typeName, text.c_str());
    }
    return result;
}

// "%08x:%08x:%04x", as the reader writes an LSN.
bool ParseLsn(const std::string& text, LSN* lsn) {
    if (text.size() != 22) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i == 8 || i == 17 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned vlf = 0, block = 0, slot = 0;
    if (std::sscanf(text.c_str(), "%8x:%8x:%4x", &vlf, &block, &slot) != 3) return false;
    *lsn = LSN{vlf, block, static_cast<uint16_t>(slot)};
    return true;
}

std::string Narrow(const char16_t* text) {
    std::string s;
    for (; text != nullptr && *text != 0; ++text) s.push_back(static_cast<char>(*text));
    return s;
}

// The decoded columns of a row record, the changes of a modify record and
// the key, as the decoder's getters give them; 1 when one failed.
int PrintDecoded(CDataParser& parser, uint8_t opcode) {
    int end = 0;
    const char16_t* name = nullptr;
    if (opcode == LOP_INSERT_ROWS || opcode == LOP_DELETE_ROWS) {
        for (;;) {
            const char* value = nullptr;
            if (!parser.GetNextColumnData(0, &name, &value, &end)) return Refused("no column text");
            if (end) break;
            std::printf("column %s = %s\n", Narrow(name).c_str(), value);
        }
    } else {
        for (;;) {
            const char *before = nullptr, *after = nullptr;
            if (!parser.GetNextModifyData(0, &name, &before, &after, &end)) return Refused("no change text");
            if (end) break;
            std::printf("change %s = %s -> %s\n", Narrow(name).c_str(), before, after);
        }
    }
    for (;;) {
        const char* value = nullptr;
        if (!parser.GetNextKeyData(&name, &value, &end)) return Refused("no key text");
        if (end) break;
        std::printf("key %s = %s\n", Narrow(name).c_str(), value);
    }
    return 0;
}

int RecordCommand(const Args& args) {
    const char* usage = "record BACKUPFILE DATABASE LSN (--columns SPEC | --schema FILE)";
    LSN wanted{};
    if (args.size() != 5 || (args[3] != "--columns" && args[3] != "--schema") || !ParseLsn(args[2], &wanted))
        return Usage(usage);
    const std::u16string file(args[0].begin(), args[0].end());
    const char16_t* names[] = {file.c_str()};
    CVlog vlog;
    if (vlog.AttachBackups(args[1].c_str(), 1, names) != 1 || vlog.Rewind() != 1) {
        const int refused = Refused("cannot attach the log backup " + args[0] + " of database " + args[1]);
        vlog.ReleaseBackupProxies();
        return refused;
    }
    const uint8_t* record = nullptr;
    LSN lsn{};
    int result = 0;
    for (;;) {
        if (!vlog.GetNextRecord(&record, &lsn)) {
            result = Refused("cannot read the log backup " + args[0]);
            break;
        }
        if (record == nullptr) {
            SbxSetLastErrorMsg("");
            result = Refused("no record at " + args[2] + " in " + args[0]);
            break;
        }
        if (lsn.vlfNum == wanted.vlfNum && lsn.blockNum == wanted.blockNum && lsn.slotNum == wanted.slotNum) break;
    }
    if (result == 0) {
        LOGREC_HDR h{};
        BuildLogRecord(lsn, record, &h, nullptr);
        char op[kOpNameBytes], context[kOpNameBytes];
        GetOpcodeName(h.opcode, op, sizeof op);
        GetContextName(h.context, context, sizeof context);
        const uint32_t objectId = ByteIo::GetU32(h.rowLocator + (kRowObjectIdOffset - kRowLocatorOffset));
        if (!IsRowOperation(h.opcode)) {
            std::printf("record %s %s %s\n", LsnToString(lsn), op, context);
        } else {
            std::printf("record %s %s %s object %u\n", LsnToString(lsn), op, context, objectId);
            DescriptorSource source;
            result = source.Find(args[3], args[4], objectId, usage);
            if (result == 0) {
                CDataParser parser(nullptr, source.desc, nullptr);
                if (parser.Initialize() != 1 ||
                    parser.DecodeData(h, 0, nullptr, args[1].c_str(), nullptr, nullptr, nullptr) != 1)
                    result = Refused("cannot decode the record at " + args[2]);
                else
                    result = PrintDecoded(parser, h.opcode);
            }
        }
    }
    vlog.ReleaseBackupProxies();
    return result;
}

int EventsCommand(const Args& args) {
    const char* usage = "events BACKUPFILE DATABASE --schema FILE";
    if (args.size() != 4 || args[2] != "--schema") return Usage(usage);
    const std::u16string file(args[0].begin(), args[0].end());
    const std::u16string schema(args[3].begin(), args[3].end());
    const char16_t* names[] = {file.c_str()};
    CSorbex handle;
    if (!handle.DictionaryConnect(schema.c_str())) return Refused("cannot read the schema file " + args[3]);
    int32_t internal = 0, flag = 0, complete = 0;
    if (!handle.AttachVirtualLog(args[1].c_str(), 0, 0, 1, names, &internal, &flag, &complete))
        return Refused("cannot attach the log backup " + args[0] + " of database " + args[1]);
    handle.ScanForDbEvents(1);
    auto text = [](const void* t) {
        return t != nullptr ? WideStringToTString(static_cast<const char16_t*>(t)) : std::string("(none)");
    };
    int result = 0;
    for (;;) {
        LOGREC_HDR record{};
        int eof = 0;
        if (!handle.GetNextLogRecord(&record, 1, &eof)) {
            result = Refused("cannot read the log backup " + args[0]);
            break;
        }
        if (eof) break;
        if (!record.dbEventPending) continue;
        const std::string lsn = LsnToString(record.lsn);
        LOGREC_HDR event{};
        if (!handle.GetDbEvent(&event, 1)) {
            std::string reason = SbxGetLastErrorMsg();
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
            std::printf("event %s failed: %s\n", lsn.c_str(), reason.c_str());
            continue;
        }
        std::printf("event %s %s\n", lsn.c_str(), text(event.body).c_str());
        std::printf("  redo %s\n", text(event.rowId).c_str());
        std::printf("  undo %s\n", text(event.eventText2).c_str());
    }
    handle.Disconnect();
    return result;
}

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const Args& args);
};

const Command kCommands[] = {
    {"value", "value TYPE HEX [--raw] [--wide] [--collation=NAME]", ValueCommand},
    {"page", "page DATAFILE PAGE", PageCommand},
    {"row", "row DATAFILE PAGE SLOT (--columns SPEC | --schema FILE)", RowCommand},
    {"record", "record BACKUPFILE DATABASE LSN (--columns SPEC | --schema FILE)", RecordCommand},
    {"events", "events BACKUPFILE DATABASE --schema FILE", EventsCommand},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        const Args args(argv + 2, argv + argc);
        for (const Command& c : kCommands)
            if (std::strcmp(argv[1], c.name) == 0) return c.run(args);
    }
    for (const Command& c : kCommands) std::fprintf(stderr, "usage: sorbex-shell %s\n", c.usage);
    return 2;
}
