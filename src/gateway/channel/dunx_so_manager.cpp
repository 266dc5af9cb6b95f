/*
 * Opens the collective library once and looks up a fixed list of its functions by name, so that
 * the forwarding functions can find them in a table.
 */
#include "gateway/channel/dunx_so_manager.h"

#include <dlfcn.h>

#include <array>

#include "common/bkx_so_manager.h"
#include "common/log.h"

namespace tvr {
namespace {

// A function that is not listed here is not looked up, and GetFunc then answers null for it.
constexpr std::array FUNCTION_NAMES = {
    "DunxInitComm", "DunxFinalizeComm", "DunxIsend",          "DunxImrecv",           "DunxImprobe",
    "DunxGetCount", "DunxTestSome",     "DunxRegisterMemory", "DunxUnregisterMemory", "DunxSetGrpIdCallback",
};

}  // namespace

DunxSoManager& DunxSoManager::GetInstance() {
    static DunxSoManager instance;
    return instance;
}

void DunxSoManager::LoadSo() {
    if (handle_ != nullptr) {
        BKX_LOG_INFO("Already load libdunxd.so");
        return;
    }
    handle_ = bkx::OpenLibrary("libdunxd.so", RTLD_LAZY);
    if (handle_ == nullptr) {
        BKX_LOG_ERROR("Failed to dlopen libdunxd.so for: %s", dlerror());
        return;
    }
    // One missing function does not stop the rest: those found stay callable.
    for (const char* name : FUNCTION_NAMES) {
        if (void* function = dlsym(handle_, name)) {
            functions_.emplace(name, function);
        } else {
            BKX_LOG_ERROR("Failed to get function [%s]", name);
        }
    }
    BKX_LOG_INFO("Load libdunxd.so success");
}

// Compares the text of the name, not its address, so a literal from another source file finds the
// entry.
void* DunxSoManager::GetFunc(std::string_view name) const {
    const auto found = functions_.find(name);
    return found == functions_.end() ? nullptr : found->second;
}

void DunxSoManager::UnloadSo() {
    // The addresses go before the library is closed, since they point into it.
    functions_.clear();
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace tvr
