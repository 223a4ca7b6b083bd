#include "CvPushFile_V_1_0.h"

#include "CvFormat.h"
#include "Logger.h"
#include "Win32Error.h"

int CvPushFile_V_1_0::OpenFile(const char* path, int write) {
    if (write) {
        logger.Log(LogError, CvFormat("Version 1 push files are read only, '%s'", path ? path : "").c_str(),
                   ERROR_NOT_SUPPORTED, __FILE__, __LINE__);
        return 0;
    }
    return CvPushFileVersion<PushFile::FormatV1>::OpenFile(path, 0);
}
