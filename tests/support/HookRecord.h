// Builds the message record that a message-retrieval hook receives in its
// lParam, so tests can call the hook with messages that cannot be posted
// (addressed to a window, say).
#pragma once

#include <cstdint>
#include <memory>

namespace testsupport {

class HookRecord {
public:
    HookRecord(void* window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    ~HookRecord();
    HookRecord(const HookRecord&) = delete;
    HookRecord& operator=(const HookRecord&) = delete;
    // The address to pass as the hook's lParam.
    std::intptr_t Address() const;

private:
    struct Native;
    std::unique_ptr<Native> native;
};

}  // namespace testsupport
