/*
 * Turns the argument vector into g_run, the run's parameters, and sets the report flags to suit
 * the form used. A first argument that begins with a hyphen selects the interactive form, where
 * Scan cuts the text into options and ScanInteractive checks and stores them; otherwise the
 * arguments are positional and the credentials come from the agent's settings. ValidateInput works
 * on the filled g_run, so it must follow a successful parse.
 */
#include "CommandLine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "AuditAgentConfiguration.h"
#include "Reporting.h"

RunParameters g_run;

namespace {

// Overwrites a value's characters in argv, so that it does not stay where
// other users can read the process's command line.
void Wipe(char* text, size_t length) {
    for (size_t i = 0; i < length && text[i]; ++i) text[i] = 'x';
}

// The password of an SQL login when -P was not given: the environment
// variable, else a prompt on the terminal without echo, else empty.
std::string ReadPassword(const std::string& login) {
    // A variable that is set but empty still counts as an answer: the password is then empty and
    // no prompt appears.
    if (const char* value = std::getenv(kPasswordVariable)) return value;
    // The terminal is opened directly, so the prompt works with standard input or output
    // redirected. A process without a terminal gets an empty password.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) return std::string();
    std::fprintf(tty, "Password for login %s: ", login.c_str());
    std::fflush(tty);
    termios saved{}, quiet{};
    bool echoOff = tcgetattr(fileno(tty), &saved) == 0;
    if (echoOff) {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        // TCSAFLUSH also discards input typed before the prompt, which would otherwise be read as
        // the password.
        tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
    }
    char line[kMaxParameterValue + 2] = {};
    bool read = std::fgets(line, sizeof line, tty) != nullptr;
    if (echoOff) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
    // With echo off the user's Enter key does not move the cursor, so the line break is written
    // here.
    std::fputc('\n', tty);
    std::fclose(tty);
    std::string password = read ? line : "";
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    // explicit_bzero is not optimised away as a plain memset of a dying buffer could be.
    explicit_bzero(line, sizeof line);
    return password;
}

struct Option {
    char letter;
    std::string value;
    char* source;  // where the value stands in argv, to wipe a password
};

// Walks with a cursor of argument i and offset pos, because one argument may hold several options.
// For "-Q -Ssrv", Q is read at 0, the blank at 2 is skipped, and the hyphen at 3 means that Q has
// no value. The next round reads S at 4 and takes "srv" from 5 to the end.
bool Scan(int argc, char** argv, std::vector<Option>& options) {
    int i = 1;
    size_t pos = 0;
    while (i < argc) {
        char* arg = argv[i];
        size_t length = std::strlen(arg);
        if (pos >= length) {
            ++i;
            pos = 0;
            continue;
        }
        if (arg[pos] != '-' || pos + 1 >= length) {
            LastErrorString().Format("Argument not proceeded by a hyphen %s\n", arg);
            return false;
        }
        Option option{(char)std::toupper((unsigned char)arg[pos + 1]), std::string(), nullptr};
        pos += 2;
        if (pos < length) {
            if (arg[pos] == ' ') ++pos;
            if (pos < length && arg[pos] == '"') ++pos;
            if (pos < length && arg[pos] != '-') {
                const char* start = arg + pos;
                // The quote is looked for before the blank, so a quoted value in the same argument
                // may contain blanks.
                const char* end = std::strchr(start, '"');
                if (!end) end = std::strchr(start, ' ');
                if (!end) end = arg + length;
                option.value.assign(start, end);
                option.source = arg + pos;
                pos = (size_t)(end - arg) + (end < arg + length ? 1 : 0);
            }
        } else if (i + 1 < argc) {
            // The cursor moves on even when the next argument is an option itself: with pos at 0,
            // the next round reads it from its hyphen. A value found here keeps its blanks, as
            // only a quote or the end of the argument ends it.
            ++i;
            pos = 0;
            arg = argv[i];
            length = std::strlen(arg);
            if (arg[0] != '-') {
                size_t start = arg[0] == '"' ? 1 : 0;
                const char* end = std::strchr(arg + start, '"');
                const char* first = arg + start;
                if (!end) end = arg + length;
                option.value.assign(first, end);
                option.source = arg + start;
                pos = (size_t)(end - arg) + (end < arg + length ? 1 : 0);
            }
        }
        if (option.value.size() >= kMaxParameterValue) {
            LastErrorString().Format("Parameter value is too long %s\n", option.value.c_str());
            return false;
        }
        options.push_back(std::move(option));
        while (pos < length && arg[pos] == ' ') ++pos;
        if (pos >= length) {
            ++i;
            pos = 0;
        }
    }
    return true;
}

bool ScanInteractive(int argc, char** argv) {
    std::vector<Option> options;
    if (!Scan(argc, argv, options)) return false;
    bool passwordGiven = false;
    for (Option& o : options) {
        const char* emptyText = nullptr;
        switch (o.letter) {
            case 'H':
            case '?':
                LastErrorString() = "";
                return false;
            case 'C': emptyText = "No configuration database name specified after -C. Use corvane for Vantrel V2 and msdb for V1,\n"; break;
            case 'I': emptyText = "Intermediate file directory not supplied after -I.\n"; break;
            case 'L': emptyText = "Please specify a Login name after -L.\n"; break;
            case 'P': emptyText = "Password not supplied after -P.\n"; break;
            case 'S': emptyText = "Please specify an Audited Server name after -S.\n"; break;
            // This continue belongs to the for loop, so -Q skips the check for an empty value.
            case 'Q': g_ReportErrorsOnly = 1; continue;
            default:
                LastErrorString().Format("Unknown argument %c passed to CvExport.\n", o.letter);
                return false;
        }
        // emptyText is set by now, since the letters without one have returned or continued.
        if (o.value.empty()) {
            LastErrorString() = emptyText;
            return false;
        }
        switch (o.letter) {
            case 'C': g_run.configDatabase = o.value; break;
            case 'I': g_run.intermediateFileDirectory = o.value; break;
            case 'L': g_run.login = o.value; break;
            case 'P':
                g_run.password = o.value;
                passwordGiven = true;
                // g_run has its copy already, so both the characters in argv and the option's own
                // copy can be overwritten.
                if (o.source) Wipe(o.source, o.value.size());
                explicit_bzero(o.value.data(), o.value.size());
                break;
            case 'S':
                g_run.targetServer = o.value;
                g_run.auditConfigServer = o.value;
                break;
        }
    }
    // Decided after the loop because -P may stand before or after -L. Without a login no password
    // is asked for.
    if (passwordGiven)
        std::fputs("Warning: a password given with -P can be seen by other users of this computer. Leave -P out "
                   "to be asked for it, or set " "VANTREL_SQL_PASSWORD" ".\n",
                   stderr);
    else if (!g_run.login.empty())
        g_run.password = ReadPassword(g_run.login);
    return true;
}

}  // namespace

bool ParseCmdLine(int argc, char** argv) {
    if (argc < 2) return false;
    if (argv[1] && argv[1][0] == '-') {
        // A faulty command line is only printed.
        int mail = g_ReportViaEmail;
        g_ReportViaEmail = 0;
        g_ReportToLog = 0;
        bool ok = ScanInteractive(argc, argv);
        if (ok) {
            // A failed parse leaves both flags at 0; success turns the log on and gives mail back
            // its earlier setting.
            g_ReportToLog = 1;
            g_ReportViaEmail = mail;
        }
        return ok;
    }
    return ParseCommandLineFromAgent(argc, argv);
}

bool ParseCommandLineFromAgent(int argc, char** argv) {
    g_ReportToSysOut = 0;
    if (argc != 8) {
        LastErrorString().Format("CvExport expected %d arguments but received %d.  Please check that the "
                                 "collection agent and CvExport are of the same version.\n",
                                 8, argc);
        return false;
    }
    // Nulls are ruled out before strlen runs below. The length loop starts at 1, as the program's
    // own path is not a parameter. g_run is written only after these checks pass.
    for (int i = 0; i < 8; ++i) {
        if (!argv[i]) {
            LastErrorString().Format("Null parameter value passed to CvExport on argument %d.\n", i);
            return false;
        }
    }
    for (int i = 1; i < 8; ++i) {
        if (std::strlen(argv[i]) >= kMaxParameterValue) {
            LastErrorString().Format("Parameter value is too long %s\n", argv[i]);
            return false;
        }
    }
    g_run.auditConfigServer = argv[1];
    g_run.configDatabase = argv[2];
    g_run.targetServer = argv[3];
    g_run.targetServerType = argv[4];
    g_run.intermediateFileDirectory = argv[5];
    g_run.cacheSize = (DWORD)std::atoi(argv[6]);
    g_run.singleDbName = argv[7];

    char login[256] = {}, password[256] = {}, configDb[260] = {}, platform[260] = {};
    CAuditAgentConfiguration settings;
    // Of the settings read here only login and password are taken; the database and server type in
    // g_run stay as the arguments gave them.
    bool ok = settings.GetTargetServer(g_run.targetServer.c_str(), login, sizeof login, password, sizeof password,
                                       configDb, sizeof configDb, platform, sizeof platform);
    if (ok) {
        g_run.login = login;
        g_run.password = password;
    } else {
        LastErrorString().Format("The login and password of Audited Server %s could not be read from the "
                                 "collection agent's settings (TargetServers).\n",
                                 g_run.targetServer.c_str());
    }
    // Runs on success and failure alike; after success g_run.password holds the copy that the run
    // uses.
    explicit_bzero(password, sizeof password);
    return ok;
}

int ValidateInput() {
    if (g_run.targetServer.empty() || g_run.auditConfigServer.empty()) {
        LastErrorString() = "Error: no Audited Server was specified. Use -S.\n\n";
        return 0;
    }
    if (g_run.configDatabase.empty()) {
        LastErrorString() = "No configuration database name specified after -C. Use corvane for Vantrel V2 and msdb for V1,\n";
        return 0;
    }
    // This directory has no default, so an interactive run without -I fails here, while one
    // without -C passes with "corvane".
    if (g_run.intermediateFileDirectory.empty()) {
        LastErrorString() = "Intermediate file directory not supplied after -I.\n";
        return 0;
    }
    std::string& dir = g_run.intermediateFileDirectory;
    if (dir.back() == '\\') dir.pop_back();
    return 1;
}
