#include "common/bkx_so_manager.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "common/log.h"

namespace bkx {
namespace {

// The path of the file `name` in this library's folder; empty when there is no such file.
std::string FindBesideThisLibrary(const char* name) {
    Dl_info self{};
    char selfPath[PATH_MAX];
    if (dladdr(reinterpret_cast<void*>(&OpenLibrary), &self) == 0 || realpath(self.dli_fname, selfPath) == nullptr) {
        return {};
    }
    std::string path = selfPath;
    path.replace(path.rfind('/') + 1, std::string::npos, name);
    return access(path.c_str(), F_OK) == 0 ? path : std::string();
}

}  // namespace

// The run path of this library would do, were it not for programs built with a sanitizer: there dlopen is called
// from the sanitizer's runtime, and the loader consults that one's run path.
void* OpenLibrary(const char* name, int flags) {
    const std::string beside = FindBesideThisLibrary(name);
    void* handle = dlopen(name, flags);
    return handle != nullptr || beside.empty() ? handle : dlopen(beside.c_str(), flags);
}

SoManager::SoManager(std::string soName) : soName_(std::move(soName)) {
    OpenSo();
}

SoManager::~SoManager() {
    CloseSo();
}

bool SoManager::IsOpen() const {
    const std::lock_guard lock(mutex_);
    return handle_ != nullptr;
}

void SoManager::OpenSo() {
    if (soName_.empty()) {
        BKX_LOG_ERROR("Open so failed by so name is empty.");
        return;
    }
    handle_ = OpenLibrary(soName_.c_str(), RTLD_LAZY);
    if (handle_ == nullptr) BKX_LOG_ERROR("Open so failed, soName=%s, reason=%s.", soName_.c_str(), dlerror());
}

void SoManager::CloseSo() {
    const std::lock_guard lock(mutex_);
    if (handle_ != nullptr && dlclose(handle_) != 0) {
        BKX_LOG_WARN("Close so failed, soName=%s, reason=%s.", soName_.c_str(), dlerror());
    }
    handle_ = nullptr;
    functions_.clear();
}

void* SoManager::GetFuncHandle(const char* funcName) {
    const std::lock_guard lock(mutex_);
    if (handle_ == nullptr) {
        BKX_LOG_ERROR("Get func handle failed by so handle is nullptr, soName=%s, funcName=%s.", soName_.c_str(),
                      funcName);
        return nullptr;
    }
    if (const auto found = functions_.find(funcName); found != functions_.end()) return found->second;
    void* function = GetFuncHandleFromSo(funcName);
    if (function != nullptr) functions_.emplace(funcName, function);
    return function;
}

void* SoManager::GetFuncHandleFromSo(const char* funcName) const {
    void* function = dlsym(handle_, funcName);
    if (function == nullptr) {
        BKX_LOG_ERROR("Get func handle from so failed, soName=%s, funcName=%s, error=%s.", soName_.c_str(), funcName,
                      dlerror());
    }
    return function;
}

}  // namespace bkx
