/*
 * Turns the command line into a RestoreOptions and explains the usage when that fails.
 * ParseRestoreOptions looks up each option by name with its own scan of the arguments, so their
 * order is free and unknown arguments are ignored. The password is handled before everything else
 * and is wiped from each place where this code held it. Checking stops at the first error, which
 * is printed together with the usage text.
 */
#include "RestoreOptions.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ConsoleSecret.h"
#include "TimeUtil.h"

namespace {

// One option as found on the command line: present, its value, and the
// argument that holds the value (null when there is none).
struct Found {
    bool present = false;
    std::string value;
    char* valueArgument = nullptr;
    // Where the value begins inside valueArgument: 0 when it is an argument of its own, otherwise
    // past the name and blanks. ParseRestoreOptions uses it to wipe the value and not the name.
    size_t valueOffset = 0;
};

// An argument that begins with the name (ignoring case) is the option; its
// value is the rest of that argument after leading blanks, or the next
// argument when nothing follows the name. The first such argument counts.
Found FindOption(int argc, char** argv, const char* name) {
    Found found;
    const size_t length = std::strlen(name);
    for (int i = 0; i < argc; ++i) {
        char* argument = argv[i];
        // Only the beginning is compared, so no option name may be the beginning of another: a new
        // "/ListAll" would also switch on "/List".
        if (argument == nullptr || strncasecmp(argument, name, length) != 0) continue;
        found.present = true;
        const char* rest = argument + length;
        while (*rest == ' ' || *rest == '\t') ++rest;
        // For the single argument "/DestDB  copy" the name takes 7 characters and the blanks 2, so
        // the value is "copy" at offset 9.
        if (*rest != '\0') {
            found.value = rest;
            found.valueArgument = argument;
            found.valueOffset = static_cast<size_t>(rest - argument);
        } else if (i + 1 < argc && argv[i + 1] != nullptr) {
            // Taken without a look at its content, even if it is the next option. Callers that
            // need a real value check it; switches such as /List use only the present flag.
            found.value = argv[i + 1];
            found.valueArgument = argv[i + 1];
        }
        return found;
    }
    return found;
}

// Always returns false, so a caller can report and leave in one statement. A null message prints
// the usage alone.
bool Fail(const char* message) {
    if (message) std::fputs(message, stdout);
    PrintUsage();
    return false;
}

// A server or database name: present, not empty and not another option.
bool NameOption(int argc, char** argv, const char* name, std::string& value) {
    Found found = FindOption(argc, argv, name);
    char message[96];
    if (!found.present) {
        std::snprintf(message, sizeof message, "Missing the %s parameter\n", name);
        return Fail(message);
    }
    // In "/SrcRepServer /SrcRepDB x" the value found for the server is "/SrcRepDB"; the leading
    // slash shows that the real one was left out.
    if (found.value.empty() || found.value[0] == '/') {
        std::snprintf(message, sizeof message, "Invalid %s parameter\n", name);
        return Fail(message);
    }
    value = found.value;
    return true;
}

bool TimeOption(int argc, char** argv, const char* name, SYSTEMTIME& value) {
    Found found = FindOption(argc, argv, name);
    char message[96];
    if (!found.present) {
        std::snprintf(message, sizeof message, "Missing the %s parameter\n", name);
        return Fail(message);
    }
    // Parsed into a local, so the caller's time changes only when the whole value was accepted.
    SYSTEMTIME parsed{};
    // Demanding a leading digit rejects a following option taken as the value before the time
    // parser sees it.
    if (found.value.empty() || !std::isdigit(static_cast<unsigned char>(found.value[0])) ||
        !StringToSYSTEMTIME(parsed, found.value.c_str())) {
        std::snprintf(message, sizeof message, "Invalid %s parameter\n", name);
        return Fail(message);
    }
    value = parsed;
    return true;
}

}  // namespace

// Wipes the password whenever an options object goes away, on the error paths as well.
RestoreOptions::~RestoreOptions() { WipeString(destPassword); }

void PrintUsage() {
    std::printf("Usage: cvrestore.exe [/List|/Restore] [/SrcRepServer repSrv] [/SrcRepDB repdb] [/StartTime "
                "startTime] [/EndTime endTime] [/DestServer server] [/DestDB dbname] [/DestLogin login] [/DestPwd "
                "password]\n\n");
    std::printf("\t/List         - list archive files in associated time range\n");
    std::printf("\t/Restore      - restore repository from archive files\n\n");
    std::printf("If /Restore, all of the following switches are mandatory.\n");
    std::printf("If /List, all of the following switches except those starting with 'Dest'\nare mandatory.\n\n");
    std::printf("\t/SrcRepServer - the server that hosts the repository to restore\n");
    std::printf("\t/SrcRepDB     - the database that hosts the repository to restore\n");
    std::printf("\t/StartTime    - the start timestamp for the restoration timerange\n");
    std::printf("\t/EndTime      - the end timestamp for the restoration\n");
    std::printf("\t/DestServer   - the destination server to which data is restored\n");
    std::printf("\t/DestDB       - the destination database to which data is restored\n");
    std::printf("\t/DestLogin    - the login to the destination server\n");
    std::printf("\t/DestPwd      - the password to the destination server\n");
    std::printf("\t/Prompt       - ask for the password to the destination server without showing it\n\n");
    std::printf("A password given with /DestPwd can be seen by other users of this machine; use /Prompt or the\n"
                "%s environment variable instead.\n",
                kDestPasswordVariable);
}

// On false, options may be partly filled and the usage has been printed. The destination options
// are read only for a restore.
bool ParseRestoreOptions(int argc, char** argv, RestoreOptions& options) {
    // Done before the assignment, which would replace the old password without wiping it.
    WipeString(options.destPassword);
    options = RestoreOptions{};
    // The password leaves argv first, whatever else is wrong.
    Found password = FindOption(argc, argv, "/DestPwd");
    if (password.present) {
        options.destPassword = password.value;
        options.passwordOnCommandLine = true;
        // Only the value is wiped, from its offset on, because it may share an argument with the
        // option name. It happens even for a plain listing, where the password is not used.
        if (password.valueArgument) WipeArgument(password.valueArgument + password.valueOffset);
        // Found has no wiping destructor, so this copy must be cleared by hand.
        WipeString(password.value);
    }
    // Only the program name was given, so the usage is shown without an error message.
    if (argc < 2) return Fail(nullptr);

    options.list = FindOption(argc, argv, "/List").present;
    options.restore = FindOption(argc, argv, "/Restore").present;
    if (!options.list && !options.restore) return Fail("/List or /Restore must be chosen\n");

    if (!NameOption(argc, argv, "/SrcRepServer", options.srcServer)) return false;
    if (!NameOption(argc, argv, "/SrcRepDB", options.srcDatabase)) return false;
    // Retired options are refused rather than ignored, so an old script fails visibly instead of
    // running without the name it passed.
    if (FindOption(argc, argv, "/SrcRepName").present)
        return Fail("The /SrcRepName parameter is no longer supported.\n");
    if (!TimeOption(argc, argv, "/StartTime", options.start)) return false;
    if (!TimeOption(argc, argv, "/EndTime", options.end)) return false;
    // A listing alone is complete here; destination options on its command line are neither
    // checked nor stored, apart from the password taken above.
    if (!options.restore) return true;

    if (!NameOption(argc, argv, "/DestServer", options.destServer)) return false;
    if (!NameOption(argc, argv, "/DestDB", options.destDatabase)) return false;
    Found login = FindOption(argc, argv, "/DestLogin");
    if (login.present) options.destLogin = login.value;
    options.prompt = FindOption(argc, argv, "/Prompt").present;
    if (FindOption(argc, argv, "/DestRepName").present)
        return Fail("The /DestRepName parameter is no longer supported.\n");
    return true;
}
