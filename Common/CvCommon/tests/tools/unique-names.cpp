// Reserves unique numbered file names in one directory, for the tests that
// run several of these at once.
//
//   unique-names DIR COUNT NAME [START]
//
// Waits until the real-time clock reaches START (milliseconds since the
// epoch, so that several copies begin together), then calls
// Path::GenerateUniqueFilename(NAME) COUNT times on DIR and prints the name
// of each file it created, one a line. Exit 1 on the first failure.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "CvException.h"
#include "Path.h"
#include "StringUtil.h"

namespace {

long long NowMilliseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: unique-names DIR COUNT NAME [START]\n");
        return 2;
    }
    const Path directory(argv[1]);
    const int count = atoi(argv[2]);
    const std::u16string name = TStringToWideString(argv[3]);
    if (argc == 5) {
        const long long start = atoll(argv[4]);
        while (NowMilliseconds() < start) {
        }
    }
    try {
        for (int i = 0; i < count; ++i) {
            Path created = directory.GenerateUniqueFilename(name);
            printf("%s\n", std::string(created).c_str());
        }
    } catch (const CvException& e) {
        fflush(stdout);
        fprintf(stderr, "%s\n", e.GetMessage());
        return 1;
    }
    return 0;
}
