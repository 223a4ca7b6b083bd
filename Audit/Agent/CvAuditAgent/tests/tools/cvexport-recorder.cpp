// A stand-in of the collection task for launch tests: writes what it was
// started with to the file named by $CVEXPORT_RECORD and exits 0. Lines:
// "argc N", one "arg I <text>" per argument, "session S" (whether it leads
// a session of its own: 1 or 0) and "group G" (whether it leads its own
// process group). The file is written under another name and renamed, so a
// reader sees it whole or not at all.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* record = std::getenv("CVEXPORT_RECORD");
    if (!record) return 2;
    std::string temporary = std::string(record) + ".part";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out) return 3;
    std::fprintf(out, "argc %d\n", argc);
    for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %d %s\n", i, argv[i]);
    std::fprintf(out, "session %d\n", getsid(0) == getpid() ? 1 : 0);
    std::fprintf(out, "group %d\n", getpgrp() == getpid() ? 1 : 0);
    if (std::fclose(out) != 0) return 4;
    if (std::rename(temporary.c_str(), record) != 0) return 5;
    // Something for the task output.
    std::printf("cvexport-recorder ran\n");
    return 0;
}
