#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "kelvarin/core/log.hpp"
#include "shutdown.hpp"
#include "test_app.hpp"
#include "tray.hpp"
#include "windows.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::testing::TestApp;

TEST(Shutdown, WhileIdleTheProgramEndsWithZero) {
    TestApp t;
    ASSERT_FALSE(build_tray(t.app));
    t.shell.pump();
    EXPECT_TRUE(begin_shutdown(t.app));
    EXPECT_TRUE(t.state->status.get().quitting);
    EXPECT_FALSE(begin_shutdown(t.app));
    t.shell.drain();
    t.shell.pump();
    EXPECT_EQ(t.shell.exited(), 0);
    EXPECT_EQ(t.shell.tray()->tooltip, "Kelvarin Recorder — Ukončuji — dokončuji nahrávku…");
}

TEST(Shutdown, TheEndOfTheLoopStopsAndJoinsTheUploadWorker) {
    TestApp t;
    UploaderConfig config;
    config.pass_interval = std::chrono::milliseconds(10);
    auto worker = start_uploader(t.state->db, t.state->api, make_event_sink(t.app), config);
    const auto finished = worker.finished_flag();
    t.state->uploader.set(std::move(worker));
    on_loop_exit(t.app);
    EXPECT_TRUE(finished->raised());
    EXPECT_FALSE(
        t.state->uploader.with([](std::optional<UploaderHandle>& h) { return h.has_value(); }));
}

TEST(Shutdown, ARunningRecordingIsQueuedFirst) {
    for (bool paused : {false, true}) {
        TestApp t;
        auto id = start_recording_action(t.app, std::nullopt, StartFlags{true, true});
        ASSERT_TRUE(id);
        if (paused) {
            ASSERT_TRUE(pause_recording_action(t.app));
        }
        log::Capture logs;
        ASSERT_TRUE(begin_shutdown(t.app));
        t.shell.drain();
        t.shell.pump();
        EXPECT_EQ(t.shell.exited(), 0);
        EXPECT_TRUE(logs.contains("app: ukončuji: zavírám nahrávku Some(\"" + *id + "\")"));
        EXPECT_TRUE(logs.contains("ukončuji: nahrávka " + *id + " je ve frontě ("));
        EXPECT_EQ(get_recording(t.state->db, *id).value()->state, RowState::Queued);
        EXPECT_FALSE(t.state->auto_started.load());
        // The other flags stay as they were.
        EXPECT_TRUE(t.state->silence_stop_armed.load());
        EXPECT_TRUE(t.state->recording_flag->load());
        // Nothing new starts now.
        EXPECT_EQ(start_recording_action(t.app, std::nullopt).error(), kShuttingDownRefusal);
    }
}

TEST(Shutdown, ExitRequestsWithoutACodeAreRefused) {
    TestApp t;
    EXPECT_TRUE(on_exit_requested(t.app, std::nullopt));
    EXPECT_FALSE(t.state->shutting_down.raised());
    // With a code: the first starts the shutdown and is refused, a later one passes.
    EXPECT_TRUE(on_exit_requested(t.app, 0));
    EXPECT_FALSE(on_exit_requested(t.app, 0));
    t.shell.drain();
    t.shell.pump();
}

TEST(Shutdown, ASignalTakesTheQuitPathAndASecondOneEndsAtOnce) {
    TestApp t;
    auto id = start_recording_action(t.app, std::nullopt);
    ASSERT_TRUE(id);
    log::Capture logs;
    {
        // Hold the recorder so the shutdown thread waits: the second signal must not.
        std::lock_guard busy(t.state->recorder_lock);
        t.shell.hooks.on_terminate_signal(SIGTERM);
        EXPECT_TRUE(t.state->shutting_down.raised());
        t.shell.hooks.on_terminate_signal(SIGHUP);
        t.shell.pump();
        EXPECT_EQ(t.shell.exited(), 0);
    }
    t.shell.drain();
    // Each signal is logged as itself, never as the tray's quit.
    EXPECT_EQ(logs.count("app: ukončuji na signál SIGTERM"), 1u);
    EXPECT_EQ(logs.count("app: ukončuji na signál SIGHUP"), 1u);
    EXPECT_EQ(logs.count("tray menu"), 0u);
}

TEST(Shutdown, QuitLinesNameTheirCause) {
    const std::pair<int, const char*> signals[] = {{SIGTERM, "ukončuji na signál SIGTERM"},
                                                   {SIGINT, "ukončuji na signál SIGINT"},
                                                   {SIGHUP, "ukončuji na signál SIGHUP"},
                                                   {SIGUSR1, nullptr}};
    for (auto [sig, line] : signals) {
        EXPECT_EQ(signal_quit_line(sig), line ? line : "ukončuji na signál " + std::to_string(sig));
    }
    TestApp t;
    log::Capture logs;
    on_tray_menu_event(t.app, tray_item::kQuit);
    t.shell.drain();
    t.shell.pump();
    EXPECT_EQ(t.shell.exited(), 0);
    EXPECT_EQ(logs.count("ukončuji na žádost z tray menu"), 1u);
    EXPECT_EQ(logs.count("signál"), 0u);
}

TEST(Windows, ClosingTheMainWindowHidesItASecondStartShowsIt) {
    TestApp t;
    ASSERT_FALSE(t.shell.create_window(main_window_spec()));
    auto w = t.shell.window("main");
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->spec.width, 420);
    EXPECT_EQ(w->spec.min_size, (std::pair{380, 480}));
    EXPECT_TRUE(t.shell.close("main"));
    EXPECT_EQ(t.shell.window("main")->hides, 1);
    log::Capture logs;
    t.shell.hooks.on_second_instance({"kelvarin-recorder", "--minimized"});
    t.shell.pump();
    EXPECT_TRUE(logs.contains("druhé spuštění — fokusuji existující okno"));
    w = t.shell.window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->unminimizes, 1);
    EXPECT_EQ(w->focuses, 1);
    // Other windows close for real.
    ASSERT_FALSE(t.shell.create_window(ask_window_spec(std::nullopt)));
    EXPECT_FALSE(t.shell.close("ask"));
    EXPECT_FALSE(t.shell.window("ask"));
    EXPECT_EQ(ask_window_spec(std::nullopt).position, std::nullopt);
}

TEST(Windows, CloseAskWindowClearsItsTextsEvenWithoutAWindow) {
    TestApp t;
    t.state->ask_title.set("Meet");
    t.state->ask_mic_hint.set("Firefox");
    close_ask_window(t.app);
    t.shell.pump();
    EXPECT_EQ(t.state->ask_title.get(), std::nullopt);
    EXPECT_EQ(t.state->ask_mic_hint.get(), std::nullopt);
    EXPECT_EQ(t.shell.destroyed(), 0);
}

TEST(OpenUrl, OnlyPlainWebAddresses) {
    TestApp t;
    const std::pair<const char*, bool> cases[] = {
        {"https://kelvarin.cz/app", true},
        {"http://", true},
        {"HTTPS://x", false},
        {"ftp://x", false},
        {"", false},
        {"javascript:alert(1)", false},
        {"https://x/a b", false},
        {"https://x/\n-rf", false},
        {"https://x/\x7f", false},
        {" https://x", false},
    };
    for (auto [url, ok] : cases) {
        const auto err = open_url(t.app, url);
        EXPECT_EQ(!err, ok) << url;
        if (err) {
            EXPECT_EQ(*err, "Neplatná adresa.") << url;
        }
    }
    EXPECT_EQ(t.shell.opened(), (std::vector<std::string>{"https://kelvarin.cz/app", "http://"}));
    t.shell.fail_open = "žádný prohlížeč";
    EXPECT_EQ(open_url(t.app, "https://x"), "Odkaz se nepodařilo otevřít: žádný prohlížeč");
}
