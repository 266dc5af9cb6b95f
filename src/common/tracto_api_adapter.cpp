/*
 * Wraps the profiler's functions so that their failures become TractoStatus codes. Each wrapper
 * passes its signature type and symbol name to Call, which looks the symbol up through the loader
 * and runs it; the clock bypasses Call because it returns a time and not a status.
 */
#include "common/tracto_api_adapter.h"

#include "common/log.h"
#include "common/no_destructor.h"

namespace bkx {
namespace {

// Nothing checks the name against Function, so the two must agree in each wrapper.
template <typename Function>
Function* Resolve(SoManager& loader, const char* name) {
    return reinterpret_cast<Function*>(loader.GetFuncHandle(name));
}

template <typename Function, typename... Args>
int32_t Call(SoManager& loader, const char* name, Args... args) {
    auto* function = Resolve<Function>(loader, name);
    if (function == nullptr) return TRACTO_FUNCTION_MISSING;
    // The profiler's own code survives only in the log; callers get TRACTO_CALL_FAILED for each
    // nonzero value.
    if (const int32_t ret = function(args...); ret != 0) {
        BKX_LOG_ERROR("[Prof]Call %s failed, tractoRet=%d.", name, ret);
        return TRACTO_CALL_FAILED;
    }
    return TRACTO_OK;
}

}  // namespace

SoManager& GetProfilerSoManager() {
    // Constructed once, even when threads race here.
    static NoDestructor<SoManager> loader("libtallyhub.so");
    return *loader;
}

int32_t TractoInit(SoManager& loader, uint32_t kind, const void* data, uint32_t length) {
    return Call<TractoInitFn>(loader, "TractoInit", kind, data, length);
}

int32_t TractoFinalize(SoManager& loader) {
    return Call<TractoFinalizeFn>(loader, "TractoFinalize");
}

int32_t TractoRegTypeInfo(SoManager& loader, uint16_t level, uint32_t typeId, const char* typeName) {
    return Call<TractoRegTypeInfoFn>(loader, "TractoRegTypeInfo", level, typeId, typeName);
}

int32_t TractoRegisterCallback(SoManager& loader, uint32_t moduleId, TractoCallback callback) {
    return Call<TractoRegisterCallbackFn>(loader, "TractoRegisterCallback", moduleId, callback);
}

int32_t TractoReportApi(SoManager& loader, uint32_t flag, const TractoApiRecord* record) {
    return Call<TractoReportApiFn>(loader, "TractoReportApi", flag, record);
}

uint64_t TractoSysCycleTime(SoManager& loader) {
    auto* function = Resolve<TractoSysCycleTimeFn>(loader, "TractoSysCycleTime");
    return function == nullptr ? 0 : function();
}

}  // namespace bkx
