// Version 1 of the push file ("CAPF"), still read. Files are always written
// in version 2, so this class opens files for reading only.
#pragma once

#include "PushFileVersion.h"

class CvPushFile_V_1_0 final : public CvPushFileVersion<PushFile::FormatV1> {
public:
    int OpenFile(const char* path, int write) override;
};
