/*
 * Records one segment at a time: opens the capture, starts a thread that writes an Ogg Opus file,
 * and on closing stops both and reports how it went. open shares the stop flag, error slot, levels
 * and outcome with that thread; close_segment raises the flag, joins and reads the outcome. The
 * encoder moves into the writer on opening and comes back after a successful finish, so
 * continue_segment can go on with it while start_segment begins with a new one. A writer that
 * failed leads to rescue instead.
 */
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/thread.hpp"
#include "kelvarin/core/utf8.hpp"
#include "rescue.hpp"
#include "segment_writer.hpp"

namespace kelvarin::audio {
namespace {

constexpr const char* kCaptureTarget = log::target::kCapture;
constexpr const char* kSilentMicWarning =
    "Z mikrofonu nepřišel ani jeden vzorek — zkontroluj, jestli je připojený a povolený.";

// What the writer thread leaves behind; no result means the body threw.
struct WriterOutcome {
    std::optional<PlatformResult<SegmentStats>> result;
};

}  // namespace

// The recorder's side of a running segment. The writer thread holds its own references to the
// shared objects, so they outlive this struct if the thread is detached.
struct OpenSegment {
    std::filesystem::path path;
    std::shared_ptr<CaptureSources> sources;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<ErrorSlot> error_slot;
    std::shared_ptr<LevelSlot> levels;
    std::shared_ptr<WriterOutcome> outcome;
    DeadlineThread thread;

    OpenSegment() = default;
    OpenSegment(OpenSegment&&) noexcept = default;
    OpenSegment& operator=(OpenSegment&&) noexcept = default;
    // Only reached without close_segment while unwinding: the thread is told to finish its
    // file and let go.
    ~OpenSegment() {
        if (thread.valid()) {
            // The flag goes up before the detach, since the writer's loop ends only when it sees
            // it.
            stop->store(true);
            thread.detach();
        }
    }
};

struct OggOpusRecorder::Impl {
    std::unique_ptr<CaptureBackend> backend;
    std::shared_ptr<const SegmentJoiner> joiner;
    // Filled only between segments: close_segment puts it here and open takes it out again.
    std::optional<OpusEncoder> encoder;
    std::optional<OpenSegment> open_segment;
    // Survives continue_segment, so a warning from a rescued segment stays visible while the next
    // one records; start_segment clears it.
    std::optional<std::string> pending_warning;

    PlatformResult<void> rescue(const std::filesystem::path& path, const std::string& reason);
    // Opens the capture and the writer of a segment, with the encoder kept, if any.
    PlatformResult<void> open(const std::filesystem::path& path);
};

OggOpusRecorder::OggOpusRecorder(std::unique_ptr<CaptureBackend> backend,
                                 std::shared_ptr<const SegmentJoiner> joiner)
    : impl_(std::make_unique<Impl>()) {
    impl_->backend = std::move(backend);
    impl_->joiner = std::move(joiner);
}

OggOpusRecorder::~OggOpusRecorder() {
    // The segment is closed while the backend still exists, because close_segment has to stop the
    // streams through it. An error can only be logged here.
    if (impl_->open_segment) {
        if (auto r = close_segment(); !r)
            log::warn(kCaptureTarget, "otevřený segment nelze uzavřít: {}", r.error().display());
    }
    impl_->backend.reset();
    impl_->encoder.reset();
}

PlatformResult<void> OggOpusRecorder::start_segment(const std::filesystem::path& path) {
    Impl& s = *impl_;
    if (s.open_segment) return std::unexpected(PlatformError::state(kSegmentAlreadyOpen));
    // A new recording: nothing of the one before goes on.
    s.pending_warning.reset();
    // With no encoder kept, open creates one and writes its pre-skip.
    s.encoder.reset();
    return s.open(path);
}

PlatformResult<void> OggOpusRecorder::continue_segment(const std::filesystem::path& path) {
    Impl& s = *impl_;
    if (s.open_segment) return std::unexpected(PlatformError::state(kSegmentAlreadyOpen));
    // Any encoder left by close_segment is used again here; after a rescue there is none, and open
    // creates one.
    return s.open(path);
}

PlatformResult<void> OggOpusRecorder::Impl::open(const std::filesystem::path& path) {
    Impl& s = *this;
    auto opened = s.backend->open();
    // Nothing has changed yet at this point; from here on, each failing path has to stop the
    // backend itself.
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->warning) {
        log::warn(kCaptureTarget, "{}", *opened->warning);
        s.pending_warning = opened->warning;
    }
    log::info(kCaptureTarget, "nahrávám do {} (mikrofon {}, zvuk systému {}, režim {})",
              utf8::lossy(path.native()), opened->mic, opened->system.value_or("—"), opened->mode);

    std::optional<OpusEncoder> kept = std::move(s.encoder);
    // Moving from an optional leaves it engaged with a moved-from encoder, so it is emptied
    // explicitly.
    s.encoder.reset();
    const std::uint32_t serial = stream_serial();
    // Only a starting value; each branch below replaces it.
    PlatformResult<OggOpusWriter> writer = std::unexpected(PlatformError::state(""));
    if (kept) {
        // Read before the call, because the order in which arguments are evaluated is unspecified
        // and another one moves the encoder away.
        const int channels = kept->channels();
        // The last argument is the pre-skip: 0 for an encoder that goes on, the encoder's own
        // value for a new one.
        writer = OggOpusWriter::create(path, serial, std::move(*kept), channels, 0);
    } else if (auto created = OpusEncoder::create(); created) {
        writer = OggOpusWriter::create(path, serial, std::move(created->encoder), kOpusChannels,
                                       created->pre_skip);
    } else {
        writer = std::unexpected(std::move(created.error()));
    }
    if (!writer) {
        s.backend->stop();
        return std::unexpected(std::move(writer.error()));
    }

    OpenSegment seg;
    seg.path = path;
    seg.sources = opened->sources;
    seg.stop = std::make_shared<std::atomic<bool>>(false);
    seg.error_slot = std::make_shared<ErrorSlot>();
    seg.levels = std::make_shared<LevelSlot>();
    seg.outcome = std::make_shared<WriterOutcome>();
    try {
        seg.thread = DeadlineThread::spawn(
            "segment-writer", kCaptureTarget,
            [state = SegmentWriterState(std::move(*writer), opened->sources, seg.levels),
             stop = seg.stop, slot = seg.error_slot, outcome = seg.outcome]() mutable {
                try {
                    // The outcome needs no lock: it is written here and read only after the join
                    // in close_segment.
                    outcome->result = writer_thread_main(std::move(state), *stop, *slot);
                } catch (...) {
                    // Reported by close_segment as a writer that crashed.
                }
            });
    } catch (const std::system_error& e) {
        // The encoder went into the writer, so a later open finds none and creates a new one.
        s.backend->stop();
        return std::unexpected(
            PlatformError::state(fmt::format("zapisovač segmentu nelze spustit: {}", e.what())));
    }
    // Stored only once the thread runs, so a failed open leaves the recorder without an open
    // segment.
    s.open_segment = std::move(seg);
    return {};
}

PlatformResult<void> OggOpusRecorder::close_segment() {
    Impl& s = *impl_;
    if (!s.open_segment) return std::unexpected(PlatformError::state(kNoOpenSegment));
    OpenSegment seg = std::move(*s.open_segment);
    // Cleared before anything below can fail, so another segment can be opened whatever this call
    // returns.
    s.open_segment.reset();
    // The streams stop first and their readers hand over what the pipes still held; only then
    // does the writer take its last step, so that every delivered sample is in the file.
    s.backend->stop();
    seg.stop->store(true);
    seg.thread.join();

    // An empty result means an exception, an error inside it a failure the writer reported. Either
    // way the call still succeeds if rescue finds something playable, and the user learns of it
    // through warning().
    if (!seg.outcome->result) return s.rescue(seg.path, "zapisovač spadl");
    auto& result = *seg.outcome->result;
    if (!result) return s.rescue(seg.path, result.error().display());

    SegmentStats& st = *result;
    s.encoder = std::move(st.encoder);
    const SourceCounters& mic = st.of(Source::Mic);
    const SourceCounters& sys = st.of(Source::System);
    log::info(kCaptureTarget,
              "segment {} uzavřen: {} ms, {} rámců, mikrofon {} vzorků ({} zapsáno, {} doplněno, "
              "{} zahozeno), systém {} vzorků ({} zapsáno, {} doplněno, {} zahozeno), korekce "
              "driftu {:.6f}/{:.6f}, {} rámců doplněno po zpoždění delším než rezerva",
              utf8::lossy(seg.path.native()), st.duration_ms, st.frames, mic.pushed, mic.written,
              mic.padded, mic.dropped, sys.pushed, sys.written, sys.padded, sys.dropped, mic.ratio,
              sys.ratio, st.late_frames);
    // A silent microphone replaces any earlier warning. Missing system sound is no fault and is
    // only logged, and only when no warning is pending.
    if (mic.pushed == 0) {
        s.pending_warning = kSilentMicWarning;
    } else if (sys.pushed == 0 && !s.pending_warning) {
        log::info(kCaptureTarget, "v segmentu {} nebyl žádný zvuk systému (na výstupu nic nehrálo)",
                  utf8::lossy(seg.path.native()));
    }
    return {};
}

PlatformResult<void> OggOpusRecorder::Impl::rescue(const std::filesystem::path& path,
                                                   const std::string& reason) {
    auto rescued = rescue_segment(path, reason);
    // The next segment starts a fresh encoder with its own pre-skip.
    encoder.reset();
    if (!rescued) return std::unexpected(std::move(rescued.error()));
    pending_warning = std::move(*rescued);
    return {};
}

Levels OggOpusRecorder::levels() {
    const Impl& s = *impl_;
    if (!s.open_segment) return Levels{};
    // The reading is evaluated for the present moment, not for when the writer stored it.
    return levels_at(s.open_segment->levels->get(), Clock::now());
}

std::shared_ptr<const SegmentJoiner> OggOpusRecorder::joiner() const {
    return impl_->joiner;
}

std::optional<std::string> OggOpusRecorder::warning() {
    const Impl& s = *impl_;
    if (s.open_segment) {
        // The order is by urgency: a failure of the running writer, then the backend's own
        // warning, then the pending one. Reading clears none of them here.
        if (auto t = s.open_segment->error_slot->get())
            return fmt::format("Nahrávání se přerušilo ({}). Pokračuji novým segmentem.", *t);
    }
    if (auto w = s.backend->warning()) return w;
    return s.pending_warning;
}

std::optional<Clock::time_point> OggOpusRecorder::segment_start() const {
    const Impl& s = *impl_;
    if (!s.open_segment) return std::nullopt;
    // Also empty while a segment is open but its frame clock has not started.
    return s.open_segment->sources->clock_origin();
}

bool OggOpusRecorder::writer_failed() {
    const Impl& s = *impl_;
    // The segment stays open after such a failure; close_segment has to run before another can be
    // opened.
    return s.open_segment && s.open_segment->error_slot->get().has_value();
}

}  // namespace kelvarin::audio
