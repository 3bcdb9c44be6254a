// The server-event subscription against a real PipeWire with pipewire-pulse.
#include "events_peers.hpp"

namespace kelvarin::capture {
namespace {

TEST(capture_linux_pipewire_events, CachedAnswersFollowTheServer) {
    testing::SoundPeer peer(testing::SoundPeer::Kind::PipeWire);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    testing::run_subscription_table(peer, testing::SoundPeer::Kind::PipeWire);
}

// The attack: 1000 server changes a second in the subscription while a browser takes the
// microphone. The detection's watch still names it, and the flood costs it no queries.
TEST(capture_linux_pipewire_events, AFloodOfServerEventsHidesNoBrowserOnTheMicrophone) {
    testing::run_flood_attack(testing::SoundPeer::Kind::PipeWire);
}

}  // namespace
}  // namespace kelvarin::capture
