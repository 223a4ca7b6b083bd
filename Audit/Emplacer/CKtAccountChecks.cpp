#include "CKtAccountChecks.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Accounts.h"
#include "CErrorMsg.h"
#include "CKtCluster.h"
#include "CKtFiles.h"
#include "CKtInstallDir.h"
#include "Win32Error.h"

namespace {

constexpr uint32_t kNoRegistry = 1234;

}  // namespace

int32_t CKtAccountChecks::KtSSPLogonUser(const char* domain, const char* user, const char* password) {
    if (!user || !*user) return 0;
    return Platform::Accounts::LogonUser(domain ? domain : "", user, password ? password : "") ? -1 : 0;
}

int32_t CKtAccountChecks::KtCheckAdminPriv(const char* server) {
    CKtServerDirs dirs;
    dirs.SetServer(server);
    std::vector<std::string> nodes;
    if (!m_cluster.ClusterNodeList(dirs.Machine(), nodes)) return 0;
    for (const std::string& node : nodes) {
        std::string directory;
        uint32_t error = 0;
        if (!GetCommFilesDir(node, directory, error)) {
            const char* text = error == ERROR_PATH_NOT_FOUND ? "Failed to Access/Read Admin share on %s.\n."
                               : error == kNoRegistry        ? "Failed to Access/Read Registry on %s.\n."
                                                             : "Unknown Access/Read Error on %s.\n.";
            m_recorder.RecordMessage(error, SeverityError, text, node.c_str());
            return 0;
        }
        // A temporary file, gone again when it is closed.
        std::string testFile = directory + "\\DeployTest.txt";
        error = ShareWriteRefused(testFile);
        if (!error) {
            std::string disk = DiskPathOf(testFile);
            int fd = open(disk.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                error = Win32ErrorFromErrno(errno);
            } else {
                unlink(disk.c_str());
                close(fd);
            }
        }
        if (error) {
            m_recorder.RecordMessage(error, SeverityError, "Do not have Write Access on %s.\n.", testFile.c_str());
            return 0;
        }
    }
    return -1;
}
