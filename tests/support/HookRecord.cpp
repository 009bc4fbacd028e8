/*
 * Keeps the platform's message type inside Native, so the header needs no platform include; the
 * constructor fills one record and Address exposes it as an integer.
 */
#include "support/HookRecord.h"

#if defined(_WIN32)
#include <windows.h>
struct testsupport::HookRecord::Native {
    MSG record{};
};
#else
#include "platform/Platform.h"
struct testsupport::HookRecord::Native {
    platform::Message record{};
};
#endif

namespace testsupport {

HookRecord::HookRecord(void* window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
    : native(new Native) {
#if defined(_WIN32)
    native->record.hwnd = static_cast<HWND>(window);
#else
    native->record.window = window;
#endif
    native->record.message = message;
    native->record.wParam = wParam;
    native->record.lParam = lParam;
}

// Defaulted here, where Native is complete, because unique_ptr needs the full type to delete it.
HookRecord::~HookRecord() = default;

std::intptr_t HookRecord::Address() const { return reinterpret_cast<std::intptr_t>(&native->record); }

}  // namespace testsupport
