// One application over the fake shell for tests: a temporary data directory and store, the
// real Recorder over a scriptable segment recorder, the real event sink, a login entry in the
// temporary tree and a client for a loopback address (never contacted unless a test starts a
// server and passes its address).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"
#include "fake_shell.hpp"
#include "hooks.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/state.hpp"
#include "kelvarin/core/recorder.hpp"
#include "kelvarin/testing/concat_joiner.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin::testing {

// What the fake segment recorder did and what it is told to do next; shared with the test.
struct SegmentScript {
    std::mutex mu;
    std::vector<std::filesystem::path> started;
    int closes = 0;
    std::optional<std::string> fail_next_start;
    std::optional<std::string> fail_next_close;
    int fail_starts = 0;  // this many starts fail with "disk plný"
    Levels levels{-6.0f, -12.0f};
    std::optional<std::string> warning;
    bool writer_failed = false;
};

class ScriptSegmentRecorder final : public SegmentRecorder {
  public:
    explicit ScriptSegmentRecorder(std::shared_ptr<SegmentScript> s) : s_(std::move(s)) {}
    PlatformResult<void> start_segment(const std::filesystem::path& path) override {
        std::lock_guard l(s_->mu);
        if (open_) return std::unexpected(PlatformError::state(kSegmentAlreadyOpen));
        if (auto f = std::exchange(s_->fail_next_start, std::nullopt))
            return std::unexpected(PlatformError::state(*f));
        if (s_->fail_starts > 0) {
            --s_->fail_starts;
            return std::unexpected(PlatformError::state("disk plný"));
        }
        s_->started.push_back(path);
        s_->writer_failed = false;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << path.filename().string() << ";";
        open_ = path;
        return {};
    }
    PlatformResult<void> close_segment() override {
        std::lock_guard l(s_->mu);
        auto open = std::exchange(open_, std::nullopt);
        if (!open) return std::unexpected(PlatformError::state(kNoOpenSegment));
        ++s_->closes;
        if (auto f = std::exchange(s_->fail_next_close, std::nullopt))
            return std::unexpected(PlatformError::state(*f));
        return {};
    }
    Levels levels() override {
        std::lock_guard l(s_->mu);
        return open_ ? s_->levels : Levels{};
    }
    std::shared_ptr<const SegmentJoiner> joiner() const override {
        return std::make_shared<const ConcatJoiner>();
    }
    std::optional<std::string> warning() override {
        std::lock_guard l(s_->mu);
        return s_->warning;
    }
    bool writer_failed() override {
        std::lock_guard l(s_->mu);
        return s_->writer_failed;
    }

  private:
    std::shared_ptr<SegmentScript> s_;
    std::optional<std::filesystem::path> open_;
};

struct TestAppOptions {
    FakeShell::Blocking blocking = FakeShell::Blocking::Threaded;
    std::string server_url = "http://127.0.0.1:9";
    std::optional<std::string> token = std::string("tok-1");
    bool register_state = true;
    // Another segment recorder and data directory than the scripted one in the temporary tree.
    std::function<std::unique_ptr<SegmentRecorder>()> make_recorder{};
    std::optional<std::filesystem::path> data_dir{};
    app::Paces paces{};
};

class TestApp {
  public:
    explicit TestApp(TestAppOptions o = {})
        : root(tmp.path()),
          shell(o.blocking),
          autostart(root / "config" / "autostart" / "kelvarin-recorder.desktop",
                    "/usr/bin/kelvarin-recorder", {"--minimized"}),
          app(shell, autostart, o.paces),
          script(std::make_shared<SegmentScript>()) {
        const auto data_dir = o.data_dir.value_or(root / "data");
        std::filesystem::create_directories(data_dir);
        // A data directory of the test's own (a small tmpfs, say) keeps the store outside it.
        auto db = QueueDb::open((o.data_dir ? root : data_dir) / "queue.sqlite3");
        if (!db) throw std::runtime_error("store: " + db.error().display());
        auto api = ApiClient::create(o.server_url);
        if (!api) throw std::runtime_error("client: " + api.error().display());
        if (o.token) {
            (void)set_setting(*db, "device_token", *o.token);
            api->set_token(o.token);
        }
        state = std::make_shared<app::AppState>(data_dir, *db, *api);
        state->server_url.set(o.server_url);
        state->paired.store(o.token.has_value());
        std::unique_ptr<SegmentRecorder> segments =
            o.make_recorder ? o.make_recorder() : std::make_unique<ScriptSegmentRecorder>(script);
        state->recorder = std::make_unique<Recorder>(data_dir, *db, std::move(segments),
                                                     app::make_event_sink(app));
        state->joiner = state->recorder->joiner();
        if (o.register_state) app.manage(state);
        shell.hooks = app::make_hooks(app, nullptr);
    }
    ~TestApp() {
        shell.drain();
        {
            // A recording left running ends here, while the application it reports to lives.
            std::lock_guard l(state->recorder_lock);
            if (has_recording(state->recorder->status().state)) (void)state->recorder->stop();
        }
        shell.pump();
    }
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    RecorderPhase recorder_state() {
        std::lock_guard l(state->recorder_lock);
        return state->recorder->status().state;
    }

    TempDir tmp{"kelvarin-app-test"};
    std::filesystem::path root;
    FakeShell shell;
    app::Autostart autostart;
    app::App app;
    std::shared_ptr<SegmentScript> script;
    std::shared_ptr<app::AppState> state;
};

}  // namespace kelvarin::testing
