// Streams that the sound server holds elsewhere than planned.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pactl.hpp"

namespace kelvarin::capture {

// Which of our streams the sound server holds on another source than planned, from its list
// of source-outputs and sources. A planned device given only as a server alias, or one the
// server no longer lists, is never counted as moved.
struct MovedStreams {
    bool mic = false;
    bool system = false;
};
MovedStreams find_moved_streams(const DevicePlan& plan, std::optional<std::uint32_t> mic_pid,
                                std::optional<std::uint32_t> system_pid,
                                const std::vector<PactlSourceOutput>& outputs,
                                const std::vector<PactlSource>& sources);

}  // namespace kelvarin::capture
