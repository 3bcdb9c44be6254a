// Where every segment of a paused and resumed recording on PipeWire begins and ends, against
// bare parec at the same clicks, quiet and beside busy threads, with either capture tool.
#include <gtest/gtest.h>

#include <tuple>

#include "joins.hpp"

namespace kelvarin::capture {
namespace {

// (loaded, pw-record)
class Joins : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(Joins, EverySegmentHoldsWhatBareParecHoldsFromClickToClick) {
    const auto [loaded, pw_record] = GetParam();
    testing::check_joins(testing::SoundPeer::Kind::PipeWire, loaded, pw_record);
}

INSTANTIATE_TEST_SUITE_P(capture_linux_pipewire, Joins,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Loaded" : "Quiet") +
                                    (std::get<1>(info.param) ? "PwRecord" : "Parec");
                         });

}  // namespace
}  // namespace kelvarin::capture
