/*
 * Checks what happens to a recorder event on its way to the user: its JSON form for the pages, the
 * change it makes to the cached status, the notification or log line, and the forgetting of the
 * device token after a rejection. Most tests pass an event straight to forward_recorder_event and
 * read the effects from the test app's state and fake shell. The last one goes through a real
 * recording start instead, which shows that the recorder is connected to the same path.
 */
#include <gtest/gtest.h>

#include "events.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/log.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::testing::TestApp;

TEST(EventJson, TypeFirstThenTheFieldsInDeclarationOrder) {
    // Empty optionals are written as null and not left out. Quotes and line breaks are escaped,
    // while &, < and > and Czech letters stay as they are. The generation in Unpaired does not
    // reach the pages.
    const std::pair<Event, const char*> cases[] = {
        {event::StateChanged{RecorderPhase::Recording, "r1", 1500},
         R"({"type":"state_changed","state":"recording","rec_id":"r1","elapsed_ms":1500})"},
        {event::StateChanged{RecorderPhase::Idle, std::nullopt, std::nullopt},
         R"({"type":"state_changed","state":"idle","rec_id":null,"elapsed_ms":null})"},
        {event::RecordingQueued{"r1"}, R"({"type":"recording_queued","rec_id":"r1"})"},
        {event::UploadStarted{"r1"}, R"({"type":"upload_started","rec_id":"r1"})"},
        {event::Uploaded{"r1", "s9"}, R"({"type":"uploaded","rec_id":"r1","server_id":"s9"})"},
        {event::Published{"r1", "Q&A <draft> \"1\"", "https://x/y"},
         R"({"type":"published","rec_id":"r1","title":"Q&A <draft> \"1\"","web_url":"https://x/y"})"},
        {event::UploadRetry{"r1", 3, "síť\n"},
         R"({"type":"upload_retry","rec_id":"r1","attempts":3,"error":"síť\n"})"},
        {event::UploadFailed{"r1", "e"}, R"({"type":"upload_failed","rec_id":"r1","error":"e"})"},
        {event::RecordingDropped{"r1", "old"},
         R"({"type":"recording_dropped","rec_id":"r1","reason":"old"})"},
        {event::RecordingRekeyed{"a", "b"},
         R"({"type":"recording_rekeyed","old_id":"a","new_id":"b"})"},
        {event::Unpaired{7}, R"({"type":"unpaired"})"},
    };
    for (const auto& [e, json] : cases)
        EXPECT_EQ(event_json(e), json);
}

TEST(EventForwarding, StatusChangesPerEvent) {
    struct Case {
        Event event;
        StatusCache before;
        StatusCache after;
    };
    // Fields not named here keep their defaults, in the expected value too.
    auto cache = [](RecorderPhase state, bool uploading, bool problem,
                    std::optional<std::string> text, std::int64_t elapsed = 0) {
        StatusCache s;
        s.state = state;
        s.uploading = uploading;
        s.problem = problem;
        s.problem_text = std::move(text);
        s.elapsed_ms = elapsed;
        return s;
    };
    // An upload that ends in any way clears uploading, and so does a rekeyed recording, while a
    // queued one leaves it alone. A failed upload sets the problem flag without a text. An idle
    // state with no elapsed time puts the 500 ms from before back to 0.
    const Case cases[] = {
        // A new idle state keeps the problem; any other state clears it.
        {event::StateChanged{RecorderPhase::Idle, std::nullopt, std::nullopt},
         cache(RecorderPhase::Recording, false, true, "x", 500),
         cache(RecorderPhase::Idle, false, true, "x", 0)},
        {event::StateChanged{RecorderPhase::Encoding, "r", 900},
         cache(RecorderPhase::Recording, false, true, "x"),
         cache(RecorderPhase::Encoding, false, false, std::nullopt, 900)},
        {event::UploadStarted{"r"}, cache(RecorderPhase::Idle, false, false, {}),
         cache(RecorderPhase::Idle, true, false, {})},
        {event::Uploaded{"r", "s"}, cache(RecorderPhase::Idle, true, false, {}),
         cache(RecorderPhase::Idle, false, false, {})},
        {event::UploadRetry{"r", 1, "e"}, cache(RecorderPhase::Idle, true, false, {}),
         cache(RecorderPhase::Idle, false, false, {})},
        {event::UploadFailed{"r", "e"}, cache(RecorderPhase::Idle, true, false, {}),
         cache(RecorderPhase::Idle, false, true, {})},
        {event::RecordingQueued{"r"}, cache(RecorderPhase::Idle, true, false, {}),
         cache(RecorderPhase::Idle, true, false, {})},
        {event::RecordingRekeyed{"a", "b"}, cache(RecorderPhase::Idle, true, false, {}),
         cache(RecorderPhase::Idle, false, false, {})},
        // A rejected upload announced itself as started: nothing uploads any more.
        {event::Unpaired{0}, cache(RecorderPhase::Idle, true, false, {}),
         cache(RecorderPhase::Idle, false, false, {})},
    };
    for (const auto& c : cases) {
        // A new app for each case, so the count of one emitted event below holds for this event
        // alone.
        TestApp t;
        t.state->status.set(c.before);
        forward_recorder_event(t.app, c.event);
        // Compares the whole status, so an event that also changed some other field would fail
        // here.
        EXPECT_EQ(t.state->status.get(), c.after) << event_json(c.event);
        // Every event reaches the pages.
        ASSERT_EQ(t.shell.emits_of("recorder-event").size(), 1u);
        EXPECT_EQ(t.shell.emits_of("recorder-event")[0].payload, event_json(c.event));
    }
}

TEST(EventForwarding, NotificationsForPublishedAndFailedUploads) {
    // Without registered state there is no status to update; notifications, log lines and the
    // events for the pages have to work regardless.
    TestApp t({.register_state = false});
    forward_recorder_event(t.app, event::Published{"r", "", "https://w/1"});
    forward_recorder_event(t.app, event::UploadFailed{"r", "server spadl"});
    // The worker's technical text of a rejected upload: the user reads its Czech text.
    forward_recorder_event(t.app, event::UploadFailed{"r", "server error 413 (payload_too_large)"});
    log::Capture logs;
    forward_recorder_event(t.app, event::RecordingDropped{"r", "stará"});
    const auto n = t.shell.notifications();
    // Three for four events: a dropped recording is only logged, though it is still sent to the
    // pages, as the count at the end shows.
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].title, "Zápis ze schůzky je hotový");
    // The body is the title, a line break and the address. With an empty title the line break
    // remains at the front.
    EXPECT_EQ(n[0].body, "\nhttps://w/1");
    EXPECT_EQ(n[0].link, "https://w/1");
    EXPECT_EQ(n[1].title, "Nahrávku se nepodařilo odeslat");
    EXPECT_EQ(n[1].body, "server spadl");
    EXPECT_EQ(n[1].link, "");
    // The technical text is turned into a Czech sentence that keeps the status code and the error
    // name. The plain text of the failure before it passes unchanged.
    EXPECT_EQ(n[2].body, "Server odpověděl chybou 413 (payload_too_large).");
    EXPECT_TRUE(logs.contains("app: nahrávka opustila frontu: stará"));
    EXPECT_EQ(t.shell.emits_of("recorder-event").size(), 4u);
}

// The notes' address comes from the server; the desktop's handler would open any scheme it
// knows. Only what the page's own links may open becomes the click; the text stays as sent.
TEST(EventForwarding, APublishedAddressBecomesTheClickOnlyWhenItIsAWebAddress) {
    struct Case {
        // A std::string and not a const char*, because one case contains a zero byte. Its explicit
        // length of 30 is 25 characters of address, the zero byte and "file"; without it the
        // string would end before the zero.
        std::string url;
        bool opens;
    };
    // The scheme must be http or https in lower case. After it, spaces, control characters, the
    // Unicode separators listed and bytes that are not UTF-8 each rule the address out, while
    // ordinary letters outside ASCII, as in the last case, are allowed.
    const Case cases[] = {
        {"https://notes.example.cz/m/1?x=1#a", true},
        {"http://127.0.0.1:8080/m/1", true},
        {"file:///etc/passwd", false},
        {"smb://evil.example/share/x", false},
        {"HTTPS://notes.example.cz/m/1", false},
        {"javascript:alert(1)", false},
        {"https://notes.example.cz/m/1 --new-window", false},
        {"https://notes.example.cz/m/1\nfile:///etc/passwd", false},
        {"https://notes.example.cz/\t1", false},
        {"https://notes.example.cz/\x7f", false},
        {"https://notes.example.cz/\u00a0", false},  // no-break space
        {"https://notes.example.cz/\u0085", false},  // C1 next line
        {"https://notes.example.cz/\u2028", false},  // line separator
        {std::string("https://notes.example.cz/\0file", 30), false},
        {"https://notes.example.cz/\xff", false},  // not UTF-8
        {"https://notes.example.cz/zápis", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TestApp t({.register_state = false});
        log::Capture logs;
        forward_recorder_event(t.app, event::Published{"r", "Porada", c.url});
        const auto n = t.shell.notifications();
        ASSERT_EQ(n.size(), 1u);
        // The body holds the address exactly as sent, even when it is refused as a link, so the
        // user can still read it.
        EXPECT_EQ(n[0].body, "Porada\n" + c.url);
        EXPECT_EQ(n[0].link, c.opens ? c.url : "");
        EXPECT_EQ(logs.contains("oznámení bez odkazu"), !c.opens);
        // The check is also called directly, so the notification and the function cannot come to
        // differ on what may be opened.
        EXPECT_EQ(url_acceptable(c.url), c.opens);
    }
}

TEST(EventForwarding, UnpairedForgetsTheCurrentTokenOnlyOnce) {
    TestApp t;
    log::Capture logs;
    // Names the token in use now. An Unpaired event carries the generation its request was sent
    // with, and only a match with the current one removes the pairing.
    const auto gen = t.state->api.generation();
    forward_recorder_event(t.app, event::Unpaired{gen});
    EXPECT_FALSE(t.state->paired.load());
    EXPECT_FALSE(t.state->api.has_token());
    // The stored token has to go as well, or it would still be in the database at the next start.
    EXPECT_EQ(get_setting(t.state->db, "device_token").value(), std::nullopt);
    EXPECT_TRUE(logs.contains("server odmítl device token — přecházím do stavu nespárováno"));
    ASSERT_EQ(t.shell.notifications().size(), 1u);
    EXPECT_EQ(t.shell.notifications()[0].body, "Zařízení bylo odpojeno, spáruj ho prosím znovu.");

    // Already unpaired: nothing more shown, still sent to the pages.
    forward_recorder_event(t.app, event::Unpaired{t.state->api.generation()});
    EXPECT_EQ(t.shell.notifications().size(), 1u);
    EXPECT_EQ(t.shell.emits_of("recorder-event").size(), 2u);
}

TEST(EventForwarding, ARejectionOfAReplacedTokenKeepsTheNewPairing) {
    TestApp t;
    // Read before set_token, which moves the generation on. The late rejection below therefore
    // refers to a token that is no longer in use.
    const auto old_gen = t.state->api.generation();
    // A new pairing happened while the rejected request was under way.
    t.state->api.set_token(std::string("tok-2"));
    (void)set_setting(t.state->db, "device_token", "tok-2");
    forward_recorder_event(t.app, event::Unpaired{old_gen});
    // The flag, the token in memory and the stored one all have to survive. Removing just one of
    // them would break the new pairing.
    EXPECT_TRUE(t.state->paired.load());
    EXPECT_TRUE(t.state->api.has_token());
    EXPECT_EQ(get_setting(t.state->db, "device_token").value(),
              std::optional<std::string>("tok-2"));
    EXPECT_TRUE(t.shell.notifications().empty());
}

TEST(Unpairing, ForgetsEverythingAndReportsWhetherItWasPaired) {
    TestApp t;
    t.state->account.set(Account{"a@b", "A"});
    // True because TestApp starts out paired. The result lets a caller report the change only when
    // there was one.
    EXPECT_TRUE(mark_unpaired(*t.state));
    EXPECT_EQ(t.state->account.get(), std::nullopt);
    EXPECT_FALSE(t.state->api.has_token());
    (void)set_setting(t.state->db, "device_token", "again");
    // False, as the device is no longer paired, but the stored token is deleted nevertheless: the
    // clean-up does not depend on the result.
    EXPECT_FALSE(mark_unpaired(*t.state));
    EXPECT_EQ(get_setting(t.state->db, "device_token").value(), std::nullopt);
}

TEST(RecorderEvents, ReachTheCacheAndTheTrayThroughTheSink) {
    TestApp t;
    // An old problem is put in place first, so that its disappearance proves the event reached the
    // cache.
    t.state->status.with([](StatusCache& s) {
        s.problem = true;
        s.problem_text = "stará chyba";
    });
    // No event is forwarded by hand here. Starting the recording has to send the state change
    // itself, and the new Recording state clears the old problem.
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    const auto s = t.state->status.get();
    EXPECT_EQ(s.state, RecorderPhase::Recording);
    EXPECT_FALSE(s.problem);
    EXPECT_EQ(s.problem_text, std::nullopt);
    // The shell has not been pumped, so the update is still waiting in its queue.
    EXPECT_GE(t.shell.queued(), 1u);  // the tray update
}
