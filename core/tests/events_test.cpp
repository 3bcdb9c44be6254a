/*
 * Checks the names that events, recorder phases and detection modes are known by, and that an
 * event sink can be copied and called from several threads. The name tests compare tables of
 * values with literal texts, so a renamed or reordered variant fails here. The sink test counts
 * the calls that reach one shared body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelvarin/core/events.hpp"
#include "kelvarin/core/meeting.hpp"

namespace kelvarin {
namespace {

TEST(Events, TagsFollowTheVariantOrder) {
    // The rows stand in the order of the variant's alternatives, since the loop compares each
    // row's position with index(); a new alternative needs its row at the same place.
    const std::pair<Event, std::string_view> cases[] = {
        {event::StateChanged{RecorderPhase::Idle, std::nullopt, std::nullopt}, "state_changed"},
        {event::RecordingQueued{"a"}, "recording_queued"},
        {event::UploadStarted{"a"}, "upload_started"},
        {event::Uploaded{"a", "s"}, "uploaded"},
        {event::Published{"a", "t", "u"}, "published"},
        {event::UploadRetry{"a", 2, "e"}, "upload_retry"},
        {event::UploadFailed{"a", "e"}, "upload_failed"},
        {event::RecordingDropped{"a", "r"}, "recording_dropped"},
        {event::RecordingRekeyed{"a", "b"}, "recording_rekeyed"},
        {event::Unpaired{}, "unpaired"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].first.index(), i);
        EXPECT_EQ(event_tag(cases[i].first), cases[i].second);
    }
}

TEST(Events, RecorderPhaseTextsRoundTrip) {
    const struct {
        RecorderPhase phase;
        std::string_view text;
        bool has_recording;
    } cases[] = {
        {RecorderPhase::Idle, "idle", false},
        {RecorderPhase::Recording, "recording", true},
        {RecorderPhase::Paused, "paused", true},
        {RecorderPhase::Encoding, "encoding", false},
    };
    // Fails when a phase is listed in kAllRecorderPhases but has no row here, which the loop alone
    // would not notice.
    ASSERT_EQ(std::size(cases), std::size(kAllRecorderPhases));
    for (const auto& c : cases) {
        EXPECT_EQ(recorder_phase_text(c.phase), c.text);
        EXPECT_EQ(parse_recorder_phase(c.text), c.phase);
        EXPECT_EQ(has_recording(c.phase), c.has_recording) << c.text;
    }
    // Parsing is exact: other letter case, a trailing space and the empty text all give nullopt
    // instead of falling back to a phase.
    for (std::string_view unknown : {"", "Idle", "RECORDING", "paused ", "queued", "stopped"})
        EXPECT_EQ(parse_recorder_phase(unknown), std::nullopt) << unknown;
}

TEST(Events, CopiesOfASinkShareOneBodyAcrossThreads) {
    std::atomic<int> calls{0};
    EventSink sink([&](Event) { calls.fetch_add(1); });
    std::vector<std::thread> threads;
    // Each thread owns a copy of the sink, yet all copies add to the one counter that the body
    // captured by reference.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = sink] {
            for (int i = 0; i < 100; ++i)
                copy(event::Unpaired{});
        });
    for (auto& t : threads)
        t.join();
    // Four threads of 100 calls each; a copy with its own state or a lost call would give another
    // sum. The joins above make the count final.
    EXPECT_EQ(calls.load(), 400);
    EventSink empty;
    empty(event::Unpaired{});  // an empty sink drops the event
}

TEST(MeetingSignal, ModeNames) {
    EXPECT_EQ(detection_mode_name(DetectionMode::TitleAndMic), "TitleAndMic");
    EXPECT_EQ(detection_mode_name(DetectionMode::MicOnly), "MicOnly");
    EXPECT_EQ(detection_mode_name(DetectionMode::TitleOnly), "TitleOnly");
}

}  // namespace
}  // namespace kelvarin
