/*
 * Drives the service on its worker thread, testing for a stop only between Steps.
 */
#include "service/DataServiceThread.h"

#include "service/DataService.h"

namespace Http {
namespace Data {

std::uint32_t DataServiceThread::Run() {
    while (!IsStopRequested()) {
        if (service != nullptr) service->Step();
    }
    return 0;
}

}  // namespace Data
}  // namespace Http
