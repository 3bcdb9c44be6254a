// What a listener hears in a recording made through PipeWire's PulseAudio server while busy
// threads of the test's own load the machine: true pitch, every mark and aligned channels,
// beside bare parec recording the same seconds.
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "fidelity.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture {
namespace {

using capture_linux_pipewire_fidelity = ::testing::Test;

// 60 s while busy threads, twice as many as cores, compete with the readers and the writer.
TEST_F(capture_linux_pipewire_fidelity, TruePitchAndAlignedChannelsUnderLoad) {
    testing::SoundPeer peer(testing::SoundPeer::Kind::PipeWire);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    testing::expect_faithful_under_load(peer, "PipeWire");
}

}  // namespace
}  // namespace kelvarin::capture
