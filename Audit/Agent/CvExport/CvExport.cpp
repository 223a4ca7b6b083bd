// The collection task: one run over every audited database of a server.
#include "Driver.h"
#include "ExceptionReport.h"

int main(int argc, char** argv) {
    InitExceptionTracking(nullptr, 0, true, nullptr);
    // The per-database worker and the log reader join in a later build; until
    // then the run checks its job and refuses to collect.
    CollectionHooks hooks;
    return RunCollection(argc, argv, hooks);
}
