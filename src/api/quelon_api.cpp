// The exported entry points. No exception leaves them: what the work below throws becomes a result code.
#include <cstddef>
#include <cstdint>

#include "api/exceptions.h"
#include "api/handle_registry.h"
#include "api/param_check.h"
#include "api/quelon_handle.h"
#include "diag/debug_flags.h"
#include "diag/log.h"
#include "diag/properties.h"
#include "diag/result_names.h"
#include "diag/time_scope.h"
#include "diag/version.h"
#include "quelon/quelon.h"

using namespace quelon;

extern "C" QUELON_EXPORT int32_t QuelonInit(QuelonHandle **handle, const QuelonParam *param, size_t sizeOfParam)
{
    try {
        AlgoTimeScope scope(__func__);
        LogVersionBanner();
        LoadDebugFlags();
        QLOGD("Entering.");
        if (handle == nullptr || param == nullptr || sizeOfParam != kQuelonParamSize) {
            QLOGE("handle = %p, param = %p, sizeofParam = %d, sizeOfParam = %d, sizeof(QuelonParam) = %d",
                  static_cast<const void *>(handle), static_cast<const void *>(param), static_cast<int>(sizeOfParam),
                  static_cast<int>(sizeOfParam), static_cast<int>(kQuelonParamSize));
            return RC_InvalidArgument;
        }
        int32_t ret = CheckInitParam(*param);
        if (ret != 0) {
            QLOGE("CheckInitParam failed, retT = %s", ResultName(ret));
            return RC_Error;
        }
        if (HasSetProperty(kPropBypass)) {
            QLOGI("has set property = %s", kPropBypass);
            return 0;
        }
        ret = QuelonHandle::QuelonInit(handle, *param);
        if (ret != 0) return RC_Error;
        QLOGD("Leaving .");
        scope.Done();
        return 0;
    } catch (...) {
        return CaughtResult(__func__);
    }
}

extern "C" QUELON_EXPORT int32_t QuelonProcess(QuelonHandle *handle, const QuelonParam *param, size_t sizeOfParam)
{
    try {
        AlgoTimeScope scope(__func__);
        if (HasSetProperty(kPropBypass)) {
            QLOGI("has set property = %s", kPropBypass);
            // Only a handle this library made and still holds is read: a bypassed Init never wrote the caller's.
            return BypassedProcessResult(IsLiveHandle(handle) && handle->GetResizeMode() == 1);
        }
        QLOGD("Entering.");
        if (sizeOfParam != kQuelonParamSize || handle == nullptr || param == nullptr) {
            QLOGE("handle = %p, param = %p, sizeofParam = %d, sizeof(sizeOfParam) = %d",
                  static_cast<const void *>(handle), static_cast<const void *>(param), static_cast<int>(sizeOfParam),
                  static_cast<int>(kQuelonParamSize));
            return RC_InvalidArgument;
        }
        int32_t ret = CheckProcessParam(*param);
        if (ret != 0) {
            QLOGE("CheckInitParam failed, retT = %s", ResultName(ret));
            return RC_Error;
        }
        ret = handle->QuelonProcess(*param);
        // A frame that failed gets no timing line.
        if (ret == 0) scope.Done();
        return ret;
    } catch (...) {
        return CaughtResult(__func__);
    }
}

extern "C" QUELON_EXPORT int32_t QuelonDestroy(QuelonHandle **handle)
{
    AlgoTimeScope scope(__func__);
    if (HasSetProperty(kPropBypass)) {
        QLOGI("has set property = %s", kPropBypass);
        // A handle this library made is released all the same: the bypass must not leak its GPU context,
        // model and runtime reference. Anything else is left alone.
        if (handle == nullptr || !IsLiveHandle(*handle)) return 0;
    }
    QLOGD("Entering.");
    if (handle == nullptr) {
        QLOGE("handle = %p", static_cast<const void *>(handle));
        return RC_NullPointer;
    }
    if (*handle == nullptr) {
        QLOGE("*handle = %p", static_cast<const void *>(*handle));
        return RC_NullPointer;
    }
    UnregisterHandle(*handle);
    try {
        (*handle)->QuelonDestroy();
    } catch (...) {
        // Logged; the release goes on.
        CaughtResult(__func__);
    }
    delete *handle;
    *handle = nullptr;
    QLOGD("Leaving .");
    scope.Done();
    return 0;
}
