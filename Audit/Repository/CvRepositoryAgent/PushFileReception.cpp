// Push-file reception: the answers to a CvFTP write request and to the end
// of a transfer, and the take-over of a received file (its import history
// row and its import task).
//
// Names that come from a sender (the file name, the repository name of the
// write request, the names in the file's header) reach the disk only after
// IsAcceptableArchiveName, reach SQL only as bound values, and reach logs
// and mail only through EscapeControlCharacters.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "CvException.h"
#include "CvFormat.h"
#include "ICvPushFile.h"
#include "ImportHistoryStatus.h"
#include "Path.h"
#include "RepositoryAgentMail.h"
#include "RepositoryMgr.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

namespace {

void LogAndMail(LogSeverity severity, const std::string& text) {
    logger.Log(severity, text.c_str(), __FILE__, __LINE__);
    RepAgent::SendMail(text.c_str(), nullptr, nullptr);
}

std::string Safe(const char* text) { return EscapeControlCharacters(text); }

std::string DiskPath(const std::string& path) { return LocalDiskPath(TStringToWideString(path)); }

// The disk form of a directory with what exists of it resolved.
std::string ResolvedDirectory(const std::string& directory) {
    std::string disk = DiskPath(directory);
    while (disk.size() > 1 && disk.back() == '/') disk.pop_back();
    char resolved[PATH_MAX];
    if (realpath(disk.c_str(), resolved) != nullptr) return resolved;
    return disk;
}

bool IsReservedDeviceName(const char* name, size_t length) {
    // The part before the first dot decides: "con.tmp" is CON.
    size_t stem = 0;
    while (stem < length && name[stem] != '.') ++stem;
    while (stem > 0 && name[stem - 1] == ' ') --stem;
    std::string base(name, stem);
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* n : kNames)
        if (strcasecmp(base.c_str(), n) == 0) return true;
    if (base.size() == 4 && (strncasecmp(base.c_str(), "COM", 3) == 0 || strncasecmp(base.c_str(), "LPT", 3) == 0) &&
        base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

// A history-row text time; the file's missing start is the history's
// marker for "no data start".
std::string HistoryTime(const SYSTEMTIME& t) {
    return CvFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                    t.wMilliseconds);
}

// The header fields an import needs, read once after the transfer.
struct PushFileHeader {
    char destination[260] = {};
    SYSTEMTIME from{}, to{};
    char sourceServer[260] = {};
    char sourceDatabase[256] = {};
};

// Closes the history row of a file taken over but refused: the text, with
// `unclosed` appended when the row could not be closed, is logged and
// mailed. 1 when the row was closed.
int CloseRefused(CAuditRepositoryServerConfigDB* configDb, DWORD repositoryId, DWORD status, const std::string& text,
                 const char* unclosed, const std::string& shownDestination, ULONGLONG rowKey) {
    std::string message = text;
    const int closed = configDb->ImportCompletion(repositoryId, 0, status, message.c_str(), rowKey);
    if (!closed) message += CvFormat(unclosed, shownDestination.c_str(), rowKey);
    LogAndMail(LogError, message);
    return closed;
}

}  // namespace

bool IsAcceptableArchiveName(const char* name, size_t length) {
    if (name == nullptr || length == 0 || length > 259) return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0 || c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    }
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) return false;
    if (std::strstr(std::string(name, length).c_str(), "..") != nullptr) return false;
    return !IsReservedDeviceName(name, length);
}

std::string ArchivePath(const char* directory, const char* name) {
    std::string path = directory ? directory : "";
    if (!path.empty() && path.back() != '\\' && path.back() != '/') {
        const size_t last = path.find_last_of("\\/");
        path += last == std::string::npos ? '\\' : path[last];
    }
    return path + (name ? name : "");
}

bool IsInsideDirectory(const std::string& directory, const std::string& path) {
    const std::string disk = DiskPath(path);
    const size_t slash = disk.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= disk.size()) return false;
    const std::string name = disk.substr(slash + 1);
    if (!IsAcceptableArchiveName(name.c_str(), name.size())) return false;
    return ResolvedDirectory(disk.substr(0, slash == 0 ? 1 : slash)) == ResolvedDirectory(directory);
}

DWORD CAuditRepositoryMgr::RRQCallback(CvFTPSession*, char*, char*) { return 0; }

DWORD CAuditRepositoryMgr::SendCompleteCallback(CvFTPSession*, char*, DWORD) { return 0; }

DWORD CAuditRepositoryMgr::WRQCallback(CvFTPSession* session, char* fileName, char* repositoryName) {
    try {
        const std::string shownFile = Safe(fileName);
        const std::string shownRepository = Safe(repositoryName);
        if (fileName == nullptr || !IsAcceptableArchiveName(fileName, std::strlen(fileName))) {
            LogAndMail(LogError, CvFormat("Audit data transfer failure.  The file name '%s' sent for repository %s is "
                                          "not a plain file name and was refused.",
                                          shownFile.c_str(), shownRepository.c_str()));
            return ERROR_INVALID_NAME;
        }
        AutoRef<CRepository> repository = FindRepositoryDesc(repositoryName);
        if (!repository) {
            LogAndMail(LogError, CvFormat("Audit data transfer failure.  The destination repository, %s, is not "
                                          "registered",
                                          shownRepository.c_str()));
            return kRepositoryNotRegistered;
        }
        const char* archiveDir = repository->GetArchiveDir();
        if (archiveDir == nullptr || archiveDir[0] == '\0') {
            LogAndMail(LogError, CvFormat("Archive directory is not set for repository %s", shownRepository.c_str()));
            return kRepositoryNotRegistered;
        }
        CrString reason;
        if (!ensureArchiveDirAccessible(repository->GetName(), archiveDir, reason)) {
            LogAndMail(LogError, reason.safe_c_str());
            return ERROR_PATH_NOT_FOUND;
        }
        CvDebug("WRQCallback(), Setting destination dir '%s' for '%s'", archiveDir, shownFile.c_str());
        if (!session->SetReceiveDirectory(archiveDir)) {
            LogAndMail(LogError, CvFormat("Archive directory %s of repository %s is too long to receive into.",
                                          archiveDir, shownRepository.c_str()));
            return ERROR_FILENAME_EXCED_RANGE;
        }
        const std::string path = ArchivePath(archiveDir, fileName);
        if (path.size() > 259 || !IsInsideDirectory(archiveDir, path)) {
            LogAndMail(LogError, CvFormat("Audit data transfer failure.  The file '%s' would not lie in the archive "
                                          "directory %s and was refused.",
                                          shownFile.c_str(), archiveDir));
            return path.size() > 259 ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_NAME;
        }
        struct stat existing;
        if (lstat(DiskPath(path).c_str(), &existing) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                const DWORD code = Win32ErrorFromErrno(errno);
                LogAndMail(LogError, CvFormat("Unexpected importing state for file '%s', lasterr='%d'\n Please contact "
                                              "Corvane Technical Support.",
                                              path.c_str(), static_cast<int>(code)));
                return code;
            }
        } else {
            CvWarning("Unexpected State - WRQCallback(), File already found in archive, '%s', last error: %d",
                      path.c_str(), static_cast<int>(ERROR_ALREADY_EXISTS));
            AutoRef<CSrvObj> server = AutoRef<CSrvObj>::Adopt(repository->GetServer());
            if (!server) {
                LogAndMail(LogError, CvFormat("Dissociated repository, %s\n%s", repository->GetDatabase(), ""));
                return ERROR_NOT_FOUND;
            }
            int found = 0;
            DWORD status = 0;
            int asked = 0;
            {
                BorrowedConfigDB configDb(server.get());
                asked = configDb.get() != nullptr && configDb.get()->IsFileInHistory(path.c_str(), found, status);
            }
            if (!asked) {
                LogAndMail(LogError,
                           CvFormat("Failed to query file history for repository %s", shownRepository.c_str()));
                return ERROR_NOT_FOUND;
            }
            if (found) {
                CvError("Audit data transfer failure. File already exists, and has been catalogued. Filename=%s",
                        path.c_str());
                return ERROR_ALREADY_EXISTS;
            }
            CvDebug("WRQCallback(), file does not exist in corvAuditRepHistory");
            if (unlink(DiskPath(path).c_str()) != 0)
                CvSysError(Win32ErrorFromErrno(errno), "Failed to delete '%s'", path.c_str());
        }
        {
            MutexHolder hold(m_receptionLock);
            m_receptions[session] = Reception{repositoryName, fileName};
        }
        CvDebug("WRQCallback(), exiting successfully");
        return 0;
    } catch (const CvWin32Exception& e) {
        LogAndMail(LogError, CvFormat("Unhandled Win32 Exception in CAuditRepositoryMgr::WRQCallback()\n\n%s\n",
                                      e.GetMessage()));
        return kReceptionWin32Exception;
    } catch (const CvException& e) {
        LogAndMail(LogError, CvFormat("Unhandled internal exception in CAuditRepositoryMgr::WRQCallback()\n\n%s\n",
                                      e.GetMessage()));
        return kReceptionAppException;
    } catch (...) {
        LogAndMail(LogError, "Unhandled Exception in CAuditRepositoryMgr::WRQCallback()\n");
        return kReceptionWin32Exception;
    }
}

DWORD CAuditRepositoryMgr::ReceiveCompleteCallback(CvFTPSession* session, char* fileName, DWORD received) {
    try {
        Reception reception;
        {
            MutexHolder hold(m_receptionLock);
            auto it = m_receptions.find(session);
            if (it != m_receptions.end()) {
                reception = it->second;
                m_receptions.erase(it);
            }
        }
        if (fileName == nullptr || fileName[0] == '\0') {
            // A connection whose write request was refused ends here too; the
            // refusal has been reported already.
            if (received != 1) return 0;
            LogAndMail(LogError, "Bad Parameter to ReceiveCompleteCallback - the filename is missing.\n");
            return ERROR_INVALID_NAME;
        }
        const std::string path = ArchivePath(session->GetReceiveDirectory(), fileName);
        if (received == 1) {
            if (TakeOver(path.c_str(), reception.repository)) return 0;
            if (unlink(DiskPath(path).c_str()) != 0 && errno != ENOENT)
                CvSysError(Win32ErrorFromErrno(errno), "Failed to delete '%s'", path.c_str());
            return kErrorFunctionFailed;
        }
        LogAndMail(LogError, CvFormat("Failed to receive file '%s'.  The Collection Agent will retry the send later.\n "
                                      "Receive Error: %s",
                                      Safe(path.c_str()).c_str(), session->GetLastMessage()));
        if (unlink(DiskPath(path).c_str()) != 0 && errno != ENOENT) return Win32ErrorFromErrno(errno);
        return 0;
    } catch (const CvWin32Exception& e) {
        LogAndMail(LogError, CvFormat("Unhandled Win32 Exception in CAuditRepositoryMgr::ReceiveCompleteCallback()\n\n"
                                      "%s\n",
                                      e.GetMessage()));
        return kReceptionWin32Exception;
    } catch (const CvException& e) {
        LogAndMail(LogError, CvFormat("Unexpected Vantrel Exception in CAuditRepositoryMgr::ReceiveCompleteCallback()"
                                      "\n\n%s\n",
                                      e.GetMessage()));
        return kReceptionAppException;
    } catch (...) {
        LogAndMail(LogError, "Unhandled Exception in CAuditRepositoryMgr::ReceiveCompleteCallback()\n");
        return kReceptionWin32Exception;
    }
}

int CAuditRepositoryMgr::ImportPushFile(const char* path) { return TakeOver(path, std::string()); }

namespace {

// Reads the header; the failure text (with the restore form's wording when
// `restore` is set) in `error`.
bool ReadHeader(const char* path, bool restore, PushFileHeader& header, std::string& error) {
    ICvPushFile* file = nullptr;
    if (!_AllocationCvPFInterface(&file) || file == nullptr) {
        error = "Repository import failure.  CvPF interface could not be allocated";
        return false;
    }
    const std::string shown = EscapeControlCharacters(path);
    const char* prefix = restore ? "" : "Repository import failure. ";
    bool ok = false;
    if (!file->OpenFile(path, 0)) {
        error = CvFormat("%sCannot open file %s, GetLastError() = %d\n", prefix, shown.c_str(), errno);
    } else {
        if (!restore && !file->GetDestRepositoryName(header.destination, sizeof header.destination))
            error = CvFormat("Repository import failure. GetDestRepositoryName() failed for file %s\n", shown.c_str());
        else if (!file->GetTimeRange(header.from, header.to))
            error = CvFormat(restore ? "CvPushFile.GetTimeRange() failed for file %s\n"
                                     : "Repository import failure. GetTimeRange() failed for file %s\n",
                             shown.c_str());
        else if (!file->GetSrcServerName(header.sourceServer, sizeof header.sourceServer))
            error = CvFormat(restore ? "CvPushFile.GetSrcServerName() failed for file %s\n"
                                     : "Repository import failure. GetSrcServerName() failed for file %s\n",
                             shown.c_str());
        else if (!file->GetSrcDatabaseName(header.sourceDatabase, sizeof header.sourceDatabase))
            error = CvFormat(restore ? "CvPushFile.GetSrcDatabaseName() failed for file %s\n"
                                     : "Repository import failure. GetSrcDatabaseName() failed for file %s\n",
                             shown.c_str());
        else
            ok = true;
        file->CloseFile();
    }
    file->Release();
    return ok;
}

}  // namespace

ImportHold::ImportHold(CAuditRepositoryMgr* manager, std::string path)
    : m_manager(manager), m_path(std::move(path)) {}

ImportHold::ImportHold(ImportHold&& other) noexcept
    : m_manager(std::exchange(other.m_manager, nullptr)), m_path(std::move(other.m_path)) {}

ImportHold& ImportHold::operator=(ImportHold&& other) noexcept {
    if (this != &other) {
        Release();
        m_manager = std::exchange(other.m_manager, nullptr);
        m_path = std::move(other.m_path);
    }
    return *this;
}

ImportHold::~ImportHold() { Release(); }

void ImportHold::Release() {
    if (m_manager) m_manager->LetGoOfImport(m_path);
    m_manager = nullptr;
}

ImportHold CAuditRepositoryMgr::HoldImport(const char* path) {
    MutexHolder hold(m_heldImportsLock);
    m_heldImports.insert(path ? path : "");
    return ImportHold(this, path ? path : "");
}

bool CAuditRepositoryMgr::IsImportHeld(const char* path) {
    MutexHolder hold(m_heldImportsLock);
    return m_heldImports.count(path ? path : "") != 0;
}

void CAuditRepositoryMgr::LetGoOfImport(const std::string& path) {
    MutexHolder hold(m_heldImportsLock);
    auto it = m_heldImports.find(path);
    if (it != m_heldImports.end()) m_heldImports.erase(it);
}

int CAuditRepositoryMgr::QueueImport(std::unique_ptr<RepMgrWorkItem>& item) {
    if (!m_importPool) return 0;
    RepMgrWorkItem* raw = item.get();
    if (!m_importPool->QueueTask(&CAuditRepositoryMgr::ImportWorker, raw)) return 0;
    item.release();  // the task owns it now
    return 1;
}

int CAuditRepositoryMgr::TakeOver(const char* path, const std::string& expectedRepository) {
    bool locked = false;
    AutoRef<CRepository> repository;
    try {
        if (path == nullptr) return 0;
        const std::string shownPath = Safe(path);
        PushFileHeader header;
        std::string error;
        if (!ReadHeader(path, false, header, error)) {
            LogAndMail(LogError, error);
            return 0;
        }
        const std::string shownDestination = Safe(header.destination);
        if (!expectedRepository.empty() && strcasecmp(expectedRepository.c_str(), header.destination) != 0) {
            LogAndMail(LogError, CvFormat("Repository import failure. The file %s names the repository %s but was sent "
                                          "to the repository %s; it was not imported.",
                                          shownPath.c_str(), shownDestination.c_str(),
                                          Safe(expectedRepository.c_str()).c_str()));
            return 0;
        }
        char serverName[260] = {};
        GetServerFromRepName(header.destination, serverName, sizeof serverName);
        AutoRef<CSrvObj> server = FindServer(serverName);
        if (!server) {
            LogAndMail(LogError, CvFormat("Repository import failure. Configuration error:  Server %s is not registered "
                                          "as a repository server.",
                                          Safe(serverName).c_str()));
            return 0;
        }
        if (!server->IsOnline()) {
            LogAndMail(LogWarning, CvFormat("Repository import failure. Repository server, %s is OFFLINE. %s cannot be "
                                            "imported at this time. Fail back to the collection agent\n",
                                            Safe(serverName).c_str(), shownPath.c_str()));
            return 0;
        }
        repository = FindRepositoryDesc(header.destination);
        if (!repository) {
            LogAndMail(LogError, CvFormat("Repository import failure. Configuration error: Repository %s is not "
                                          "registered as a repository\n",
                                          shownDestination.c_str()));
            return 0;
        }
        BorrowedConfigDB borrowed(server.get());
        CAuditRepositoryServerConfigDB* configDb = borrowed.get();
        if (configDb == nullptr) {
            LogAndMail(LogError, CvFormat("Repository import failure. A connection to the audit configuration database "
                                          "on the repository server (%s) could not be established\n",
                                          Safe(serverName).c_str()));
            return 0;
        }
        // Held before the row exists, so that no recovery pass finds the row
        // at 2 without this import's hold on it.
        ImportHold hold = HoldImport(path);
        ULONGLONG rowKey = 0;
        if (!configDb->CreateHistoryRecord(path, HistoryTime(header.from).c_str(), HistoryTime(header.to).c_str(),
                                           header.sourceServer, header.sourceDatabase, header.destination, rowKey)) {
            LogAndMail(LogError, CvFormat("Repository import failure. Failed to create an import record in "
                                          "corvAuditRepHistory, repository,'%s'",
                                          shownDestination.c_str()));
            return 0;
        }
        // The file is the agent's from here: every refusal closes its row.
        auto refuse = [&](const std::string& text, const char* unclosed) {
            return CloseRefused(configDb, repository->GetRepId(), IMPORT_FAILED, text, unclosed, shownDestination,
                                rowKey);
        };
        const char* kUnclosed = "\n\n Fatal Error - CvRepAgt could not close the import record\nRepository='%s',"
                                "rowKey=%I64d";
        if (!repository->IsOnline())
            return refuse(CvFormat("Repository import failure. Repository %s is not online\n", shownDestination.c_str()),
                          kUnclosed);
        Corvane::Version version;
        if (!repository->GetVersion(version))
            return refuse(CvFormat("Repository import failure. Unable to determine version for repository %s.",
                                   shownDestination.c_str()),
                          "\n\n Fatal Error - CvRepAgt could not close the import record\nRepository=%s,rowKey=%I64d");
        if (version.GetMajor() != 2 || version.GetMinor() != 3)
            return refuse(CvFormat("Repository import failure. Repository version mismatch for repository %s.\n\nPlease "
                                   "upgrade the repository from the Vantrel Management Console.",
                                   shownDestination.c_str()),
                          kUnclosed);
        auto item = std::make_unique<RepMgrWorkItem>();
        item->manager = this;
        item->repository = repository;
        item->rowKey = rowKey;
        StrCopy(item->pushFile, sizeof item->pushFile, path);
        item->hold = std::move(hold);
        repository->ImportLock();
        locked = true;
        // Not queued, the record keeps its hold on the file until the row
        // is closed.
        if (!QueueImport(item)) {
            repository->ImportUnLock();
            locked = false;
            return refuse(CvFormat("Repository import failure. Import task queueing failure. rowKey=%I64d", rowKey),
                          kUnclosed);
        }
        return 1;
    } catch (const CvException& e) {
        CvError("%s", e.GetMessage());
    } catch (...) {
        CvError("Unhandled Exception in CAuditRepositoryMgr::ImportPushFile()\n");
    }
    if (locked && repository) repository->ImportUnLock();
    return 0;
}

int CAuditRepositoryMgr::ImportPushFile(const char* path, AutoRef<CSrvObj>& server, AutoRef<CRepository>& repository) {
    bool locked = false;
    try {
        if (path == nullptr || !server || !repository) return 0;
        const std::string destination = std::string(server->GetServerName()) + ":" + repository->GetDatabase();
        const std::string shownDestination = Safe(destination.c_str());
        PushFileHeader header;
        std::string error;
        if (!ReadHeader(path, true, header, error)) {
            LogAndMail(LogError, error);
            return 0;
        }
        BorrowedConfigDB borrowed(server.get());
        CAuditRepositoryServerConfigDB* configDb = borrowed.get();
        if (configDb == nullptr) {
            LogAndMail(LogError, CvFormat("Repository import failure. A connection to the audit configuration database "
                                          "on the repository server (%s) could not be established\n",
                                          Safe(server->GetServerName()).c_str()));
            return 0;
        }
        ImportHold hold = HoldImport(path);
        ULONGLONG rowKey = 0;
        if (!configDb->CreateHistoryRecord(path, HistoryTime(header.from).c_str(), HistoryTime(header.to).c_str(),
                                           header.sourceServer, header.sourceDatabase, destination.c_str(), rowKey)) {
            LogAndMail(LogError, CvFormat("Repository import failure. Failed to create an import record in "
                                          "corvAuditRepHistory, repository '%s'",
                                          shownDestination.c_str()));
            return 0;
        }
        const char* kUnclosed = "\n\n Fatal Error - CvRepAgt could not close the import record\nRepository='%s',"
                                "rowKey=%I64d";
        auto refuse = [&](DWORD status, const std::string& text) {
            return CloseRefused(configDb, repository->GetRepId(), status, text, kUnclosed, shownDestination, rowKey);
        };
        if (!repository->IsOnline())
            return refuse(IMPORT_ABORTED,
                          CvFormat("Repository import failure. Repository %s is not online\n", shownDestination.c_str()));
        Corvane::Version version;
        if (!repository->GetVersion(version))
            return refuse(IMPORT_FAILED, CvFormat("Repository import failure. Unabled to determine version for "
                                                  "repository %s.",
                                                  shownDestination.c_str()));
        if (version.GetMajor() != 2 || version.GetMinor() != 3)
            return refuse(IMPORT_FAILED, CvFormat("Repository import failure. Repository version mismatch for repository "
                                                  "%s.\n\nPlease upgrade the repository from the Vantrel Management "
                                                  "Console.",
                                                  shownDestination.c_str()));
        auto item = std::make_unique<RepMgrWorkItem>();
        item->manager = this;
        item->server = server;
        item->repository = repository;
        item->rowKey = rowKey;
        StrCopy(item->pushFile, sizeof item->pushFile, path);
        item->hold = std::move(hold);
        repository->ImportLock();
        locked = true;
        // The worker closes the row, releases the lock and frees the record.
        ImportWorker(item.release());
        return 1;
    } catch (const CvException& e) {
        CvError("%s", e.GetMessage());
    } catch (...) {
        CvError("Unhandled Exception in CAuditRepositoryMgr::ImportPushFile()\n");
    }
    if (locked && repository) repository->ImportUnLock();
    return 0;
}
