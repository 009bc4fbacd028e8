// The admission rule both services use: which waiting unit starts next
// under a total and a per-host limit, in either order, and the counting of
// running units by origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/Admission.h"

namespace {

using Http::Base::Admission;
using Http::Data::ConcurrencyLimits;

ConcurrencyLimits Limits(std::uint32_t total, std::uint32_t perHost) {
    ConcurrencyLimits limits;
    limits.total = total;
    limits.perHost = perHost;
    return limits;
}

struct Case {
    const char* what;
    Admission::Order order;
    std::uint32_t total, perHost;
    std::vector<std::string> running;  // origins of the units running
    std::vector<std::string> waiting;  // oldest first
    std::size_t expected;              // position, or Admission::kNone
};

TEST(Admission, TheNextUnitToStart) {
    const auto strict = Admission::Order::Strict;
    const auto pass = Admission::Order::PassHeldOrigins;
    const std::size_t none = Admission::kNone;
    const Case cases[] = {
        {"nothing waits", pass, 4, 4, {}, {}, none},
        {"room: the oldest", pass, 4, 4, {"a", "a"}, {"a", "b"}, 0},
        {"the total reached", pass, 2, 2, {"a", "b"}, {"c"}, none},
        {"the total reached, strict", strict, 2, 1, {"a", "b"}, {"c"}, none},
        {"no limit at all", pass, 0, 0, {"a", "a", "a"}, {"a"}, 0},
        {"per host equal to the total ignores origins", pass, 3, 3, {"a", "a"}, {"a"}, 0},
        {"held by its origin, a younger one passes", pass, 4, 2, {"a", "a"}, {"a", "a", "b"}, 2},
        {"held by its origin, strict: nothing passes", strict, 4, 2, {"a", "a"}, {"a", "b"}, none},
        {"strict, the oldest has room", strict, 4, 2, {"a", "a"}, {"b", "a"}, 0},
        {"every waiting origin full", pass, 6, 1, {"a", "b"}, {"a", "b", "a"}, none},
        {"the oldest that may start, not a younger one", pass, 4, 1, {"a"}, {"a", "b", "c"}, 1},
        {"origins are compared whole", pass, 4, 1, {"http://h:80"}, {"http://h:8080"}, 0},
    };
    for (const Case& c : cases) {
        Admission admission(c.order);
        for (const std::string& origin : c.running) ASSERT_TRUE(admission.Started(origin));
        std::vector<std::size_t> asked;
        const std::size_t next = admission.Next(Limits(c.total, c.perHost), c.waiting.begin(), c.waiting.end(),
                                                [&](const std::string& origin) -> const std::string& {
                                                    asked.push_back(static_cast<std::size_t>(&origin - &c.waiting[0]));
                                                    return origin;
                                                });
        EXPECT_EQ(c.expected, next) << c.what;
        // Strict looks at the oldest only; no order asks past its answer.
        for (std::size_t i : asked) {
            if (c.order == strict) {
                EXPECT_EQ(0u, i) << c.what;
            }
            if (next != none) {
                EXPECT_LE(i, next) << c.what;
            }
        }
    }
}

TEST(Admission, CountsRunningUnitsByOrigin) {
    Admission admission(Admission::Order::PassHeldOrigins);
    const ConcurrencyLimits limits = Limits(3, 2);
    ASSERT_TRUE(admission.Started("a"));
    ASSERT_TRUE(admission.Started("a"));
    ASSERT_TRUE(admission.Started("b"));
    EXPECT_EQ(3u, admission.Running());
    EXPECT_EQ(2u, admission.RunningTo("a"));
    EXPECT_EQ(1u, admission.RunningTo("b"));
    EXPECT_FALSE(admission.MayStart(limits, "c")) << "the total";
    admission.Ended("b");
    EXPECT_EQ(0u, admission.RunningTo("b"));
    EXPECT_FALSE(admission.MayStart(limits, "a")) << "its origin";
    EXPECT_TRUE(admission.MayStart(limits, "b"));
    admission.Ended("a");
    EXPECT_TRUE(admission.MayStart(limits, "a"));
    // An origin that runs nothing is forgotten and counted from zero again.
    admission.Ended("a");
    EXPECT_EQ(0u, admission.Running());
    ASSERT_TRUE(admission.Started("a"));
    EXPECT_EQ(1u, admission.RunningTo("a"));
    // Ending a unit never started changes nothing.
    admission.Ended("z");
    EXPECT_EQ(1u, admission.Running());
}

TEST(Admission, TheOriginOfAUrl) {
    const struct {
        const char* url;
        const char* origin;
    } cases[] = {
        {"http://example.test/a?b", "http://example.test:80"},
        {"HTTPS://Example.TEST/x", "https://example.test:443"},
        {"http://example.test:8080/", "http://example.test:8080"},
        {"http://127.0.0.1:1234/p", "http://127.0.0.1:1234"},
        {"http://user:pw@example.test/", "http://example.test:80"},
        {"http://[::1]:81/", "http://[::1]:81"},
        // What libcurl cannot read stands for itself.
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.origin, Admission::OriginOf(c.url)) << c.url;
}

}  // namespace
