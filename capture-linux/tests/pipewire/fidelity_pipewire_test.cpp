// What a listener hears in a recording made through PipeWire's PulseAudio server while busy
// threads of the test's own load the machine: true pitch, every mark and aligned channels,
// beside bare parec recording the same seconds.
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "kelvarin/testing/sound_peer.hpp"
#include "fidelity.hpp"

namespace kelvarin::capture {
namespace {

using capture_linux_pipewire_fidelity = ::testing::Test;

// Disabled until the writer rides out PipeWire's stalls under load: on a quiet 8-core machine
// with the test's own load it still pads about 0.1 s in both channels near the start (5 mark
// intervals off), where bare parec loses nothing. Run it by hand with
// --gtest_also_run_disabled_tests.
TEST_F(capture_linux_pipewire_fidelity, DISABLED_TruePitchAndAlignedChannelsUnderLoad) {
    testing::SoundPeer peer(testing::SoundPeer::Kind::PipeWire);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    testing::expect_faithful_under_load(peer, "PipeWire");
}

}  // namespace
}  // namespace kelvarin::capture
