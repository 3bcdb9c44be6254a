#include "moved_streams.hpp"

#include <algorithm>

namespace kelvarin::capture {

MovedStreams find_moved_streams(const DevicePlan& plan, std::optional<std::uint32_t> mic_pid,
                                std::optional<std::uint32_t> system_pid,
                                const std::vector<PactlSourceOutput>& outputs,
                                const std::vector<PactlSource>& sources) {
    auto held_on = [&](std::optional<std::uint32_t> pid) -> std::optional<std::string> {
        if (!pid) return std::nullopt;
        for (const auto& o : outputs) {
            if (o.process_id != pid || !o.source) continue;
            for (const auto& src : sources) {
                if (src.index == *o.source) return src.name;
            }
        }
        return std::nullopt;
    };
    auto moved = [&](std::optional<std::uint32_t> pid, const std::optional<CaptureDevice>& dev) {
        if (!dev) return false;
        const std::string planned = dev->source_name();
        if (planned.starts_with('@')) return false;  // an alias: the server decides
        // A planned device that is gone cannot be gone back to; the server's choice stands
        // until the default device changes.
        if (std::none_of(sources.begin(), sources.end(),
                         [&](const PactlSource& src) { return src.name == planned; }))
            return false;
        auto actual = held_on(pid);
        return actual && *actual != planned;
    };
    return MovedStreams{moved(mic_pid, plan.mic), moved(system_pid, plan.system)};
}

}  // namespace kelvarin::capture
