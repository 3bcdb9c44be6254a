// What a listener hears in a recording made through PipeWire's PulseAudio server, alone and
// while busy threads of the test's own load the machine: true pitch, every mark and aligned
// channels, beside bare parec recording the same seconds.
#include <gtest/gtest.h>

#include <cstdio>

#include "child_fixtures.hpp"
#include "fidelity.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture {
namespace {

using capture_linux_pipewire_fidelity = ::testing::Test;

// 30 s with nothing of the test's own competing.
TEST_F(capture_linux_pipewire_fidelity, TruePitchAndAlignedChannelsOnAQuietMachine) {
    testing::SoundPeer peer(testing::SoundPeer::Kind::PipeWire);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    const double busy = testing::cpu_busy_share();
    const auto [product, parec] = testing::record_product_and_parec(peer, 30, "PipeWire, 30 s");
    std::printf("  machine %.0f %% busy before\n", busy * 100);
    testing::judge_against_parec(product, parec, 20);
}

// 60 s while busy threads, twice as many as cores, compete with the readers and the writer.
TEST_F(capture_linux_pipewire_fidelity, TruePitchAndAlignedChannelsUnderLoad) {
    testing::SoundPeer peer(testing::SoundPeer::Kind::PipeWire);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    testing::expect_faithful_under_load(peer, "PipeWire");
}

}  // namespace
}  // namespace kelvarin::capture
