// The worker thread of the request service: calls the service's Step until
// asked to stop. Step waits at most a second, so a stop is seen within one.
#pragma once

#include <cstdint>

#include "system/thread/Thread.h"

namespace Http {
namespace Data {

class DataService;

class DataServiceThread : public System::Thread::Thread {
public:
    explicit DataServiceThread(DataService* service) : service(service) {}
    ~DataServiceThread() override = default;

protected:
    std::uint32_t Run() override;

private:
    DataService* service;
};

}  // namespace Data
}  // namespace Http
