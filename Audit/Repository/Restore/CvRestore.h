// CvRestore: lists the archived push files of a repository for a time
// range, or rebuilds a repository from them through the repository agent.
#pragma once

#include <string>

#include "RestoreOptions.h"

class DB;

// Exit codes: every failure has its own, 0 only when all that was asked
// was done.
enum CvRestoreExit : int {
    kRestoreDone = 0,
    kRestoreUsage = 1,           // the options are wrong, or the installation cannot be found
    kRestoreFailed = 2,          // listing, the ghost repository or the restore request failed
    kRestoreNotConfirmed = 3,    // the user ended at the missing-files question
};

// The configuration database of the destination server.
constexpr const char* kRestoreConfigDb = "corvane";
// The ghost repository's row.
constexpr DWORD kGhostStatus = 4;
constexpr const char* kGhostVersion = "2.3.1005.134.0";

void PrintBanner();
// "InstallDirectory" of the product key of this machine, ending in "/".
bool ReadInstallDirectory(std::string& directory);

int ListArchive(const RestoreOptions& options);
int RestoreArchive(const RestoreOptions& options, const std::string& installDir);
bool CreateDestinationRepository(const std::string& server, const std::string& database, const std::string& login,
                                 const std::string& password, const std::string& installDir);

int CvRestoreMain(int argc, char** argv);
