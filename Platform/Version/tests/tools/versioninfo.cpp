// Shows the version record of files, for scripts and tests.
//
//   versioninfo FILE...       one line per file: the file, the five-part
//                             version, the product and the description,
//                             separated by tabs; exit 1 if any has none
//   versioninfo --locate FILE the file offset and size of the record section
//   versioninfo --embedded    the version that the build gave this program
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "VersionResource.h"

using namespace Platform::Version;

namespace {

void PrintFailure(const char* file, Status status, int error) {
    if (status == Status::SystemError)
        fprintf(stderr, "%s\t%s: %s\n", file, StatusText(status), strerror(error));
    else
        fprintf(stderr, "%s\t%s\n", file, StatusText(status));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--embedded") == 0) {
        printf("%s\n", VERSIONINFO_EMBEDDED);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--locate") == 0) {
        RecordLocation where;
        int error = 0;
        Status status = LocateRecord(argv[2], where, error);
        if (status != Status::Ok) {
            PrintFailure(argv[2], status, error);
            return 1;
        }
        printf("%" PRIu64 " %" PRIu64 "\n", where.offset, where.size);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: versioninfo FILE... | --locate FILE | --embedded\n");
        return 2;
    }
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        FileVersion version;
        int error = 0;
        Status status = ReadFileVersion(argv[i], version, error);
        if (status != Status::Ok) {
            PrintFailure(argv[i], status, error);
            result = 1;
            continue;
        }
        printf("%s\t%u.%u.%u.%u.%u\t%s\t%s\n", argv[i], version.major, version.minor, version.build1, version.build2,
               version.build3, version.productName.c_str(), version.fileDescription.c_str());
    }
    return result;
}
