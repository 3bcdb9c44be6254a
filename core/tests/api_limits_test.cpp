/*
 * Checks the time allowed for an upload: the larger of a fixed floor and the time the file needs
 * at the minimum rate. The expected values rest on defaults of 900 seconds and 16 KiB per second.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "kelvarin/core/api.hpp"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;

TEST(core_upload_time_limit, TheLargerOfTheFloorAndTheFileAtTheMinimumRate) {
    constexpr std::int64_t kKiB = 1024;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const ApiClientOptions defaults;
    struct Case {
        std::int64_t size;
        std::chrono::milliseconds limit;
    };
    // The two limits meet at 16 KiB * 900 = 14,745,600 bytes. The last row adds 8 KiB, half a
    // second of transfer, and shows that the limit keeps milliseconds.
    const Case cases[] = {
        {-1, 900s},  // size unknown
        {0, 900s},
        {16 * kKiB * 900, 900s},  // exactly at the floor
        {16 * kKiB * 901, 901s},
        {16 * kKiB * 3600, 3600s},  // an hour of upload time
        {16 * kKiB * 3600 + 8 * kKiB, 3600500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(upload_time_limit(defaults, c.size), c.limit);
    }
    // No overflow for any size.
    EXPECT_EQ(upload_time_limit(defaults, kMax).count(),
              (kMax / (16 * kKiB)) * 1000 + (kMax % (16 * kKiB)) * 1000 / (16 * kKiB));
    ApiClientOptions slow = defaults;
    slow.upload_min_rate = 1;
    // At one byte per second the seconds fit in int64 but the milliseconds don't, so the limit
    // stops at the maximum.
    EXPECT_EQ(upload_time_limit(slow, kMax), std::chrono::milliseconds::max());
    slow.upload_min_rate = 0;  // no rate: the floor alone
    EXPECT_EQ(upload_time_limit(slow, kMax), 900s);
}

}  // namespace
}  // namespace kelvarin
