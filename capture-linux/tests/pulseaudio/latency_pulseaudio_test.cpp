// The first seconds of a segment at a PulseAudio output of high and of low latency.
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "latency.hpp"

namespace kelvarin::capture {
namespace {

class HighLatencyOutput : public ::testing::TestWithParam<bool> {};

TEST_P(HighLatencyOutput, SystemChannelBeginsAsBareParecDoes) {
    testing::check_first_seconds(testing::SoundPeer::Kind::PulseAudio, GetParam());
}

INSTANTIATE_TEST_SUITE_P(capture_linux_pulseaudio, HighLatencyOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "High" : "Low"; });

}  // namespace
}  // namespace kelvarin::capture
