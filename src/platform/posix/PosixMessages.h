// What the POSIX backend adds to the message interface for Linux hosts.
#pragma once

namespace platform {

// The calling thread's readiness descriptor: readable exactly while its
// message queue holds messages. Creates the queue if needed, and the
// descriptor at the first call (-1 when it cannot be made).
int ThreadMessageFd();

}  // namespace platform
