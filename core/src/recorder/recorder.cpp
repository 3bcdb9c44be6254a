/*
 * Runs one recording at a time, from the first audio segment to a row queued for upload. state_ is
 * Idle, Recording or Encoding, and a call that does not fit it returns a state error. Each run
 * between pauses goes into its own numbered segment file; stop joins them before it returns, so it
 * blocks for as long as the join takes. The sink hears of each change after state_ is set, so
 * status() agrees with the event.
 */
#include "kelvarin/core/recorder.hpp"

#include <system_error>

#include <fmt/format.h>

#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/core/uuid.hpp"

namespace kelvarin {

namespace {

constexpr std::string_view kLogTarget = log::target::kRecorder;

// Rounds down, and a zero or negative span gives 0: 2'500'000'000 ns is 2 s plus 500'000'000 ns,
// so 2500, while 1'999'999 ns gives 1.
std::uint64_t to_ms(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return static_cast<std::uint64_t>(secs.count()) * 1000 +
           static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// For stored timestamps only. Elapsed time uses clock_ instead, so setting the system clock does
// not distort it. A time before 1970 becomes 0.
template <class Unit>
std::int64_t wall_clock_since_epoch() {
    const auto n =
        std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return n < 0 ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

// `recorder` must not be null, as its joiner is taken here. Members are initialised in the order
// of their declaration, so recorder_ has to be declared before joiner_. An empty `clock` falls
// back to steady_clock.
Recorder::Recorder(std::filesystem::path data_dir, QueueDb db,
                   std::unique_ptr<SegmentRecorder> recorder, EventSink sink, MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(std::chrono::steady_clock::now)),
      data_dir_(std::move(data_dir)),
      state_(Idle{}),
      db_(std::move(db)),
      recorder_(std::move(recorder)),
      joiner_(recorder_->joiner()),
      sink_(std::move(sink)) {}

std::uint64_t Recorder::ms_since(std::chrono::steady_clock::time_point t) const {
    return to_ms(clock_() - t);
}

// Pauses do not count: 5 s before a pause and 3 s since resuming give 8000, and while paused the
// figure stays at 5000.
RecorderStatus Recorder::status() const {
    if (const auto* r = std::get_if<Recording>(&state_)) {
        std::uint64_t elapsed = r->elapsed_before_ms;
        if (!r->paused) elapsed += ms_since(r->segment_started);
        return {r->paused ? RecorderPhase::Paused : RecorderPhase::Recording, r->rec_id, elapsed};
    }
    if (const auto* e = std::get_if<Encoding>(&state_))
        return {RecorderPhase::Encoding, e->rec_id, e->elapsed_ms};
    return {RecorderPhase::Idle, std::nullopt, 0};
}

// Three digits are a minimum: index 7 gives seg-007, index 1000 gives seg-1000. The extension is
// the joiner's, because finalizing lists segments by that same extension.
std::filesystem::path Recorder::segment_path(std::string_view id, std::uint32_t index) const {
    return segment_dir(data_dir_, id) / fmt::format("seg-{:03}.{}", index, joiner_->extension());
}

void Recorder::emit_state() const {
    RecorderStatus s = status();
    std::optional<std::int64_t> elapsed;
    // When idle there is no recording, so the event carries no elapsed time rather than 0.
    if (s.rec_id) elapsed = static_cast<std::int64_t>(s.elapsed_ms);
    sink_(event::StateChanged{s.state, std::move(s.rec_id), elapsed});
}

CoreResult<std::string> Recorder::start(std::optional<std::string> title_hint) {
    if (const auto* r = std::get_if<Recording>(&state_)) {
        return std::unexpected(CoreError::state(fmt::format("nahrávání už běží ({})", r->rec_id)));
    }
    if (std::holds_alternative<Encoding>(state_)) {
        return std::unexpected(CoreError::state(kStillEncoding));
    }

    std::string id = new_uuid_v4();
    // segments/ and the recording's folder: real folders of ours, or nothing is recorded.
    if (auto d = ensure_private_dir(data_dir_, segment_dir(data_dir_, id)); !d) {
        return std::unexpected(std::move(d.error()));
    }

    // The row is inserted before any audio is written. Recovery works from rows, so segments
    // without one would stay on disk and never be joined.
    const std::int64_t started_at_ms = wall_clock_since_epoch<std::chrono::milliseconds>();
    // The queue stores the title as valid UTF-8, whatever bytes it came with.
    auto inserted = insert_recording(db_, {id, started_at_ms, std::move(title_hint),
                                           wall_clock_since_epoch<std::chrono::seconds>()});
    if (!inserted) return std::unexpected(std::move(inserted.error()));

    // On failure state_ is still Idle and no event goes out; the row stays behind as "failed" with
    // the reason.
    if (auto r = recorder_->start_segment(segment_path(id, 0)); !r) {
        // Nothing else writes a row that was born a moment ago, so a refusal cannot happen.
        if (auto m = mark_failed(db_, id, r.error().display()); !m) {
            return std::unexpected(std::move(m.error()));
        }
        return std::unexpected(CoreError(std::move(r.error())));
    }
    // Set only once the segment is open, with the clock read afterwards, so the time taken to open
    // it is not counted.
    state_ = Recording{id, clock_(), 0, 0, false};
    emit_state();
    return id;
}

CoreResult<void> Recorder::pause() {
    auto* r = std::get_if<Recording>(&state_);
    if (!r) return std::unexpected(CoreError::state(kNothingRecording));
    if (r->paused) return std::unexpected(CoreError::state(kAlreadyPaused));

    // Measured before closing, so a slow close does not lengthen the recording.
    const std::uint64_t ran = ms_since(r->segment_started);
    auto closed = recorder_->close_segment();
    // Closed or not, no segment is open any more; staying "not paused" would leave a recording
    // that records nothing and can be neither paused nor stopped.
    r->paused = true;
    r->elapsed_before_ms += ran;
    emit_state();
    // An error here still leaves the recording paused, so resume and stop both remain possible.
    if (!closed) return std::unexpected(CoreError(std::move(closed.error())));
    return {};
}

CoreResult<void> Recorder::resume() {
    auto* r = std::get_if<Recording>(&state_);
    if (!r) return std::unexpected(CoreError::state(kNothingRecording));
    if (!r->paused) return std::unexpected(CoreError::state(kNotPaused));
    if (auto d = ensure_private_dir(data_dir_, segment_dir(data_dir_, r->rec_id)); !d) {
        return std::unexpected(std::move(d.error()));
    }

    // The index moves on only after success. If seg-001 cannot be opened, the recording stays
    // paused and the next resume tries seg-001 again.
    if (auto s = recorder_->continue_segment(segment_path(r->rec_id, r->segment_index + 1)); !s) {
        return std::unexpected(CoreError(std::move(s.error())));
    }
    r->paused = false;
    r->segment_index += 1;
    r->segment_started = clock_();
    emit_state();
    return {};
}

CoreResult<RecordingRow> Recorder::stop() {
    auto* r = std::get_if<Recording>(&state_);
    if (!r) return std::unexpected(CoreError::state(kNothingRecording));

    std::uint64_t elapsed = r->elapsed_before_ms;
    // A paused recording has no open segment, and its time is already in elapsed_before_ms.
    if (!r->paused) {
        elapsed += ms_since(r->segment_started);
        if (auto c = recorder_->close_segment(); !c) {
            log::warn(kLogTarget,
                      "segment nahrávky {} nelze uzavřít, zpracuji uložené segmenty: {}", r->rec_id,
                      c.error().display());
        }
    }
    // A copy is needed: the assignment to state_ below destroys the Recording that `r` points to.
    const std::string id = r->rec_id;
    state_ = Encoding{id, elapsed};

    // Finalizing sets "queued" or "failed" itself, so a failure here must not hold us in
    // Encoding; a row that is no longer "recording" is finalized from where it is.
    if (auto s = mark_encoding(db_, id); !s) {
        log::warn(kLogTarget, "nahrávku {} nelze označit jako zpracovávanou: {}", id,
                  s.error().display());
    } else if (*s == Moved::Refused) {
        log::warn(kLogTarget, "nahrávka {} už není ve stavu nahrávání", id);
    }
    emit_state();

    auto row = finalize_recording(db_, data_dir_, id, *joiner_);
    // Idle again whether finalizing worked or not, so a failed join does not block the next start.
    // The failure reaches the caller through the returned result, without a RecordingQueued event.
    state_ = Idle{};
    if (row) sink_(event::RecordingQueued{id});
    emit_state();
    return row;
}

}  // namespace kelvarin
