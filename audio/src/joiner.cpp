#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstring>

#include <fmt/format.h>

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/log.hpp"
#include "ogg_io.hpp"
#include "path_list.hpp"

namespace kelvarin::audio {
namespace {

constexpr const char* kOggOpusTarget = log::target::kAudio;
// The joined file is written in one go, so its buffer is large enough to keep the number of
// writes low; it is still the one buffer, flushed and synced once at the end.
constexpr std::size_t kJoinBuffer = 256 * 1024;

struct StreamHead {
    std::uint8_t channels = 0;
    std::uint16_t pre_skip = 0;
};

std::uint16_t le16(std::span<const unsigned char> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

// The OpusHead of a segment, when its first packet is one.
std::optional<StreamHead> read_head(const std::filesystem::path& path) {
    auto reader = OggPacketReader::open(path);
    if (!reader) return std::nullopt;
    auto p = reader->next();
    if (!p || !*p || packet_kind(**p) != PacketKind::Header) return std::nullopt;
    return StreamHead{(**p)[9], le16(**p, 10)};
}

PlatformError state(std::string text) {
    return PlatformError::state(std::move(text));
}

// Segments read to their end without a single audio packet hold no audio at all; segments
// whose reading stopped at damage may still hold some behind it, so they are kept for a
// rescue by hand and reported apart.
constexpr std::string_view kDamagedWithoutAudioText =
    "spojená nahrávka je prázdná — segmenty jsou poškozené, nechávám je na disku";

// Whether a segment reads to its end without a single whole packet: an empty file, or one
// cut off inside its first page.
bool holds_no_packet(const std::filesystem::path& path) {
    auto reader = OggPacketReader::open(path);
    if (!reader) return false;
    auto first = reader->next();
    if (first && *first) return false;
    return reader->read_to_end();
}

// The pre-skip of the joined stream. A continuing segment carries 0, since its audio goes on
// from the segment before; when such a segment's header has to stand for the whole file, the
// stream still begins with a decoder that needs priming, so it gets the encoder's own pre-skip.
std::uint16_t stream_pre_skip(const StreamHead& head) {
    if (head.pre_skip != 0) return head.pre_skip;
    auto encoder = OpusEncoder::create();
    if (!encoder) {
        log::warn(kOggOpusTarget, "pre-skip enkodéru nelze zjistit: {}", encoder.error().display());
        return head.pre_skip;
    }
    return encoder->pre_skip;
}

}  // namespace

std::filesystem::path join_temporary_path(const std::filesystem::path& out) {
    auto tmp = out;
    tmp += ".part";
    return tmp;
}

OggOpusJoiner::OggOpusJoiner(std::shared_ptr<const FileOps> ops)
    : ops_(ops ? std::move(ops) : std::make_shared<const FileOps>(FileOps::system())) {}

namespace {

// Syncs the directory entry of a renamed file.
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir, const FileOps& ops) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(IoError::last());
    while (ops.fsync(fd.get()) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
    return {};
}

// Removes the temporary file of a failed join; the segments stay untouched.
struct TemporaryFile {
    std::filesystem::path path;
    bool keep = false;
    ~TemporaryFile() {
        if (keep) return;
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

namespace {

// OpusHead and OpusTags, each on a page of its own.
PlatformResult<void> write_headers(OggStreamWriter& ogg, BufferedFile& file, std::uint8_t channels,
                                   std::uint16_t pre_skip) {
    const auto head_packet = opus_head(channels, pre_skip);
    if (auto r = ogg.write_packet(head_packet, OggStreamWriter::End::Page, 0, file); !r)
        return std::unexpected(
            state(fmt::format("OpusHead nelze zapsat: {}", r.error().display())));
    const auto tags = opus_tags();
    if (auto r = ogg.write_packet(tags, OggStreamWriter::End::Page, 0, file); !r)
        return std::unexpected(
            state(fmt::format("OpusTags nelze zapsat: {}", r.error().display())));
    return {};
}

// The audio packets of the segments, copied one after another into the joined stream. One
// packet is held back so that the very last one can carry the end of the stream.
struct PacketCopy {
    OggStreamWriter& ogg;
    BufferedFile& file;
    std::uint64_t total = 0;  // samples so far
    std::uint64_t packets_in_page = 0;
    std::uint64_t written = 0;
    std::vector<unsigned char> held{};
    bool holding = false;
    std::uint64_t held_granule = 0;
    std::vector<std::filesystem::path> skipped{};
    // Whether every segment was read to its end (so that no audio can hide behind damage).
    bool all_read = true;

    // Copies one segment's audio; a segment that cannot be read is skipped, only a failed
    // write is an error.
    PlatformResult<void> segment(const std::filesystem::path& p) {
        auto reader = OggPacketReader::open(p);
        if (!reader) {
            log::warn(kOggOpusTarget, "segment {} nelze otevřít: {}", p.string(),
                      reader.error().display());
            skipped.push_back(p);
            all_read = false;
            return {};
        }
        std::uint64_t count = 0;
        bool has_head = false;
        for (;;) {
            auto next = reader->next();
            if (!next) {
                log::info(kOggOpusTarget, "segment {} je nedopsaný, beru {} rámců ({})", p.string(),
                          count, next.error());
                break;
            }
            if (!*next) break;
            const auto packet = **next;
            const auto kind = packet_kind(packet);
            if (kind == PacketKind::Header) {
                has_head = true;
                continue;
            }
            if (kind == PacketKind::Tags) continue;
            // Audio before any OpusHead is not a stream we can vouch for.
            if (!has_head) break;
            count += 1;
            if (holding) {
                if (auto r = write_held(); !r) return r;
            }
            total += packet_samples(packet);
            held.assign(packet.begin(), packet.end());
            held_granule = total;
            holding = true;
        }
        if (count == 0) skipped.push_back(p);
        if (!reader->read_to_end()) all_read = false;
        return {};
    }

    // Writes the packet held back before the one that follows it.
    PlatformResult<void> write_held() {
        packets_in_page += 1;
        const bool page_end = packets_in_page == kPacketsPerPage;
        if (page_end) packets_in_page = 0;
        return write(page_end ? OggStreamWriter::End::Page : OggStreamWriter::End::Normal);
    }

    // The last packet ends the stream.
    PlatformResult<void> finish() {
        if (!holding)
            return std::unexpected(
                state(std::string(all_read ? kNoAudioJoinText : kDamagedWithoutAudioText)));
        return write(OggStreamWriter::End::Stream);
    }

    PlatformResult<void> write(OggStreamWriter::End end) {
        if (auto r = ogg.write_packet(held, end, static_cast<std::int64_t>(held_granule), file); !r)
            return std::unexpected(
                state(fmt::format("rámec nelze zapsat: {}", r.error().display())));
        written += 1;
        return {};
    }
};

// Only a file that is on the disk under its final name lets the caller drop the segments.
PlatformResult<void> commit_join(BufferedFile& file, TemporaryFile& tmp,
                                 const std::filesystem::path& out, const FileOps& ops) {
    if (auto r = file.commit(ops); !r) {
        using Step = BufferedFile::CommitError::Step;
        const char* what = r.error().step == Step::Flush ? "spojený soubor nelze dopsat: {}"
                           : r.error().step == Step::Sync
                               ? "spojený soubor nelze uložit na disk: {}"
                               : "spojený soubor nelze zavřít: {}";
        return std::unexpected(state(fmt::format(fmt::runtime(what), r.error().error.display())));
    }
    if (ops.rename(tmp.path.c_str(), out.c_str()) != 0)
        return std::unexpected(state(fmt::format("spojený soubor nelze přejmenovat na {}: {}",
                                                 out.string(), IoError::last().display())));
    tmp.keep = true;
    if (auto r = sync_directory(out.parent_path(), ops); !r)
        return std::unexpected(state(fmt::format("složku {} nelze uložit na disk: {}",
                                                 out.parent_path().string(), r.error().display())));
    return {};
}

}  // namespace

PlatformResult<JoinResult> OggOpusJoiner::join(const std::vector<std::filesystem::path>& segments,
                                               const std::filesystem::path& out) const {
    if (segments.empty()) return std::unexpected(state(kNothingToJoin));
    if (auto d = create_parent_dirs(out); !d) return std::unexpected(PlatformError(d.error()));

    // The channel count comes from the first segment that has a header, so that one damaged
    // segment at the start does not lose the whole recording.
    std::optional<StreamHead> head;
    for (const auto& p : segments) {
        if ((head = read_head(p))) break;
    }
    if (!head) {
        if (std::ranges::all_of(segments, holds_no_packet))
            return std::unexpected(state(std::string(kNoAudioJoinText)));
        return std::unexpected(
            state(fmt::format("{} nemá hlavičku OpusHead", segments.front().string())));
    }
    const std::uint16_t pre_skip = stream_pre_skip(*head);

    const std::uint32_t serial = stream_serial();
    TemporaryFile tmp{join_temporary_path(out)};
    auto file = BufferedFile::create(tmp.path, kJoinBuffer);
    if (!file) return std::unexpected(PlatformError(file.error()));
    OggStreamWriter ogg(serial);
    if (auto r = write_headers(ogg, *file, head->channels, pre_skip); !r)
        return std::unexpected(r.error());

    PacketCopy copy{ogg, *file};
    for (const auto& p : segments) {
        if (auto r = copy.segment(p); !r) return std::unexpected(r.error());
    }
    if (auto r = copy.finish(); !r) return std::unexpected(r.error());
    if (auto r = commit_join(*file, tmp, out, *ops_); !r) return std::unexpected(r.error());

    if (!copy.skipped.empty())
        log::warn(kOggOpusTarget, "{} segmentů bez zvuku přeskočeno: {}", copy.skipped.size(),
                  format_path_list(copy.skipped));

    const std::uint64_t duration_ms = playing_ms(copy.total, pre_skip);
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0) return std::unexpected(PlatformError(IoError::last()));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    log::info(kOggOpusTarget, "spojeno {} segmentů ({} rámců) do {} ({} ms, {} B)", segments.size(),
              copy.written, out.string(), duration_ms, size);
    return JoinResult{duration_ms, size};
}

}  // namespace kelvarin::audio
