// What both backends share: the size of an open stream, from their 64-bit
// seek and tell.
#include "platform/Platform.h"

namespace platform {

std::int64_t FileSize(std::FILE* file) {
    std::int64_t position = TellFile(file);
    if (position < 0 || !SeekFile(file, 0, SEEK_END)) return -1;
    std::int64_t size = TellFile(file);
    SeekFile(file, position, SEEK_SET);
    return size;
}

}  // namespace platform
