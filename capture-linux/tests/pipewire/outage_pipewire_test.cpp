// PipeWire (with pipewire-pulse and wireplumber) restarted or stopped during a recording:
// capture comes back, the give-up text does not stay, and the hole in the decoded file is what
// a bare parec loses through the same outage, and at most one restart step more.
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "outage.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;

TEST(capture_linux_pipewire, ARestartOfTheServerCostsItsOwnLength) {
    const auto r = testing::record_through_outage(testing::SoundPeer::Kind::PipeWire, 0ms);
    EXPECT_LT(r.mic_hole_s, r.bare_mic_hole_s + 0.6);
    EXPECT_LT(r.sys_hole_s, r.bare_sys_hole_s + 0.6);
}

// The restarts of the first outage do not count against the second: the capture recovered
// between them.
TEST(capture_linux_pipewire, ASecondOutageEightSecondsLaterCostsItsOwnLengthToo) {
    const auto results = testing::record_through_outages(testing::SoundPeer::Kind::PipeWire,
                                                         {{2500ms, 8s}, {2500ms}});
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_LT(results[i].mic_hole_s, results[i].bare_mic_hole_s + 0.6);
        EXPECT_LT(results[i].sys_hole_s, results[i].bare_sys_hole_s + 0.6);
    }
}

}  // namespace
}  // namespace kelvarin::capture
