// The name of a database's push file in the intermediate directory:
// "<directory>\<server>_<database>_YYYY_MM_DD_hh_mm_ss.tmp", the server's
// instance separator written as an underscore.
#pragma once

#include <string>

#include "CvTypes.h"

// Longest full name, as the Windows path buffers hold it.
constexpr size_t kPushFileNameMax = 259;

// The server's and the database's names are made safe for one file name:
// separators, reserved characters and control characters become "_", and
// the two are shortened (the database first) so that the full name fits
// kPushFileNameMax. false, with the reason, when the directory leaves no
// room or the result would not lie directly in the directory.
bool MakePushFileName(const std::string& directory, const std::string& server, const std::string& database,
                      const SYSTEMTIME& now, std::string& name, std::string& reason);
