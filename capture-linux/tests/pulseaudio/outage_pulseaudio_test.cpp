// PulseAudio stopped during a recording: the hole in the decoded file is what a bare parec
// loses through the same outage, and at most one restart step more, for a single outage and
// for a second one soon after the first.
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "outage.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;

TEST(capture_linux_pulseaudio_outage, AServerAwayForTwoAndAHalfSecondsCostsItsOwnLength) {
    const auto r = testing::record_through_outage(testing::SoundPeer::Kind::PulseAudio, 2500ms);
    // Beyond what a bare parec started as the server was back lost (the outage, the fresh
    // server's first block, which an idle null sink renders only after its configured 2 s):
    // at most one restart step. Before the pace a 2.4 s outage cost 10 s.
    testing::expect_holes_like_bare_parec({r});
}

// The restarts of the first outage do not count against the second: the capture recovered
// between them. Counted together they made the second a give-up of 10 s.
TEST(capture_linux_pulseaudio_outage, ASecondOutageEightSecondsLaterCostsItsOwnLengthToo) {
    testing::expect_second_outage_costs_its_own_length(testing::SoundPeer::Kind::PulseAudio);
}

}  // namespace
}  // namespace kelvarin::capture
