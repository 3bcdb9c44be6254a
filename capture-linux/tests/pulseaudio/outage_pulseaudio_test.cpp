// PulseAudio stopped for 2.5 s during a recording: the hole in the decoded file is the outage,
// one restart step and the fresh server's first block (the players come back with the server).
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "outage.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;

TEST(capture_linux_pulseaudio_outage, AServerAwayForTwoAndAHalfSecondsCostsItsOwnLength) {
    const auto r = testing::record_through_outage(testing::SoundPeer::Kind::PulseAudio, 2500ms);
    // Beyond the outage: one restart step, and the fresh server's first block, which an idle
    // null sink renders only after its configured 2 s (a bare parec waits as long). Before the
    // pace a 2.4 s outage cost 10 s.
    EXPECT_LT(r.mic_hole_s, r.outage_s + 2.5);
    EXPECT_LT(r.sys_hole_s, r.outage_s + 2.5);
}

}  // namespace
}  // namespace kelvarin::capture
