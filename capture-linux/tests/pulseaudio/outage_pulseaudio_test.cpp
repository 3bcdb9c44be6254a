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
    EXPECT_LT(r.mic_hole_s, r.bare_mic_hole_s + 0.6);
    EXPECT_LT(r.sys_hole_s, r.bare_sys_hole_s + 0.6);
}

// The restarts of the first outage do not count against the second: the capture recovered
// between them. Counted together they made the second a give-up of 10 s.
TEST(capture_linux_pulseaudio_outage, ASecondOutageEightSecondsLaterCostsItsOwnLengthToo) {
    const auto results = testing::record_through_outages(testing::SoundPeer::Kind::PulseAudio,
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
