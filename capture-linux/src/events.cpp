/*
 * Keeps one `pactl subscribe` child running on a background thread and turns its lines into
 * counters per kind of object, so that callers can tell when a cached answer is stale. Run::loop
 * waits on the stop signal, the child's output and its pidfd; lines reach on_line, which marks the
 * subscription live, raises counters and wakes listeners. What callers read is shared under
 * mutex_, while Run's own fields belong to the thread alone. AnswerAge compares a stamp taken
 * before a query with the current one, and QueryPacer spaces the queries; both keep their state
 * without a lock.
 */
#include "events.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kTarget = log::target::kCapture;
// A line longer than this is no event line; it is dropped, not kept growing.
constexpr std::size_t kMaxLine = 512;
constexpr std::size_t kReadBlock = 4096;
// One per bit of ServerFacility, SourceSet included, and equal to the size of counts_. The loops
// below index counts_ up to it, so a new bit needs all three changed together.
constexpr std::size_t kFacilityCount = 6;

}  // namespace

// SourceSet has no word of its own; on_line adds it. A word such as "client" gives nullopt.
std::optional<ServerFacility> facility_of(std::string_view word) {
    if (word == "source-output") return ServerFacility::SourceOutput;
    if (word == "source") return ServerFacility::Source;
    if (word == "sink") return ServerFacility::Sink;
    if (word == "card") return ServerFacility::Card;
    if (word == "server") return ServerFacility::Server;
    return std::nullopt;
}

// Cuts the line from the front: "Event 'change' on source-output #83" gives event "change",
// facility "source-output" and index 83. An empty event or facility is refused.
std::optional<ServerEventLine> parse_subscribe_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    constexpr std::string_view kHead = "Event '";
    constexpr std::string_view kOn = "' on ";
    if (!line.starts_with(kHead)) return std::nullopt;
    line.remove_prefix(kHead.size());
    auto on = line.find(kOn);
    if (on == std::string_view::npos || on == 0) return std::nullopt;
    ServerEventLine ev;
    ev.event = std::string(line.substr(0, on));
    line.remove_prefix(on + kOn.size());
    auto hash = line.find(" #");
    if (hash == std::string_view::npos || hash == 0) return std::nullopt;
    ev.facility = std::string(line.substr(0, hash));
    auto digits = line.substr(hash + 2);
    if (digits.empty()) return std::nullopt;
    // The whole rest must be a number: "83x" stops before the end, and a value beyond 32 bits sets
    // ec, so both are refused.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ev.index);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return ev;
}

// ---- ServerEvents

std::shared_ptr<ServerEvents> ServerEvents::start(std::filesystem::path pactl,
                                                  SubscriptionTiming timing) {
    std::shared_ptr<ServerEvents> events(new ServerEvents(std::move(pactl), timing));
    // The thread gets a raw pointer, since a shared one would keep the object alive and its
    // destructor would never run. The destructor joins the thread, so the pointer stays valid for
    // all of run().
    events->thread_ =
        DeadlineThread::spawn("capture-events", kTarget, [raw = events.get()] { raw->run(); });
    return events;
}

ServerEvents::ServerEvents(std::filesystem::path pactl, SubscriptionTiming timing)
    : pactl_(std::move(pactl)), timing_(timing) {}

ServerEvents::~ServerEvents() {
    // Wakes the poll in Run::loop, which then kills and reaps the child and returns; without this
    // the join would wait forever.
    stop_.notify();
    thread_.join();
}

ServerEvents::Version ServerEvents::version(Facilities kinds) const {
    std::lock_guard lock(mutex_);
    Version v;
    v.epoch = epoch_;
    // The counters only grow, so an equal sum means that none of the chosen ones moved. Counts 3
    // and 5 give 8; one event that raises two chosen bits gives 10, which is fine, as stamps are
    // only compared for equality.
    for (std::size_t i = 0; i < kFacilityCount; ++i) {
        if (kinds & (1u << i)) v.count += counts_[i];
    }
    return v;
}

bool ServerEvents::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::shared_ptr<const Wakeup> ServerEvents::listen(Facilities kinds) {
    auto wake = std::make_shared<const Wakeup>();
    std::lock_guard lock(mutex_);
    // Dropped registrations are cleared out only here; until then notify skips them. The list
    // holds weak pointers, so the caller's pointer is what keeps a registration alive.
    std::erase_if(listeners_, [](const Listener& l) { return l.wake.expired(); });
    listeners_.push_back(Listener{wake, kinds});
    return wake;
}

std::optional<pid_t> ServerEvents::subscriber_pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

std::uint64_t ServerEvents::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

milliseconds ServerEvents::last_pause() const {
    std::lock_guard lock(mutex_);
    return last_pause_;
}

std::uint64_t ServerEvents::bytes_read() const {
    std::lock_guard lock(mutex_);
    return bytes_read_;
}

void ServerEvents::notify(Facilities kinds) {
    // Under mutex_.
    for (const auto& l : listeners_) {
        if ((l.kinds & kinds) == 0) continue;
        if (auto w = l.wake.lock()) w->notify();
    }
}

void ServerEvents::set_live(bool live) {
    std::lock_guard lock(mutex_);
    // on_line calls this for every parsed line, so listeners are woken only when the state really
    // flips.
    if (live_ == live) return;
    live_ = live;
    // Each live period gets a number not used before. A stamp from epoch 1 therefore never matches
    // one from epoch 2, even with equal counts, because events in the gap between them went
    // unseen.
    epoch_ = live ? ++epochs_ : 0;
    notify(~0u);
}

void ServerEvents::on_line(std::string_view line) {
    auto ev = parse_subscribe_line(line);
    if (!ev) return;
    // Any event proves that the subscription is listening.
    set_live(true);
    auto f = facility_of(ev->facility);
    if (!f) return;
    Facilities kinds = mask_of(*f);
    // A "new" or "remove" on a source raises both Source and SourceSet, a "change" only Source.
    if (*f == ServerFacility::Source && ev->event != "change")
        kinds = kinds | ServerFacility::SourceSet;
    // Locked only now, because set_live above takes the same non-recursive mutex. Counting and
    // notifying under one lock means that a woken listener already finds the new counts in
    // version().
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kFacilityCount; ++i) {
        if (kinds & (1u << i)) ++counts_[i];
    }
    notify(kinds);
}

// The subscriber's loop: one `pactl subscribe` child at a time, the line it is writing, and
// the pace of its restarts and of the probes that prove it listens.
class ServerEvents::Run {
  public:
    explicit Run(ServerEvents& events)
        : ev_(events),
          backoff_(events.timing_.restart_min, events.timing_.restart_max,
                   events.timing_.stable_run),
          budget_(events.timing_.read_per_second),
          probe_every_(events.timing_.first_probe) {}

    // Returns once the stop is seen (or polling fails), with no child left.
    void loop() {
        while (true) {
            auto now = Clock::now();
            if (!child_ && now >= next_start_) start(now);
            // The slots keep their places while no child runs: poll skips a negative descriptor
            // and leaves its revents at 0.
            pollfd fds[3] = {{ev_.stop_.fd(), POLLIN, 0},
                             {child_ ? child_->out.get() : -1, POLLIN, 0},
                             {child_ ? child_->process.pidfd() : -1, POLLIN, 0}};
            int r = ::poll(fds, 3, timeout());
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents) break;
            // Output goes before the exit signal, so the last lines of an ended child are still
            // counted. read() may drop the child, after which these revents are out of date; hence
            // the new round.
            if (child_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                read();
                continue;
            }
            if (child_ && fds[2].revents) {
                end_child("proces skončil");
                continue;
            }
            if (child_ && !went_live_ && Clock::now() >= next_probe_) probe();
        }
        if (child_) {
            child_->process.kill();
            (void)child_->process.wait();
        }
        // The object can outlive this loop after a failed poll; its callers must then stop relying
        // on stamps.
        ev_.set_live(false);
    }

  private:
    void start(Clock::time_point now) {
        auto spawned = spawn_piped(ev_.pactl_, {"subscribe"}, SpawnOptions{true});
        if (!spawned) {
            log::debug(kTarget, "pactl subscribe nelze spustit: {}", spawned.error().display());
            // A failed spawn waits the longest pause at once and leaves backoff_ as it was, since
            // no run took place.
            next_start_ = now + ev_.timing_.restart_max;
            return;
        }
        child_.emplace(std::move(*spawned));
        went_live_ = false;
        started_at_ = now;
        budget_.reset();
        probe_every_ = ev_.timing_.first_probe;
        next_probe_ = now + probe_every_;
        std::lock_guard lock(ev_.mutex_);
        ev_.pid_ = child_->process.pid();
        ++ev_.starts_;
    }

    // Until the next probe while a child runs, until the next start while none does.
    int timeout() const {
        auto wake_at = child_ ? next_probe_ : next_start_;
        // next_probe_ is max once the child is live, so poll then waits without a limit for
        // output, exit or stop.
        if (wake_at == Clock::time_point::max()) return -1;
        // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the moment
        // came. The clamp turns a past moment into 0 and keeps the value within an int.
        auto left = std::chrono::ceil<milliseconds>(wake_at - Clock::now()).count();
        return static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 1 << 30));
    }

    // One block of the child's output, split into lines; the child ends at the end of its
    // output or when it writes more than the budget allows.
    void read() {
        char buf[kReadBlock];
        ssize_t n;
        do {
            n = ::read(child_->out.get(), buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        // A read error is handled like the end of the output.
        if (n <= 0) {
            end_child("konec výstupu");
            return;
        }
        {
            std::lock_guard lock(ev_.mutex_);
            ev_.bytes_read_ += static_cast<std::uint64_t>(n);
        }
        // A line may span two blocks; line_ carries its start over to the next call. One of
        // exactly 512 characters still counts, and the 513th marks it overlong until its newline.
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                if (!overlong_) ev_.on_line(line_);
                line_.clear();
                overlong_ = false;
            } else if (line_.size() < kMaxLine) {
                line_.push_back(c);
            } else {
                overlong_ = true;
            }
        }
        // on_line has just set the shared flag, so probing can stop. This comes before the budget
        // check because end_child chooses its log message by went_live_.
        if (!went_live_ && ev_.live()) {
            went_live_ = true;
            next_probe_ = Clock::time_point::max();
            log::debug(kTarget, "sledování zvukového serveru běží");
        }
        // Junk or endless output would keep this thread reading at full speed.
        if (!budget_.take(static_cast<std::size_t>(n), Clock::now()))
            end_child("příliš mnoho výstupu");
    }

    // Ends the child and backs off before the next start: the shorter it ran, the longer.
    void end_child(const char* why) {
        // Output can end while the process still runs, and waiting for it without the kill could
        // block this thread.
        child_->process.kill();
        auto st = child_->process.wait();
        {
            std::lock_guard lock(ev_.mutex_);
            ev_.pid_.reset();
        }
        ev_.set_live(false);
        const auto ran_for = std::chrono::duration_cast<milliseconds>(Clock::now() - started_at_);
        const auto pause = backoff_.after_run(ran_for);
        // An exit code of the child's own says more than `why`, which is used when it did not exit
        // normally.
        const auto reason = st && st->exited ? fmt::format("kód {}", st->code) : std::string(why);
        if (went_live_ && ran_for >= ev_.timing_.stable_run) {
            log::info(kTarget, "sledování zvukového serveru skončilo ({}) — spouštím ho znovu",
                      reason);
        } else {
            log::debug(kTarget, "sledování zvukového serveru skončilo brzy ({}) — znovu za {} ms",
                       reason, pause.count());
        }
        {
            std::lock_guard lock(ev_.mutex_);
            ev_.last_pause_ = pause;
        }
        next_start_ = Clock::now() + pause;
        next_probe_ = Clock::time_point::max();
        child_.reset();
        // A half-written line must not be joined to the first line of the next child.
        line_.clear();
        overlong_ = false;
    }

    void probe() {
        // Our own short query shows up as a client event once the subscription listens.
        (void)run_pactl_json(ev_.pactl_, {"info"});
        // With the default timing the first probe comes 200 ms after the start and the next ones
        // 400 ms, 800 ms and so on after the previous one ended, up to 30 s.
        probe_every_ = std::min(probe_every_ * 2, ev_.timing_.probe_max);
        next_probe_ = Clock::now() + probe_every_;
    }

    // Outlives this object, which is a local of the thread that the destructor of ServerEvents
    // joins.
    ServerEvents& ev_;
    std::optional<PipedChild> child_;
    std::string line_;
    bool overlong_ = false;
    bool went_live_ = false;
    RestartBackoff backoff_;
    ReadBudget budget_;
    Clock::time_point started_at_ = Clock::now();
    // Already due, so the first round of the loop starts a child.
    Clock::time_point next_start_ = Clock::now();
    Clock::time_point next_probe_ = Clock::time_point::max();
    milliseconds probe_every_;
};

void ServerEvents::run() {
    Run(*this).loop();
}

// ---- Pacing

milliseconds RestartBackoff::after_run(milliseconds ran_for) {
    // With the default timing short runs give 1, 2, 4, 8, 10 and again 10 s; a run of 60 s or more
    // brings the pause back to 1 s.
    if (!pause_ || ran_for >= stable_) {
        pause_ = min_;
    } else {
        pause_ = std::min(*pause_ * 2, max_);
    }
    return *pause_;
}

bool ReadBudget::take(std::size_t bytes, Clock::time_point now) {
    // The second is counted from the first block of a window and does not slide. With a limit of
    // 64 KiB, 40 and then 30 KiB in one window make 70 and give false; the same 30 KiB a second
    // later open a new window.
    if (!since_ || now < *since_ || now - *since_ >= std::chrono::seconds(1)) {
        since_ = now;
        used_ = 0;
    }
    used_ += bytes;
    return used_ <= per_second_;
}

void QueryPacer::changed(Clock::time_point now) {
    // A run already waiting will see this change too.
    if (due_) return;
    // With settle 300 ms, floor 1000 ms and the last run at 0, a change at 100 ms would be due at
    // 400 but is moved to 1000 by the floor.
    auto at = now + settle_;
    if (last_run_) at = std::max(at, *last_run_ + floor_);
    // However long a burst is gathered, the change that made the run due is asked about
    // within one floor.
    due_ = std::min(at, now + floor_);
}

void QueryPacer::ran(Clock::time_point at) {
    // Clears a waiting run as well, so it has to be called before the changes seen during the run
    // are reported, or they would be lost.
    last_run_ = at;
    due_.reset();
}

// ---- AnswerAge

ServerEvents::Version AnswerAge::before_query() const {
    return events_ ? events_->version(kinds_) : ServerEvents::Version{};
}

void AnswerAge::answered(ServerEvents::Version before, Clock::time_point now) {
    // Keeps the version from before the query: an event that came while it ran has moved the count
    // on, so the answer is already stale.
    stamp_ = Stamp{before, now};
}

bool AnswerAge::fresh(Clock::time_point now) const {
    // An age of exactly safety_ is stale, and so is a stamp that lies in the future.
    if (!stamp_ || now < stamp_->at || now - stamp_->at >= safety_) return false;
    return unchanged();
}

bool AnswerAge::unchanged() const {
    // Two stamps taken while not live can be equal with epoch 0 although events were missed, so
    // equality alone proves nothing.
    if (!events_ || !stamp_ || !stamp_->version.live()) return false;
    return events_->version(kinds_) == stamp_->version;
}

}  // namespace kelvarin::capture
