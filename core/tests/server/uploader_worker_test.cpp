/*
 * Runs the upload worker against a fake HTTP server and a queue database in a temporary folder,
 * then checks the rows, files, events, log lines and requests it leaves behind. A typical test
 * scripts the server, adds rows and files, starts the worker, polls until an effect shows, stops
 * the worker and reads the rows. The fixture owns all that the worker touches: server, database,
 * event log and a wall clock that stands still unless a test moves it. Because the clock stands
 * still, times can be compared exactly, and because the worker reads it in each pass, the count of
 * reads tells how far the worker has come. Tests that reuse the fixture for several cases must
 * stop one worker before arranging the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "kelvarin/core/api.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/store.hpp"
#include "kelvarin/core/uploader.hpp"
#include "kelvarin/core/uuid.hpp"
#include "kelvarin/testing/support.hpp"
#include "store_sql.hpp"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeServer;
namespace fs = std::filesystem;

// The wall time the worker sees, in seconds. Rows are given times relative to it, so a delay can
// be checked to the second: a first failed attempt is expected at exactly kNow + 30.
constexpr std::int64_t kNow = 1'800'000'000;
// A ceiling for a condition that does not come true, not a delay: waits return as soon as their
// condition holds, so a generous value costs time only when a test fails.
constexpr auto kWaitLimit = 30s;

// Builds the fake's header list, an array of name and value pairs: Retry-After and 120 give
// [["Retry-After","120"]]. The explicit array calls matter, because nlohmann's brace
// initialisation would turn a list of string pairs into an object.
json one_header(const std::string& name, const std::string& value) {
    return json::array({json::array({name, value})});
}

// Collects the worker's events for the test thread. The worker appends while the test polls, so
// each access to the vector takes the mutex. The sink keeps a bare pointer to this object, which
// therefore has to outlive the worker using it.
class EventLog {
  public:
    EventSink sink() {
        return EventSink([this](Event e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        });
    }
    // Hands out a copy made under the lock, so the caller can walk it or keep it while the worker
    // goes on appending.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        // Works on the copy from events() and takes no lock of its own: std::mutex is not
        // recursive, so holding it here while calling events() would deadlock.
        for (const auto& e : events())
            out.emplace_back(event_tag(e));
        return out;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // For tests that run several cases in one fixture. Their waits count events from zero, so this
    // has to come before the next start, while no worker is running.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The columns a test may care about, with defaults that make a queued row due at once. Tests fill
// it with designated initialisers, which C++ requires in declaration order, so reordering these
// fields breaks the callers.
struct NewRow {
    // The initialiser runs for each object, so rows that name no id still get different ones.
    std::string id = new_uuid_v4();
    std::string state = "queued";
    std::optional<std::string> file_path = std::nullopt;
    std::int64_t upload_attempts = 0;
    // Zero lies far before kNow, so a row that leaves this alone is due in the first pass.
    std::int64_t next_attempt_at = 0;
    std::optional<std::string> server_id = std::nullopt;
    std::optional<std::int64_t> uploaded_at = std::nullopt;
    std::int64_t created_at = 1;
    std::optional<std::string> last_error = std::nullopt;
};

// Polls the predicate on the calling thread every 20 ms and returns false once the limit has
// passed. It measures with the steady clock, so neither the fixture's own clock nor a change of
// system time affects it.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kWaitLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is tried before the deadline is looked at, so even a limit of zero gives it
    // one chance.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class UploaderWorker : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::clear_proxy_env(); }

    void SetUp() override {
        // The folder must exist before make_own_file writes into it: an ofstream creates no
        // directories, and that helper does not check the stream.
        fs::create_directories(dir_ / "recordings");
        open_db("queue.sqlite3");
    }
    // Lets go of the handle while the server, database and event log still exist. For a test that
    // called stop() the handle has already been moved from.
    void TearDown() override { handle_ = UploaderHandle(); }

    // Opens or creates a database and puts it in place of the current one. Table-driven tests call
    // it with a new name per case, so rows of an earlier case cannot be claimed in a later one.
    // When the open fails inside SetUp, the fatal failure also keeps the test body from running.
    void open_db(const std::string& name) {
        auto db = QueueDb::open(dir_ / name);
        ASSERT_TRUE(db.has_value()) << db.error().display();
        db_.emplace(std::move(*db));
    }

    // Makes a client for the fake server and sets its token exactly once, which is why the tests
    // expect generation 1 in Unpaired events. Passing nullopt gives a client without a token.
    // Tests that replace the token after start() do so on their own copy and rely on the change
    // reaching the worker's copy.
    ApiClient fresh_client(std::optional<std::string> token = "tok") {
        auto api = ApiClient::create(server_.url());
        EXPECT_TRUE(api.has_value());
        api->set_token(std::move(token));
        return *api;
    }

    // One pass, then a long sleep: what a test sees is the first pass alone.
    static UploaderConfig one_pass() {
        UploaderConfig c;
        // Twice kWaitLimit, so a single wait gives up before the interval to a second pass has
        // gone by.
        c.pass_interval = 60s;
        return c;
    }
    // For outcomes that need several passes. The worker claims one row per pass, so three due rows
    // need three passes, about 100 ms apart.
    static UploaderConfig quick_passes() {
        UploaderConfig c;
        c.pass_interval = 100ms;
        return c;
    }
    // Quick passes that go on while nothing is due: the idle sleep is no longer than a pass.
    static UploaderConfig quick_idle_passes() {
        UploaderConfig c = quick_passes();
        c.idle_wait = c.pass_interval;
        return c;
    }
    // Quick after an upload, but an hour of idle sleep, poll and sweep interval: whatever the
    // idle worker does within a test, something woke it.
    static UploaderConfig long_idle() {
        UploaderConfig c;
        c.pass_interval = 10ms;
        c.status_interval = 1h;
        c.retention_interval = 1h;
        c.idle_wait = 1h;
        return c;
    }

    // Starts the worker on the current database, by default with a client holding the token "tok".
    // A data_dir already set in the config is kept, which lets a test put files beside the data
    // folder; otherwise the fixture's folder is used.
    void start(UploaderConfig config, std::optional<ApiClient> api = std::nullopt) {
        if (config.data_dir.empty()) config.data_dir = dir_;
        // The clock callback holds its own shared pointers instead of the fixture, so the counter
        // and the time stay valid for as long as the callback lives, even in a worker that stop()
        // had to let go.
        handle_ = start_uploader(*db_, api ? *api : fresh_client(), events_.sink(),
                                 std::move(config), [reads = clock_reads_, wall = wall_] {
                                     reads->fetch_add(1);
                                     return wall->load();
                                 });
    }
    // The worker reads its clock as a pass begins (to claim a row) and in the steps that
    // follow (a stored upload, the status poll, the retention sweep): reads past `from` prove
    // that the worker went on beyond what it did before them.
    int clock_reads() const { return clock_reads_->load(); }
    // Waits until the count reaches from + more. With (0, 3) it returns at the third read since
    // the start; with (clock_reads(), 3) it waits for three more, since the argument is evaluated
    // before the call.
    bool clock_read_beyond(int from, int more) {
        return wait_until([&] { return clock_reads() >= from + more; });
    }
    // Moves the handle away, so whatever a test needs from it, such as finished_flag(), has to be
    // fetched before this call.
    void stop() { stop_uploader(std::move(handle_)); }

    // The row's own joined file: recordings/<id>.ogg.
    std::string own_path(const std::string& id) const {
        return (dir_ / "recordings" / (id + ".ogg")).string();
    }
    // The temporary stream is closed at the end of its statement, so the bytes are in the file
    // before the path is returned. The default content is ten bytes long, matching the file_size
    // that add() stores.
    std::string make_own_file(const std::string& id, const std::string& bytes = "OggS-audio") {
        const std::string path = own_path(id);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A row with its own joined file.
    std::string add_with_file(NewRow r) {
        // The file is written before the row is inserted. Some tests add a row while the worker
        // runs, and the insert can wake it at once, so the file must already be there.
        r.file_path = make_own_file(r.id);
        return add(r);
    }

    // Inserts with plain SQL instead of the store's own transitions, so a test can set up any mix
    // of state, times and server id directly. The values are bound by position, ?1 to ?13, and
    // have to stay in step with the column list; web_url and published_at start as NULL.
    std::string add(const NewRow& r) {
        auto ok = store_sql::with_conn(*db_, [&](sqlite3* conn) {
            return store_sql::exec(
                conn,
                "INSERT INTO recordings (id, started_at_ms, duration_ms, title_hint, "
                "file_path, file_size, state, server_id, web_url, upload_attempts, "
                "next_attempt_at, last_error, uploaded_at, published_at, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, ?10, ?11, ?12, NULL, "
                "?13)",
                {r.id, std::int64_t{1'700'000'000'000}, std::int64_t{65'000}, "Porada", r.file_path,
                 std::int64_t{10}, r.state, r.server_id, r.upload_attempts, r.next_attempt_at,
                 r.last_error, r.uploaded_at, r.created_at});
        });
        // An EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
        // value. The streamed part runs only on failure, so error() is not called on a success.
        EXPECT_TRUE(ok.has_value()) << ok.error().display();
        return r.id;
    }

    // Unwraps two layers: whether the store could be read, and whether the row exists. If either
    // is missing it records a failure and returns a default row, so the caller can go on. Inside
    // wait_until use it only for ids that exist, since each miss counts as a failure.
    RecordingRow row(const std::string& id) {
        auto r = get_recording(*db_, id);
        EXPECT_TRUE(r.has_value() && r->has_value()) << id;
        return r && *r ? **r : RecordingRow{};
    }

    // Returns the matching requests in the order the fake lists them, which the ordering tests
    // rely on. The path is matched as a prefix: "/api/recordings/" with its final slash picks the
    // status requests for single recordings.
    std::vector<json> requests_to(const std::string& method, const std::string& prefix) {
        std::vector<json> out;
        for (auto& r : server_.requests()) {
            if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Finds the multipart part named "meta", decodes its base64 body and reads client_id from the
    // JSON inside. An upload without such a part gives an empty string.
    static std::string client_id_of(const json& upload) {
        for (const auto& p : upload["parts"]) {
            if (p["name"] == "meta") {
                return json::parse(
                    testing::base64_decode(p["data_b64"].get<std::string>()))["client_id"];
            }
        }
        return {};
    }

    // Members are destroyed in reverse order, so the handle goes first and the server last. Keep
    // the handle below everything the worker uses.
    FakeServer server_;
    std::shared_ptr<std::atomic<int>> clock_reads_ = std::make_shared<std::atomic<int>>(0);
    // The worker's wall clock; a test moves it to stand for time the machine slept through.
    std::shared_ptr<std::atomic<std::int64_t>> wall_ =
        std::make_shared<std::atomic<std::int64_t>>(kNow);
    testing::TempDir tmp_{"kelvarin-uploader"};
    // Initialised from tmp_, so it has to stay declared after it.
    fs::path dir_ = tmp_.path();
    // Optional because the database is opened in SetUp, not at construction, and is replaced by
    // each later open_db.
    std::optional<QueueDb> db_;
    EventLog events_;
    UploaderHandle handle_;
};

using core_uploader_worker = UploaderWorker;

TEST_F(core_uploader_worker, EachUploadOutcomeLeavesItsRow) {
    // The largest value the attempt counter can hold. The case that uses it expects the counter to
    // stay there instead of overflowing, with the longest delay in the table.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The message contains the server's address, which is known only at run time, so it is put
    // together here and not written into the table.
    const std::string conn_error =
        "network: error sending request for url (" + server_.url() + "/api/recordings)";
    // One scripted answer and the whole state it must leave: the row's fields and the exact
    // sequence of event tags.
    struct Case {
        std::string name;
        json script;  // null: the fake's own API answers
        std::int64_t attempts_before;
        std::string state;
        std::int64_t attempts;
        std::int64_t next_attempt_at;
        std::optional<std::string> last_error;
        bool path_kept;
        std::vector<std::string> tags;
    };
    auto reply = [](int status, std::string body = "", json headers = json::array()) {
        return json{{"path", "/api/recordings"},
                    {"status", status},
                    {"body", std::move(body)},
                    {"headers", std::move(headers)}};
    };
    // Delays follow the count after the failure: 1 gives 30 s, 2 gives 60, 3 gives 300, 4 gives
    // 900 and 6 gives 1800. Retry-After counts only when longer: with 120 the first failure waits
    // 120 s, with 10 it still waits 30. Rejected tokens, a 410, conflicts and permanent errors
    // leave the counter as it was.
    const std::vector<Case> cases = {
        {"accepted",
         nullptr,
         2,
         "uploaded",
         2,
         0,
         std::nullopt,
         true,
         {"upload_started", "uploaded"}},
        {"token rejected",
         reply(401),
         2,
         "queued",
         2,
         kNow + 60,
         "zařízení není spárováno",
         true,
         {"upload_started", "unpaired"}},
        {"gone before upload",
         reply(410),
         1,
         "deleted",
         1,
         0,
         "smazáno v Kelvarin",
         true,
         {"upload_started", "recording_dropped"}},
        {"client id conflict",
         reply(409, R"({"error":"client_id_conflict"})"),
         3,
         "queued",
         3,
         0,
         "nové client_id po konfliktu, odesílám znovu",
         true,
         {"upload_started", "recording_rekeyed"}},
        {"other conflict",
         reply(409, R"({"error":"duplicate"})"),
         0,
         "failed",
         0,
         0,
         "server error 409 (duplicate)",
         true,
         {"upload_started", "upload_failed"}},
        {"permanent",
         reply(413),
         0,
         "failed",
         0,
         0,
         "server error 413 (Payload Too Large)",
         true,
         {"upload_started", "upload_failed"}},
        {"retry-after longer",
         reply(503, "", one_header("Retry-After", "120")),
         0,
         "queued",
         1,
         kNow + 120,
         "server error 503 (Service Unavailable)",
         true,
         {"upload_started", "upload_retry"}},
        {"retry-after shorter",
         reply(503, "", one_header("Retry-After", "10")),
         0,
         "queued",
         1,
         kNow + 30,
         "server error 503 (Service Unavailable)",
         true,
         {"upload_started", "upload_retry"}},
        {"too many requests",
         reply(429),
         1,
         "queued",
         2,
         kNow + 60,
         "server error 429 (Too Many Requests)",
         true,
         {"upload_started", "upload_retry"}},
        {"timeout status",
         reply(408),
         2,
         "queued",
         3,
         kNow + 300,
         "server error 408 (Request Timeout)",
         true,
         {"upload_started", "upload_retry"}},
        {"connection closed",
         json{{"path", "/api/recordings"}, {"close", true}},
         3,
         "queued",
         4,
         kNow + 900,
         conn_error,
         true,
         {"upload_started", "upload_retry"}},
        {"sixth failure",
         reply(500),
         5,
         "queued",
         6,
         kNow + 1800,
         "server error 500 (Internal Server Error)",
         true,
         {"upload_started", "upload_retry"}},
        {"undecodable reply",
         reply(201, "{}"),
         0,
         "queued",
         1,
         kNow + 30,
         "unexpected response: error decoding response body",
         true,
         {"upload_started", "upload_retry"}},
        {"counter at its end",
         reply(502),
         kMax,
         "queued",
         kMax,
         kNow + 1800,
         "server error 502 (Bad Gateway)",
         true,
         {"upload_started", "upload_retry"}},
    };

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A database per case keeps retried rows of earlier cases out of this one, where their
        // events would be counted too.
        open_db("case" + std::to_string(n++) + ".sqlite3");
        server_.control("/_test/reset");
        events_.clear();
        if (!c.script.is_null()) server_.script(c.script);
        const std::string id = add_with_file({.upload_attempts = c.attempts_before});

        start(one_pass());
        // The number of tags is also the number of events to wait for. The row is read after
        // stop(), not here, to give the worker time to end the pass that sent the last event.
        ASSERT_TRUE(wait_until([&] { return events_.size() >= c.tags.size(); }));
        stop();

        EXPECT_EQ(events_.tags(), c.tags);
        const std::vector<Event> evs = events_.events();
        std::string row_id = id;
        // After a client id conflict the row lives under a new id, which the test learns from the
        // event. The old id must be gone, and the checks below follow the new one; for other
        // events row_id stays the original.
        if (auto* rekeyed = std::get_if<event::RecordingRekeyed>(&evs.back())) {
            EXPECT_EQ(rekeyed->old_id, id);
            EXPECT_TRUE(is_canonical_uuid(rekeyed->new_id));
            row_id = rekeyed->new_id;
            EXPECT_FALSE(get_recording(*db_, id)->has_value());
        }
        const RecordingRow r = row(row_id);
        EXPECT_EQ(row_state_text(r.state), c.state);
        EXPECT_EQ(r.upload_attempts, c.attempts);
        EXPECT_EQ(r.next_attempt_at, c.next_attempt_at);
        EXPECT_EQ(r.last_error, c.last_error);
        EXPECT_EQ(r.file_path.has_value(), c.path_kept);
        // No upload outcome removes the local file; a new id renames it.
        EXPECT_EQ(r.file_path, own_path(row_id));
        EXPECT_TRUE(fs::exists(own_path(row_id)));

        const Event& last = evs.back();
        // The start is announced under the id the row had when it was claimed, so this holds for
        // the rekeyed case as well.
        EXPECT_EQ(evs.front(), Event(event::UploadStarted{id}));
        if (c.state == "uploaded") {
            EXPECT_EQ(r.server_id, "srv-1");
            EXPECT_EQ(r.uploaded_at, kNow);
            EXPECT_EQ(last, Event(event::Uploaded{id, "srv-1"}));
        } else if (c.tags.back() == "upload_retry") {
            EXPECT_EQ(last, Event(event::UploadRetry{id, c.attempts, *c.last_error}));
        } else if (c.tags.back() == "upload_failed") {
            EXPECT_EQ(last, Event(event::UploadFailed{id, *c.last_error}));
        } else if (c.tags.back() == "recording_dropped") {
            EXPECT_EQ(last, Event(event::RecordingDropped{id, "smazáno v Kelvarin"}));
        }
    }
}

TEST_F(core_uploader_worker, UnusableFilesFailWithoutARequest) {
    const std::string dir_id = new_uuid_v4();
    // Puts a directory where the row's file belongs: the name is right and something exists there,
    // but it is not a file that can be sent.
    fs::create_directories(own_path(dir_id));
    struct Case {
        std::string name;
        std::string id;
        std::optional<std::string> path;
        bool uploads;
    };
    const std::string missing_id = new_uuid_v4();
    const std::string good_id = new_uuid_v4();
    // The last case is the control: a proper file under the same arrangement is uploaded, so the
    // refusals before it come from their files. The cases share one database, which works because
    // each row ends as failed or uploaded and is not claimed again.
    const Case cases[] = {
        {"no path", new_uuid_v4(), std::nullopt, false},
        {"missing", missing_id, own_path(missing_id), false},
        {"a folder", dir_id, own_path(dir_id), false},
        {"its own file", good_id, make_own_file(good_id), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.control("/_test/reset");
        events_.clear();
        const std::string id = add({.id = c.id, .file_path = c.path});
        start(one_pass());
        // A refused file yields just the failure event, with no upload_started before it, so one
        // event is enough; a real upload yields two.
        ASSERT_TRUE(wait_until([&] { return events_.size() >= (c.uploads ? 2u : 1u); }));
        stop();
        const RecordingRow r = row(id);
        if (c.uploads) {
            EXPECT_EQ(r.state, RowState::Uploaded);
            EXPECT_EQ(requests_to("POST", "/api/recordings").size(), 1u);
        } else {
            EXPECT_EQ(r.state, RowState::Failed);
            EXPECT_EQ(r.last_error, "lokální soubor chybí");
            EXPECT_EQ(events_.events(),
                      (std::vector<Event>{event::UploadFailed{id, "lokální soubor chybí"}}));
            EXPECT_TRUE(server_.requests().empty());
        }
    }
}

// A row can be written by others (a restored store, a hand edit): whatever its path names
// besides the row's own recordings/<id>.<ext> is neither uploaded nor removed, whichever way
// the row goes (an upload, a retry, the server's 410, the retention sweep).
TEST_F(core_uploader_worker, RowsNamingAnyOtherFileNeverReachIt) {
    log::Capture capture;
    // The worker's data folder is a subfolder here, so that "outside" lies beyond it and is still
    // cleaned up with the temporary directory.
    const fs::path data = dir_ / "data";
    const fs::path outside = dir_ / "outside";
    fs::create_directories(data / "recordings");
    fs::create_directories(outside);
    // Giving a file to another user needs root. Without it the two cases marked needs_root are
    // left out and the others still run.
    const bool root = ::geteuid() == 0;
    if (!root) std::cout << "[ skipped ] the file of another user: only root can make one\n";

    struct Case {
        std::string name;
        std::string refusal;  // in the Czech log line and the failed row's text
        bool needs_root;
        // The row's path for row `id`, made from (or beside) the victim.
        std::function<std::string(const std::string& id, const fs::path& victim)> arrange;
        bool victim_in_recordings = false;  // the victim is another row's file
    };
    const auto in_recordings = [&](const std::string& id) {
        return (data / "recordings" / (id + ".ogg")).string();
    };
    const std::vector<Case> cases = {
        {"absolute path elsewhere", "není soubor nahrávky", false,
         [&](const std::string&, const fs::path& victim) { return victim.string(); }},
        {"out through ..", "není soubor nahrávky", false,
         [&](const std::string&, const fs::path& victim) {
             // Two steps up from data/recordings and down into outside. The text begins with the
             // recordings folder, so comparing prefixes without resolving the dots would accept
             // it.
             return (data / "recordings" / ".." / ".." / "outside" / victim.filename()).string();
         }},
        {"another row's file", "není soubor nahrávky", false,
         [&](const std::string&, const fs::path& victim) { return victim.string(); }, true},
        {"symbolic link in recordings/", "je symbolický odkaz", false,
         [&](const std::string& id, const fs::path& victim) {
             // The link has the very name the row's own file would have, so the name alone cannot
             // give it away; the refusal has to come from what the entry is.
             fs::create_symlink(victim, in_recordings(id));
             return in_recordings(id);
         }},
        {"hard link in recordings/", "pevné odkazy", false,
         [&](const std::string& id, const fs::path& victim) {
             // A hard link is a regular file under the right name. What sets it apart is that the
             // same file has a second name, the victim's.
             fs::create_hard_link(victim, in_recordings(id));
             return in_recordings(id);
         }},
        {"another user's file in recordings/", "patří jinému uživateli", true,
         [&](const std::string& id, const fs::path& victim) {
             fs::copy_file(victim, in_recordings(id));
             // The copy belongs to another user, while the victim itself keeps its owner and
             // content and serves as the file to compare afterwards.
             EXPECT_EQ(::chown(in_recordings(id).c_str(), 65534, 65534), 0);
             return in_recordings(id);
         }},
        {"another user's file elsewhere", "není soubor nahrávky", true,
         [&](const std::string&, const fs::path& victim) {
             EXPECT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
             return victim.string();
         }},
    };
    // The ways a row can lead the worker to its file: two that would read it for an upload and two
    // that would delete it.
    enum class Route { Upload, Retry, Gone, Retention };
    struct Planted {
        std::string case_name;
        std::string refusal;
        Route route;
        std::string id;
        std::string path;
        fs::path victim;
    };
    std::vector<Planted> planted;
    int n = 0;
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        // Every case is combined with every route: five cases give 20 rows, and seven as root give
        // 28. All of them are planted before the worker starts.
        for (Route route : {Route::Upload, Route::Retry, Route::Gone, Route::Retention}) {
            const std::string id = new_uuid_v4();
            // For "another row's file" the victim is named like a recording, but after an id
            // different from this row's.
            const fs::path victim = c.victim_in_recordings
                                        ? fs::path(in_recordings(new_uuid_v4()))
                                        : outside / ("victim-" + std::to_string(n++) + ".ogg");
            std::ofstream(victim, std::ios::binary) << "victim's bytes";
            const std::string path = c.arrange(id, victim);
            const std::string sid = "s-" + id;
            switch (route) {
                case Route::Upload:
                    add({.id = id, .file_path = path});
                    break;
                case Route::Retry:
                    // A failed row set back to "queued", as the page's retry does.
                    add({.id = id, .state = "failed", .file_path = path});
                    EXPECT_EQ(retry_now(*db_, id, RowState::Failed), Moved::Yes);
                    break;
                case Route::Gone:
                    server_.set_status({{"id", sid}});  // answers 410
                    add({.id = id,
                         .state = "uploaded",
                         .file_path = path,
                         .server_id = sid,
                         .uploaded_at = kNow - 10});
                    break;
                case Route::Retention:
                    add({.id = id,
                         .state = "published",
                         .file_path = path,
                         .uploaded_at = kNow - 700000});
                    break;
            }
            planted.push_back({c.name, c.refusal, route, id, path, victim});
        }
    }

    // Several passes are needed because each claims one row: the two sending routes make 10 rows,
    // or 14 as root.
    UploaderConfig config = quick_passes();
    config.data_dir = data;
    start(config);
    ASSERT_TRUE(wait_until([&] {
        // Each route settles in its own way: the sweep clears the path, a 410 marks the row
        // deleted, and a refused upload marks it failed. All rows must be settled before the stop.
        for (const auto& p : planted) {
            const RecordingRow r = row(p.id);
            const bool settled = p.route == Route::Retention ? !r.file_path.has_value()
                                 : p.route == Route::Gone    ? r.state == RowState::Deleted
                                                             : r.state == RowState::Failed;
            if (!settled) return false;
        }
        return true;
    }));
    stop();

    EXPECT_TRUE(requests_to("POST", "/api/recordings").empty());  // nothing arrived
    for (const auto& p : planted) {
        SCOPED_TRACE(p.case_name + " / " + std::to_string(static_cast<int>(p.route)));
        std::ifstream in(p.victim, std::ios::binary);
        // A victim that was removed or emptied reads as an empty string, so this one comparison
        // covers both loss and change.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim's bytes");
        // symlink_status looks at the entry itself and does not follow it, so for the symbolic
        // link this checks that the link is still there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(p.path)));  // the name itself stays too
        const RecordingRow r = row(p.id);
        if (p.route == Route::Upload || p.route == Route::Retry) {
            ASSERT_TRUE(r.last_error.has_value());
            EXPECT_NE(r.last_error->find(p.refusal), std::string::npos) << *r.last_error;
            EXPECT_EQ(capture.count("nahrávku " + p.id + " neodesílám: "), 1u);
        } else {
            // Exactly one line per row: the path is cleared or the row closed after the first
            // refusal, so later passes do not try the deletion again.
            EXPECT_EQ(capture.count("nelze smazat " + p.path + ": "), 1u);
        }
    }
}

TEST_F(core_uploader_worker, NoTokenReschedulesWithoutARequest) {
    const std::string id = add_with_file({.upload_attempts = 4});
    start(one_pass(), fresh_client(std::nullopt));
    ASSERT_TRUE(wait_until([&] { return events_.size() >= 2; }));
    stop();
    // The client got its (absent) token once: generation 1.
    EXPECT_EQ(events_.events(), (std::vector<Event>{event::UploadStarted{id}, event::Unpaired{1}}));
    const RecordingRow r = row(id);
    EXPECT_EQ(r.state, RowState::Queued);
    // A missing token is not the recording's fault, so the attempt does not count: the counter
    // stays at 4 and the row waits 60 s. The start event is sent although no request follows it.
    EXPECT_EQ(r.upload_attempts, 4);
    EXPECT_EQ(r.next_attempt_at, kNow + 60);
    EXPECT_EQ(r.last_error, "zařízení není spárováno");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(core_uploader_worker, ClaimsDueRowsOldestFirstOnePerPass) {
    const std::string a = add_with_file({.created_at = 5});
    const std::string b = add_with_file({.created_at = 5});
    // The oldest row of all, yet due one second after the clock's fixed time, so it stays queued
    // and shows that being due comes before age.
    const std::string later = add_with_file({.next_attempt_at = kNow + 1, .created_at = 1});
    const std::string d = add_with_file({.created_at = 9});
    // Would come first by its creation time; it is passed over because of its state.
    add_with_file({.state = "failed", .created_at = 0});
    start(quick_passes());
    ASSERT_TRUE(wait_until([&] { return requests_to("POST", "/api/recordings").size() >= 3; }));
    // A few more passes find nothing: the third upload is stored, and two passes begin after it.
    ASSERT_TRUE(clock_read_beyond(clock_reads(), 3));
    stop();
    std::vector<std::string> order;
    for (const auto& r : requests_to("POST", "/api/recordings"))
        order.push_back(client_id_of(r));
    // The first two rows share a creation time and are expected in the order they were added.
    // Their ids are random, so an order by id would break this from time to time.
    EXPECT_EQ(order, (std::vector<std::string>{a, b, d}));
    EXPECT_EQ(row(later).state, RowState::Queued);
}

TEST_F(core_uploader_worker, SecondConflictAfterRekeyFails) {
    // Two conflicts in a row: the first makes the worker choose a new id, the second meets the row
    // already renamed and must end it, or the worker could go on changing ids for ever.
    server_.script({{"path", "/api/recordings"},
                    {"status", 409},
                    {"body", R"({"error":"client_id_conflict"})"},
                    {"repeat", 2}});
    log::Capture capture;
    const std::string id = add_with_file({});
    start(quick_passes());
    ASSERT_TRUE(wait_until([&] { return events_.size() >= 4; }));
    stop();
    ASSERT_EQ(events_.tags(), (std::vector<std::string>{"upload_started", "recording_rekeyed",
                                                        "upload_started", "upload_failed"}));
    // The new id is random, so the event is the source for it. The copy made here is needed
    // because events() returns a temporary.
    const auto rekeyed = std::get<event::RecordingRekeyed>(events_.events()[1]);
    EXPECT_EQ(capture.count("konflikt client_id: " + id + " → " + rekeyed.new_id), 1u);
    const RecordingRow r = row(rekeyed.new_id);
    EXPECT_EQ(r.state, RowState::Failed);
    EXPECT_EQ(r.last_error, "server odmítá client_id i po jeho výměně");
    // The file is named after the row's id, the new one as well.
    EXPECT_EQ(r.file_path, own_path(rekeyed.new_id));
    EXPECT_TRUE(fs::exists(own_path(rekeyed.new_id)));
    EXPECT_FALSE(fs::exists(own_path(id)));
    auto uploads = requests_to("POST", "/api/recordings");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(client_id_of(uploads[0]), id);
    EXPECT_EQ(client_id_of(uploads[1]), rekeyed.new_id);
}

// A crash cut a rekey short: after the rename, before the row moved (the row keeps the old id,
// the file has the new name), or after the row moved, before the note of the rekey went. The
// next start gives the file back the name of its row, and the upload goes on under that id.
TEST_F(core_uploader_worker, ARekeyCutShortByACrashIsMendedAtTheStart) {
    const bool row_moved_cases[] = {false, true};
    int n = 0;
    for (const bool row_moved : row_moved_cases) {
        SCOPED_TRACE(row_moved ? "the row had moved" : "only the file was renamed");
        open_db("rekey" + std::to_string(n++) + ".sqlite3");
        server_.control("/_test/reset");
        const std::string id = add_with_file({});
        const std::string new_id = new_uuid_v4();
        // The note holds the old and the new id separated by a space. It is what lets the next
        // start recognise the interrupted rename.
        ASSERT_TRUE(set_setting(*db_, "rekey_in_progress", id + " " + new_id));
        fs::rename(own_path(id), own_path(new_id));
        if (row_moved) {
            // As the worker does it: the claimed row moves to the new id and is queued again.
            ASSERT_TRUE(claim_next_due(*db_, kNow).value());
            ASSERT_EQ(rekey(*db_, id, new_id, "x", own_path(new_id)), Moved::Yes);
        }
        // The row decides which id is right: if it has moved, the file keeps the new name,
        // otherwise the file gets its old name back.
        const std::string uploaded_as = row_moved ? new_id : id;
        start(quick_passes());
        EXPECT_TRUE(wait_until([&] { return row(uploaded_as).state == RowState::Uploaded; }));
        stop();
        EXPECT_TRUE(fs::exists(own_path(uploaded_as)));
        EXPECT_FALSE(fs::exists(own_path(row_moved ? id : new_id)));
        // The note must be gone after the repair, so that a later start does not act on it again.
        EXPECT_EQ(get_setting(*db_, "rekey_in_progress").value(), std::nullopt);
        const auto uploads = requests_to("POST", "/api/recordings");
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(client_id_of(uploads[0]), uploaded_as);
    }
}

TEST_F(core_uploader_worker, IdleWorkerLogsNothingAndStopsAtOnce) {
    log::Capture capture;
    start(quick_idle_passes());
    // The first pass reads the clock three times (claim, status poll, retention sweep); with
    // nothing to upload or ask about, the worker then sleeps until a write.
    ASSERT_TRUE(clock_read_beyond(0, 3));
    // Gives the worker time to finish its pass and fall asleep, so that the stop meets it in its
    // idle sleep.
    std::this_thread::sleep_for(100ms);
    auto flag = handle_.finished_flag();
    stop();
    // Finished within the stop's deadline: the worker was not let go.
    EXPECT_TRUE(flag->raised());
    // Matches just the beginning of the message, so any line saying that the worker is still busy
    // would count.
    EXPECT_EQ(capture.count("uploader ještě pracuje"), 0u);
    for (const auto& line : capture.lines())
        EXPECT_FALSE(line.text.starts_with("upload: ")) << line.text;
    EXPECT_TRUE(events_.events().empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(core_uploader_worker, StopWakesTheWorkerInItsPassWait) {
    // An hour between passes: the worker only ends within the handle's wait when the stop
    // itself wakes it.
    UploaderConfig config;
    config.pass_interval = std::chrono::hours(1);
    log::Capture capture;
    start(config);
    // The first pass has come to its last step, the retention sweep; the wait follows it.
    ASSERT_TRUE(clock_read_beyond(0, 3));
    auto flag = handle_.finished_flag();
    stop();
    EXPECT_TRUE(flag->raised());
    EXPECT_EQ(capture.count("uploader ještě pracuje, odpojuji ho a nečekám"), 0u);
}

TEST_F(core_uploader_worker, StopDuringAHungUploadLetsTheWorkerGo) {
    server_.script({{"path", "/api/recordings"}, {"hang", true}});
    log::Capture capture;
    const std::string id = add_with_file({});
    start(one_pass());
    // The stop has to meet a request under way; stopping earlier might end the worker before it
    // sends anything.
    ASSERT_TRUE(wait_until([&] { return !requests_to("POST", "/api/recordings").empty(); }));
    auto flag = handle_.finished_flag();
    auto t0 = std::chrono::steady_clock::now();
    stop();
    auto took = std::chrono::steady_clock::now() - t0;
    // The stop waited its deadline and then let the worker go, its request still hanging.
    EXPECT_GE(took, 1900ms);
    EXPECT_EQ(capture.count("uploader ještě pracuje, odpojuji ho a nečekám"), 1u);
    EXPECT_FALSE(flag->raised());

    // The request ends when the server goes away; the outcome is still recorded.
    server_.stop();
    // The worker still uses the database and the event log after being let go, so the test waits
    // for its end before the fixture is taken down.
    ASSERT_TRUE(wait_until([&] { return flag->raised(); }));
    const RecordingRow r = row(id);
    EXPECT_EQ(r.state, RowState::Queued);
    // The broken connection counts as a failed attempt like any other, even though the stop had
    // already given up on the worker.
    EXPECT_EQ(r.upload_attempts, 1);
}

TEST_F(core_uploader_worker, StoreFailuresAreLoggedEveryPass) {
    log::Capture capture;
    // With the table renamed, each statement on recordings fails, while the database itself stays
    // open and usable.
    store_sql::with_conn(*db_, [](sqlite3* conn) {
        return store_sql::exec(conn, "ALTER TABLE recordings RENAME TO recordings_away");
    });
    start(quick_passes());
    // Two lines, not one: the second shows that the worker went on to another pass after a failed
    // one. The poll and the sweep have intervals of their own, so one line of each is enough
    // below.
    ASSERT_TRUE(wait_until([&] { return capture.count("uploader: db: no such table") >= 2; }));
    stop();
    EXPECT_GE(capture.count("poller: db: no such table"), 1u);
    EXPECT_GE(capture.count("retence: db: no such table"), 1u);
}

TEST_F(core_uploader_worker, StatusPollFollowsEachReply) {
    log::Capture capture;
    struct Poll {
        std::string server_id;
        json status;  // set on the fake; null: scripted or unknown
        std::int64_t uploaded_at;
    };
    const std::string done_id = new_uuid_v4();
    const std::string gone_id = new_uuid_v4();
    const std::string gone_nofile_id = new_uuid_v4();
    const std::string done_file = make_own_file(done_id);
    const std::string gone_file = make_own_file(gone_id);
    server_.set_status({{"id", "s-err"}, {"status", "error"}, {"error", "bad audio"}});
    server_.set_status({{"id", "s-err-none"}, {"status", "error"}});
    server_.set_status({{"id", "s-err-empty"}, {"status", "error"}, {"error", ""}});
    server_.set_status({{"id", "s-proc"}, {"status", "processing"}});
    server_.set_status({{"id", "s-old"}, {"status", "done"}});
    server_.set_status({{"id", "s-gone"}});  // answers 410
    server_.set_status({{"id", "s-gone-nofile"}});
    // The reply says "done" but has no title and no web_url. It must count as an unreadable answer
    // and leave the row as it is, not publish it without a link.
    server_.script(
        {{"path", "/api/recordings/s-bad"}, {"body", R"({"id":"s-bad","status":"done"})"}});
    server_.set_status({{"id", "s-done"},
                        {"status", "done"},
                        {"title", "Porada týmu"},
                        {"web_url", "https://k.example.cz/n/1"}});

    // Exactly 86400 s after the upload a row is no longer asked about; the next one, at 86399 s,
    // still is. The fake would answer "done" here, so a wrong limit would show as a publication.
    const std::string old =
        add({.state = "uploaded", .server_id = "s-old", .uploaded_at = kNow - 86400});
    // Has an error text already, to show that the server's newer message replaces it.
    const std::string err = add({.state = "uploaded",
                                 .server_id = "s-err",
                                 .uploaded_at = kNow - 86399,
                                 .last_error = "earlier"});
    const std::string err_none =
        add({.state = "uploaded", .server_id = "s-err-none", .uploaded_at = kNow - 5000});
    const std::string err_empty =
        add({.state = "uploaded", .server_id = "s-err-empty", .uploaded_at = kNow - 4000});
    // Uploaded but without a server id, so there is no address to ask and the row is passed over.
    const std::string no_sid = add({.state = "uploaded", .uploaded_at = kNow - 3500});
    const std::string proc =
        add({.state = "uploaded", .server_id = "s-proc", .uploaded_at = kNow - 3000});
    const std::string bad =
        add({.state = "uploaded", .server_id = "s-bad", .uploaded_at = kNow - 2500});
    const std::string missing =
        add({.state = "uploaded", .server_id = "s-missing", .uploaded_at = kNow - 2200});
    const std::string gone = add({.id = gone_id,
                                  .state = "uploaded",
                                  .file_path = gone_file,
                                  .server_id = "s-gone",
                                  .uploaded_at = kNow - 2000});
    // Its path names a file that was not created, to show that dropping a row whose file is
    // already missing logs no complaint.
    const std::string gone_nofile = add({.id = gone_nofile_id,
                                         .state = "uploaded",
                                         .file_path = own_path(gone_nofile_id),
                                         .server_id = "s-gone-nofile",
                                         .uploaded_at = kNow - 1800});
    // Shares a server id with an uploaded row. That id must appear once in the list of requests,
    // because published rows are not asked about.
    add({.state = "published", .server_id = "s-proc", .uploaded_at = kNow - 1500});
    const std::string done = add({.id = done_id,
                                  .state = "uploaded",
                                  .file_path = done_file,
                                  .server_id = "s-done",
                                  .uploaded_at = kNow - 1000});

    start(one_pass());
    // The published row has the latest upload time and is asked about last, so its event, the
    // third, means that the other replies have been dealt with.
    ASSERT_TRUE(wait_until([&] { return events_.size() >= 3; }));
    stop();

    EXPECT_EQ(
        events_.events(),
        (std::vector<Event>{event::RecordingDropped{gone, "smazáno v Kelvarin"},
                            event::RecordingDropped{gone_nofile, "smazáno v Kelvarin"},
                            event::Published{done, "Porada týmu", "https://k.example.cz/n/1"}}));
    std::vector<std::string> asked;
    for (const auto& r : requests_to("GET", "/api/recordings/"))
        asked.push_back(r["path"]);
    EXPECT_EQ(
        asked,
        (std::vector<std::string>{
            "/api/recordings/s-err", "/api/recordings/s-err-none", "/api/recordings/s-err-empty",
            "/api/recordings/s-proc", "/api/recordings/s-bad", "/api/recordings/s-missing",
            "/api/recordings/s-gone", "/api/recordings/s-gone-nofile", "/api/recordings/s-done"}));

    const RecordingRow d = row(done);
    EXPECT_EQ(d.state, RowState::Published);
    EXPECT_EQ(d.web_url, "https://k.example.cz/n/1");
    EXPECT_EQ(d.published_at, kNow);
    EXPECT_TRUE(fs::exists(done_file));

    EXPECT_EQ(row(err).last_error, "bad audio");
    EXPECT_EQ(row(err).state, RowState::Uploaded);
    // A missing error text is replaced by a general message, whereas an empty one is stored as it
    // came.
    EXPECT_EQ(row(err_none).last_error, "zpracování na serveru selhalo");
    EXPECT_EQ(row(err_empty).last_error, "");
    // None of these leaves a mark on its row: an unreadable reply or a 404 is logged, and the row
    // stays uploaded so that a later poll can ask again.
    for (const auto& id : {old, proc, bad, missing, no_sid}) {
        EXPECT_EQ(row(id).state, RowState::Uploaded) << id;
        EXPECT_EQ(row(id).last_error, std::nullopt) << id;
    }

    const RecordingRow g = row(gone);
    EXPECT_EQ(g.state, RowState::Deleted);
    EXPECT_EQ(g.file_path, std::nullopt);
    EXPECT_EQ(g.last_error, "smazáno v Kelvarin");
    EXPECT_FALSE(fs::exists(gone_file));  // the server had it
    EXPECT_EQ(capture.count("nahrávka " + gone + " byla smazána ve webu — zahazuji z fronty"), 1u);
    EXPECT_EQ(row(gone_nofile).state, RowState::Deleted);
    EXPECT_EQ(capture.count("nelze smazat"), 0u);  // a file already gone is no news
    EXPECT_EQ(capture.count("stav s-bad: unexpected response: error decoding response body"), 1u);
    EXPECT_EQ(capture.count("stav s-missing: server error 404 (not_found)"), 1u);
}

TEST_F(core_uploader_worker, RejectedTokenEndsThePoll) {
    for (const char* sid : {"s1", "s2", "s3"}) {
        server_.set_status({{"id", sid}, {"status", "processing"}});
    }
    // The row with the earliest upload time is asked about first, so the 401 meets the poll at its
    // beginning.
    server_.script({{"path", "/api/recordings/s1"}, {"status", 401}});
    add({.state = "uploaded", .server_id = "s1", .uploaded_at = kNow - 30});
    add({.state = "uploaded", .server_id = "s2", .uploaded_at = kNow - 20});
    add({.state = "uploaded", .server_id = "s3", .uploaded_at = kNow - 10});
    start(one_pass());
    ASSERT_TRUE(wait_until([&] { return events_.size() >= 1; }));
    stop();
    EXPECT_EQ(events_.events(), std::vector<Event>{event::Unpaired{1}});
    // The other two rows would be refused with the same token, so asking about them would be
    // pointless; one request shows that the poll ended.
    EXPECT_EQ(requests_to("GET", "/api/recordings/").size(), 1u);
}

// A redirected upload is stored as uploaded only when the form itself reached its target.
TEST_F(core_uploader_worker, RedirectedUploadIsUploadedOnlyWithItsForm) {
    for (int status : {302, 303}) {
        SCOPED_TRACE(status);
        server_.control("/_test/reset");
        events_.clear();
        const std::string id = add_with_file({});
        server_.script({{"method", "POST"},
                        {"path", "/api/recordings"},
                        {"status", status},
                        {"headers", json::array({json::array({"Location", "/moved"})})}});
        // The target answers both methods with a convincing success. Had the client followed the
        // 303 with a GET, which carries no form, the row would look uploaded while the recording
        // was lost.
        for (const char* method : {"POST", "GET"}) {
            server_.script({{"method", method},
                            {"path", "/moved"},
                            {"status", 201},
                            {"body", R"({"id":"srv-moved","status":"processing"})"}});
        }
        start(one_pass());
        ASSERT_TRUE(wait_until([&] { return events_.size() >= 2; }));
        stop();
        const RecordingRow r = row(id);
        if (status == 302) {
            EXPECT_EQ(r.state, RowState::Uploaded);
            EXPECT_EQ(r.server_id, "srv-moved");
            EXPECT_EQ(requests_to("POST", "/moved").size(), 1u);
        } else {
            EXPECT_EQ(r.state, RowState::Queued);
            // The unfollowed redirect counts as a failed attempt, so the row stays queued and is
            // tried again later.
            EXPECT_EQ(r.upload_attempts, 1);
            EXPECT_EQ(r.server_id, std::nullopt);
            EXPECT_TRUE(requests_to("GET", "/moved").empty());
        }
        EXPECT_TRUE(requests_to("GET", "/moved").empty());
    }
}

// A 401 that answers a request sent with a token replaced meanwhile (a new pairing) must not
// unpair the device: the rejection was for the old token.
TEST_F(core_uploader_worker, RejectionOfAReplacedTokenIsNotAnUnpairing) {
    const std::string id = add_with_file({.upload_attempts = 2});
    server_.script(
        {{"method", "POST"}, {"path", "/api/recordings"}, {"status", 401}, {"delay", 0.6}});
    ApiClient api = fresh_client("old");
    start(one_pass(), api);
    // Waiting for the request to arrive makes sure it was sent with the old token. The delayed
    // answer leaves time to replace the token in between.
    ASSERT_TRUE(wait_until([&] { return requests_to("POST", "/api/recordings").size() == 1; }));
    api.set_token("new");  // while the upload waits for its answer
    // The row was queued before its claim too, so this condition means that the answer was handled
    // only because the request has already been seen.
    ASSERT_TRUE(wait_until([&] { return row(id).state == RowState::Queued; }));
    stop();
    EXPECT_EQ(events_.events(), (std::vector<Event>{event::UploadStarted{id}}));
    const RecordingRow r = row(id);
    EXPECT_EQ(r.upload_attempts, 2);
    EXPECT_EQ(r.next_attempt_at, kNow);  // due again at once, under the new token
    EXPECT_EQ(testing::header_of(requests_to("POST", "/api/recordings")[0], "Authorization"),
              "Bearer old");
}

TEST_F(core_uploader_worker, StatusRejectionOfAReplacedTokenIsNotAnUnpairing) {
    server_.script({{"path", "/api/recordings/s1"}, {"status", 401}, {"delay", 0.6}});
    add({.state = "uploaded", .server_id = "s1", .uploaded_at = kNow - 30});
    ApiClient api = fresh_client("old");
    start(one_pass(), api);
    ASSERT_TRUE(wait_until([&] { return requests_to("GET", "/api/recordings/").size() == 1; }));
    api.set_token("new");
    // The answer has come and gone: the pass reads the clock a third time (claim, status
    // poll, then the retention sweep) only after the status poll has dealt with it.
    ASSERT_TRUE(clock_read_beyond(0, 3));
    stop();
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(core_uploader_worker, StopIsSeenBetweenTwoStatusRequests) {
    log::Capture capture;
    // Ten answers of half a second each would take about five seconds in all, long enough for a
    // stop to fall in the middle of the poll.
    for (int i = 0; i < 10; ++i) {
        const std::string sid = "slow-" + std::to_string(i);
        server_.script(
            {{"path", "/api/recordings/" + sid},
             {"delay", 0.5},
             {"body",
              json{{"id", sid}, {"status", "processing"}, {"title", ""}, {"web_url", ""}}.dump()}});
        // Ascending upload times put slow-0 first, so the requests go out in the order of the
        // loop.
        add({.state = "uploaded", .server_id = sid, .uploaded_at = kNow - 100 + i});
    }
    start(one_pass());
    ASSERT_TRUE(wait_until([&] { return requests_to("GET", "/api/recordings/").size() >= 2; }));
    stop();
    // Seen before the stop's deadline, after at most a few of the slow requests.
    EXPECT_EQ(capture.count("uploader ještě pracuje"), 0u);
    EXPECT_LT(requests_to("GET", "/api/recordings/").size(), 5u);
}

TEST_F(core_uploader_worker, StatusPollWaitsForItsInterval) {
    server_.set_status({{"id", "s1"}, {"status", "processing"}});
    add({.state = "uploaded", .server_id = "s1", .uploaded_at = kNow - 30});
    start(quick_idle_passes());  // status every 60 s
    ASSERT_TRUE(wait_until([&] { return requests_to("GET", "/api/recordings/").size() >= 1; }));
    // Several more passes begin, none of them due for a status poll.
    ASSERT_TRUE(clock_read_beyond(clock_reads(), 6));
    stop();
    EXPECT_EQ(requests_to("GET", "/api/recordings/").size(), 1u);

    // The counterpart: with a short interval the same row is asked about again and again, so the
    // single request above comes from the interval. The fixture's clock does not move here, so the
    // interval is not measured by it.
    UploaderConfig often = quick_passes();
    often.status_interval = 200ms;
    server_.control("/_test/reset");
    server_.set_status({{"id", "s1"}, {"status", "processing"}});
    start(often);
    EXPECT_TRUE(wait_until([&] { return requests_to("GET", "/api/recordings/").size() >= 3; }));
    stop();
}

TEST_F(core_uploader_worker, RetentionRemovesOldUploadedFilesOnly) {
    log::Capture capture;
    // Seven days in seconds, 7 × 86400. A file is removed when its upload is older than this; at
    // exactly this age it stays.
    constexpr std::int64_t kAge = 604800;
    struct Case {
        std::string name;
        std::string state;
        std::int64_t uploaded_at;
        bool create_file;
        bool swept;
    };
    // Age alone is not enough: failed, deleted and queued rows of the same age keep their files.
    // For the file removed by hand the path is still cleared, so the row stops naming something
    // that is gone.
    const Case cases[] = {
        {"uploaded-old", "uploaded", kNow - kAge - 1, true, true},
        {"published-old", "published", kNow - kAge - 100000, true, true},
        {"uploaded-at-limit", "uploaded", kNow - kAge, true, false},
        {"published-new", "published", kNow - 10, true, false},
        {"failed-old", "failed", kNow - kAge - 1, true, false},
        {"deleted-old", "deleted", kNow - kAge - 1, true, false},
        {"queued-old", "queued", kNow - kAge - 1, true, false},
        {"removed-by-hand", "uploaded", kNow - kAge - 1, false, true},
    };
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : cases) {
        const std::string id = new_uuid_v4();
        std::string path = c.create_file ? make_own_file(id) : own_path(id);
        // Queued rows must not be uploaded here; they are due only in the future.
        rows.emplace_back(add({.id = id,
                               .state = c.state,
                               .file_path = path,
                               .next_attempt_at = kNow + 1000,
                               .server_id = "x",
                               .uploaded_at = c.uploaded_at}),
                          path);
    }
    // A path that cannot be removed is still cleared.
    const std::string stuck_id = new_uuid_v4();
    const std::string stuck_path = own_path(stuck_id);
    // A directory with something inside cannot be removed by a plain, non-recursive delete, which
    // makes the deletion fail for root as well.
    fs::create_directories(fs::path(stuck_path) / "inner");
    const std::string stuck = add({.id = stuck_id,
                                   .state = "uploaded",
                                   .file_path = stuck_path,
                                   .uploaded_at = kNow - kAge - 1});

    start(one_pass());
    ASSERT_TRUE(wait_until([&] { return !row(stuck).file_path.has_value(); }));
    stop();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RecordingRow r = row(rows[i].first);
        EXPECT_EQ(row_state_text(r.state), cases[i].state);
        EXPECT_EQ(r.file_path.has_value(), !cases[i].swept);
        // A file remains only where one was created and the sweep had no reason to take it.
        EXPECT_EQ(fs::exists(rows[i].second), cases[i].create_file && !cases[i].swept);
        EXPECT_EQ(r.server_id, "x");
    }
    // The path is cleared although the deletion failed, so the sweep does not come back to the
    // same entry at each interval.
    EXPECT_TRUE(fs::exists(stuck_path));
    EXPECT_EQ(capture.count("nelze smazat " + stuck_path + ": "), 1u);
    EXPECT_EQ(capture.count("nelze smazat"), 1u);  // the file removed by hand is no news
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(core_uploader_worker, FailedStoreUpdateKeepsTheFile) {
    log::Capture capture;
    // Rejects exactly the two updates that go with a deletion: clearing the path and marking the
    // row deleted. All other changes still pass.
    auto trig = store_sql::with_conn(*db_, [](sqlite3* conn) {
        return store_sql::exec(conn,
                               "CREATE TRIGGER refuse BEFORE UPDATE ON recordings "
                               "WHEN NEW.file_path IS NULL OR NEW.state = 'deleted' "
                               "BEGIN SELECT RAISE(ABORT, 'store refuses'); END");
    });
    ASSERT_TRUE(trig.has_value()) << trig.error().display();
    server_.set_status({{"id", "s-gone"}});  // 410
    const std::string gone_id = new_uuid_v4();
    const std::string old_id = new_uuid_v4();
    const std::string gone_file = make_own_file(gone_id);
    const std::string old_file = make_own_file(old_id);
    const std::string gone = add({.id = gone_id,
                                  .state = "uploaded",
                                  .file_path = gone_file,
                                  .server_id = "s-gone",
                                  .uploaded_at = kNow - 10});
    const std::string old = add(
        {.id = old_id, .state = "published", .file_path = old_file, .uploaded_at = kNow - 700000});
    start(one_pass());
    // The sweep is the last step of a pass, so once its failure is logged the poll's failure has
    // been logged too.
    ASSERT_TRUE(wait_until([&] { return capture.count("retence: db: store refuses") >= 1; }));
    stop();
    EXPECT_EQ(capture.count("poller: db: store refuses"), 1u);
    // This holds only if the row is updated before the file is deleted. The other order would
    // leave a row naming a file that no longer exists.
    EXPECT_TRUE(fs::exists(gone_file));
    EXPECT_TRUE(fs::exists(old_file));
    EXPECT_EQ(row(gone).state, RowState::Uploaded);
    EXPECT_EQ(row(gone).file_path, gone_file);
    EXPECT_EQ(row(old).file_path, old_file);
    EXPECT_TRUE(events_.events().empty());
}

// The idle worker sleeps for an hour unless woken: each of these must end that sleep, and the
// proof is what the worker then did.
TEST_F(core_uploader_worker, WhatWakesAnIdleWorker) {
    struct Case {
        std::string name;
        std::function<std::string()> arrange;  // before the start: the row to upload, if any
        std::function<void(const std::string& id, const ApiClient& api)> act;  // once idle
    };
    // For the retry, nothing is written to the store: the worker has to time its sleep by the
    // row's due time, about two seconds, and the clock is moved on so that the claim then finds
    // the row due.
    const Case cases[] = {
        {"a recording becomes queued",
         [this] {
             const std::string id = new_uuid_v4();
             EXPECT_TRUE(insert_recording(*db_, {id, 1, "Porada", 1}));
             EXPECT_EQ(mark_encoding(*db_, id), Moved::Yes);
             return id;
         },
         [this](const std::string& id, const ApiClient&) {
             // The file is made while the arguments are evaluated, so it exists before the row
             // becomes queued and the worker wakes.
             EXPECT_EQ(queue_joined(*db_, id, make_own_file(id), 10, 65'000), Moved::Yes);
         }},
        {"a retry comes due",
         [this] { return add_with_file({.upload_attempts = 1, .next_attempt_at = kNow + 2}); },
         [this](const std::string&, const ApiClient&) { wall_->store(kNow + 2); }},
        // The row waits for a pairing and its time came while the machine slept, which the
        // worker's sleep does not count; the new pairing's token, stored, wakes it.
        {"a new pairing is stored",
         [this] {
             // From here on the fake expects the new token, so the upload succeeds only if the
             // worker uses the one set after its start.
             server_.set_token("tok-2");
             return add_with_file({.upload_attempts = 1,
                                   .next_attempt_at = kNow + 600,
                                   .last_error = "zařízení není spárováno"});
         },
         [this](const std::string&, const ApiClient& api) {
             // The write to the store comes last because it is what wakes the worker. The pass it
             // starts must already find the row due and the new token in place.
             wall_->store(kNow + 600);
             api.set_token("tok-2");
             EXPECT_TRUE(set_setting(*db_, "device_token", "tok-2"));
         }},
        {"a stop", [] { return std::string(); },
         [this](const std::string&, const ApiClient&) { handle_.request_stop(); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_db("wake" + std::to_string(n++) + ".sqlite3");
        server_.control("/_test/reset");
        // Earlier cases have moved the clock, by up to 600 s, and counted reads. Without both
        // resets this case's row could be due at once and the wait for three reads would end too
        // early.
        wall_->store(kNow);
        clock_reads_->store(0);
        const std::string id = c.arrange();
        const ApiClient api = fresh_client();
        start(long_idle(), api);
        // The first pass has claimed nothing and reached its sweep; the sleep follows.
        ASSERT_TRUE(clock_read_beyond(0, 3));
        std::this_thread::sleep_for(50ms);  // most likely asleep now; an earlier wake works too
        const auto finished = handle_.finished_flag();
        c.act(id, api);
        // An empty id marks the case without a row, where the proof is that the worker ended.
        if (id.empty()) {
            EXPECT_TRUE(wait_until([&] { return finished->raised(); }));
        } else {
            EXPECT_TRUE(wait_until([&] { return row(id).state == RowState::Uploaded; }));
            EXPECT_EQ(requests_to("POST", "/api/recordings").size(), 1u);
        }
        stop();
    }
}

// With nothing to upload and nothing to ask the server about, neither the status poll's
// interval nor the idle sleep's end wakes the worker: only a write does (or the sweep).
TEST_F(core_uploader_worker, IdleWorkerWithAnEmptyQueueRunsNoPasses) {
    // If these short intervals woke the worker, a second of waiting would bring about twenty
    // passes.
    UploaderConfig often = long_idle();
    often.status_interval = 50ms;
    often.idle_wait = 50ms;
    const std::pair<const char*, UploaderConfig> cases[] = {
        {"an hour between polls", long_idle()},
        {"a poll due every 50 ms", often},
    };
    int n = 0;
    for (const auto& [name, config] : cases) {
        SCOPED_TRACE(name);
        open_db("empty" + std::to_string(n++) + ".sqlite3");
        server_.control("/_test/reset");
        server_.set_status({{"id", "s1"}, {"status", "processing"}});
        clock_reads_->store(0);
        start(config);  // a pass every 10 ms, were it polling
        ASSERT_TRUE(clock_read_beyond(0, 3));
        const int after_first = clock_reads();
        std::this_thread::sleep_for(1s);
        // Each pass reads the clock at least once, to claim.
        EXPECT_LE(clock_reads() - after_first, 3);
        EXPECT_TRUE(requests_to("GET", "/api/recordings/").empty());
        // Asleep, not stuck: a row to upload still goes, and is then asked about.
        const std::string id = add_with_file({});
        EXPECT_TRUE(wait_until([&] { return row(id).state == RowState::Uploaded; }));
        if (config.status_interval < 1h) {
            EXPECT_TRUE(
                wait_until([&] { return requests_to("GET", "/api/recordings/").size() >= 2; }));
        }
        stop();
    }
}

// A setting written after an empty poll brings no row into the poll's window: the pass it wakes
// finds that out from the store, and the worker sleeps on instead of polling again at the next
// interval.
TEST_F(core_uploader_worker, ASettingAfterAnEmptyPollLeavesTheWorkerAsleep) {
    UploaderConfig config = long_idle();
    config.status_interval = 600ms;
    server_.set_status({{"id", "s1"}, {"status", "processing"}});
    start(config);
    ASSERT_TRUE(clock_read_beyond(0, 3));
    const int before = clock_reads();
    ASSERT_TRUE(set_setting(*db_, "autostart", "1"));
    EXPECT_TRUE(wait_until([&] { return clock_reads() > before; }));  // the write woke it
    // Lets the pass woken by the write finish, so that its reads are not mistaken for those of a
    // further pass.
    std::this_thread::sleep_for(100ms);
    const int after_write = clock_reads();
    std::this_thread::sleep_for(1s);  // beyond the poll's interval from the first poll
    // Equality is possible because an idle worker does not read the clock at all. The second of
    // sleep is longer than the 600 ms interval, so a poll would have come due within it.
    EXPECT_EQ(clock_reads(), after_write) << "a pass ran with nothing to ask";
    EXPECT_TRUE(requests_to("GET", "/api/recordings/").empty());
    // A row is still uploaded and then asked about.
    const std::string id = add_with_file({});
    EXPECT_TRUE(wait_until([&] { return row(id).state == RowState::Uploaded; }));
    // An uploaded row is something to ask about again, so the poll must resume without a restart.
    EXPECT_TRUE(wait_until([&] { return !requests_to("GET", "/api/recordings/").empty(); }));
    stop();
}

// Writes in quick succession, none of which makes anything due, cost one pass per interval:
// the worker takes them together instead of running a pass for each.
TEST_F(core_uploader_worker, WritesInQuickSuccessionWakeTheWorkerOncePerPass) {
    UploaderConfig config = long_idle();
    config.pass_interval = 200ms;
    start(config);
    ASSERT_TRUE(clock_read_beyond(0, 3));
    const int before = clock_reads();
    const auto t0 = std::chrono::steady_clock::now();
    // The writes take at least a second, with 40 of them or fewer falling into each 200 ms
    // interval.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(set_setting(*db_, "k", std::to_string(i)));
        std::this_thread::sleep_for(5ms);
    }
    // Each read stands for one pass, since the poll and the sweep are an hour away and leave just
    // the claim. The count is taken before the time, so the elapsed time covers every pass
    // counted.
    const int passes = clock_reads() - before;
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Passes begin at least an interval apart; one more may be under way as the writes end.
    EXPECT_LE(passes, elapsed / config.pass_interval + 2);
    EXPECT_TRUE(wait_until([&] { return clock_reads() > before; }));  // the writes did wake it
}

}  // namespace
}  // namespace kelvarin
