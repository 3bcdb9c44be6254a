// Restarts come in steps: streams whose children die within one step are restarted together,
// and more steps than the window allows are a crash loop that is given up.
#include "restart_pacer.hpp"

namespace kelvarin::capture {

void RestartPacer::died(StreamKind kind, std::optional<std::string> why) {
    auto& s = of(kind);
    s.waiting = true;
    s.why = std::move(why);
}

void RestartPacer::filled(StreamKind kind) {
    of(kind).waiting = false;
}

std::optional<RestartPacer::Clock::time_point> RestartPacer::next_step() const {
    if (!mic_.waiting && !system_.waiting) return std::nullopt;
    if (steps_.empty()) return Clock::time_point::min();
    const auto& last = steps_.back();
    if ((mic_.waiting && !last.mic) || (system_.waiting && !last.system))
        return Clock::time_point::min();
    return last.at + step_;
}

RestartPacer::Step RestartPacer::take(Clock::time_point now) {
    bool mic = mic_.waiting, system = system_.waiting;
    Step step;
    if (!mic && !system) return step;
    const bool in_step = !steps_.empty() && now - steps_.back().at < step_;
    if (in_step) {
        // Streams that this step has not restarted yet join it; the others wait.
        auto& last = steps_.back();
        mic = mic && !last.mic;
        system = system && !last.system;
        last.mic = last.mic || mic;
        last.system = last.system || system;
    } else {
        while (!steps_.empty() && now - steps_.front().at >= window_)
            steps_.erase(steps_.begin());
        if (steps_.size() >= max_restarts_) {
            for (auto [dead, kind] :
                 {std::pair{mic, StreamKind::Mic}, std::pair{system, StreamKind::System}}) {
                if (!dead) continue;
                auto& s = of(kind);
                step.newly_given_up = step.newly_given_up || !s.given_up;
                s.given_up = true;
                s.waiting = false;
                s.why.reset();
                step.given_up.push_back(kind);
            }
            gave_up_ = true;
            return step;
        }
        steps_.push_back(Done{now, mic, system});
    }
    for (auto [dead, kind] :
         {std::pair{mic, StreamKind::Mic}, std::pair{system, StreamKind::System}}) {
        if (!dead) continue;
        auto& s = of(kind);
        s.waiting = false;
        step.restart.push_back(Restart{kind, std::move(s.why)});
        s.why.reset();
    }
    return step;
}

void RestartPacer::recovered() {
    gave_up_ = false;
    mic_.given_up = false;
    system_.given_up = false;
}

}  // namespace kelvarin::capture
