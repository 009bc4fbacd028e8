/*
 * Keeps one process-wide list that RecordDelivery appends to and DeliveredTags reads back, so a
 * completion function and the test body share it without passing it around.
 */
#include "support/Deliveries.h"

#include "platform/Platform.h"

namespace testsupport {

std::vector<Delivery>& Deliveries() {
    static std::vector<Delivery> deliveries;
    return deliveries;
}

void RecordDelivery(const std::string& tag, ResponseHandle response) {
    const char* body = zopGetHttpBody(response);
    Deliveries().push_back(Delivery{tag, platform::CurrentThreadId(), zopGetHttpCode(response), zopIsSuccess(response),
                                    body ? std::string(body, zopGetHttpBodyLen(response)) : std::string()});
    // Freed last: the record above already holds its own copy of the body.
    zopFreeHttp(response);
}

std::vector<std::string> DeliveredTags() {
    std::vector<std::string> tags;
    for (const Delivery& delivery : Deliveries()) tags.push_back(delivery.tag);
    return tags;
}

}  // namespace testsupport
