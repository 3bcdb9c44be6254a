#include "drift.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::audio {
namespace {

constexpr double kMaxRelativeRatio = 1.04;
constexpr std::size_t kPendingCapacity = 1920;
// Below this much elapsed time the rate measurement is too noisy to act on.
constexpr std::chrono::nanoseconds kWarmUp = std::chrono::milliseconds(1500);
constexpr double kImplausibleLow = 0.5;
constexpr double kImplausibleHigh = 2.0;
// 1000 ppm: ten times what a sound card's crystal is off by.
constexpr double kMaxClockDeviation = 0.001;
constexpr double kRatioEpsilon = 1e-9;
constexpr const char* kDriftTarget = log::target::kAudio;
// Input samples the interpolator holds back from one chunk to the next: each output point
// needs two samples after it.
constexpr std::size_t kInterpolatorDelay = 2;

}  // namespace

Resampler::Resampler(double initial, double max_relative, std::size_t chunk)
    : initial_(initial),
      max_relative_(max_relative),
      chunk_(chunk),
      current_(initial),
      target_(initial) {}

std::expected<Resampler, std::string> Resampler::create(double initial_ratio, double max_relative,
                                                        std::size_t chunk) {
    if (!(initial_ratio > 0.0) || !std::isfinite(initial_ratio))
        return std::unexpected(fmt::format("neplatný počáteční poměr {}", initial_ratio));
    if (!(max_relative >= 1.0) || !std::isfinite(max_relative))
        return std::unexpected(fmt::format("neplatný rozsah poměru {}", max_relative));
    if (chunk == 0 || chunk > kMaxChunk)
        return std::unexpected(fmt::format("neplatná délka bloku {}", chunk));
    return Resampler(initial_ratio, max_relative, chunk);
}

std::size_t Resampler::max_output() const {
    return static_cast<std::size_t>(
               std::ceil(static_cast<double>(chunk_) * initial_ * max_relative_)) +
           2;
}

std::expected<void, std::string> Resampler::set_ratio_ramped(double target) {
    const double low = initial_ / max_relative_;
    const double high = initial_ * max_relative_;
    if (!std::isfinite(target) || target < low || target > high)
        return std::unexpected(
            fmt::format("poměr {:.6} je mimo povolený rozsah {:.6}–{:.6}", target, low, high));
    target_ = target;
    return {};
}

std::expected<std::size_t, std::string> Resampler::process_chunk(std::span<const float> in,
                                                                 std::vector<float>& out) {
    if (in.size() != chunk_)
        return std::unexpected(fmt::format("blok má {} vzorků, čekám {}", in.size(), chunk_));
    std::copy(in.begin(), in.end(), buf_.begin() + kHistory);

    // Output positions run over [1, chunk + 1) in buffer coordinates: every point has one
    // sample before and two after it, which delays the output by two input samples. The
    // ratio moves linearly from current to target across the chunk.
    const double n = static_cast<double>(chunk_);
    const double end = n + 1.0;
    const double from = current_;
    const double delta = target_ - current_;
    const std::size_t before = out.size();
    double pos = pos_;
    // A ratio that does not move across the chunk (the usual case between two adjustments)
    // gives the same step for every point: the per-point division is left out.
    const double steady_step = delta == 0.0 ? 1.0 / from : 0.0;
    while (pos < end) {
        const auto i = static_cast<std::size_t>(pos);
        const double x = pos - static_cast<double>(i);
        const double y0 = buf_[i - 1], y1 = buf_[i], y2 = buf_[i + 1], y3 = buf_[i + 2];
        const double a1 = -y0 / 3.0 - y1 / 2.0 + y2 - y3 / 6.0;
        const double a2 = (y0 + y2) / 2.0 - y1;
        const double a3 = (y1 - y2) / 2.0 + (y3 - y0) / 6.0;
        out.push_back(static_cast<float>(((a3 * x + a2) * x + a1) * x + y1));
        if (delta == 0.0) {
            pos += steady_step;
        } else {
            const double ratio = from + delta * ((pos - 1.0) / n);
            pos += 1.0 / ratio;
        }
    }
    pos_ = pos - n;
    current_ = target_;
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(chunk_),
              buf_.begin() + static_cast<std::ptrdiff_t>(chunk_ + kHistory), buf_.begin());
    return out.size() - before;
}

bool RateFit::add(double t, double delivered) {
    const Point p{t, delivered - nominal_ * t};
    const auto second = static_cast<long>(std::floor(t));
    bool completed = false;
    if (second != second_) {
        if (second_ >= 0) {
            points_[next_] = best_;
            next_ = (next_ + 1) % kKeep;
            count_ = std::min(count_ + 1, kKeep);
            completed = true;
        }
        second_ = second;
        best_ = p;
    } else if (p.excess > best_.excess) {
        best_ = p;
    }
    return completed;
}

std::optional<double> RateFit::rate() const {
    if (count_ < 3) return std::nullopt;
    const std::size_t span = std::min(kSpan, count_ - 1);
    // Oldest first.
    auto at = [&](std::size_t i) { return points_[(next_ + kKeep - count_ + i) % kKeep]; };
    std::array<double, kKeep> slopes{};
    std::size_t n = 0;
    for (std::size_t i = span; i < count_; ++i) {
        const Point a = at(i - span), b = at(i);
        if (b.t - a.t > 0.5) slopes[n++] = (b.excess - a.excess) / (b.t - a.t);
    }
    if (n == 0) return std::nullopt;
    auto mid = slopes.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(slopes.begin(), mid, slopes.begin() + static_cast<std::ptrdiff_t>(n));
    return nominal_ + *mid;
}

DriftCorrector::DriftCorrector(Resampler r) : resampler(std::move(r)) {
    pending.reserve(kPendingCapacity);
}

std::expected<DriftCorrector, std::string> DriftCorrector::create() {
    auto r = Resampler::create(1.0, kMaxRelativeRatio, kResampleChunk);
    if (!r) return std::unexpected(r.error());
    return DriftCorrector(std::move(*r));
}

std::expected<void, std::string> DriftCorrector::run_chunk(std::span<const float> chunk,
                                                           std::vector<float>& out) {
    auto n = resampler.process_chunk(chunk, out);
    if (!n) return std::unexpected(fmt::format("převzorkování selhalo: {}", n.error()));
    total_out += *n;
    return {};
}

// Moves the ratio towards the one the delivered samples measure, in bounded steps, once the
// fit has a whole second and the measured rate is plausible.
void DriftCorrector::follow_measured_rate(std::chrono::nanoseconds elapsed) {
    const std::uint64_t delivered = total_in > origin_in ? total_in - origin_in : 0;
    if (delivered > 0) {
        const double t = std::chrono::duration<double>(elapsed).count();
        const bool second_done = fit.add(t, static_cast<double>(delivered));
        const double measured = static_cast<double>(delivered) / t;
        if (elapsed < kWarmUp) {
            // too early to judge
        } else if (measured < kImplausibleLow * nominal_in_rate ||
                   measured > kImplausibleHigh * nominal_in_rate) {
            log::debug(kDriftTarget,
                       "nevěrohodná vzorkovací frekvence {:.0f} Hz (nominálně {:.0f} Hz) — korekci "
                       "driftu přeskakuji",
                       measured, nominal_in_rate);
        } else if (const auto rate = fit.rate(); second_done && rate && *rate > 0.0) {
            anchor_set = true;
            // Within what a crystal-clocked sound card can be off by: a source that seems
            // slower than that is losing samples (a loaded sound server skips cycles), which
            // the writer pads as silence; stretching it instead would be heard as pitch.
            const double low = base_ratio / (1 + kMaxClockDeviation);
            const double high = base_ratio * (1 + kMaxClockDeviation);
            const double target = std::clamp(out_rate / *rate, low, high);
            ratio += std::clamp(target - ratio, -kMaxRatioStep, kMaxRatioStep);
        }
    }
}

std::expected<void, std::string> DriftCorrector::process(std::span<const float> input,
                                                         std::chrono::nanoseconds elapsed,
                                                         std::vector<float>& out) {
    total_in += input.size();

    follow_measured_rate(elapsed);

    if (std::abs(ratio - last_applied) > kRatioEpsilon) {
        if (auto set = resampler.set_ratio_ramped(ratio); !set) {
            pending.insert(pending.end(), input.begin(), input.end());
            return std::unexpected(fmt::format("poměr převzorkování: {}", set.error()));
        }
        last_applied = ratio;
    }

    // Whole chunks straight from the input where possible, so that `pending` never holds
    // more than one chunk's remainder and the push path does not grow it.
    std::size_t done = 0;
    while (pending.size() - done >= kResampleChunk) {
        auto r = run_chunk(std::span(pending).subspan(done, kResampleChunk), out);
        done += kResampleChunk;
        if (!r) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
            pending.insert(pending.end(), input.begin(), input.end());
            return r;
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));

    std::span<const float> rest = input;
    if (!pending.empty()) {
        const std::size_t need = kResampleChunk - pending.size();
        if (rest.size() < need) {
            pending.insert(pending.end(), rest.begin(), rest.end());
            return {};
        }
        pending.insert(pending.end(), rest.begin(),
                       rest.begin() + static_cast<std::ptrdiff_t>(need));
        rest = rest.subspan(need);
        auto r = run_chunk(pending, out);
        pending.clear();
        if (!r) {
            pending.insert(pending.end(), rest.begin(), rest.end());
            return r;
        }
    }
    while (rest.size() >= kResampleChunk) {
        auto r = run_chunk(rest.first(kResampleChunk), out);
        rest = rest.subspan(kResampleChunk);
        if (!r) {
            pending.insert(pending.end(), rest.begin(), rest.end());
            return r;
        }
    }
    pending.insert(pending.end(), rest.begin(), rest.end());
    return {};
}

std::expected<void, std::string> DriftCorrector::flush(std::vector<float>& out) {
    if (total_in == 0) return {};
    std::size_t done = 0;
    while (pending.size() - done >= kResampleChunk) {
        if (auto r = run_chunk(std::span(pending).subspan(done, kResampleChunk), out); !r) return r;
        done += kResampleChunk;
    }
    const std::size_t rest = pending.size() - done;
    std::vector<float> chunk(kResampleChunk, 0.0f);
    std::copy(pending.begin() + static_cast<std::ptrdiff_t>(done), pending.end(), chunk.begin());
    pending.clear();
    std::vector<float> tail;
    tail.reserve(2 * resampler.max_output());
    const auto owed = static_cast<std::size_t>(
        std::lround(static_cast<double>(rest + kInterpolatorDelay) * resampler.ratio()));
    // A remainder of nearly a chunk leaves its last samples to one more chunk of silence.
    for (int k = 0; k < 2 && tail.size() < owed; ++k) {
        auto n = resampler.process_chunk(chunk, tail);
        if (!n) return std::unexpected(fmt::format("převzorkování selhalo: {}", n.error()));
        std::fill(chunk.begin(), chunk.end(), 0.0f);
    }
    const std::size_t keep = std::min(owed, tail.size());
    out.insert(out.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(keep));
    total_out += keep;
    return {};
}

}  // namespace kelvarin::audio
