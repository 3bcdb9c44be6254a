// The commands through the dispatcher, over the fake shell, the real Recorder and a temporary
// store: the exact values the pages receive, the refusal texts and the state they leave.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/forms.hpp"
#include "commands_fakes.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/app/json.hpp"
#include "kelvarin/capture/permissions.hpp"
#include "kelvarin/capture/tools.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::app::testing::Answered;
using kelvarin::app::testing::AnswerSlot;
using kelvarin::app::testing::err;
using kelvarin::app::testing::ok;
using kelvarin::app::testing::SlotReply;
using kelvarin::testing::TestApp;
using kelvarin::testing::TestAppOptions;

namespace {

// The slot is shared between the test and the SlotReply handed to dispatch, so an answer that
// arrives after invoke has returned still has a place to land.
struct Call {
    std::shared_ptr<AnswerSlot> slot;
    // What dispatch returned: false means that the name was not taken and the reply was left in
    // the invocation. answer() expects it to be true.
    bool taken = false;
};

// Sends one command and does not wait. A caller that looks at the slot straight away sees only
// what was answered inside dispatch; one that needs the final answer passes the Call on to
// answer().
Call invoke(TestApp& t, std::string name, std::string args = "{}", std::string window = "main") {
    auto slot = std::make_shared<AnswerSlot>();
    shell::Invocation inv{std::move(window), std::move(name), std::move(args),
                          std::make_unique<SlotReply>(slot)};
    const bool taken = dispatch(t.app, inv);
    return {slot, taken};
}

// Waits for the reply, then checks that it came exactly once. The checks here are EXPECTs and do
// not stop the test, so a missing reply becomes err("no answer") and shows up as a readable
// mismatch in the caller instead of a read of an empty optional.
Answered answer(TestApp& t, const Call& call) {
    EXPECT_TRUE(call.taken);
    EXPECT_TRUE(
        t.shell.wait_for([&] { return call.slot->now().has_value(); }, std::chrono::seconds(30)));
    // Pumped before counting, so that a second reply still waiting in the shell's queue has its
    // chance to arrive and be counted.
    t.shell.pump();
    EXPECT_EQ(call.slot->count(), 1);
    return call.slot->now().value_or(err("no answer"));
}

// The whole round trip for one command sent from the "main" window. Because it blocks until the
// answer is there, consecutive run() calls execute strictly one after another, which the tests of
// state changes rely on.
Answered run(TestApp& t, std::string name, std::string args = "{}") {
    return answer(t, invoke(t, std::move(name), std::move(args)));
}

using kelvarin::testing::SqlPeer;

// Works on the store's file through a connection of its own, so a test can create rows and damage
// that the commands would not produce. An empty string from the peer means that the statement
// succeeded.
void exec_sql(const QueueDb& db, const std::string& sql,
              const std::vector<SqlPeer::Param>& params = {}) {
    SqlPeer peer(db.path());
    EXPECT_EQ(peer.exec(sql, params), "");
}

// The parameters are bound by position: the order of this list has to follow the column list, with
// r.id as ?1 and r.created_at as ?15. The state is stored as text, and optionals without a value
// end up as NULL.
void insert_row(const QueueDb& db, const RecordingRow& r) {
    exec_sql(
        db,
        "INSERT INTO recordings (id, started_at_ms, duration_ms, title_hint, file_path, file_size, "
        "state, "
        "server_id, web_url, upload_attempts, next_attempt_at, last_error, uploaded_at, "
        "published_at, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
        {r.id, r.started_at_ms, r.duration_ms, r.title_hint, r.file_path, r.file_size,
         row_state_text(r.state), r.server_id, r.web_url, r.upload_attempts, r.next_attempt_at,
         r.last_error, r.uploaded_at, r.published_at, r.created_at});
}

// The smallest row a test needs, with the other columns left at their defaults. Both times come
// from one number: created_at is in seconds and started_at_ms in milliseconds, so 1690000000 gives
// 1690000000000.
RecordingRow bare_row(std::string id, std::string_view state,
                      std::int64_t created_at = 1700000000) {
    RecordingRow r;
    r.id = std::move(id);
    r.started_at_ms = created_at * 1000;
    r.state = parse_row_state(state).value();
    r.created_at = created_at;
    return r;
}

// Two things can be absent: the outer result when the query fails, the inner one when no row has
// this id. Either one records a failure and returns a default row, so the comparisons that follow
// fail without dereferencing nothing.
RecordingRow stored(TestApp& t, const std::string& id) {
    auto row = get_recording(t.state->db, id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : RecordingRow{};
}

std::string json_of(const Json& j) {
    return write_json(j);
}

// The label is what has_window("ask") looks for and what the commands sent from the prompt carry
// as their window.
shell::WindowSpec ask_window() {
    shell::WindowSpec spec;
    spec.label = "ask";
    spec.page = "ask.html";
    return spec;
}

// The complete answer of get_state for a TestApp nobody has touched, compared as text, so key
// order and number form count too: a level of -120 is written as -120.0. Several tests share it,
// and a changed default or a new field has to be reflected here.
const char* kFreshSnapshot =
    R"({"state":"idle","rec_id":null,"elapsed_ms":0,"levels":{"mic_db":-120.0,"system_db":-120.0},)"
    R"("paired":true,"account":null,"server_url":"http://127.0.0.1:9","auto_mode":"auto","autostart":false,)"
    R"("onboarding_done":false,"uploading":false,"problem":false,"warning":null,"app_version":"0.1.2",)"
    R"("dev_build":false})";

}  // namespace

// Names are matched exactly. Another letter case, a trailing space, one extra letter and the empty
// name are each turned down, so there is no trimming or prefix matching.
TEST(CommandDispatch, OnlyTheTwentyFourNamesAreTaken) {
    TestApp t;
    for (const char* name :
         {"Get_State", "get_state ", "get_statex", "dev_set_meeting_signal", ""}) {
        auto slot = std::make_shared<AnswerSlot>();
        shell::Invocation inv{"main", name, "{}", std::make_unique<SlotReply>(slot)};
        // A refusal has to leave inv untouched, since the caller still needs the reply to answer
        // the command itself.
        EXPECT_FALSE(dispatch(t.app, inv)) << name;
        // Left to the shell, with its reply.
        EXPECT_NE(inv.reply, nullptr);
        EXPECT_EQ(slot->count(), 0);
    }
}

// Arguments are checked before the command is scheduled, which is why this test uses invoke() and
// reads the slot without waiting.
TEST(CommandDispatch, ArgumentErrorsAnswerAtOnceAndRunNothing) {
    TestApp t;
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    // Three kinds of error: a required key that is absent ("Chybí argument"), a key whose value
    // has the wrong type or range ("Neplatný argument"), and arguments that are not an object at
    // all. An explicit null counts as a wrong value for recId and enabled, not as an absent key.
    const Case cases[] = {
        {"retry_recording", "{}", "Chybí argument recId."},
        {"retry_recording", R"({"recId":null})", "Neplatný argument recId."},
        {"list_recordings", R"({"limit":1.5})", "Neplatný argument limit."},
        {"list_recordings", R"({"limit":"20"})", "Neplatný argument limit."},
        {"test_recording", R"({"seconds":-1})", "Neplatný argument seconds."},
        {"set_autostart", R"({"enabled":null})", "Neplatný argument enabled."},
        {"open_privacy_settings", "{}", "Chybí argument key."},
        {"request_permissions", R"({"key":1})", "Neplatný argument key."},
        {"pair_start", "{}", "Chybí argument serverUrl."},
        {"set_auto_mode", "[]", "Neplatné argumenty."},
    };
    for (const Case& c : cases) {
        const Call call = invoke(t, c.name, c.args);
        ASSERT_TRUE(call.taken);
        // Answered inside dispatch, before any body could run.
        EXPECT_EQ(call.slot->now(), err(c.error)) << c.name << " " << c.args;
    }
    // Anything a refused command might have queued gets to finish first; otherwise the check that
    // autostart is still off could pass merely because it ran too early.
    t.shell.drain();
    EXPECT_TRUE(t.autostart.is_enabled().has_value());
    EXPECT_FALSE(*t.autostart.is_enabled());
}

// The wording shows where a command notices that the state is absent. Those that look it up
// directly answer the bare sentence, those whose task fails answer it behind "Operace se
// nedokončila: ", and ask_dismiss and pair_cancel have nothing to undo and answer null.
// open_privacy_settings does not depend on the state.
TEST(CommandDispatch, WithoutTheStateEachKindAnswersItsWay) {
    TestAppOptions o;
    o.register_state = false;
    TestApp t(o);
    EXPECT_EQ(run(t, "get_state"), err("Aplikace ještě není připravená."));
    EXPECT_EQ(run(t, "get_autostart"), err("Aplikace ještě není připravená."));
    EXPECT_EQ(run(t, "ask_title"), err("Aplikace ještě není připravená."));
    EXPECT_EQ(run(t, "ask_dismiss"), ok("null"));
    EXPECT_EQ(run(t, "pair_cancel"), ok("null"));
    EXPECT_EQ(run(t, "open_privacy_settings", R"({"key":"microphone"})"),
              err("Na tomto systému se nastavení soukromí neotevírá."));
    for (const char* name :
         {"start_recording", "list_recordings", "finish_onboarding", "unpair", "open_logs"}) {
        EXPECT_EQ(run(t, name), err("Operace se nedokončila: Aplikace ještě není připravená."))
            << name;
    }
    // Once registered, the same commands work.
    t.app.manage(t.state);
    // The refused start_recording and finish_onboarding left no trace: the first snapshot after
    // registration is still the fresh one, idle and with onboarding_done false.
    EXPECT_EQ(run(t, "get_state"), ok(kFreshSnapshot));
    EXPECT_EQ(run(t, "list_recordings"), ok("[]"));
}

TEST(StateSnapshot, ExactValues) {
    TestApp t;
    EXPECT_EQ(run(t, "get_state"), ok(kFreshSnapshot));

    // An account without a name keeps its "name" key with the value null; it is not dropped from
    // the object.
    t.state->account.set(Account{"ana@example.cz", std::nullopt});
    t.state->auto_mode.set(AutoMode::Ask);
    t.state->autostart = true;
    ASSERT_TRUE(set_setting(t.state->db, "onboarding_done", ""));  // presence counts, not the value
    // The flags and the warning come from the status cache, so they can be set without a recorder
    // being involved. The quotes and the tab in the warning have to come out as \" and \t in the
    // answer.
    t.state->status.with([](StatusCache& s) {
        s.uploading = true;
        s.problem = true;
        s.warning = "Mikrofon \"USB\"\tmlčí";
    });
    // The address is passed on as it was set, with its trailing slash.
    t.state->server_url.set("https://k.example.cz/");
    EXPECT_EQ(
        run(t, "get_state"),
        ok(R"({"state":"idle","rec_id":null,"elapsed_ms":0,"levels":{"mic_db":-120.0,"system_db":-120.0},)"
           R"("paired":true,"account":{"email":"ana@example.cz","name":null},"server_url":"https://k.example.cz/",)"
           R"("auto_mode":"ask","autostart":true,"onboarding_done":true,"uploading":true,"problem":true,)"
           R"("warning":"Mikrofon \"USB\"\tmlčí","app_version":"0.1.2","dev_build":false})"));

    t.state->account.set(Account{"ana@example.cz", "Ana"});
    // Pairing and account are independent in the snapshot: an account that is still known is
    // reported even when paired is false.
    t.state->paired = false;
    const Answered a = run(t, "get_state");
    EXPECT_NE(a.text.find(R"("paired":false,"account":{"email":"ana@example.cz","name":"Ana"},)"),
              std::string::npos)
        << a;
}

TEST(StateSnapshot, ARecordingShowsItsIdAndLevelsANaNLevelIsNull) {
    TestApp t;
    const Answered started = run(t, "start_recording");
    ASSERT_TRUE(started.ok) << started;
    const std::string id = Json::parse(started.text).get<std::string>();
    Answered a = run(t, "get_state");
    const Json j = Json::parse(a.text);
    EXPECT_EQ(j["state"], "recording");
    EXPECT_EQ(j["rec_id"], id);
    // The two levels are those the fake recorder reports while it records; without a recording the
    // snapshot shows -120.0 for both.
    EXPECT_NE(a.text.find(R"("levels":{"mic_db":-6.0,"system_db":-12.0})"), std::string::npos) << a;

    {
        // The script is shared with the fake recorder, so its levels are replaced under its own
        // mutex.
        std::lock_guard l(t.script->mu);
        // JSON has no form for NaN or for infinity. Both levels therefore become null, the
        // negative infinity as well as the NaN.
        t.script->levels = Levels{std::numeric_limits<float>::quiet_NaN(), -INFINITY};
    }
    a = run(t, "get_state");
    EXPECT_NE(a.text.find(R"("levels":{"mic_db":null,"system_db":null})"), std::string::npos) << a;
}

TEST(StateSnapshot, ABusyRecorderGivesTheCachedStateAtOnce) {
    TestApp t;
    // Values that an idle recorder would not give: if the answer had been read from the recorder,
    // it would show idle and 0 instead of encoding and 61234.
    t.state->status.with([](StatusCache& s) {
        s.state = RecorderPhase::Encoding;
        s.elapsed_ms = 61234;
    });
    // Held by the test thread for the rest of the test. A get_state that waited for this lock
    // would get no answer within the 30 seconds that answer() allows. The recording id and the
    // live levels are not in the cached answer, hence null and -120.0.
    std::unique_lock held(t.state->recorder_lock);
    const Answered a = run(t, "get_state");
    EXPECT_TRUE(a.text.starts_with(
        R"({"state":"encoding","rec_id":null,"elapsed_ms":61234,"levels":{"mic_db":-120.0,"system_db":-120.0},)"))
        << a;
}

// Walks the recorder through idle, recording and paused and tries the commands that do not fit
// each phase. The texts come back bare, without the prefix that failed tasks get.
TEST(RecordingControl, TheActionsTextsPassUnchanged) {
    TestApp t;
    EXPECT_EQ(run(t, "pause_recording"), err("nic se nenahrává"));
    EXPECT_EQ(run(t, "resume_recording"), err("nic se nenahrává"));
    EXPECT_EQ(run(t, "stop_recording"), err("nic se nenahrává"));

    const Answered started = run(t, "start_recording");
    ASSERT_TRUE(started.ok) << started;
    // The answer is the id as a JSON string, quotes included: a lower-case UUID with the version
    // digit 4 and a variant digit of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        started.text,
        std::regex(R"("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")")))
        << started;
    const std::string id = Json::parse(started.text).get<std::string>();
    EXPECT_EQ(stored(t, id).title_hint, std::nullopt);
    EXPECT_EQ(run(t, "start_recording"), err("nahrávání už běží (" + id + ")"));
    EXPECT_EQ(run(t, "resume_recording"), err("nahrávání není pozastavené"));
    EXPECT_EQ(run(t, "pause_recording"), ok("null"));
    EXPECT_EQ(run(t, "pause_recording"), err("nahrávání je už pozastavené"));
    // A paused recording still counts as running, so a new start is refused with the id of the
    // existing one.
    EXPECT_EQ(run(t, "start_recording"), err("nahrávání už běží (" + id + ")"));
    EXPECT_EQ(run(t, "resume_recording"), ok("null"));
    EXPECT_EQ(run(t, "pause_recording"), ok("null"));

    // A stop while paused queues the two segments and answers the row read back.
    const Answered stopped = run(t, "stop_recording");
    const RecordingRow row = stored(t, id);
    EXPECT_EQ(row.state, RowState::Queued);
    EXPECT_EQ(row.next_attempt_at, 0);
    // The pause closed the first segment and the resume began the second. The fake gives 1000 ms
    // for each, hence 2000.
    EXPECT_EQ(row.duration_ms, 2000);
    ASSERT_TRUE(row.file_path);
    // Compared with the row as it now stands in the store, so the page gets the saved values and
    // not a copy from before the save.
    EXPECT_EQ(stopped, ok(json_of(commands::recording_json(row))));
    EXPECT_EQ(run(t, "stop_recording"), err("nic se nenahrává"));

    // Set only after the stop: with a recording running, the start would be refused before it
    // reached the fake's failure.
    t.script->fail_next_start = "mikrofon chybí";
    EXPECT_EQ(run(t, "start_recording"), err("mikrofon chybí"));
}

TEST(RecordingsList, RowsInTheirJsonForm) {
    TestApp t;
    EXPECT_EQ(run(t, "list_recordings"), ok("[]"));

    // Values picked to strain the writer: a size beyond 32 bits (123456789012 against a maximum of
    // 4294967295), a negative next_attempt_at, and a title with quotes, a backslash, a newline and
    // a control character.
    RecordingRow full;
    full.id = "0b9e2c1a-8d7f-4e6a-9b5c-3d2e1f0a9b8c";
    full.started_at_ms = 1700000000123;
    full.duration_ms = 3600000;
    full.title_hint = "Porada \"týmu\" \\ A/B\n\x01";
    full.file_path = "/home/ana/.local/share/k/recordings/x.ogg";
    full.file_size = 123456789012;
    full.state = RowState::Published;
    full.server_id = "srv-1";
    full.web_url = "https://k.example.cz/n/1";
    full.upload_attempts = 2;
    full.next_attempt_at = -5;
    full.last_error = "Síť \u2014 výpadek";
    full.uploaded_at = 1700000100;
    full.published_at = 1700000200;
    full.created_at = 1700000000;
    insert_row(t.state->db, full);
    // Its created_at is older than that of the full row, which puts it second in the list. It also
    // shows that absent values are written as null and that their keys stay.
    insert_row(t.state->db, bare_row("bare", "recording", 1690000000));

    EXPECT_EQ(
        run(t, "list_recordings"),
        ok(R"([{"id":"0b9e2c1a-8d7f-4e6a-9b5c-3d2e1f0a9b8c","started_at_ms":1700000000123,"duration_ms":3600000,)"
           R"("title_hint":"Porada \"týmu\" \\ A/B\n\u0001","file_path":"/home/ana/.local/share/k/recordings/x.ogg",)"
           R"("file_size":123456789012,"state":"published","server_id":"srv-1","web_url":"https://k.example.cz/n/1",)"
           R"("upload_attempts":2,"next_attempt_at":-5,"last_error":"Síť — výpadek","uploaded_at":1700000100,)"
           R"("published_at":1700000200,"created_at":1700000000},)"
           R"({"id":"bare","started_at_ms":1690000000000,"duration_ms":null,"title_hint":null,"file_path":null,)"
           R"("file_size":null,"state":"recording","server_id":null,"web_url":null,"upload_attempts":0,)"
           R"("next_attempt_at":0,"last_error":null,"uploaded_at":null,"published_at":null,"created_at":1690000000}])"));
}

// 205 rows are five more than the largest list, so the upper limit can be told apart from simply
// running out of rows.
TEST(RecordingsList, LimitClampAndOrder) {
    TestApp t;
    {
        SqlPeer peer(t.state->db.path());
        // One transaction for the whole batch, so SQLite does not have to commit 205 times.
        ASSERT_EQ(peer.exec("BEGIN"), "");
        for (int i = 0; i < 205; ++i) {
            // Every group of five rows shares one second: the later insert comes first.
            const auto created = std::int64_t{1700000000} + i / 5;
            ASSERT_EQ(peer.exec("INSERT INTO recordings (id, started_at_ms, state, created_at) "
                                "VALUES (?1, 0, 'queued', ?2)",
                                {fmt::format("r{:03}", i), created}),
                      "");
        }
        // Until this commit the rows are invisible to the store's own connection, and closing the
        // peer without it would roll them back.
        ASSERT_EQ(peer.exec("COMMIT"), "");
    }
    const auto ids = [&](const char* args) {
        const Answered a = run(t, "list_recordings", args);
        EXPECT_TRUE(a.ok) << a;
        std::vector<std::string> out;
        for (const auto& row : Json::parse(a.text))
            out.push_back(row["id"].get<std::string>());
        return out;
    };
    // The limit defaults to 20, for an absent key as well as for null. Given numbers are clamped
    // to 1 to 200: 0 and the smallest 64-bit value give one row, 1000 and the largest give 200.
    EXPECT_EQ(ids("{}").size(), 20u);
    EXPECT_EQ(ids(R"({"limit":null})").size(), 20u);
    EXPECT_EQ(ids(R"({"limit":0})"), std::vector<std::string>{"r204"});
    EXPECT_EQ(ids(R"({"limit":-9223372036854775808})").size(), 1u);
    // r200 to r204 share the second 1700000040, since 200 / 5 and 204 / 5 are both 40. Within that
    // second the later insert comes first.
    EXPECT_EQ(ids(R"({"limit":5})"),
              (std::vector<std::string>{"r204", "r203", "r202", "r201", "r200"}));
    // Crosses from one second into the next: r204 to r200 are five rows, then r199 and r198 from
    // the second before.
    EXPECT_EQ(ids(R"({"limit":7})").back(), "r198");
    EXPECT_EQ(ids(R"({"limit":200})").size(), 200u);
    EXPECT_EQ(ids(R"({"limit":1000})").size(), 200u);
    EXPECT_EQ(ids(R"({"limit":9223372036854775807})").size(), 200u);
}

TEST(RecordingsList, AnUnreadableRowFailsTheWholeList) {
    TestApp t;
    insert_row(t.state->db, bare_row("ok", "queued"));
    // SQLite lets an integer column hold text that it cannot convert, so the insert succeeds and
    // only reading the row fails. With created_at 1 the row sorts last, yet the readable row
    // before it is not returned either: there is no partial list.
    exec_sql(t.state->db,
             "INSERT INTO recordings (id, started_at_ms, state, created_at) VALUES ('bad', 'text', "
             "'queued', 1)");
    const Answered a = run(t, "list_recordings");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Chyba lokální databáze: ")) << a;
}

TEST(RecordingRetry, QueuesAgainAndClearsTheProblem) {
    TestApp t;
    EXPECT_EQ(run(t, "retry_recording", R"({"recId":"nope"})"), err("Nahrávka už neexistuje."));

    // A row that has been through several attempts and waits until 1900000000 for the next one, so
    // that each field a retry resets or keeps can be seen.
    RecordingRow failed = bare_row("11111111-1111-4111-8111-111111111111", "failed");
    failed.file_path = (t.state->data_dir / "recordings" / "x.ogg").string();
    failed.upload_attempts = 4;
    failed.next_attempt_at = 1900000000;
    failed.last_error = "Server odpověděl chybou";
    insert_row(t.state->db, failed);
    // This second failed row remains in the store, and the retry of the first one clears the
    // problem flag all the same.
    insert_row(t.state->db,
               bare_row("22222222-2222-4222-8222-222222222222", "failed"));  // still failed
    // Raised by hand, because rows written straight into the store do not touch the status cache.
    t.state->status.with([](StatusCache& s) { s.problem = true; });

    EXPECT_EQ(run(t, "retry_recording", R"({"recId":"11111111-1111-4111-8111-111111111111"})"),
              ok("null"));
    // Only the state and the next attempt change. Because whole rows are compared, the 4 attempts
    // and the last error have to survive the retry.
    RecordingRow want = failed;
    want.state = RowState::Queued;
    want.next_attempt_at = 0;
    EXPECT_EQ(stored(t, failed.id), want);
    EXPECT_FALSE(t.state->status.get().problem);

    // An uploaded row that still has its file goes back as well.
    RecordingRow uploaded = bare_row("33333333-3333-4333-8333-333333333333", "uploaded");
    uploaded.file_path = "/nowhere/y.ogg";
    uploaded.server_id = "s-3";
    insert_row(t.state->db, uploaded);
    EXPECT_EQ(run(t, "retry_recording", R"({"recId":"33333333-3333-4333-8333-333333333333"})"),
              ok("null"));
    EXPECT_EQ(stored(t, uploaded.id).state, RowState::Queued);
}

TEST(RecordingRetry, WithoutAFileItJoinsLeftoverSegmentsOrRefuses) {
    TestApp t;
    const std::string id = "44444444-4444-4444-8444-444444444444";
    // No file_path is set, so segments left in the row's directory are the only thing a retry
    // could work from.
    insert_row(t.state->db, bare_row(id, "failed"));
    t.state->status.with([](StatusCache& s) { s.problem = true; });

    EXPECT_EQ(run(t, "retry_recording", R"({"recId":")" + id + R"("})"),
              err("Lokální soubor už není k dispozici."));
    // A refusal changes nothing: the row stays failed and the problem stays visible.
    EXPECT_EQ(stored(t, id).state, RowState::Failed);
    EXPECT_TRUE(t.state->status.get().problem);

    // Segments of another format do not count.
    const auto segs = t.state->data_dir / "segments" / id;
    std::filesystem::create_directories(segs);
    std::ofstream(segs / "seg-000.wav") << "w";
    EXPECT_EQ(run(t, "retry_recording", R"({"recId":")" + id + R"("})"),
              err("Lokální soubor už není k dispozici."));

    std::ofstream(segs / "seg-000.ogg") << "a;";
    std::ofstream(segs / "seg-001.ogg") << "b;";
    // An id that is no recording id of ours never reaches a path, not even one that leads to
    // another recording's segments.
    insert_row(t.state->db, bare_row("../segments/" + id, "failed"));
    EXPECT_EQ(run(t, "retry_recording", Json{{"recId", "../segments/" + id}}.dump()),
              err("Lokální soubor už není k dispozici."));
    // The segments must have survived the refused retry, because the next call joins them under
    // their proper id.
    EXPECT_TRUE(std::filesystem::exists(segs / "seg-000.ogg"));
    EXPECT_EQ(run(t, "retry_recording", R"({"recId":")" + id + R"("})"), ok("null"));
    const RecordingRow row = stored(t, id);
    EXPECT_EQ(row.state, RowState::Queued);
    // Two files of two bytes, "a;" and "b;", make 4 bytes, and two segments of 1000 ms make 2000.
    // The directory is removed once the joined file exists.
    EXPECT_EQ(row.file_size, 4);
    EXPECT_EQ(row.duration_ms, 2000);
    EXPECT_FALSE(std::filesystem::exists(segs));
    EXPECT_FALSE(t.state->status.get().problem);
}

// A path is as good as none when its file is missing or not the row's own: the segments, still
// there, are joined again into the row's own file, and whatever the path named is left alone.
TEST(RecordingRetry, APathWithoutTheRowsOwnFileJoinsItsSegmentsAgain) {
    TestApp t;
    const auto victim = t.state->data_dir / "victim.ogg";
    std::ofstream(victim) << "victim";
    const std::string missing = "55555555-5555-4555-8555-555555555555";
    const std::string outside = "66666666-6666-4666-8666-666666666666";
    // The first path is the right one for its row, but no file is there. The second names a file
    // that does exist, but recordings/../victim.ogg leads out of the recordings folder.
    const std::pair<std::string, std::string> cases[] = {
        {missing, (t.state->data_dir / "recordings" / (missing + ".ogg")).string()},
        {outside, (t.state->data_dir / "recordings" / ".." / "victim.ogg").string()},
    };
    for (const auto& [id, path] : cases) {
        SCOPED_TRACE(path);
        RecordingRow row = bare_row(id, "failed");
        row.file_path = path;
        insert_row(t.state->db, row);
        const auto segs = t.state->data_dir / "segments" / id;
        std::filesystem::create_directories(segs);
        std::ofstream(segs / "seg-000.ogg") << "a;";
        EXPECT_EQ(run(t, "retry_recording", R"({"recId":")" + id + R"("})"), ok("null"));
        const RecordingRow now = stored(t, id);
        EXPECT_EQ(now.state, RowState::Queued);
        // The stored path is replaced by the row's own, recordings/<id>.ogg, so the foreign path
        // is gone from the row after the retry.
        EXPECT_EQ(now.file_path, (t.state->data_dir / "recordings" / (id + ".ogg")).string());
        EXPECT_TRUE(std::filesystem::is_regular_file(*now.file_path));
        EXPECT_FALSE(std::filesystem::exists(segs));
    }
    // Read after both cases: the file outside the folder was neither overwritten by the join nor
    // deleted.
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim");
}

TEST(RecordingRetry, ALiveRecordingIsNotTouched) {
    TestApp t;
    for (const char* state : {"recording", "encoding", "uploading"}) {
        const std::string id = std::string("live-") + state;
        RecordingRow row = bare_row(id, state);
        // With a path set, the refusal for an uploading row cannot be put down to an absent file;
        // the state alone decides.
        if (std::string_view(state) == "uploading") row.file_path = "/x/z.ogg";
        insert_row(t.state->db, row);
        EXPECT_EQ(run(t, "retry_recording", R"({"recId":")" + id + R"("})"),
                  err("Nahrávka se právě zpracovává, zkus to za chvíli."));
        EXPECT_EQ(stored(t, id), row);
    }

    // The running recording, even when its row says otherwise, keeps its segment directory.
    const Answered started = run(t, "start_recording");
    ASSERT_TRUE(started.ok);
    const std::string id = Json::parse(started.text).get<std::string>();
    // Changed behind the application's back. By its row this recording could be retried, so the
    // refusal has to come from asking the recorder which id is running. Joining now would take the
    // segments away while they are being written.
    exec_sql(t.state->db, "UPDATE recordings SET state='failed' WHERE id=?1", {id});
    EXPECT_EQ(run(t, "retry_recording", R"({"recId":")" + id + R"("})"),
              err("Nahrávka se právě zpracovává, zkus to za chvíli."));
    EXPECT_TRUE(std::filesystem::exists(t.state->data_dir / "segments" / id));
    EXPECT_EQ(stored(t, id).state, RowState::Failed);
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Recording);
}

// The prompt shows the meeting title if there is one, else the microphone hint, else null.
// Dismissing it clears both, also when no window is open.
TEST(AskWindow, TitleHintAcceptAndDismiss) {
    TestApp t;
    EXPECT_EQ(run(t, "ask_title"), ok("null"));
    t.state->ask_mic_hint.set("Firefox používá mikrofon");
    EXPECT_EQ(run(t, "ask_title"), ok(R"("Firefox používá mikrofon")"));
    t.state->ask_title.set("Meet – Porada");
    EXPECT_EQ(run(t, "ask_title"), ok(R"("Meet – Porada")"));
    EXPECT_EQ(run(t, "ask_dismiss"), ok("null"));  // no window open
    EXPECT_EQ(t.state->ask_title.get(), std::nullopt);
    EXPECT_EQ(t.state->ask_mic_hint.get(), std::nullopt);

    // Accepted with a title: the title goes to the recording, the window closes.
    ASSERT_EQ(t.shell.create_window(ask_window()), std::nullopt);
    t.state->ask_title.set("Meet – Porada");
    t.state->ask_mic_hint.set("Firefox");
    // The reply goes to the window that the command itself closes.
    const Call call = invoke(t, "ask_accept", "{}", "ask");
    const Answered a = answer(t, call);
    ASSERT_TRUE(a.ok) << a;
    const std::string id = Json::parse(a.text).get<std::string>();
    EXPECT_EQ(stored(t, id).title_hint, "Meet – Porada");
    EXPECT_TRUE(t.state->auto_started.load());
    // With a title known, the recording counts as started automatically but the silence stop stays
    // off; it is armed further down, where only the hint was there.
    EXPECT_FALSE(t.state->silence_stop_armed.load());
    // Waited for, not checked at once: the window may close only after the answer has been given.
    EXPECT_TRUE(t.shell.wait_for([&] { return !t.shell.has_window("ask"); }));
    EXPECT_EQ(t.state->ask_title.get(), std::nullopt);
    EXPECT_EQ(t.state->ask_mic_hint.get(), std::nullopt);

    // While it records, a second accept is refused and the prompt stays.
    ASSERT_EQ(t.shell.create_window(ask_window()), std::nullopt);
    t.state->ask_title.set("Jiná schůzka");
    // Reset so that a refused accept which still marked the recording as automatic would be
    // noticed.
    t.state->auto_started = false;
    EXPECT_EQ(run(t, "ask_accept"), err("nahrávání už běží (" + id + ")"));
    EXPECT_EQ(t.state->ask_title.get(), "Jiná schůzka");
    EXPECT_FALSE(t.state->auto_started.load());
    // A close that had been queued by mistake would run here, before the check that the window is
    // still open.
    t.shell.pump();
    EXPECT_TRUE(t.shell.has_window("ask"));
    ASSERT_TRUE(run(t, "stop_recording").ok);

    // Accepted with only a hint: no title, and the silence stop is armed.
    t.state->ask_title.set(std::nullopt);
    t.state->ask_mic_hint.set("Chromium");
    const Answered b = run(t, "ask_accept");
    ASSERT_TRUE(b.ok) << b;
    EXPECT_EQ(stored(t, Json::parse(b.text).get<std::string>()).title_hint, std::nullopt);
    EXPECT_TRUE(t.state->auto_started.load());
    EXPECT_TRUE(t.state->silence_stop_armed.load());
}

TEST(Settings, AutoModeAutostartOnboarding) {
    TestApp t;
    log::Capture logs;
    // The mode is trimmed and lower-cased before it is compared, and the tidy form is what gets
    // stored: " ASK " becomes "ask".
    EXPECT_EQ(run(t, "set_auto_mode", R"({"mode":" ASK "})"), ok("null"));
    EXPECT_EQ(get_setting(t.state->db, "auto_mode").value(), "ask");
    EXPECT_EQ(t.state->auto_mode.get(), AutoMode::Ask);
    EXPECT_TRUE(logs.contains("ui: režim detekce: ask"));
    // The blank modes are refused like the unknown words and do not fall back to a default. The
    // checks after the loop show that neither the store nor the memory changed.
    for (const char* mode : {"", "   ", "always", "auto!"}) {
        EXPECT_EQ(run(t, "set_auto_mode", Json{{"mode", mode}}.dump()),
                  err("Neznámý režim automatického nahrávání."));
    }
    EXPECT_EQ(get_setting(t.state->db, "auto_mode").value(), "ask");
    EXPECT_EQ(t.state->auto_mode.get(), AutoMode::Ask);

    EXPECT_EQ(run(t, "get_autostart"), ok("false"));
    // Answers the resulting setting, not null, so the page can show what is really in force.
    EXPECT_EQ(run(t, "set_autostart", R"({"enabled":true})"), ok("true"));
    EXPECT_TRUE(std::filesystem::exists(t.autostart.entry_file()));
    EXPECT_EQ(run(t, "get_autostart"), ok("true"));
    EXPECT_EQ(run(t, "set_autostart", R"({"enabled":false})"), ok("false"));
    EXPECT_FALSE(std::filesystem::exists(t.autostart.entry_file()));
    EXPECT_EQ(run(t, "get_autostart"), ok("false"));
    // The entry cannot be written: the component's text in the shell's sentence.
    std::filesystem::create_directories(t.autostart.entry_file().parent_path().parent_path());
    std::filesystem::remove_all(t.autostart.entry_file().parent_path());
    std::ofstream(t.autostart.entry_file().parent_path()) << "not a directory";
    const Answered refused = run(t, "set_autostart", R"({"enabled":true})");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("Spuštění po přihlášení se nepodařilo nastavit: "))
        << refused;
    EXPECT_EQ(run(t, "get_autostart"), ok("false"));

    // Finishing twice is no error; the setting is simply "1" again.
    EXPECT_EQ(run(t, "finish_onboarding"), ok("null"));
    EXPECT_EQ(run(t, "finish_onboarding"), ok("null"));
    EXPECT_EQ(get_setting(t.state->db, "onboarding_done").value(), "1");
    EXPECT_NE(run(t, "get_state").text.find(R"("onboarding_done":true)"), std::string::npos);
}

TEST(Settings, AStoreFailureKeepsTheOldMode) {
    TestApp t;
    exec_sql(t.state->db, "DROP TABLE settings");
    const Answered a = run(t, "set_auto_mode", R"({"mode":"off"})");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Chyba lokální databáze: ")) << a;
    // The mode in memory may change only after the store has accepted it; otherwise the running
    // application and its next start would disagree. Auto is the mode a fresh state begins with.
    EXPECT_EQ(t.state->auto_mode.get(), AutoMode::Auto);
    EXPECT_TRUE(run(t, "finish_onboarding").text.starts_with("Chyba lokální databáze: "));
    // A failed settings read is no failure of the snapshot.
    EXPECT_EQ(run(t, "get_state"), ok(kFreshSnapshot));
}

TEST(Readiness, ReportInItsJsonFormAndPrivacySettingsRefused) {
    capture::PermissionReport r;
    r.os_supported = true;
    r.os_version = "PulseAudio 16.1 · GNOME · wayland";
    r.items.push_back(
        {"microphone", "Mikrofon", "granted", "Nahrává se z „USB“", false, false, false});
    r.items.push_back(
        {"detection", "Detekce schůzky", "degraded", std::nullopt, false, false, true});
    r.message = "";
    r.ready = true;
    // A NaN peak becomes null, while the microphone peak, left at its default, is written as
    // -120.0. An absent detail is null as well, but the empty message stays an empty string.
    r.sys_peak_db = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(
        json_of(commands::report_json(r)),
        R"({"os_supported":true,"os_version":"PulseAudio 16.1 · GNOME · wayland","items":[)"
        R"({"key":"microphone","label":"Mikrofon","state":"granted","detail":"Nahrává se z „USB“",)"
        R"("can_request":false,"can_open_settings":false,"optional":false},)"
        R"({"key":"detection","label":"Detekce schůzky","state":"degraded","detail":null,"can_request":false,)"
        R"("can_open_settings":false,"optional":true}],"message":"","ready":true,"mic_peak_db":-120.0,)"
        R"("sys_peak_db":null})");
    // The capture layer's own writer agrees byte for byte.
    EXPECT_EQ(json_of(commands::report_json(r)), capture::to_json(r));
    capture::PermissionReport empty;
    EXPECT_EQ(json_of(commands::report_json(empty)), capture::to_json(empty));

    // Without the sound tools the report is the same on every machine and runs nothing.
    kelvarin::app::testing::NoSoundTools no_tools;
    TestApp t;
    // Taken directly from the capture layer as the reference for the commands below. It can be
    // compared as text because no_tools stays in force until the end of the test.
    const capture::PermissionReport report = capture::permissions_report();
    EXPECT_FALSE(report.os_supported);
    EXPECT_FALSE(report.ready);
    EXPECT_TRUE(report.items.empty());
    EXPECT_EQ(report.message, capture::missing_tools_message(capture::SoundTools{}));
    const std::string want = json_of(commands::report_json(report));
    EXPECT_NE(want.find(R"("items":[],"message":")"), std::string::npos) << want;
    for (const char* args :
         {"{}", R"({"probe":null})", R"({"probe":true})", R"({"probe":false})"}) {
        EXPECT_EQ(run(t, "permissions_status", args), ok(want)) << args;
    }
    // request_permissions answers with the same report whatever the key, even for one that names
    // no item ("nic").
    for (const char* key : {"microphone", "detection", "nic"}) {
        EXPECT_EQ(run(t, "request_permissions", Json{{"key", key}}.dump()), ok(want)) << key;
        EXPECT_EQ(run(t, "open_privacy_settings", Json{{"key", key}}.dump()),
                  err("Na tomto systému se nastavení soukromí neotevírá."));
    }
}

TEST(Links, OpenWebAndLogs) {
    TestApp t;
    EXPECT_EQ(run(t, "open_web", R"({"url":"https://k.example.cz/n/1"})"), ok("null"));
    EXPECT_EQ(run(t, "open_web", R"({"url":"http://"})"), ok("null"));
    for (const char* bad :
         {"HTTPS://k.example.cz", "mailto:ana@example.cz", "", "javascript:alert(1)"}) {
        EXPECT_EQ(run(t, "open_web", Json{{"url", bad}}.dump()), err("Neplatná adresa.")) << bad;
    }
    // Exactly the two accepted addresses, in order: the refused ones did not reach the shell.
    EXPECT_EQ(t.shell.opened(), (std::vector<std::string>{"https://k.example.cz/n/1", "http://"}));

    const auto logs = t.state->data_dir / "logs";
    EXPECT_EQ(run(t, "open_logs"), ok("null"));
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    EXPECT_EQ(run(t, "open_logs"), ok("null"));  // an existing folder is fine
    EXPECT_EQ(t.shell.opened_paths(), (std::vector<std::filesystem::path>{logs, logs}));

    // Both commands take the shell's text and put their own sentence in front of it. It is reset
    // below so that the last case fails for its own reason.
    t.shell.fail_open = "žádná aplikace";
    EXPECT_EQ(run(t, "open_logs"), err("Adresář s logy nelze otevřít: žádná aplikace"));
    EXPECT_EQ(run(t, "open_web", R"({"url":"https://x.cz"})"),
              err("Odkaz se nepodařilo otevřít: žádná aplikace"));
    t.shell.fail_open.reset();

    std::filesystem::remove_all(logs);
    // A regular file with the folder's name makes creating the folder fail, which has a message
    // different from that of a failed opening.
    std::ofstream(logs) << "a file in the way";
    const Answered a = run(t, "open_logs");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Adresář s logy nelze vytvořit: ")) << a;
}
