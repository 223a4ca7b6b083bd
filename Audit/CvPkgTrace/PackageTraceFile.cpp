#include "PackageTraceFile.h"

#include <cstring>
#include <optional>

#include "AuditConfig.h"
#include "AuditDataSink.h"
#include "CodePage.h"
#include "CvException.h"
#include "DataFileStatus.h"
#include "Logger.h"
#include "Path.h"
#include "StringUtil.h"
#include "TraceEventHandler.h"
#include "TraceFileReader.h"

namespace {

constexpr DWORD kClassException = 33;
constexpr DWORD kClassStatementStarting = 40;
constexpr DWORD kClassSpStatementStarting = 44;
constexpr DWORD kClassObjectPermission = 114;
constexpr DWORD kClassInteractiveEnd = 5;

const char kUsage[] =
    "usage:\n"
    "    CvPkgTrace -h                           -- print this message\n"
    "    CvPkgTrace -f <filename> -i <instance>  -- package trace file\n"
    "\n"
    "Additional options:\n"
    "    -s <trace-id>\n"
    "        Provides the number of the successor trace (the trace\n"
    "        that was started to take over auditing after this one\n"
    "        stopped).  If this option is present, CvPkgTrace only\n"
    "        processes records up to the time when this successor\n"
    "        trace was started, then stops.\n"
    "\n"
    "    -x \"YYYY-MM-DD hh:mm:ss.msec\"\n"
    "        Specifies the time that the successor trace was started,\n"
    "        if any.  The timestamp provided with -x must be the\n"
    "        timestamp immediately before the successor trace starts,\n"
    "        not after.\n"
    "\n"
    "    --truncated\n"
    "        Specifies that the trace file may be truncated.  (This\n"
    "        suppresses the usual error message generated when the\n"
    "        program unexpectedly reaches the end of the file.)\n"
    "\n";

std::string Narrow(const char16_t* text) { return StrEncode(std::u16string(text), CP_UTF8); }

bool EqualsIgnoringCase(const char16_t* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char16_t x = *a, y = static_cast<char16_t>(static_cast<unsigned char>(*b));
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return *a == 0 && *b == 0;
}

bool IsDecimal(const char16_t* text) {
    if (*text == 0) return false;
    for (; *text; ++text)
        if (*text < u'0' || *text > u'9') return false;
    return true;
}

std::u16string Column(bool present, const char16_t* text) { return present ? std::u16string(text) : std::u16string(); }

}  // namespace

void PrintUsage(FILE* out) { std::fputs(kUsage, out); }

bool ParseTimestampOption(const char16_t* text, SYSTEMTIME& time) {
    if (std::u16string(text).size() != 23) return false;
    const std::string narrow = Narrow(text);
    unsigned year, month, day, hour, minute, second, msec;
    if (std::sscanf(narrow.c_str(), "%u-%u-%u %u:%u:%u.%u", &year, &month, &day, &hour, &minute, &second, &msec) !=
        7)
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || msec > 999)
        return false;
    time = SYSTEMTIME{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(msec);
    return true;
}

bool ParseOptions(int argc, const char16_t* const* argv, PkgTraceOptions& options, FILE* out) {
    options = PkgTraceOptions{};
    bool successorIdGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char16_t* arg = argv[i];
        const std::string shown = Narrow(arg);
        if (arg[0] != u'-' && arg[0] != u'/') {
            std::fprintf(out, "Unexpected argument \"%s\"\n", shown.c_str());
            return false;
        }
        if (EqualsIgnoringCase(arg, "--truncated") || EqualsIgnoringCase(arg, "/truncated")) {
            if (options.truncated) {
                std::fprintf(out, "Option %s was specified more than once\n", shown.c_str());
                return false;
            }
            options.truncated = true;
            continue;
        }
        const char16_t* letter = arg + 1;
        auto value = [&](const char* missing) -> const char16_t* {
            if (i + 1 >= argc) {
                std::fputs(missing, out);
                return nullptr;
            }
            return argv[++i];
        };
        auto once = [&](bool given) {
            if (given) std::fprintf(out, "Option %s was specified more than once\n", shown.c_str());
            return !given;
        };
        if (EqualsIgnoringCase(letter, "h")) {
            options.help = true;
        } else if (EqualsIgnoringCase(letter, "f")) {
            if (!once(options.file != nullptr)) return false;
            if (!(options.file = value("-f must be followed by a filename\n"))) return false;
        } else if (EqualsIgnoringCase(letter, "i")) {
            if (!once(options.instance != nullptr)) return false;
            if (!(options.instance = value("-i must be followed by the instance name\n"))) return false;
        } else if (EqualsIgnoringCase(letter, "x")) {
            if (!once(options.successorTimeGiven)) return false;
            const char16_t* text = value("-x must be followed by a timestamp\n");
            if (!text) return false;
            if (!ParseTimestampOption(text, options.successorTime)) {
                std::fputs("Format of timestamp after -x is incorrect\n", out);
                return false;
            }
            options.successorTimeGiven = true;
        } else if (EqualsIgnoringCase(letter, "s")) {
            if (!once(successorIdGiven)) return false;
            const char16_t* text = value("-s must be followed by a number\n");
            if (!text) return false;
            if (!IsDecimal(text)) {
                std::fputs("-s must be followed by a trace id number\n", out);
                return false;
            }
            // Digits beyond a u32 are not a trace id either.
            unsigned long long id = std::strtoull(Narrow(text).c_str(), nullptr, 10);
            if (std::u16string(text).size() > 10 || id > 0xFFFFFFFFull) {
                std::fputs("-s must be followed by a trace id number\n", out);
                return false;
            }
            if (id == 0) {
                std::fputs("Invalid trace id number: 0\n", out);
                return false;
            }
            options.successorTraceId = static_cast<DWORD>(id);
            successorIdGiven = true;
        } else {
            std::fprintf(out, "Unrecognized option \"%s\"\n", shown.c_str());
            return false;
        }
    }
    if (options.help) {
        if (options.instance || options.file || options.truncated) {
            std::fputs("-h not allowed in combination with other options\n", out);
            return false;
        }
        return true;
    }
    if (!options.file) {
        std::fputs("-f option is required\n", out);
        return false;
    }
    if (successorIdGiven != options.successorTimeGiven) {
        std::fputs("-x and -s must be specified together or not at all\n", out);
        return false;
    }
    if (!options.instance) {
        std::fputs("-i option is required\n", out);
        return false;
    }
    return true;
}

void ReadTraceEvents(TraceEventSource& reader, TraceEventListener& listener) {
    listener.Begin();
    for (;;) {
        const TraceFileEvent* e = reader.ReadEvent();
        if (e == nullptr || e->EventClass == kClassInteractiveEnd) {
            listener.OnEndOfFile(reader.GetEndKind());
            listener.End();
            return;
        }
        if (!e->HasStartTime)
            throw Corvane::FileFormatException(
                "A timestamp was expected for an event, but none was found.  This usually indicates the file was "
                "truncated.");
        const DWORD spid = e->HasSpid ? e->Spid : 0;
        switch (e->EventClass) {
        case kClassObjectPermission: {
            if (!e->HasDatabaseName || !e->HasOwnerName || !e->HasObjectName) {
                CvDebug("An event was skipped because it was missing a required field.");
                break;
            }
            listener.OnPermEvent(e->StartTime, spid, Column(e->HasText, e->Text),
                                 e->HasPermissions ? e->Permissions : 0, e->HasSuccess && e->Success != 0,
                                 e->DatabaseName, std::char_traits<char16_t>::length(e->DatabaseName), e->OwnerName,
                                 std::char_traits<char16_t>::length(e->OwnerName), e->ObjectName,
                                 std::char_traits<char16_t>::length(e->ObjectName));
            break;
        }
        case kClassStatementStarting:
        case kClassSpStatementStarting:
            listener.OnStmtStartEvent(e->StartTime, spid, Column(e->HasApplicationName, e->ApplicationName),
                                      static_cast<uint16_t>(e->HasDatabaseId ? e->DatabaseId : 0),
                                      Column(e->HasText, e->Text), e->EventClass == kClassSpStatementStarting);
            break;
        case kClassException:
            listener.OnExceptionEvent(spid, Column(e->HasText, e->Text));
            break;
        default:
            break;
        }
    }
}

void ProcessTraceFile(TraceEventSource& reader, IAuditConfig& config, DataFileStatusSink& status) {
    VadFileWriter writer(&config, &status);
    CVantrelTraceEventHandler handler(&config, &writer);
    ReadTraceEvents(reader, handler);
}

void PackageTraceFile::Run(TraceEventSource& reader, const char16_t* instanceName) {
    CDataFileStatus status(instanceName);
    CAuditConfig config(instanceName);
    config.Load();
    ProcessTraceFile(reader, config, status);
}

int PkgTraceMain(int argc, const char16_t* const* argv) {
    logger.SetStderrThreshold(LogWarning);
    PkgTraceOptions options;
    if (!ParseOptions(argc, argv, options, stdout)) {
        std::fflush(stdout);
        PrintUsage(stderr);
        return 1;
    }
    if (options.help) {
        PrintUsage(stdout);
        return 0;
    }
    try {
        Path file(options.file);
        std::optional<SYSTEMTIME> successorTime;
        if (options.successorTimeGiven) successorTime = options.successorTime;
        PkgTraceFileReader reader(file, options.successorTraceId, successorTime, options.truncated);
        PackageTraceFile::Run(reader, options.instance);
        return 0;
    } catch (const CvException& e) {
        std::fprintf(stderr, "Error:  %s\n", e.GetMessage());
        return 2;
    }
}
