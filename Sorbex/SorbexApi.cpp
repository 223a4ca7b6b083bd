/*
 * Does the work behind the library-wide exports: it fills the shared g_SorbexSettings, makes and
 * frees handles, hands out error and version text, and prints a memory summary. Initialize stores
 * the maker and product names and sets up the rollback cache manager. Allocate reads those names
 * back and returns null while one is empty, so Initialize has to come first. SorbexProcessDetach
 * frees the cache manager when the library is unloaded.
 */
#include "SorbexApi.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "CvFormat.h"
#include "DB.h"
#include "history/RollbackCacheMM.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "log/StatusCallback.h"
#include "StrPool.h"

namespace SorbexApi {

namespace {

// Copies text into a buffer of capacity bytes, cutting what does not fit and
// always terminating; false when it cut or there is no buffer.
bool CopyBounded(char* buffer, uint32_t capacity, const std::string& text) {
    if (!buffer || capacity == 0) return false;
    // One byte is kept for the terminator: with a capacity of 8, a text of 7 bytes is copied whole
    // and a longer one is cut to 7.
    size_t n = text.size() < capacity ? text.size() : capacity - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n == text.size();
}

}  // namespace

int32_t Initialize(const char* maker, const char* product, int32_t mode, uint64_t cacheBytes, uint64_t tempSpaceLimit,
                   int32_t diagnostic) {
    return RunExport<int32_t>("Sbx_Initialize", 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int32_t {
        // A null name is stored as an empty string, which Allocate later treats as not
        // initialized.
        g_SorbexSettings.maker = maker ? maker : "";
        g_SorbexSettings.product = product ? product : "";
        g_SorbexSettings.mode = mode;
        // The addresses are those of this call's own parameters, so a size adjusted through them
        // does not reach the caller.
        InitRollbackCacheMM(&cacheBytes, &tempSpaceLimit);
        g_SorbexSettings.diagnostic = diagnostic;
        if (diagnostic) OpenDiagnosticLog();  // 1 whether or not the file could be made
        return 1;
    });
}

CSorbex* Allocate() {
    // The two version strings are tested as well as the names, although Initialize does not set
    // them; they must be filled in by the time a handle is wanted.
    if (g_SorbexSettings.maker.empty() || g_SorbexSettings.product.empty() || g_SorbexSettings.fileVersion.empty() ||
        g_SorbexSettings.productVersion.empty())
        return nullptr;
    // Running out of memory gives the same null as missing settings, so the result alone does not
    // tell a caller which it was.
    try {
        CSorbex* handle = new CSorbex();
        handle->SetNoReconstructBlobs(0);
        return handle;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Free(CSorbex* hSbx) {
    // A pointer that is not a live handle (freed already, or never one) is
    // left alone rather than freed a second time.
    if (!CSorbex::IsLive(hSbx)) return;
    delete hSbx;
}

const char* GetErrorTxt(CSorbex* hSbx) {
    // Answered before RunExport is entered, so the caller gets readable text here instead of the
    // null that stands for failure below.
    if (!hSbx) return "Sbx_GetErrorTxt: hSbx is NULL";
    return RunExport<const char*>("Sbx_GetErrorTxt", nullptr, StatusBookkeeping::None, GuardText::ExportName,
                                  [&]() -> const char* { return CSorbex::FromHandle(hSbx).CopyLastError(); });
}

int32_t GetDllVersion(char* fileVersion, uint32_t fileVersionSize, char* productVersion, uint32_t productVersionSize) {
    return RunExport<int32_t>("Sbx_GetDllVersion", 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int32_t {
        // Both copies are made before the results are combined, so a cut file version does not
        // keep the product version from being filled. With "1.2.3" into 4 bytes and "2.0" into 16,
        // the buffers hold "1.2" and "2.0" and the result is 0.
        bool fileWhole = CopyBounded(fileVersion, fileVersionSize, g_SorbexSettings.fileVersion);
        bool productWhole = CopyBounded(productVersion, productVersionSize, g_SorbexSettings.productVersion);
        return fileWhole && productWhole ? 1 : 0;
    });
}

const char* SetOdbcDriver(const char* driver, CSorbex* /*hSbx: not consulted*/) {
    // The driver is set for no particular handle, and the return value is read back from DB rather
    // than echoed from the argument.
    DB::SetOdbcDriver(driver);
    return DB::GetOdbcDriver();
}

void SetStatusCallback(SBX_STATUS_CALLBACK callback) {
    RunExport<int>("Sbx_SetStatusCallback", 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int {
        g_StatusCallback.Set(callback);
        return 1;
    });
}

void DumpMemoryUsage() {
    struct Line {
        const char* format;
        BufPool* pool;
    };
    static const Line kPools[] = {
        {"TheTmpBufPool        %I64x\n", &TheTmpBufPool},
        {"TheSqlBufPool        %I64x\n", &TheSqlBufPool},
        {"TheIndexValueBufPool        %I64x\n", &TheIndexValueBufPool},
        {"TheIndexKeyBufPool        %I64x\n", &TheIndexKeyBufPool},
        {"TheNamesPool        %I64x\n", &TheNamesPool},
        {"TheColumnPool        %I64x\n", &TheColumnPool},
        {"TheColDescPool        %I64x\n", &TheColDescPool},
        {"TheDataParserPool        %I64x\n", &TheDataParserPool},
        {"TheDatarowPool        %I64x\n", &TheDatarowPool},
        {"TheModrowPool        %I64x\n", &TheModrowPool},
        {"TheCopyBufPool        %I64x\n", &TheCopyBufPool},
        {"TheLoginPool        %I64x\n", &TheLoginPool},
        {"TheRowRevPool        %I64x\n", &TheRowRevPool},
        {"TheTblStatsPool        %I64x\n", &TheTblStatsPool},
        {"TheTimeStatsPool        %I64x\n", &TheTimeStatsPool},
        {"TheTdescPool        %I64x\n", &TheTdescPool},
    };
    std::string text = "##### Sorbex Memory Usage Summary #####\n";
    // The formats ask for hexadecimal, so a pool holding 4096 bytes shows as 1000.
    for (const Line& line : kPools) text += CvFormat(line.format, PoolBytes(*line.pool));
    // Called after Sbx_Initialize made the manager; without one it counts 0
    // rather than reading through a null pointer.
    uint64_t cacheBytes = g_CvRollbackCacheMM ? g_CvRollbackCacheMM->GetBytesInUse() : 0;
    text += CvFormat("g_CvRollbackCacheMM        %I64x\n", cacheBytes);
    text += CvFormat("TheStrPool        %I64x\n", TheStrPool.GetByteCount());
    std::fputs(text.c_str(), stdout);
    // Flushing makes the summary appear at once even where stdout is a buffered file or pipe.
    std::fflush(stdout);
}

}  // namespace SorbexApi

void SorbexProcessDetach() { FreeRollbackCacheMM(); }
