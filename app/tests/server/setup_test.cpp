#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "commands/table.hpp"
#include "datadir.hpp"
#include "fake_timing.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/uploader.hpp"
#include "kelvarin/core/uuid.hpp"
#include "kelvarin/testing/support.hpp"
#include "setup.hpp"
#include "test_app.hpp"
#include "windows.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::testing::FakeServer;
using kelvarin::testing::FakeShell;
using kelvarin::testing::FakeTimingState;

namespace {

// One start of the program over the fake shell: the WAV-free scripted segment recorder, the
// local test server as the stored address, worker loops that end after a few rounds.
struct Start {
    Start() {
        kelvarin::testing::clear_proxy_env();
        std::filesystem::create_directories(data_dir);
        ::chmod(data_dir.c_str(), 0755);
    }
    ~Start() {
        for (auto& t : threads)
            t.join();
        shell.drain();
        if (auto state = app.try_app_state()) {
            state->uploader.with([](std::optional<UploaderHandle>& h) {
                if (h) stop_uploader(std::move(*h));
                h.reset();
            });
        }
        shell.pump();
    }

    void seed(std::string_view key, std::string_view value) {
        auto db = QueueDb::open(data_dir / kDbFileName);
        ASSERT_TRUE(db);
        ASSERT_TRUE(set_setting(*db, key, value));
    }

    std::optional<std::string> run(std::vector<std::string> argv = {"kelvarin-recorder"},
                                   std::optional<std::string> capture_error = std::nullopt) {
        Prepared prepared;
        prepared.data_dir = data_dir;
        prepared.data_dir_problem = prepare_data_dir(data_dir, data_dir / kDbFileName);
        if (forced_problem) prepared.data_dir_problem = forced_problem;
        SetupEnv env;
        env.platform = [this, capture_error] {
            auto bundle = capture::default_platform();
            bundle.recorder = std::make_unique<kelvarin::testing::ScriptSegmentRecorder>(script);
            bundle.capture_error = capture_error;
            return bundle;
        };
        env.spawn = [this](std::string, std::function<void()> body) {
            threads.emplace_back(std::move(body));
        };
        auto tick = std::make_shared<FakeTimingState>();
        tick->rounds_left = 4;
        env.tick_timing = kelvarin::testing::fake_timing(tick);
        auto det = std::make_shared<FakeTimingState>();
        det->rounds_left = 1;
        env.detection_timing = kelvarin::testing::fake_timing(det);
        env.default_server_url = default_url;
        return setup_app(app, prepared, argv, std::move(env));
    }
    void finish() {
        for (auto& t : threads)
            t.join();
        threads.clear();
        shell.drain();
        shell.pump();
    }

    FakeServer server;
    std::string default_url = "http://127.0.0.1:9";
    kelvarin::testing::TempDir tmp;
    std::filesystem::path root = tmp.path();
    std::filesystem::path data_dir = root / "data" / "cz.kelvarin.recorder";
    FakeShell shell;
    Autostart autostart{root / "config" / "autostart" / "kelvarin-recorder.desktop",
                        "/usr/bin/kelvarin-recorder",
                        {"--minimized"}};
    App app{shell, autostart};
    std::shared_ptr<kelvarin::testing::SegmentScript> script =
        std::make_shared<kelvarin::testing::SegmentScript>();
    std::vector<std::thread> threads;
    std::optional<std::string> forced_problem;
};

}  // namespace

TEST(Setup, AFirstStartBuildsEverythingAndShowsTheWindow) {
    Start s;
    s.seed("server_url", s.server.url());
    s.seed("auto_mode", " ASK ");
    ASSERT_FALSE(s.shell.create_window(main_window_spec()));
    log::Capture logs;
    ASSERT_EQ(s.run(), std::nullopt);
    s.finish();
    auto state = s.app.try_app_state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(logs.contains("Kelvarin Recorder 0.1.2 startuje, data v " + s.data_dir.string()));
    EXPECT_TRUE(logs.contains("capture vrstva: segmenty .ogg"));
    EXPECT_EQ(state->server_url_copy(), s.server.url());
    EXPECT_EQ(state->auto_mode.get(), AutoMode::Ask);
    EXPECT_FALSE(state->paired.load());
    struct stat st {};
    ::stat(s.data_dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(state->status.get().problem_text, std::nullopt);
    // The tray with its menu, then the window; the autostart default ran once.
    ASSERT_TRUE(s.shell.tray());
    EXPECT_EQ(s.shell.tray()->tooltip, "Kelvarin Recorder — Nespárováno — připoj k Kelvarin");
    EXPECT_TRUE(s.shell.window("main")->visible);
    EXPECT_TRUE(std::filesystem::exists(s.autostart.entry_file()));
    EXPECT_TRUE(state->autostart.load());
    EXPECT_TRUE(s.shell.tray_item("autostart")->entry.checked);
    EXPECT_EQ(get_setting(state->db, "autostart_defaulted").value(),
              std::optional<std::string>("1"));
    // Unpaired: no token check, only the version check; the idle ticks went out.
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/app-version");
    EXPECT_EQ(s.shell.emits_of("recorder-tick").size(), 1u);
    EXPECT_TRUE(s.shell.notifications().empty());
}

TEST(Setup, MinimizedWithATokenChecksItAndKeepsTheWindowHidden) {
    Start s;
    s.seed("server_url", s.server.url());
    s.seed("device_token", "tok-9");
    s.server.set_token("tok-9");
    ASSERT_FALSE(s.shell.create_window(main_window_spec()));
    ASSERT_EQ(s.run({"kelvarin-recorder", "--minimized"}), std::nullopt);
    s.finish();
    auto state = s.app.try_app_state();
    EXPECT_FALSE(s.shell.window("main")->visible);
    EXPECT_TRUE(state->paired.load());
    EXPECT_EQ(state->account.get(), (Account{"tester@example.cz", std::nullopt}));
    EXPECT_EQ(s.shell.tray()->tooltip, "Kelvarin Recorder — Připraveno");
}

TEST(Setup, ABlankTokenCountsAsNone) {
    Start s;
    s.seed("server_url", s.server.url());
    s.seed("device_token", "  \t");
    ASSERT_EQ(s.run(), std::nullopt);
    s.finish();
    EXPECT_FALSE(s.app.try_app_state()->paired.load());
    for (const auto& r : s.server.requests())
        EXPECT_NE(r["path"], "/api/me");
}

TEST(Setup, RecoveryProblemAndCaptureNotificationsInThatOrder) {
    Start s;
    s.seed("server_url", s.server.url());
    std::string crashed;
    {
        // A recording that a crash left behind: its row says recording, its segment exists.
        auto db = QueueDb::open(s.data_dir / kDbFileName);
        ASSERT_TRUE(db);
        // Released without a stop, as a crash would leave it.
        Recorder crashing(s.data_dir, *db,
                          std::make_unique<kelvarin::testing::ScriptSegmentRecorder>(s.script),
                          EventSink{});
        crashed = crashing.start(std::nullopt).value();
    }
    s.forced_problem =
        "/x je čitelný i pro ostatní uživatele (práva 755). Device token v něm není v bezpečí — "
        "oprav "
        "práva ručně.";
    log::Capture logs;
    ASSERT_EQ(s.run({"kelvarin-recorder"}, std::string("parec chybí")), std::nullopt);
    s.finish();
    auto state = s.app.try_app_state();
    EXPECT_TRUE(logs.contains("obnoveno 1 nahrávek po pádu: [\"" + crashed + "\"]"));
    // Recovered means queued; the upload worker may be holding the row for a moment (unpaired, it
    // hands it back), so the test waits for the queued state instead of catching that moment.
    EXPECT_TRUE(s.shell.wait_for(
        [&] { return get_recording(state->db, crashed).value()->state == RowState::Queued; }));
    const auto n = s.shell.notifications();
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].title, "Kelvarin Recorder");
    EXPECT_EQ(n[0].body, "Po neočekávaném ukončení jsem obnovil 1 nahrávek a odesílám je.");
    EXPECT_EQ(n[1].title, "Kelvarin Recorder");
    EXPECT_EQ(n[1].body, *s.forced_problem);
    EXPECT_EQ(n[2].title, "Nahrávání není k dispozici");
    EXPECT_EQ(n[2].body, "parec chybí");
    EXPECT_FALSE(state->status.get().problem);
    // Starting a recording clears the problem text, not the data directory's warning.
    ASSERT_TRUE(start_recording_action(s.app, std::nullopt));
    EXPECT_EQ(state->status.get().problem_text, std::nullopt);
    EXPECT_EQ(current_warning(*state), s.forced_problem);
    ASSERT_TRUE(stop_recording_action(s.app));
}

// An address the address rules refuse, stored by an earlier build, counts as none: the built-in
// default stands in, the setup wizard asks for the server, and the stored address is neither
// requested (no credentials in the version check) nor handed to the browser.
TEST(Setup, AStoredAddressTheRulesRefuseCountsAsNone) {
    const auto port = [](const std::string& url) { return url.substr(url.rfind(':')); };
    struct Case {
        const char* what;
        std::string stored;  // "{}" for the test server's "host:port"
    };
    const Case cases[] = {
        {"user information", "http://user:pass@127.0.0.1{}"},
        {"a query", "http://127.0.0.1{}?x=1"},
        {"a fragment", "http://127.0.0.1{}#top"},
        {"a NUL", std::string("http://127.0.0.1{}\0/x", 22)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start s;
        std::string stored = c.stored;
        stored.replace(stored.find("{}"), 2, port(s.server.url()));
        s.seed("server_url", stored);
        log::Capture logs;
        ASSERT_EQ(s.run({"kelvarin-recorder", "--minimized"}), std::nullopt);
        s.finish();
        auto state = s.app.try_app_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->server_url_copy(), "http://127.0.0.1:9");
        EXPECT_TRUE(logs.contains("uložená adresa serveru"));
        EXPECT_FALSE(logs.contains("pass@"));
        // What "Otevřít Kelvarin web" hands to the browser.
        EXPECT_EQ(open_url(s.app, state->server_url_copy()), std::nullopt);
        EXPECT_EQ(s.shell.opened(), std::vector<std::string>{"http://127.0.0.1:9"});
        EXPECT_TRUE(s.server.requests().empty());
    }
}

// A token belongs to the server that issued it. With its stored address refused, the built-in
// default (here a second local server that counts what reaches it) never sees it: the program
// starts unpaired, says why in the window, and keeps both settings as they were.
TEST(Setup, ATokenOfARefusedAddressGoesNowhere) {
    const char* refused[] = {
        "http://user:pass@127.0.0.1:{}",
        "http://127.0.0.1:{}?next=1",
        "ftp://127.0.0.1:{}",
    };
    for (const char* pattern : refused) {
        SCOPED_TRACE(pattern);
        Start s;
        FakeServer fallback;
        s.default_url = fallback.url();
        fallback.set_token("tok-7");
        std::string stored = pattern;
        stored.replace(stored.find("{}"), 2, std::to_string(s.server.port()));
        s.seed("server_url", stored);
        s.seed("device_token", "tok-7");
        s.seed("onboarding_done", "1");
        // A recording waiting for its upload: the worker's pass meets no token.
        const std::string rec = "0b5e7c1a-4f3d-4a8e-9c2b-00000000000a";
        const auto file = s.data_dir / "recordings" / (rec + ".ogg");
        std::filesystem::create_directories(file.parent_path());
        { std::ofstream(file) << "OggS"; }
        {
            kelvarin::testing::SqlPeer peer(s.data_dir / kDbFileName);
            ASSERT_EQ(
                peer.exec("INSERT INTO recordings(id, started_at_ms, duration_ms, file_path, "
                          "file_size, state, created_at) VALUES (?, 1, 1000, ?, 4, 'queued', 1)",
                          {rec, file.string()}),
                "");
        }
        log::Capture logs;
        ASSERT_EQ(s.run({"kelvarin-recorder", "--minimized"}), std::nullopt);
        s.finish();
        auto state = s.app.try_app_state();
        ASSERT_TRUE(state);
        EXPECT_TRUE(s.shell.wait_for([&] {
            return get_recording(state->db, rec).value()->last_error ==
                   std::optional<std::string>("zařízení není spárováno");
        }));
        EXPECT_FALSE(state->paired.load());
        EXPECT_FALSE(state->api.has_token());
        EXPECT_TRUE(logs.contains("device token patří odmítnuté adrese serveru"));
        EXPECT_FALSE(logs.contains("tok-7"));
        // Neither server saw the token; the default one got only the version check.
        EXPECT_TRUE(s.server.requests().empty());
        const auto seen = fallback.requests();
        for (const auto& r : seen) {
            EXPECT_NE(r["path"], "/api/me");
            EXPECT_FALSE(kelvarin::testing::header_of(r, "Authorization")) << r["path"];
        }
        EXPECT_EQ(seen.size(), 1u);
        // What the window shows: unpaired, and why.
        const auto snap = commands::get_state(s.app, commands::Arg{});
        ASSERT_TRUE(snap);
        EXPECT_EQ((*snap)["paired"], false);
        EXPECT_EQ((*snap)["server_url"], fallback.url());
        EXPECT_EQ((*snap)["warning"],
                  "Uložená adresa serveru není platná, zařízení proto není spárované. Zadej "
                  "adresu svého serveru a spáruj zařízení znovu.");
        EXPECT_EQ(s.shell.tray()->tooltip, "Kelvarin Recorder — Nespárováno — připoj k Kelvarin");
        // The user's settings stay as they were.
        EXPECT_EQ(get_setting(state->db, "device_token").value(),
                  std::optional<std::string>("tok-7"));
        EXPECT_EQ(get_setting(state->db, "server_url").value(), std::optional<std::string>(stored));
    }
}

// Rows written behind the program's back (a restored store, a hand edit) that name files outside
// their own recordings/<id>.<ext>: from the very first start, neither the upload nor the
// server's 410 nor the retention sweep reaches those files. And a failed row whose joined file
// is gone still has its segments: the start joins them again and uploads the recording.
TEST(Setup, RowsNamingOtherFilesNeverReachThemAndLostJoinsAreJoinedAgain) {
    Start s;
    s.seed("server_url", s.server.url());
    s.seed("device_token", "tok-9");
    s.server.set_token("tok-9");
    s.server.set_status({{"id", "s-gone"}});  // answers 410
    std::string lost;
    {
        auto db = QueueDb::open(s.data_dir / kDbFileName);
        ASSERT_TRUE(db);
        Recorder crashing(s.data_dir, *db,
                          std::make_unique<kelvarin::testing::ScriptSegmentRecorder>(s.script),
                          EventSink{});
        lost = crashing.start(std::nullopt).value();
        // Its join was recorded, then the joined file was lost and the row failed.
        const auto joined = s.data_dir / "recordings" / (lost + ".ogg");
        ASSERT_EQ(queue_joined(*db, lost, joined.string(), 10, 1000), Moved::Yes);
        ASSERT_EQ(mark_failed(*db, lost, "lokální soubor chybí"), Moved::Yes);
    }
    // The folder a join makes: a path through it resolves.
    std::filesystem::create_directories(s.data_dir / "recordings");
    ASSERT_FALSE(std::filesystem::exists(s.data_dir / "recordings" / (lost + ".ogg")));
    ASSERT_TRUE(std::filesystem::exists(segment_dir(s.data_dir, lost)));

    const std::int64_t now = unix_now_s();
    struct Planted {
        std::string id;
        std::string state;
        std::string victim;  // its file name, beside the data directory
        std::string path;
        std::optional<std::string> server_id;
        std::optional<std::int64_t> uploaded_at;
    };
    const std::vector<Planted> planted = {
        {new_uuid_v4(), "queued", "victim-upload.ogg",
         (s.data_dir / "recordings" / ".." / ".." / ".." / "victim-upload.ogg").string(),
         std::nullopt, std::nullopt},
        {new_uuid_v4(), "uploaded", "victim-gone.ogg", (s.root / "victim-gone.ogg").string(),
         "s-gone", now - 10},
        {new_uuid_v4(), "published", "victim-kept.ogg", (s.root / "victim-kept.ogg").string(),
         "s-old", now - 30 * 86400},
    };
    {
        kelvarin::testing::SqlPeer peer(s.data_dir / kDbFileName);
        for (const auto& p : planted) {
            std::ofstream(s.root / p.victim) << "victim's bytes";
            EXPECT_EQ(peer.exec("INSERT INTO recordings (id, started_at_ms, file_path, state, "
                                "server_id, uploaded_at, created_at) "
                                "VALUES (?1, 1, ?2, ?3, ?4, ?5, 1)",
                                {p.id, p.path, p.state, p.server_id, p.uploaded_at}),
                      "");
        }
    }

    log::Capture logs;
    ASSERT_EQ(s.run({"kelvarin-recorder", "--minimized"}), std::nullopt);
    auto state = s.app.try_app_state();
    ASSERT_TRUE(state);
    const auto row = [&](const std::string& id) { return get_recording(state->db, id).value(); };
    EXPECT_TRUE(s.shell.wait_for(
        [&] {
            return row(lost)->state == RowState::Uploaded &&
                   row(planted[0].id)->state == RowState::Failed &&
                   row(planted[1].id)->state == RowState::Deleted && !row(planted[2].id)->file_path;
        },
        std::chrono::seconds(30)));
    s.finish();

    // Only the recording joined again arrived, under its own id.
    std::vector<std::string> uploads;
    for (const auto& r : s.server.requests()) {
        if (r["method"] == "POST" && r["path"] == "/api/recordings") {
            for (const auto& part : r["parts"])
                if (part["name"] == "audio") uploads.push_back(part["filename"]);
        }
    }
    EXPECT_EQ(uploads, std::vector<std::string>{lost + ".ogg"});
    EXPECT_FALSE(std::filesystem::exists(segment_dir(s.data_dir, lost)));
    EXPECT_TRUE(logs.contains("nahrávka " + lost + " znovu zakódována ze segmentů"));
    for (const auto& p : planted) {
        std::ifstream in(s.root / p.victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim's bytes")
            << p.victim;
    }
    EXPECT_NE(row(planted[0].id)->last_error.value_or("").find("není soubor nahrávky"),
              std::string::npos);
    EXPECT_TRUE(logs.contains("nahrávku " + planted[0].id + " neodesílám: "));
    EXPECT_TRUE(logs.contains("nelze smazat " + planted[1].path + ": "));
    EXPECT_TRUE(logs.contains("nelze smazat " + planted[2].path + ": "));
}
