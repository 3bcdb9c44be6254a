// A flood of server events while a browser takes the microphone, on a real PulseAudio of its own:
// the detection's watch still names the browser, and the flood costs it no queries.
#include "events_peers.hpp"

namespace kelvarin::capture {
namespace {

TEST(capture_linux_pulseaudio_events, AFloodOfServerEventsHidesNoBrowserOnTheMicrophone) {
    testing::run_flood_attack(testing::SoundPeer::Kind::PulseAudio);
}

}  // namespace
}  // namespace kelvarin::capture
