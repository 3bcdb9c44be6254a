// A flood of server events while a browser takes the microphone, on a real PipeWire of its own:
// the detection's watch still names the browser, and the flood costs it no queries.
#include "events_peers.hpp"

namespace kelvarin::capture {
namespace {

TEST(capture_linux_pipewire_events, AFloodOfServerEventsHidesNoBrowserOnTheMicrophone) {
    testing::run_flood_attack(testing::SoundPeer::Kind::PipeWire);
}

}  // namespace
}  // namespace kelvarin::capture
