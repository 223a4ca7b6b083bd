// The re-import mode: imports (or imports again) the push files named on
// the command line into one repository, without the agent's service, its
// listeners or its registered servers. Before a file that the repository's
// history already lists is imported again, the data of the earlier import
// can be purged, so that rows are not doubled. Everything is printed to
// standard output.
//
// The password comes from the CVIMPORT_PASSWORD environment variable, from
// a prompt without echo when a login is given on a terminal, or (kept for
// old scripts, with a warning) from -P, whose text is wiped from the
// process's arguments once read.
#pragma once

#include <string>
#include <vector>

#include "CvTypes.h"

class CAuditRepositoryServerConfigDB;
class CvExportSchema;
class IImportRepository;

// The options of one run.
struct CvImportOptions {
    static constexpr size_t kValueChars = 260;
    std::string server;
    std::string database;
    std::string login;
    std::string password;
    std::string configDb;
    bool prompt = true;
    bool purge = true;
    bool import = true;
    bool stopOnError = false;
    bool passwordOnCommandLine = false;
    std::vector<std::string> files;
};

// Exit codes of the mode.
enum CvImportExit : int {
    kCvImportDone = 0,
    kCvImportUsage = 1,
    kCvImportNoStart = 2,
    kCvImportFailed = 3,
    kCvImportNotRegistered = 4,
};

// The program's entry in this mode: the exit code.
int CvImportMain(int argc, char* argv[]);
// True when the options are usable; each refusal is printed. A -P value is
// wiped from argv.
bool ParseCmdLine(int argc, char* argv[], CvImportOptions& options);
void Usage();
// The manager in its import-only form (g_TheRepositoryMgr); 1 or 0.
int InitializeCvImport();
// True when the history could be asked; `exists` when a row of the
// repository, not aborted, names a file whose last path component is the
// file's.
bool FileAlreadyImported(const CvImportOptions& options, const char* file, DWORD repositoryId, bool& exists,
                         DWORD& status, ULONGLONG& rowKey);
// Marks the earlier import aborted and purges its data (the file's source
// database over the file's time range) through the schema, which is
// initialised on `repository`; true on success.
bool TruncateByDataFile(CAuditRepositoryServerConfigDB* configDb, CvExportSchema* schema,
                        IImportRepository* repository, const char* file, ULONGLONG rowKey);
// The text after the last '\' or '/' (all of it without one).
std::string PushFileBaseName(const std::string& path);
