#include "ImportHistoryStatus.h"

const char* ImportHistoryStatusText(DWORD status) {
    static const char* const texts[] = {
        "Status unknown",
        "Received",
        "Importing",
        "Import Failed",
        "Import Aborted",
        "Import Complete",
        "Import Complete with Errors",
        "Import Complete and Archived",
        "Import Complete and Archived with Errors",
    };
    return status < sizeof texts / sizeof texts[0] ? texts[status] : nullptr;
}
