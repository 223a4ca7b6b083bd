#include "RollbackCacheMM.h"

#include <new>

#include "Mutex.h"

CvRollbackCacheMM* g_CvRollbackCacheMM = nullptr;

namespace {
// Guards the creation and deletion of g_CvRollbackCacheMM. Never destroyed:
// the library's unload step takes it after static destruction may have begun.
Mutex& RollbackCacheLock() {
    static Mutex* lock = new Mutex;
    return *lock;
}
}  // namespace

int InitRollbackCacheMM(const uint64_t* cacheBytes, const uint64_t* tempSpaceLimit) {
    MutexHolder hold(RollbackCacheLock());
    if (g_CvRollbackCacheMM) return 1;
    g_CvRollbackCacheMM = new (std::nothrow) CvRollbackCacheMM(cacheBytes ? *cacheBytes : 0,
                                                               tempSpaceLimit ? *tempSpaceLimit : 0);
    return g_CvRollbackCacheMM ? 1 : 0;
}

void FreeRollbackCacheMM() {
    MutexHolder hold(RollbackCacheLock());
    delete g_CvRollbackCacheMM;
    g_CvRollbackCacheMM = nullptr;
}
