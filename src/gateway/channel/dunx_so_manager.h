#pragma once

#include <string_view>
#include <unordered_map>

namespace tvr {

// Opens the collective library and keeps the addresses of its functions. Only LoadSo writes, at the start and before
// any thread that calls the library exists; so the table has no lock.
class DunxSoManager {
public:
    static DunxSoManager& GetInstance();

    DunxSoManager(const DunxSoManager&) = delete;
    DunxSoManager& operator=(const DunxSoManager&) = delete;

    // A failure is only logged: the forwarding functions then answer BKX_DUNX_FUNCTION_MISSING.
    void LoadSo();

    // Null when the library is not open or lacks the function.
    void* GetFunc(std::string_view name) const;

private:
    DunxSoManager() = default;
    ~DunxSoManager() { UnloadSo(); }

    void UnloadSo();

    std::unordered_map<std::string_view, void*> functions_;  // the keys are string literals
    void* handle_ = nullptr;
};

}  // namespace tvr
