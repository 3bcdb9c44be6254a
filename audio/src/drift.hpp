// Clock-drift correction of one mono 48 kHz source: a small cubic resampler with a fixed
// 480-frame input chunk, and the corrector that steers its ratio so that the source delivers
// 48000 samples per second of monotonic time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/audio/sample_rate.hpp"

namespace kelvarin::audio {

inline constexpr std::size_t kResampleChunk = 480;

// One channel, fixed input chunk, 4-point (cubic Lagrange) interpolation. A new ratio is
// ramped linearly across the next processed chunk. The ratio (output samples per input sample)
// may move to at most `max_relative` times, or at least 1/`max_relative` times, the initial one.
class Resampler {
  public:
    static std::expected<Resampler, std::string> create(double initial_ratio, double max_relative,
                                                        std::size_t chunk = kResampleChunk);

    // Refused (with an error text) when the target lies outside the allowed range.
    std::expected<void, std::string> set_ratio_ramped(double target);
    // Processes exactly one chunk and appends about chunk × ratio samples to `out`; returns how
    // many were appended.
    std::expected<std::size_t, std::string> process_chunk(std::span<const float> in,
                                                          std::vector<float>& out);

    double ratio() const { return target_; }
    // Most samples one chunk can produce at the largest allowed ratio.
    std::size_t max_output() const;

  private:
    Resampler(double initial, double max_relative, std::size_t chunk);

    static constexpr std::size_t kHistory = 3;
    static constexpr std::size_t kMaxChunk = 4096;

    double initial_;
    double max_relative_;
    std::size_t chunk_;
    double current_;
    double target_;
    // Position of the next output in `buf_` coordinates, carried across chunks.
    double pos_ = 1.0;
    // The last kHistory samples of the previous chunk followed by the current chunk.
    std::array<float, kHistory + kMaxChunk> buf_{};
};

// The rate of a source from its delivered count against the monotonic clock, robust against
// stalls. A block never arrives before it was captured, so within each second the arrival
// with the most samples for its time lies closest to the capture clock; the rate is the median
// of the slopes between such points five seconds apart over the last forty seconds. A stall
// and the burst after it leave those points where they were, and samples lost upstream move
// only the few slopes that span the loss.
class RateFit {
  public:
    explicit RateFit(double nominal) : nominal_(nominal) {}
    // A reading: `delivered` samples in all at `t` seconds. Returns true when it completed a
    // second, after which rate() may have changed.
    bool add(double t, double delivered);
    // Samples per second; absent until three seconds have been completed.
    std::optional<double> rate() const;

    static constexpr std::size_t kKeep = 40;
    static constexpr std::size_t kSpan = 5;

  private:
    struct Point {
        double t = 0.0;
        double excess = 0.0;  // delivered beyond the nominal rate's count
    };
    double nominal_;
    std::array<Point, kKeep> points_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    long second_ = -1;
    Point best_{};
};

// The drift corrector of one source; plain data so that tests and the segment close can read it.
struct DriftCorrector {
    static constexpr double kNominalRate = kSampleRate;

    static std::expected<DriftCorrector, std::string> create();

    // Counts and queues `input`, updates the correction ratio from the measured rate (`elapsed`
    // is the time since the source's first delivered block) and appends the output of every
    // whole chunk now available to `out`. The ratio follows the robust rate only, by at most
    // kMaxRatioStep per completed second; keeping the source in step with the frame clock
    // after a stall or a loss is the writer's placement's work (mixer.hpp), not a pitch change.
    std::expected<void, std::string> process(std::span<const float> input,
                                             std::chrono::nanoseconds elapsed,
                                             std::vector<float>& out);

    // Appends what is still held back at the end of the stream: the partial chunk in
    // `pending` and the interpolator's last input samples. The chunk is completed with silence
    // and only the output that stands for delivered input is kept. Afterwards the corrector
    // takes no more input.
    std::expected<void, std::string> flush(std::vector<float>& out);

    static constexpr double kMaxRatioStep = 1e-4;

    // Set at the first plausible rate estimate.
    bool anchor_set = false;
    double nominal_in_rate = kNominalRate;
    double out_rate = kNominalRate;
    double base_ratio = 1.0;
    // Output samples per input sample, last computed; reported at segment close.
    double ratio = 1.0;
    Resampler resampler;
    // Mono input not yet enough for a whole chunk.
    std::vector<float> pending;
    std::uint64_t total_in = 0;
    // Input that had arrived when the measurement clock started (the source's first block,
    // captured before that instant); not part of the measured rate.
    std::uint64_t origin_in = 0;
    std::uint64_t total_out = 0;
    double last_applied = 1.0;
    RateFit fit{kNominalRate};

  private:
    explicit DriftCorrector(Resampler r);
    std::expected<void, std::string> run_chunk(std::span<const float> chunk,
                                               std::vector<float>& out);
    void follow_measured_rate(std::chrono::nanoseconds elapsed);
};

}  // namespace kelvarin::audio
