// PipeWire (with pipewire-pulse and wireplumber) restarted during a recording: capture comes
// back, the give-up text does not stay, and the hole is measured.
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "outage.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;

// The hole is what a bare parec loses through the same restart, and at most one restart step
// more.
TEST(capture_linux_pipewire, ARestartOfTheServerCostsItsOwnLength) {
    const auto r = testing::record_through_outage(testing::SoundPeer::Kind::PipeWire, 0ms);
    EXPECT_LT(r.mic_hole_s, r.bare_mic_hole_s + 0.6);
    EXPECT_LT(r.sys_hole_s, r.bare_sys_hole_s + 0.6);
}

}  // namespace
}  // namespace kelvarin::capture
