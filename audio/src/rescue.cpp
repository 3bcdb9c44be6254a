#include "rescue.hpp"

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/log.hpp"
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
            log::debug("recorder_audio::oggopus", "{}: konec souboru je nedopsaný ({})",
                       path.string(), next.error());
            break;
        }
        if (!*next) break;
        const auto packet = **next;
        switch (packet_kind(packet)) {
            case PacketKind::Header:
                headers += 1;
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
    return samples > pre_skip ? (samples - pre_skip) / 48 : 0;
}

}  // namespace kelvarin::audio
