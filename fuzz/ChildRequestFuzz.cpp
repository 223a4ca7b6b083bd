// Requests on the server components process's call channel: the input is
// what the parent writes to the child's standard input. The loop answers
// every whole message (the handlers check their arguments before they reach
// a component manager, of which there is none here) and ends at the input's
// end or at a damaged length field.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "ChildMain.h"
#include "CvS2Main.h"
#include "QuietLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::SilenceLogger();
    int input = memfd_create("request", 0);
    int output = memfd_create("reply", 0);
    if (input < 0 || output < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(input, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    lseek(input, 0, SEEK_SET);
    Corv::ChildMain loop;
    CvS2::RegisterFunctions(loop);
    int code = loop.Main(input, output);
    if (code != 0 && code != 1) std::abort();
    close(input);
    close(output);
    return 0;
}
