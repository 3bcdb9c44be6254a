// Restarts come in steps: streams whose children die within one step are restarted together,
// and more steps than the window allows, with no recovery between them, are a crash loop that
// is given up.
#include "restart_pacer.hpp"

#include <algorithm>

namespace kelvarin::capture {

// Forgetting `delivering_since` keeps the dead child's running time from counting towards its
// replacement's recovery.
void RestartPacer::died(StreamKind kind, std::optional<std::string> why) {
    auto& s = of(kind);
    s.waiting = true;
    s.why = std::move(why);
    s.delivering_since.reset();
}

void RestartPacer::filled(StreamKind kind) {
    of(kind).waiting = false;
}

// `time_point::min()` means at once. With a step of 10 s and the microphone restarted at 100 s, a
// system stream dying at 103 s may join immediately, while a microphone dying again at 104 s waits
// until 110 s.
std::optional<RestartPacer::Clock::time_point> RestartPacer::next_step() const {
    if (!mic_.waiting && !system_.waiting) return std::nullopt;
    if (!last_) return Clock::time_point::min();
    if ((mic_.waiting && !last_->mic) || (system_.waiting && !last_->system))
        return Clock::time_point::min();
    return last_->at + step_;
}

RestartPacer::Step RestartPacer::take(Clock::time_point now) {
    bool mic = mic_.waiting, system = system_.waiting;
    Step step;
    if (!mic && !system) return step;
    const bool in_step = last_ && now - last_->at < step_;
    if (in_step) {
        // Streams that this step has not restarted yet join it; the others wait.
        mic = mic && !last_->mic;
        system = system && !last_->system;
        last_->mic = last_->mic || mic;
        last_->system = last_->system || system;
        // Counted under the time of the running step, so a joining stream uses up no further step
        // of the budget.
        count(last_->at, mic, system);
    } else {
        while (!steps_.empty() && now - steps_.front().at >= window_)
            steps_.erase(steps_.begin());
        // With a maximum of 3, the fourth step within the window gives up. The budget is shared,
        // so each stream waiting now is given up, whichever one used it.
        if (steps_.size() >= max_restarts_) {
            for (auto [dead, kind] :
                 {std::pair{mic, StreamKind::Mic}, std::pair{system, StreamKind::System}}) {
                if (!dead) continue;
                auto& s = of(kind);
                // Has to read the old flag before the next line sets it.
                step.newly_given_up = step.newly_given_up || !s.given_up;
                s.given_up = true;
                s.waiting = false;
                s.why.reset();
                step.given_up.push_back(kind);
            }
            gave_up_ = true;
            return step;
        }
        last_ = Done{now, mic, system};
        count(now, mic, system);
    }
    for (auto [dead, kind] :
         {std::pair{mic, StreamKind::Mic}, std::pair{system, StreamKind::System}}) {
        if (!dead) continue;
        auto& s = of(kind);
        s.waiting = false;
        step.restart.push_back(Restart{kind, std::move(s.why)});
        // A moved-from optional still holds a value, so it is cleared explicitly.
        s.why.reset();
    }
    return step;
}

void RestartPacer::count(Clock::time_point at, bool mic, bool system) {
    if (!mic && !system) return;
    // Entries are told apart by their time, so a stream joining a step is merged into the last
    // entry.
    if (steps_.empty() || steps_.back().at != at) steps_.push_back(Done{at, false, false});
    steps_.back().mic = steps_.back().mic || mic;
    steps_.back().system = steps_.back().system || system;
}

bool RestartPacer::counted(StreamKind kind) const {
    const bool mic = kind == StreamKind::Mic;
    return std::any_of(steps_.begin(), steps_.end(),
                       [&](const Done& d) { return mic ? d.mic : d.system; });
}

void RestartPacer::delivering(StreamKind kind, bool delivers, Clock::time_point now) {
    auto& s = of(kind);
    // Without a counted restart there is nothing to recover from, so no recovery is timed.
    if (!delivers || !counted(kind)) {
        s.delivering_since.reset();
        return;
    }
    // Starts the timing on first sight, and again if `now` lies before the stored start. With a
    // step of 10 s, a start at 100 s is confirmed by a call at 110 s or later.
    if (!s.delivering_since || now < *s.delivering_since) {
        s.delivering_since = now;
        return;
    }
    if (now - *s.delivering_since < step_) return;
    // Recovered: the next death starts a fresh count for this stream.
    const bool mic = kind == StreamKind::Mic;
    for (auto& d : steps_)
        (mic ? d.mic : d.system) = false;
    // A step shared with the other stream stays as long as that stream still counts in it.
    std::erase_if(steps_, [](const Done& d) { return !d.mic && !d.system; });
    s.delivering_since.reset();
}

// The earlier of the two due times, or nothing when neither stream is being timed.
std::optional<RestartPacer::Clock::time_point> RestartPacer::next_recovery() const {
    std::optional<Clock::time_point> at;
    for (const auto* s : {&mic_, &system_}) {
        if (!s->delivering_since) continue;
        const auto due = *s->delivering_since + step_;
        at = at ? std::min(*at, due) : due;
    }
    return at;
}

// Clears only the give-up flags, so a later give-up is news again. Counted steps stay until
// `delivering` clears them or `take` drops them by age.
void RestartPacer::recovered() {
    gave_up_ = false;
    mic_.given_up = false;
    system_.given_up = false;
}

}  // namespace kelvarin::capture
