// What both backends share on open streams: writing through the fault point,
// and the size, from their 64-bit seek and tell.
#include "platform/Faults.h"
#include "platform/Platform.h"

namespace platform {

std::size_t WriteBytes(std::FILE* file, const void* data, std::size_t size) {
    if (file == nullptr || FaultFires(FaultPoint::WriteBytes)) return 0;
    return std::fwrite(data, 1, size, file);
}

std::int64_t FileSize(std::FILE* file) {
    std::int64_t position = TellFile(file);
    if (position < 0 || !SeekFile(file, 0, SEEK_END)) return -1;
    std::int64_t size = TellFile(file);
    SeekFile(file, position, SEEK_SET);
    return size;
}

}  // namespace platform
