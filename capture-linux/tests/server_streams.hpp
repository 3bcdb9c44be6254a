// What a real sound server holds of our capture children.
#pragma once

#include <algorithm>
#include <cstdint>

#include "child_fixtures.hpp"
#include "pactl.hpp"

namespace kelvarin::capture::testing {

// Waits until the server holds a running stream of the child `pid`: what is played from then
// on reaches it.
inline bool wait_capturing(std::uint32_t pid) {
    return eventually([&] {
        auto outputs = pactl_list_source_outputs("/usr/bin/pactl");
        return outputs && std::ranges::any_of(*outputs, [&](const PactlSourceOutput& o) {
                   return o.process_id == pid && !o.corked;
               });
    });
}

// Waits until the server holds `count` running streams of ours (PipeWire's streams carry no
// process id).
inline bool wait_own_streams_running(std::size_t count) {
    return eventually([&] {
        auto outputs = pactl_list_source_outputs("/usr/bin/pactl");
        return outputs &&
               static_cast<std::size_t>(std::ranges::count_if(
                   *outputs, [](const PactlSourceOutput& o) { return o.own && !o.corked; })) >=
                   count;
    });
}

}  // namespace kelvarin::capture::testing
