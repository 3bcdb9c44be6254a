/*
 * Measures how much of a broken segment can still be played and words the result as a warning or
 * an error. readable_duration_ms walks the packets up to the first unreadable one, and
 * rescue_segment decides by its answer.
 */
#include "rescue.hpp"

#include <fmt/format.h>

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"
#include "ogg_io.hpp"

namespace kelvarin::audio {

std::optional<std::uint64_t> readable_duration_ms(const std::filesystem::path& path) {
    auto reader = OggPacketReader::open(path);
    if (!reader) return std::nullopt;
    std::uint64_t headers = 0;
    std::uint64_t pre_skip = 0;
    std::uint64_t samples = 0;
    for (;;) {
        auto next = reader->next();
        if (!next) {
            log::debug(log::target::kAudio, "{}: konec souboru je nedopsaný ({})",
                       utf8::lossy(path.native()), next.error());
            // An unfinished end is expected after a failure; what was counted before it still
            // stands.
            break;
        }
        if (!*next) break;
        const auto packet = **next;
        switch (packet_kind(packet)) {
            case PacketKind::Header:
                headers += 1;
                // Little-endian pre-skip: bytes 0x38 and 0x01 give 312. Several headers in one
                // file add up.
                pre_skip += static_cast<std::uint64_t>(packet[10] | (packet[11] << 8));
                break;
            case PacketKind::Tags:
                break;
            case PacketKind::Audio:
                samples += packet_samples(packet);
                break;
        }
    }
    if (headers == 0) return std::nullopt;
    return playing_ms(samples, pre_skip);
}

PlatformResult<std::string> rescue_segment(const std::filesystem::path& path,
                                           const std::string& reason) {
    log::error(log::target::kCapture, "zapisovač segmentu {} selhal: {}",
               utf8::lossy(path.native()), reason);
    const auto ms = readable_duration_ms(path);
    if (!ms || *ms == 0)
        return std::unexpected(
            PlatformError::state(fmt::format("segment se nepodařilo zachránit: {}", reason)));
    // Whole seconds, rounded down: 4999 ms is reported as 4 s.
    return fmt::format("Nahrávání se přerušilo ({}). Zachráněno {} s.", reason, *ms / 1000);
}

}  // namespace kelvarin::audio
