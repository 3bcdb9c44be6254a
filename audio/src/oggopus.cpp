/*
 * Writes a segment of Opus audio as an Ogg file and offers helpers for classifying and timing
 * packets. create opens the file and stores the two header pages; write_frame then encodes
 * samples, hands the packet to the Ogg stream and flushes the file whenever a page ends. hold
 * keeps one frame back in the shared Impl, so that finish can fade it out and mark the stream's
 * last packet before the file is committed. take_encoder moves the encoder out, but finish still
 * needs it and so has to come first.
 */
#include "kelvarin/audio/oggopus.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kelvarin/audio/sample_rate.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/version.hpp"
#include "ogg_io.hpp"

namespace kelvarin::audio {
namespace {

constexpr std::uint32_t kSerialStep = 0x9E3779B1u;
// Opus counts every duration in 48 kHz samples, whatever rate its input had; the granule
// positions count the frames' samples only because the two rates are one.
constexpr std::uint64_t kOpusSamplesPerMs = 48;
static_assert(kSampleRate == 1000 * kOpusSamplesPerMs);
constexpr std::uint64_t kMaxPacketSamples = 120 * kOpusSamplesPerMs;
// The shortest packet Opus codes: 2.5 ms.
constexpr std::size_t kShortestPacket = 120;
constexpr const char* kOggOpusTarget = log::target::kAudio;

std::atomic<std::uint32_t> g_serial_counter{0};  // process-wide by design: one per file

void put_le16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put_le32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Mixes time and counter in wrapping 32-bit arithmetic. The counter separates consecutive files
// made in the same millisecond, and the final OR keeps the result from ever being 0: time 1 and
// counter 0 give 128 | 1 = 129.
std::uint32_t stream_serial_from(std::uint32_t unix_ms, std::uint32_t counter) {
    return (std::rotl(unix_ms, 7) + counter * kSerialStep) | 1u;
}

std::uint32_t stream_serial() {
    const std::uint32_t c = g_serial_counter.fetch_add(1);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return stream_serial_from(ms > 0 ? static_cast<std::uint32_t>(ms) : 0u, c);
}

PacketKind packet_kind(std::span<const unsigned char> packet) {
    // The header without a mapping table is 19 bytes long, as opus_head writes it; anything
    // shorter is not taken for one.
    if (packet.size() > 18 && std::memcmp(packet.data(), "OpusHead", 8) == 0)
        return PacketKind::Header;
    if (packet.size() >= 8 && std::memcmp(packet.data(), "OpusTags", 8) == 0)
        return PacketKind::Tags;
    return PacketKind::Audio;
}

// Reads the duration from the start of the packet without decoding: the upper five bits of the
// first byte choose the frame length, the lower two how the number of frames is given. Byte 0xFC
// gives config 31 and code 0, so one frame of 960 samples, or 20 ms. A result of 0 means that no
// valid duration was found.
std::uint64_t packet_samples(std::span<const unsigned char> packet) {
    if (packet.empty()) return 0;
    const unsigned toc = packet[0];
    const unsigned config = toc >> 3;
    std::uint64_t frame;
    if (config < 12) {
        static constexpr std::uint64_t kSilkMs[] = {10, 20, 40, 60};
        frame = kSilkMs[config & 3] * kOpusSamplesPerMs;
    } else if (config < 16) {
        frame = ((config & 1) ? 20 : 10) * kOpusSamplesPerMs;
    } else {
        static constexpr std::uint64_t kCelt[] = {120, 240, 480, 960};
        frame = kCelt[config & 3];
    }
    std::uint64_t count;
    switch (toc & 3) {
        case 0:
            count = 1;
            break;
        case 1:
        case 2:
            count = 2;
            break;
        default:
            if (packet.size() < 2) return 0;
            count = packet[1] & 0x3f;
            if (count == 0) return 0;
    }
    const std::uint64_t total = frame * count;
    // Three 60 ms frames make 8640 samples, over the limit of 5760, and give 0.
    return total > kMaxPacketSamples ? 0 : total;
}

// The pre-skip is the lead-in that a player discards: 48312 samples with a pre-skip of 312 play
// for 1000 ms. The comparison keeps the unsigned subtraction from wrapping.
std::uint64_t playing_ms(std::uint64_t samples, std::uint64_t pre_skip) {
    return samples > pre_skip ? (samples - pre_skip) / kOpusSamplesPerMs : 0;
}

// The layout is fixed: magic, version, channels, pre-skip, input rate, gain and mapping family, 8
// + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes. Gain 0 leaves the volume alone, and family 0 needs no
// mapping table after it.
std::array<unsigned char, 19> opus_head(std::uint8_t channels, std::uint16_t pre_skip) {
    std::array<unsigned char, 19> h{};
    std::memcpy(h.data(), "OpusHead", 8);
    h[8] = 1;
    h[9] = channels;
    put_le16(&h[10], pre_skip);
    put_le32(&h[12], kSampleRate);
    put_le16(&h[16], 0);
    h[18] = 0;
    return h;
}

std::vector<unsigned char> opus_tags() {
    const std::string vendor = kVendor;
    const std::string comment = fmt::format("ENCODER={} {}", kVendor, kAppVersion);
    // Sized exactly for the magic, the vendor with its length, the comment count and the one
    // comment with its length. The copies below do no bounds checks, so a new field must be added
    // to this sum too.
    std::vector<unsigned char> t(8 + 4 + vendor.size() + 4 + 4 + comment.size());
    unsigned char* p = t.data();
    std::memcpy(p, "OpusTags", 8);
    p += 8;
    put_le32(p, static_cast<std::uint32_t>(vendor.size()));
    p += 4;
    std::memcpy(p, vendor.data(), vendor.size());
    p += vendor.size();
    put_le32(p, 1);
    p += 4;
    put_le32(p, static_cast<std::uint32_t>(comment.size()));
    p += 4;
    std::memcpy(p, comment.data(), comment.size());
    return t;
}

// --- OggOpusWriter ---

struct OggOpusWriter::Impl {
    std::shared_ptr<const FileOps> ops;
    BufferedFile file;
    OggStreamWriter ogg;
    std::optional<OpusEncoder> encoder;
    int channels;
    std::array<unsigned char, kMaxPacketBytes> packet_buf{};
    std::uint64_t packets_written = 0;
    // Samples per channel in the packets written; packets may be shorter than a frame.
    std::uint64_t samples_written = 0;
    std::uint64_t packets_in_page = 0;
    std::uint32_t serial;
    std::uint16_t pre_skip;
    bool closed = false;
    // The newest frame, held back because only the call to finish shows that it is the last.
    std::optional<std::vector<float>> pending;
    // Counts the frames given to hold, plus the silent one finish adds when none is pending. It
    // can differ from packets_written, since finish may split a frame into several packets.
    std::uint64_t frames_seen = 0;
    bool faded_in = false;

    Impl(std::shared_ptr<const FileOps> o, BufferedFile f, std::uint32_t s, OpusEncoder e, int ch,
         std::uint16_t ps)
        : ops(std::move(o)),
          file(std::move(f)),
          ogg(s),
          encoder(std::move(e)),
          channels(ch),
          serial(s),
          pre_skip(ps) {}
};

OggOpusWriter::OggOpusWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OggOpusWriter::OggOpusWriter(OggOpusWriter&&) noexcept = default;
OggOpusWriter& OggOpusWriter::operator=(OggOpusWriter&&) noexcept = default;

OggOpusWriter::~OggOpusWriter() {
    if (!impl_) return;
    if (!impl_->closed) {
        if (auto r = finish(); !r)
            log::warn(kOggOpusTarget, "segment nelze uzavřít: {}", r.error().display());
    }
    // Members go in reverse order: the encoder first, then the stream, then the file (flushed).
}

PlatformResult<OggOpusWriter> OggOpusWriter::create(const std::filesystem::path& path,
                                                    std::uint32_t serial, OpusEncoder encoder,
                                                    int channels, std::uint16_t pre_skip,
                                                    std::shared_ptr<const FileOps> ops) {
    if (auto d = create_parent_dirs(path); !d) return std::unexpected(PlatformError(d.error()));
    auto file = BufferedFile::create(path);
    if (!file) return std::unexpected(PlatformError(file.error()));
    if (!ops) ops = std::make_shared<const FileOps>(FileOps::system());
    auto impl = std::make_unique<Impl>(std::move(ops), std::move(*file), serial, std::move(encoder),
                                       channels, pre_skip);
    // No audio may share a page with the headers, so each of the two ends its own page at granule
    // 0. The flush below puts both in the file before the first frame arrives.
    const auto head = opus_head(kOpusChannels, pre_skip);
    if (auto r = impl->ogg.write_packet(head, OggStreamWriter::End::Page, 0, impl->file); !r)
        return std::unexpected(
            PlatformError::state(fmt::format("OpusHead nelze zapsat: {}", r.error().display())));
    const auto tags = opus_tags();
    if (auto r = impl->ogg.write_packet(tags, OggStreamWriter::End::Page, 0, impl->file); !r)
        return std::unexpected(
            PlatformError::state(fmt::format("OpusTags nelze zapsat: {}", r.error().display())));
    if (auto r = impl->file.flush(); !r)
        return std::unexpected(
            PlatformError::state(fmt::format("hlavičku nelze uložit: {}", r.error().display())));
    OggOpusWriter w(std::move(impl));
    return w;
}

PlatformResult<void> OggOpusWriter::write_frame(std::span<const float> samples, bool end_page,
                                                bool end_stream) {
    Impl& s = *impl_;
    if (!s.encoder || !*s.encoder)
        return std::unexpected(PlatformError::state("enkodér už patří dalšímu segmentu"));
    const auto ch = static_cast<std::size_t>(s.channels);
    if (ch == 0 || samples.size() < ch || samples.size() % ch != 0)
        return std::unexpected(PlatformError::state(fmt::format(
            "Opus: {} vzorků není celý rámec pro {} kanály", samples.size(), s.channels)));
    const int n = s.encoder->encode(samples, s.packet_buf);
    if (n < 0) return std::unexpected(PlatformError::state(opus_error_text("zakódování rámce", n)));

    s.packets_written += 1;
    s.samples_written += samples.size() / ch;
    const auto granule = static_cast<std::int64_t>(s.samples_written + s.pre_skip);
    const auto end = end_stream ? OggStreamWriter::End::Stream
                     : end_page ? OggStreamWriter::End::Page
                                : OggStreamWriter::End::Normal;
    const std::span<const unsigned char> packet(s.packet_buf.data(), static_cast<std::size_t>(n));
    if (auto r = s.ogg.write_packet(packet, end, granule, s.file); !r)
        return std::unexpected(
            PlatformError::state(fmt::format("rámec nelze zapsat: {}", r.error().display())));
    // Without a page end nothing reaches the BufferedFile: libogg keeps the packet until a later
    // page or stream end.
    if (end == OggStreamWriter::End::Normal) {
        s.packets_in_page += 1;
        return {};
    }
    s.packets_in_page = 0;
    // Hands the completed page to the operating system, so it outlives a crash of the process;
    // syncing it to the disk is left to commit.
    if (auto r = s.file.flush(); !r)
        return std::unexpected(
            PlatformError::state(fmt::format("stránku nelze uložit: {}", r.error().display())));
    return {};
}

PlatformResult<void> OggOpusWriter::finish(std::size_t filled) {
    Impl& s = *impl_;
    if (s.closed) return {};
    // Set before the work, so that the destructor does not repeat a failed attempt.
    s.closed = true;
    std::vector<float> frame;
    if (s.pending) {
        frame = std::move(*s.pending);
        s.pending.reset();
    } else {
        // With no held frame there is still a last packet to write, carrying the end-of-stream
        // mark: one frame of silence.
        frame.assign(kStereoFrameSamples, 0.0f);
        s.frames_seen += 1;
    }
    const auto ch = static_cast<std::size_t>(std::max(s.channels, 1));
    const std::size_t per_channel = frame.size() / ch;
    // The shortest packet Opus codes is 2.5 ms: the filled part is rounded up to it.
    std::size_t n = per_channel;
    // A `filled` of 0 stands for the whole frame. 500 filled samples become (500 + 119) / 120 *
    // 120 = 600.
    if (filled > 0 && filled < per_channel)
        n = std::min(per_channel,
                     (filled + kShortestPacket - 1) / kShortestPacket * kShortestPacket);
    // Fade out so that the stream does not end with a click.
    for (std::size_t k = 0; k < n; ++k) {
        // The gain falls from 1 at k = 0 to 1 / n at the last sample, so the fade fits the
        // shortened length.
        const float g = 1.0f - static_cast<float>(k) / static_cast<float>(n);
        for (std::size_t c = 0; c < ch; ++c)
            frame[ch * k + c] *= g;
    }
    // Whole frames go as one packet; a shortened one as 10, 5 and 2.5 ms packets.
    std::size_t done = 0;
    while (done < n) {
        // A shortened n is a multiple of 120, so halving always finds a fit: 600 samples go out as
        // 480 and 120, and only the second packet ends the page and the stream.
        std::size_t size = n == per_channel ? n : kFrameSamples / 2;
        while (size > n - done)
            size /= 2;
        const bool last = done + size == n;
        const std::span<const float> part(frame.data() + done * ch, size * ch);
        if (auto r = write_frame(part, last, last); !r) return r;
        done += size;
    }
    if (auto r = s.file.commit(*s.ops); !r) {
        using Step = BufferedFile::CommitError::Step;
        const char* what = r.error().step == Step::Flush  ? "segment nelze dopsat: {}"
                           : r.error().step == Step::Sync ? "segment nelze uložit na disk: {}"
                                                          : "segment nelze zavřít: {}";
        return std::unexpected(
            PlatformError::state(fmt::format(fmt::runtime(what), r.error().error.display())));
    }
    return {};
}

// Lets another segment go on with the same encoder state, while this writer can no longer encode.
// Call it after finish, which encodes the last frame.
std::optional<OpusEncoder> OggOpusWriter::take_encoder() {
    auto e = std::move(impl_->encoder);
    // A moved-from optional still has a value, so the reset is what makes it empty.
    impl_->encoder.reset();
    return e;
}

std::uint64_t OggOpusWriter::packets_written() const {
    return impl_->packets_written;
}
std::uint64_t OggOpusWriter::packets_in_page() const {
    return impl_->packets_in_page;
}
// Returns the frame held before, which is now known not to be the last and is the caller's to
// write; the first call returns nullopt.
std::optional<std::vector<float>> OggOpusWriter::hold(std::vector<float> frame) {
    impl_->frames_seen += 1;
    return std::exchange(impl_->pending, std::move(frame));
}

const std::optional<std::vector<float>>& OggOpusWriter::pending() const {
    return impl_->pending;
}

std::uint64_t OggOpusWriter::frames_seen() const {
    return impl_->frames_seen;
}

bool OggOpusWriter::faded_in() const {
    return impl_->faded_in;
}

void OggOpusWriter::mark_faded_in() {
    impl_->faded_in = true;
}

std::uint32_t OggOpusWriter::serial() const {
    return impl_->serial;
}
std::uint16_t OggOpusWriter::pre_skip() const {
    return impl_->pre_skip;
}
bool OggOpusWriter::closed() const {
    return impl_->closed;
}

}  // namespace kelvarin::audio
