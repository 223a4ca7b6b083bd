// cvimport: the repository agent's re-import mode as a program of its own.
#include <climits>
#include <string>
#include <unistd.h>

#include "CvImport.h"
#include "LoggingStartup.h"

int main(int argc, char* argv[]) {
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string directory = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    directory = directory.substr(0, directory.find_last_of('/') + 1);
    if (!InitializeLogging((directory + "Notelib.dll").c_str(), "CvRepAgt", false)) return 1;
    return CvImportMain(argc, argv);
}
