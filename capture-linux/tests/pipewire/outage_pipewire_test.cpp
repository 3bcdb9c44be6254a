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
    testing::expect_holes_like_bare_parec({r});
}

// The restarts of the first outage do not count against the second: the capture recovered
// between them.
TEST(capture_linux_pipewire, ASecondOutageEightSecondsLaterCostsItsOwnLengthToo) {
    testing::expect_second_outage_costs_its_own_length(testing::SoundPeer::Kind::PipeWire);
}

}  // namespace
}  // namespace kelvarin::capture
