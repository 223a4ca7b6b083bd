// CvRestore's command line: the options, their values and the checks of
// the two modes, with the usage text printed after every option error.
#pragma once

#include <string>

#include "CvTypes.h"

// The destination password when neither /DestPwd nor /Prompt gives it.
constexpr const char* kDestPasswordVariable = "CVRESTORE_DESTPWD";

struct RestoreOptions {
    bool list = false;
    bool restore = false;
    std::string srcServer;
    std::string srcDatabase;
    SYSTEMTIME start{};
    SYSTEMTIME end{};
    std::string destServer;
    std::string destDatabase;
    std::string destLogin;
    std::string destPassword;
    // /DestPwd was on the command line (its text has been wiped from argv).
    bool passwordOnCommandLine = false;
    // /Prompt: ask for the destination password without echo.
    bool prompt = false;

    ~RestoreOptions();
};

void PrintUsage();

// Resets the options, reads every argument (the program's name included)
// and checks what the chosen modes need. False after printing the reason
// and the usage text. The value of /DestPwd is overwritten in argv.
bool ParseRestoreOptions(int argc, char** argv, RestoreOptions& options);
