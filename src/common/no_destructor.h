#pragma once

#include <new>
#include <utility>

namespace bkx {

// Holds a function-local static that is never destroyed.
//
// A process may exit while the library runs. Its threads are stopped by the destructor of TramlineInterface, and
// whatever they use must still be there by then, in whichever order it was first asked for.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace bkx
