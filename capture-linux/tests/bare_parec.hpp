// A bare parec on a monitor beside the product, read with the arrival time of each block: the
// reference for what the server had to give in the same seconds.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture::testing {

// Seconds from the start of `x` to the first 20 ms window in which the tone is present.
inline double leading_silence(const std::vector<float>& x, double hz) {
    constexpr std::size_t kWindow = 960;
    for (std::size_t i = 0; i + kWindow <= x.size(); i += kWindow / 4) {
        if (goertzel(&x[i], kWindow, hz, 48000) > 0.05) return i / 48000.0;
    }
    return static_cast<double>(x.size()) / 48000.0;
}

// When the tone `hz` first came to a bare parec on `device`, counted from its start.
class BareParec {
  public:
    using Clock = std::chrono::steady_clock;

    explicit BareParec(const std::string& device = "speakers.monitor", double hz = kSystemTone)
        : started_(Clock::now()), hz_(hz) {
        auto c =
            spawn_piped("/usr/bin/parec", {"--raw", "--device=" + device, "--format=float32le",
                                           "--rate=48000", "--channels=1", "--latency-msec=25"});
        EXPECT_TRUE(c);
        if (!c) return;
        child_.emplace(std::move(*c));
        reader_ = std::thread([this] { read(); });
    }
    ~BareParec() {
        if (child_) child_->process.kill();
        if (reader_.joinable()) reader_.join();
    }
    BareParec(const BareParec&) = delete;
    BareParec& operator=(const BareParec&) = delete;

    // Seconds from its start to the first sample of the tone, or nullopt; read once the reader
    // has set it (waited for) or ended.
    std::optional<double> tone_at() const {
        std::lock_guard lock(mutex_);
        return tone_at_;
    }
    Clock::time_point started() const { return started_; }

  private:
    void read() {
        std::vector<float> block(4800);
        std::vector<float> all;
        while (true) {
            const auto n = ::read(child_->out.get(), block.data(), block.size() * 4);
            if (n <= 0) return;
            const auto arrived = Clock::now();
            const std::size_t got = static_cast<std::size_t>(n) / 4;
            all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
            if (tone_at() || all.size() < 960) continue;
            const double lead = leading_silence(all, hz_);
            if (lead * 48000 < static_cast<double>(all.size()) - 960) {
                // The block ended at its arrival; the tone began `lead` into the capture.
                const double end = std::chrono::duration<double>(arrived - started_).count();
                std::lock_guard lock(mutex_);
                tone_at_ = end - (static_cast<double>(all.size()) / 48000.0 - lead);
            }
        }
    }
    const Clock::time_point started_;
    const double hz_;
    std::optional<PipedChild> child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::optional<double> tone_at_;
};

}  // namespace kelvarin::capture::testing
