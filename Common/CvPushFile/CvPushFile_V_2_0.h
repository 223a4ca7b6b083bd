// Version 2 of the push file ("CvPF"), the version that is written.
#pragma once

#include "PushFileVersion.h"

class CvPushFile_V_2_0 final : public CvPushFileVersion<PushFile::FormatV2> {};
