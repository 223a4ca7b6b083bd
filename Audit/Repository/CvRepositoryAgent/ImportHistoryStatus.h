// The status of one received push file in corvAuditRepHistory. The console
// shows the text of its string 42220 + status; the agent stores 2, 3, 4, 7
// and 8 (a completed import is stored as 7, or 8 with row errors).
#pragma once

#include "CvTypes.h"

enum ImportHistoryStatus : DWORD {
    IMPORT_STATUS_UNKNOWN = 0,
    IMPORT_RECEIVED = 1,
    IMPORT_IMPORTING = 2,
    IMPORT_FAILED = 3,
    IMPORT_ABORTED = 4,
    IMPORT_COMPLETE = 5,
    IMPORT_COMPLETE_WITH_ERRORS = 6,
    IMPORT_COMPLETE_ARCHIVED = 7,
    IMPORT_COMPLETE_ARCHIVED_WITH_ERRORS = 8,
};

// The console's text of a status ("Status unknown" for 0), or null for a
// code without a text of its own.
const char* ImportHistoryStatusText(DWORD status);

// The status the completion step stores for an import worker's result: 5
// becomes 7 and 6 becomes 8; any other code is stored as it is.
inline DWORD ArchivedImportStatus(DWORD status) {
    if (status == IMPORT_COMPLETE) return IMPORT_COMPLETE_ARCHIVED;
    if (status == IMPORT_COMPLETE_WITH_ERRORS) return IMPORT_COMPLETE_ARCHIVED_WITH_ERRORS;
    return status;
}
