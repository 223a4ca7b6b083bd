// The exported entry points of libsorbex.so, and its load and unload.
#include "Sorbex.h"

#include "ExceptionReport.h"
#include "SorbexApi.h"
#include "SorbexFrame.h"

namespace {

// After the logger (101), the pools (102) and the frame's settings (103).
__attribute__((constructor(110))) void SorbexLoad() { SorbexProcessAttach(CurrentModuleImage(), true); }

__attribute__((destructor)) void SorbexUnload() { SorbexProcessDetach(); }

}  // namespace

SBX_API int32_t Sbx_Initialize(const char* maker, const char* product, int32_t mode, uint64_t cacheBytes,
                               uint64_t tempSpaceLimit, int32_t diagnostic) {
    return SorbexApi::Initialize(maker, product, mode, cacheBytes, tempSpaceLimit, diagnostic);
}

SBX_API CSorbex* Sbx_Allocate(void) { return SorbexApi::Allocate(); }

SBX_API void Sbx_Free(CSorbex* hSbx) { SorbexApi::Free(hSbx); }

SBX_API const char* Sbx_GetErrorTxt(CSorbex* hSbx) { return SorbexApi::GetErrorTxt(hSbx); }

SBX_API int32_t Sbx_GetDllVersion(char* fileVersion, uint32_t fileVersionSize, char* productVersion,
                                  uint32_t productVersionSize) {
    return SorbexApi::GetDllVersion(fileVersion, fileVersionSize, productVersion, productVersionSize);
}

SBX_API const char* Sbx_SetOdbcDriver(const char* driver, CSorbex* hSbx) {
    return SorbexApi::SetOdbcDriver(driver, hSbx);
}

SBX_API void Sbx_SetStatusCallback(SBX_STATUS_CALLBACK callback) { SorbexApi::SetStatusCallback(callback); }

SBX_API void Sbx_DumpMemoryUsage(void) { SorbexApi::DumpMemoryUsage(); }
