// Address space reservations: an anonymous mapping without access that is
// made readable and writable as far as it is committed.
#include <sys/mman.h>

#include "platform/Platform.h"

namespace platform {

void* ReserveAddressSpace(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool CommitAddressSpace(void* base, std::size_t bytes) {
    if (base == nullptr) return false;
    return bytes == 0 || mprotect(base, bytes, PROT_READ | PROT_WRITE) == 0;
}

void ReleaseAddressSpace(void* base, std::size_t reservedBytes) {
    if (base != nullptr) munmap(base, reservedBytes);
}

}  // namespace platform
