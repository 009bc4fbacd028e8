// Address space reservations: VirtualAlloc reserves, commits as the block
// grows, and VirtualFree gives the whole range back.
#include <windows.h>

#include "platform/Platform.h"

namespace platform {

void* ReserveAddressSpace(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool CommitAddressSpace(void* base, std::size_t bytes) {
    if (base == nullptr) return false;
    return bytes == 0 || VirtualAlloc(base, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void ReleaseAddressSpace(void* base, std::size_t) {
    if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace platform
