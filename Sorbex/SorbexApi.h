// The work of the frame's exports, with their frame, in the library's core;
// SorbexExports.cpp hands each Sbx_ export to its function here.
#pragma once

#include <cstdint>

#include "CSorbex.h"
#include "log/SorbexRecords.h"

namespace SorbexApi {

int32_t Initialize(const char* maker, const char* product, int32_t mode, uint64_t cacheBytes, uint64_t tempSpaceLimit,
                   int32_t diagnostic);
CSorbex* Allocate();
void Free(CSorbex* hSbx);
const char* GetErrorTxt(CSorbex* hSbx);
int32_t GetDllVersion(char* fileVersion, uint32_t fileVersionSize, char* productVersion, uint32_t productVersionSize);
const char* SetOdbcDriver(const char* driver, CSorbex* hSbx);
void SetStatusCallback(SBX_STATUS_CALLBACK callback);
void DumpMemoryUsage();

}  // namespace SorbexApi

// Unload: deletes the base-row cache memory manager (the pair of
// SorbexProcessAttach in log/SorbexFrame.h).
void SorbexProcessDetach();
