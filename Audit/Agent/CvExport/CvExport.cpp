// The collection task: one run over every audited database of a server.
#include "Driver.h"
#include "ExceptionReport.h"
#include "ExportWorker.h"

int main(int argc, char** argv) {
    InitExceptionTracking(nullptr, 0, true, nullptr);
    CollectionHooks hooks;
    hooks.startLogReader = StartCollectionLogReader;
    hooks.exportWorker = ExportWorker;
    return RunCollection(argc, argv, hooks);
}
