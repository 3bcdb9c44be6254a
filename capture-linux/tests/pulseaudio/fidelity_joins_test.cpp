// Where every segment of a paused and resumed recording on PulseAudio begins and ends, against bare
// parec at the same clicks, quiet and beside busy threads.
#include <gtest/gtest.h>

#include "joins.hpp"

namespace kelvarin::capture {
namespace {

class Joins : public ::testing::TestWithParam<bool> {};

TEST_P(Joins, EverySegmentHoldsWhatBareParecHoldsFromClickToClick) {
    testing::check_joins(testing::SoundPeer::Kind::PulseAudio, GetParam());
}

INSTANTIATE_TEST_SUITE_P(capture_linux_pulseaudio, Joins, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Loaded" : "Quiet"; });

}  // namespace
}  // namespace kelvarin::capture
