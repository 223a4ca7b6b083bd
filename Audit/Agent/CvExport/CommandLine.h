// The two command lines of the collection task and the run parameters they
// fill. The interactive form: options -S, -C, -L, -P, -I, -Q, -H, -? (any
// case), each value after its letter, after one blank in the same argument,
// optionally quoted, or as the next argument. The agent form: exactly seven
// quoted positional arguments, the credentials read from the collection
// agent's settings. A failure leaves its text as the report text (empty
// after -H or -?).
#pragma once

#include <string>

#include "CvTypes.h"

struct RunParameters {
    std::string auditConfigServer;             // the connection server
    std::string configDatabase = "corvane";
    std::string login;
    std::string password;
    std::string targetServer;                  // the audited server
    std::string targetServerType = "SQL Server";
    std::string intermediateFileDirectory;
    DWORD cacheSize = 201326592;
    std::string singleDbName;
};

// Written by the start-up code before any task runs, then only read.
extern RunParameters g_run;

// Values of 260 characters or more are refused.
constexpr size_t kMaxParameterValue = 260;
// The password of -L when -P is not given.
constexpr char kPasswordVariable[] = "VANTREL_SQL_PASSWORD";

bool ParseCmdLine(int argc, char** argv);
bool ParseCommandLineFromAgent(int argc, char** argv);
int ValidateInput();
