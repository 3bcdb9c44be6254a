// The commands side by side: the state answered while a stop joins and test recordings run,
// the test recording through the dispatcher, and exactly one answer whatever becomes of a task.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "commands/test_recording.hpp"
#include "commands_fakes.hpp"
#include "events.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/capture/tools.hpp"
#include "kelvarin/core/log.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using namespace std::chrono_literals;
namespace cmd = kelvarin::app::commands;
using kelvarin::app::testing::Answered;
using kelvarin::app::testing::AnswerSlot;
using kelvarin::app::testing::err;
using kelvarin::app::testing::FakeScript;
using kelvarin::app::testing::ok;
using kelvarin::app::testing::SlotReply;
using kelvarin::testing::FakeShell;
using kelvarin::testing::TestApp;

namespace {

std::shared_ptr<AnswerSlot> invoke(App& app, std::string name, std::string args = "{}",
                                   std::string window = "main") {
    auto slot = std::make_shared<AnswerSlot>();
    shell::Invocation inv{std::move(window), std::move(name), std::move(args),
                          std::make_unique<SlotReply>(slot)};
    EXPECT_TRUE(dispatch(app, inv));
    return slot;
}

Answered wait(TestApp& t, const std::shared_ptr<AnswerSlot>& slot,
              std::chrono::milliseconds limit = 30s) {
    EXPECT_TRUE(t.shell.wait_for([&] { return slot->now().has_value(); }, limit));
    return slot->now().value_or(err("no answer"));
}

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Passes everything to the fake shell but the blocking pool, which drops or refuses bodies.
class PoolFailingShell final : public kelvarin::testing::ForwardingShell {
  public:
    enum class Mode { Drop, Throw };
    PoolFailingShell(FakeShell& inner, Mode mode) : ForwardingShell(inner), mode_(mode) {}

    void spawn_blocking(std::function<void()> fn) override {
        if (mode_ == Mode::Throw)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        (void)fn;  // dropped unrun
    }

  private:
    Mode mode_;
};

}  // namespace

TEST(CommandConcurrency, StateAnswersWhileAStopJoinsAndTestsRecord) {
    TestApp t;
    // A recorder whose join waits for the test: the stop then holds the recorder's lock.
    auto script = std::make_shared<FakeScript>();
    {
        std::lock_guard l(t.state->recorder_lock);
        t.state->recorder = std::make_unique<Recorder>(
            t.state->data_dir, t.state->db,
            std::make_unique<kelvarin::app::testing::FakeSegmentRecorder>(script),
            make_event_sink(t.app));
        t.state->joiner = t.state->recorder->joiner();
    }
    kelvarin::app::testing::NoSoundTools no_tools;
    log::Capture logs;

    // Two test recordings at once: one records, the other is refused (one file for both).
    const auto first_test = invoke(t.app, "test_recording", R"({"seconds":2})");
    ASSERT_TRUE(
        t.shell.wait_for([&] { return logs.contains("zkušební nahrávání nelze připravit"); }));
    const auto second_test = invoke(t.app, "test_recording", R"({"seconds":2})");
    EXPECT_EQ(wait(t, second_test), err("Zkušební nahrávka už běží."));

    const Answered started = wait(t, invoke(t.app, "start_recording"));
    ASSERT_TRUE(started.ok) << started;
    script->join_gate.close();
    const auto stop = invoke(t.app, "stop_recording");
    ASSERT_TRUE(script->join_gate.wait_arrived(1));

    // The stop joins under the recorder's lock, held at the closed gate until the end of the
    // test: a state that arrives at all came from the cache, not from the recorder.
    for (int i = 0; i < 3; ++i) {
        const Answered state = wait(t, invoke(t.app, "get_state"), 30s);
        ASSERT_TRUE(state.ok) << state;
        const Json j = Json::parse(state.text);
        EXPECT_EQ(j["state"], "encoding");
        EXPECT_TRUE(j["rec_id"].is_null());
        EXPECT_EQ(write_json(j["levels"]), R"({"mic_db":-120.0,"system_db":-120.0})");
    }
    EXPECT_FALSE(stop->now().has_value());
    EXPECT_FALSE(first_test->now().has_value());

    script->join_gate.open();
    const Answered stopped = wait(t, stop);
    ASSERT_TRUE(stopped.ok) << stopped;
    EXPECT_EQ(Json::parse(stopped.text)["state"], "queued");

    // The stand-in recorded synthetic tones, and says why.
    const Answered tested = wait(t, first_test);
    ASSERT_TRUE(tested.ok) << tested;
    const Json r = Json::parse(tested.text);
    const std::string missing = capture::missing_tools_message(capture::SoundTools{});
    EXPECT_TRUE(logs.contains("capture: zkušební nahrávání nelze připravit: " + missing));
    const std::filesystem::path file = t.state->data_dir / "test" / "zkouska.wav";
    EXPECT_EQ(r["file_path"], file.string());
    EXPECT_EQ(r["duration_ms"], 2000);
    EXPECT_EQ(r["file_size"], std::filesystem::file_size(file));
    const std::string bytes = file_bytes(file);
    EXPECT_EQ(r["audio_url"],
              "data:audio/wav;base64," +
                  cmd::base64_encode(
                      {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
    EXPECT_EQ(write_json(r["mic_peak_db"]), "-18.0");
    EXPECT_EQ(write_json(r["system_peak_db"]), "-24.0");
    EXPECT_EQ(r["warning"], missing);
    EXPECT_EQ(logs.count("zkušební nahrávání nelze připravit"), 1u);
}

TEST(CommandConcurrency, TheTestRecordingWaitsForNoStaleWarningButForTheRecorder) {
    TestApp t;
    kelvarin::app::testing::NoSoundTools no_tools;
    // A warning left from an earlier recording does not stop the test.
    t.state->status.with(
        [](StatusCache& s) { s.warning = "Z mikrofonu nepřišel ani jeden vzorek."; });
    const Answered a = wait(t, invoke(t.app, "test_recording", R"({"seconds":0})"));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(Json::parse(a.text)["duration_ms"], 1000);

    std::filesystem::resize_file(t.state->data_dir / "test" / "zkouska.wav", 3);
    for (RecorderPhase state :
         {RecorderPhase::Recording, RecorderPhase::Paused, RecorderPhase::Encoding}) {
        t.state->status.with([&](StatusCache& s) { s.state = state; });
        EXPECT_EQ(wait(t, invoke(t.app, "test_recording")),
                  err("Nejdřív zastav probíhající nahrávání."))
            << state;
    }
    // The earlier file is left as it was.
    EXPECT_EQ(std::filesystem::file_size(t.state->data_dir / "test" / "zkouska.wav"), 3u);
}

TEST(CommandReplies, ExactlyOnceAlsoWhenThePoolFailsTheTask) {
    TestApp t;
    for (auto mode : {PoolFailingShell::Mode::Drop, PoolFailingShell::Mode::Throw}) {
        PoolFailingShell failing(t.shell, mode);
        App app(failing, t.autostart);
        app.manage(t.state);
        const auto slot = invoke(app, "finish_onboarding");
        ASSERT_TRUE(slot->now().has_value());
        EXPECT_EQ(slot->count(), 1);
        EXPECT_FALSE(slot->now()->ok);
        EXPECT_TRUE(slot->now()->text.starts_with("Operace se nedokončila: ")) << *slot->now();
        // The commands that never reach the pool answer as usual.
        EXPECT_EQ(invoke(app, "get_autostart")->now(), ok("false"));
        const auto state = invoke(app, "get_state");
        EXPECT_TRUE(t.shell.wait_for([&] { return state->now().has_value(); }));
        EXPECT_TRUE(state->now()->ok);
    }
    EXPECT_FALSE(get_setting(t.state->db, "onboarding_done").value().has_value());
}

TEST(CommandReplies, AnAnswerForAWindowThatIsGoneStillComesOnce) {
    TestApp t;
    shell::WindowSpec ask;
    ask.label = "ask";
    ask.page = "ask.html";
    ASSERT_EQ(t.shell.create_window(ask), std::nullopt);
    // The page closes its own window; the answer of the command that asked comes afterwards.
    const auto dismissed = invoke(t.app, "ask_dismiss", "{}", "ask");
    EXPECT_EQ(dismissed->now(), ok("null"));
    const auto title = invoke(t.app, "ask_title", "{}", "ask");
    EXPECT_EQ(title->now(), ok("null"));
    const auto late = invoke(t.app, "list_recordings", "{}", "ask");
    EXPECT_TRUE(t.shell.wait_for([&] { return !t.shell.has_window("ask"); }));
    EXPECT_EQ(wait(t, late), ok("[]"));
    t.shell.drain();
    t.shell.pump();
    EXPECT_EQ(dismissed->count(), 1);
    EXPECT_EQ(title->count(), 1);
    EXPECT_EQ(late->count(), 1);
}
