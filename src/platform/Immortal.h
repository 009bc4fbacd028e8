// Process-wide objects that are never destroyed: built in place in static
// storage on first use, so they outlive static destruction (the unload path
// may still need them) and leave no heap block behind when the library is
// unloaded. T's destructor never runs.
#pragma once

#include <new>

template <typename T>
class Immortal {
public:
    Immortal() : object(new (storage) T) {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    T& Get() { return *object; }

private:
    alignas(T) unsigned char storage[sizeof(T)];
    T* object;
};
