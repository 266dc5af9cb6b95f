#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace bkx {

// dlopen by name; what the usual search does not find is looked for beside this library. Null on failure, with the
// reason in dlerror().
void* OpenLibrary(const char* name, int flags);

// One shared library, open from the construction on, and the functions that have been looked up in it. Thread-safe.
class SoManager {
public:
    explicit SoManager(std::string soName);
    ~SoManager();
    SoManager(const SoManager&) = delete;
    SoManager& operator=(const SoManager&) = delete;

    bool IsOpen() const;
    void CloseSo();

    // Null, and logged, when the library is closed or lacks the function.
    void* GetFuncHandle(const char* funcName);

private:
    void OpenSo();
    void* GetFuncHandleFromSo(const char* funcName) const;

    const std::string soName_;
    mutable std::mutex mutex_;
    void* handle_ = nullptr;
    std::map<std::string, void*, std::less<>> functions_;
};

}  // namespace bkx
