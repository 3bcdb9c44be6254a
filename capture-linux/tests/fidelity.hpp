// What a listener hears in a recording made against a real sound server, measured on the
// decoded file: the pitch of every second, the marks of a gated stimulus on both channels and
// how far apart the channels are. The same seconds are recorded by two bare `parec` processes
// for comparison, optionally under a load generator of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "child_fixtures.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/audio/sample_rate.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture::testing {

inline constexpr unsigned kFidelityRate = audio::kSampleRate;
// The stimulus: every second 0.9 s of tone, then 0.1 s of silence (the mark).
inline constexpr double kMarkPeriod = 1.0;
inline constexpr double kToneLength = 0.9;

// The cores this process may run on (a CPU set or affinity may give it fewer than the machine
// has).
inline unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Busy threads at normal priority, twice the number of usable cores, for as long as it lives.
class LoadGenerator {
  public:
    LoadGenerator() {
        const unsigned n = 2 * usable_cores();
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    for (int k = 0; k < 10000; ++k)
                        x = x + static_cast<std::uint64_t>(k);
            });
        }
    }
    ~LoadGenerator() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    LoadGenerator(const LoadGenerator&) = delete;
    LoadGenerator& operator=(const LoadGenerator&) = delete;
    std::size_t threads() const { return threads_.size(); }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The machine's load average over the last minute, as uptime shows it.
inline double load_average() {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    f >> one;
    return one;
}

// Phase of one frequency over a Hann-windowed stretch.
inline std::complex<double> phasor(const std::vector<float>& x, std::size_t from, std::size_t n,
                                   double hz) {
    const auto step = std::polar(1.0, -2 * std::numbers::pi * hz / kFidelityRate);
    const auto wstep = std::polar(1.0, 2 * std::numbers::pi / static_cast<double>(n - 1));
    auto rot =
        std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(from) / kFidelityRate);
    std::complex<double> w = 1.0, acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc += 0.5 * (1 - w.real()) * static_cast<double>(x[from + i]) * rot;
        rot *= step;
        w *= wstep;
    }
    return acc;
}

// The frequency of a tone near `nominal` in [from, from + n): the loudest 1 Hz step within
// ±3 %, refined by the phase advance from one 100 ms piece of the stretch to the next (the
// median of those).
inline double measure_pitch(const std::vector<float>& x, std::size_t from, std::size_t n,
                            double nominal) {
    double coarse = nominal, best = -1;
    for (double f = std::floor(nominal * 0.97); f <= nominal * 1.03; f += 1.0) {
        const double a = std::abs(phasor(x, from, n, f));
        if (a > best) best = a, coarse = f;
    }
    constexpr std::size_t kPiece = kFidelityRate / 10;
    std::vector<double> fine;
    for (std::size_t k = 0; (k + 2) * kPiece <= n; ++k) {
        const auto p1 = phasor(x, from + k * kPiece, kPiece, coarse);
        const auto p2 = phasor(x, from + (k + 1) * kPiece, kPiece, coarse);
        fine.push_back(coarse + std::arg(p2 / p1) / (2 * std::numbers::pi * 0.1));
    }
    std::sort(fine.begin(), fine.end());
    return fine[fine.size() / 2];
}

// The envelope of a recording: the peak of each millisecond.
inline std::vector<double> millisecond_peaks(const std::vector<float>& x) {
    constexpr std::size_t kWin = kFidelityRate / 1000;
    std::vector<double> env(x.size() / kWin);
    for (std::size_t k = 0; k < env.size(); ++k) {
        double peak = 0;
        for (std::size_t i = 0; i < kWin; ++i)
            peak = std::max(peak, std::abs(static_cast<double>(x[k * kWin + i])));
        env[k] = peak;
    }
    return env;
}

// Start times (s) of the silences of a gated tone, from its envelope: the first of 20 quiet
// milliseconds after 20 loud ones. A hole that a recorder pads into the tone is found as well,
// as an extra mark.
inline std::vector<double> gap_onsets(const std::vector<double>& env) {
    std::vector<double> onsets;
    // The encoder's tail at the end of a tone may take a few milliseconds to fall from loud
    // to quiet: those lie between the two stretches. The tones peak at 0.49; the mixed system
    // channel's millisecond peak is 0.25 where its 440 Hz crosses zero, and the encoder takes
    // that down to about 0.18 now and then (16 of 51,000 ms in one minute): a loud threshold
    // at 0.2 lost a mark whenever such a millisecond fell before it. The encoder leaves up to
    // about 0.09 in the silence.
    constexpr std::size_t kTail = 4;
    constexpr double kLoud = 0.15;
    constexpr double kQuiet = 0.12;
    for (std::size_t k = 20 + kTail; k + 20 < env.size(); ++k) {
        bool loud_before = true, quiet_after = true;
        for (std::size_t j = k - 20 - kTail; j < k - kTail; ++j)
            loud_before = loud_before && env[j] > kLoud;
        for (std::size_t j = k; j < k + 20; ++j)
            quiet_after = quiet_after && env[j] < kQuiet;
        if (loud_before && quiet_after) {
            onsets.push_back(static_cast<double>(k) / 1000.0);
            k += 20;
        }
    }
    return onsets;
}

// A 16-bit stereo WAV: the left channel 1000 Hz, the right 440 Hz, both silent for the last
// 0.1 s of every second (the marks whose positions show the channels' alignment).
inline std::filesystem::path gated_stereo(const std::filesystem::path& path, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * kFidelityRate);
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + frames * 4);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(kFidelityRate);
    u32(kFidelityRate * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kFidelityRate;
        const double gate = std::fmod(t, kMarkPeriod) < kToneLength ? 1.0 : 0.0;
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(16000 * gate * std::sin(2 * std::numbers::pi * 1000 * t))));
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(16000 * gate * std::sin(2 * std::numbers::pi * 440 * t))));
    }
    return path;
}

// Raw float32 samples as parec writes them; with two channels, their mean (as the system
// audio is reduced).
inline std::vector<float> read_raw(const std::filesystem::path& path, std::size_t channels) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> all(bytes.size() / 4);
    std::memcpy(all.data(), bytes.data(), all.size() * 4);
    if (channels == 1) return all;
    std::vector<float> mono(all.size() / channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c)
            sum += all[i * channels + c];
        mono[i] = sum / static_cast<float>(channels);
    }
    return mono;
}

// What one recording of the stimulus sounds like.
struct Fidelity {
    std::size_t seconds = 0;   // seconds whose pitch was measured
    double worst_pitch = 0;    // largest |relative error| of one second, either channel
    double median_pitch = 0;   // larger |median relative error| of the two channels
    double offset_spread = 0;  // 5th to 95th percentile of the channel offset, s
    double offset_median = 0;  // s
    std::size_t left_marks = 0, right_marks = 0;
    // Intervals between consecutive marks that are not one period: a mark lost, doubled, or a
    // hole padded into the tone.
    std::size_t bad_intervals = 0;
    std::string trace;

    std::string line(const char* who) const {
        return fmt::format(
            "{:8}: pitch worst {:.3f} %, median {:.3f} % over {} s; offset spread {:.1f} ms "
            "(median {:.1f} ms); marks {}/{}, {} intervals off",
            who, worst_pitch * 100, median_pitch * 100, seconds, offset_spread * 1000,
            offset_median * 1000, left_marks, right_marks, bad_intervals);
    }
};

// Measures from `skip` seconds on: the left channel carries 1000 Hz, the right 440 Hz (with
// 1000 Hz mixed in at the same level for the system channel), both gated alike.
inline Fidelity measure(const std::vector<float>& left, const std::vector<float>& right,
                        double skip) {
    Fidelity r;
    // A recording that stops in the middle of a tone ends with the frames written up to the
    // moment it was stopped, whose last samples had not come yet: the quiet there is the end
    // of the recording, not a mark of the stimulus.
    constexpr double kEndQuiet = 0.1;
    const double end = static_cast<double>(std::min(left.size(), right.size())) / kFidelityRate;
    auto after = [&](std::vector<double> v) {
        std::erase_if(v, [&](double t) { return t < skip || t > end - kEndQuiet; });
        return v;
    };
    const auto lenv = millisecond_peaks(left), renv = millisecond_peaks(right);
    const auto lm = after(gap_onsets(lenv));
    const auto rm = after(gap_onsets(renv));
    r.left_marks = lm.size();
    r.right_marks = rm.size();
    r.trace += " marks L";
    for (double t : lm)
        r.trace += fmt::format(" {:.3f}", t);
    r.trace += " R";
    for (double t : rm)
        r.trace += fmt::format(" {:.3f}", t);
    r.trace += "\n";
    // Where an interval is off, the channel's envelope (peak per millisecond, in hundredths)
    // where the next mark was due shows what became of it: a short hole before it, a stretch
    // dropped, or a mark that came early or late.
    auto envelope = [](const std::vector<double>& env, double at) {
        std::string out;
        const auto due = static_cast<std::ptrdiff_t>(at * 1000);
        for (auto k = std::max<std::ptrdiff_t>(due - 60, 0);
             k < due + 40 && k < static_cast<std::ptrdiff_t>(env.size()); ++k)
            out += fmt::format(" {:.0f}", env[static_cast<std::size_t>(k)] * 100);
        return out;
    };
    for (const auto* m : {&lm, &rm}) {
        const auto& x = m == &lm ? lenv : renv;
        for (std::size_t i = 1; i < m->size(); ++i) {
            if (std::abs((*m)[i] - (*m)[i - 1] - kMarkPeriod) <= 0.02) continue;
            r.bad_intervals += 1;
            const double due = (*m)[i - 1] + kMarkPeriod;
            r.trace += fmt::format(" {} {:.3f} -> {:.3f}; from {:.3f}:{}\n", m == &lm ? "L" : "R",
                                   (*m)[i - 1], (*m)[i], due - 0.06, envelope(x, due));
        }
    }

    // Pitch in the tone after each left mark: it runs from the mark's end (0.1 s) to the
    // next mark, well inside that stretch.
    std::vector<double> ldev, rdev;
    const std::size_t n = kFidelityRate * 7 / 10;
    for (double g : lm) {
        const auto from = static_cast<std::size_t>((g + 0.15) * kFidelityRate);
        if (from + n > left.size() || from + n > right.size()) break;
        const double pl = measure_pitch(left, from, n, 1000);
        const double pr = measure_pitch(right, from, n, 440);
        ldev.push_back(pl / 1000 - 1);
        rdev.push_back(pr / 440 - 1);
        r.trace += fmt::format(" {:.0f}s:{:.2f}/{:.2f}", g, pl, pr);
    }
    r.seconds = ldev.size();
    for (auto* dev : {&ldev, &rdev}) {
        if (dev->empty()) continue;
        for (double v : *dev)
            r.worst_pitch = std::max(r.worst_pitch, std::abs(v));
        std::sort(dev->begin(), dev->end());
        r.median_pitch = std::max(r.median_pitch, std::abs((*dev)[dev->size() / 2]));
    }

    // The offset of each left mark to the nearest right one, modulo the mark period, so that
    // a padded stretch that shifts one channel cannot pass for a jump of a whole period.
    std::vector<double> offsets;
    for (double l : lm) {
        if (rm.empty()) break;
        auto it = std::min_element(rm.begin(), rm.end(), [&](double a, double b) {
            return std::abs(a - l) < std::abs(b - l);
        });
        double d = std::fmod(*it - l, kMarkPeriod);
        if (d > kMarkPeriod / 2) d -= kMarkPeriod;
        if (d < -kMarkPeriod / 2) d += kMarkPeriod;
        offsets.push_back(d);
    }
    if (!offsets.empty()) {
        std::sort(offsets.begin(), offsets.end());
        r.offset_spread = offsets[offsets.size() * 95 / 100] - offsets[offsets.size() * 5 / 100];
        r.offset_median = offsets[offsets.size() / 2];
    }
    return r;
}

// The microphone is the left channel of the output (a remap of its monitor), so both channels
// carry the same marks at the same instants of the server's clock.
inline void remap_left_as_microphone(SoundPeer& peer) {
    peer.pactl({"load-module", "module-remap-source", "source_name=micl", "master=speakers.monitor",
                "master_channel_map=front-left", "channel_map=mono",
                "source_properties=device.description=MicL"});
    peer.pactl({"set-default-source", "micl"});
}

// Records `seconds` of the gated stimulus with the product and, in the same seconds, with two
// bare parec processes (the microphone and the output's monitor); measures both from the
// fifth second on and prints them side by side. Returns (product, parec).
inline std::pair<Fidelity, Fidelity> record_product_and_parec(SoundPeer& peer, double seconds,
                                                              const std::string& label,
                                                              SoundTools tools = {}) {
    remap_left_as_microphone(peer);
    const auto stimulus = gated_stereo(peer.dir() / "gated.wav", seconds + 6);
    const auto segment = peer.dir() / "seg" / "seg-000.ogg";

    if (!tools.parec) tools.parec = "/usr/bin/parec";
    if (!tools.pactl) tools.pactl = "/usr/bin/pactl";
    auto pids = std::make_shared<CapturePids>();
    auto backend = LinuxCapture::create(tools, pids);
    EXPECT_TRUE(backend);
    if (!backend) return {};
    (*backend)->set_supervisor_timing(peer_timing());
    audio::OggOpusRecorder rec(std::move(*backend), std::make_shared<audio::OggOpusJoiner>());

    auto bare = [&](const std::string& device, int channels, const std::filesystem::path& out) {
        auto child = spawn_piped(
            "/bin/sh", {"-c", fmt::format("exec /usr/bin/parec --device={} --format=float32le "
                                          "--rate=48000 --channels={} --latency-msec=25 --raw > {}",
                                          device, channels, out.string())});
        EXPECT_TRUE(child) << (child ? "" : child.error().display());
        return child ? std::move(*child) : PipedChild{};
    };
    log::Capture logs;
    const double load_before = load_average();
    auto started = rec.start_segment(segment);
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) return {};
    auto parec_mic = bare("micl", 1, peer.dir() / "parec-mic.f32");
    auto parec_sys = bare("speakers.monitor", 2, peer.dir() / "parec-sys.f32");
    auto play = spawn_piped("/usr/bin/paplay", {"--device=speakers", stimulus.string()});
    EXPECT_TRUE(play);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1));
    const double load_after = load_average();
    auto closed = rec.close_segment();
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().display());
    parec_mic.process.kill();
    parec_sys.process.kill();
    if (play) play->process.kill();

    auto d = decode_opus(segment);
    const auto product = measure(d.left, d.right, 5.0);
    const auto parec = measure(read_raw(peer.dir() / "parec-mic.f32", 1),
                               read_raw(peer.dir() / "parec-sys.f32", 2), 5.0);
    std::string segment_line;
    for (const auto& l : logs.lines())
        if (l.text.find("uzavřen:") != std::string::npos) segment_line = l.text;
    report_figures(fmt::format("{} (load average {:.2f} -> {:.2f})\n  {}\n  {}", label, load_before,
                               load_after, product.line("product"), parec.line("parec")));
    std::printf("  %s\n", segment_line.c_str());
    // Kept for a listener: the product's segment and bare parec's recordings of the run.
    if (const char* keep = std::getenv("KELVARIN_FIDELITY_KEEP")) {
        const std::filesystem::path to = keep;
        std::error_code ec;
        std::filesystem::create_directories(to, ec);
        for (const char* name : {"parec-mic.f32", "parec-sys.f32"})
            std::filesystem::copy_file(peer.dir() / name, to / name,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::copy_file(segment, to / "product.ogg",
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (std::getenv("KELVARIN_FIDELITY_TRACE")) {
        std::printf("product:%s\nparec:%s\n", product.trace.c_str(), parec.trace.c_str());
        for (const auto& l : logs.lines())
            std::printf("  log: %s\n", l.text.c_str());
    }
    std::fflush(stdout);
    return {product, parec};
}

// Whether the sound server itself lost or repeated sound in these seconds: bare parec found
// marks missing or doubled, or its channels moved apart.
inline bool server_lost_sound(const Fidelity& parec) {
    return parec.bad_intervals > 0 || parec.offset_spread > 0.022;
}

// The machine's CPU time so far (from /proc/stat, in clock ticks): all of it, the idle part
// and what this test process used (every thread of it, the load generator's among them).
struct CpuTimes {
    std::uint64_t total = 0, idle = 0, own = 0;

    static CpuTimes now() {
        CpuTimes c;
        std::ifstream f("/proc/stat");
        std::string cpu;
        f >> cpu;
        std::uint64_t v = 0;
        for (int i = 0; i < 8 && f >> v; ++i) {
            c.total += v;
            if (i == 3 || i == 4) c.idle += v;  // idle, iowait
        }
        // utime and stime are the 14th and 15th fields, after the parenthesised name.
        std::ifstream self("/proc/self/stat");
        std::string line;
        std::getline(self, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14) c.own += std::stoull(field);
        return c;
    }
};

// The share of the machine's CPU time between two readings that was busy, and the share that
// others than this test process kept busy.
inline double busy_share(const CpuTimes& a, const CpuTimes& b) {
    if (b.total <= a.total) return 0.0;
    return 1.0 - static_cast<double>(b.idle - a.idle) / static_cast<double>(b.total - a.total);
}
inline double others_share(const CpuTimes& a, const CpuTimes& b) {
    if (b.total <= a.total) return 0.0;
    const double own = static_cast<double>(b.own - a.own) / static_cast<double>(b.total - a.total);
    return std::max(busy_share(a, b) - own, 0.0);
}

// The share of the machine's CPU time that was busy over the next second.
inline double cpu_busy_share() {
    const auto a = CpuTimes::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return busy_share(a, CpuTimes::now());
}

// A recording is judged whatever else the machine does: the product must hold beside other
// work, so the load is printed with the figures, never a reason to skip. Only a sound server
// that lost sound itself, as bare parec recording the same seconds shows, leaves nothing to
// judge the product against.
inline void skip_unless_the_server_kept_the_sound(const Fidelity& product, const Fidelity& parec) {
    if (skip_forced())
        GTEST_SKIP() << "the skip path is forced (" << kForceSkipEnv << "=1):\n  "
                     << parec.line("parec") << "\n  " << product.line("product");
    if (server_lost_sound(parec))
        GTEST_SKIP() << "the sound server itself lost sound in these seconds, so bare parec "
                        "has nothing whole to compare with:\n  "
                     << parec.line("parec") << "\n  " << product.line("product");
}

// The figures a listener would notice, judged on the product's recording.
inline void expect_faithful(const Fidelity& f, std::size_t min_seconds) {
    EXPECT_GE(f.seconds, min_seconds) << f.trace;
    EXPECT_LT(f.worst_pitch, 0.002) << f.trace;
    EXPECT_LT(f.median_pitch, 0.0005) << f.trace;
    // Each mark is found to the millisecond, and an offset is the difference of two marks: a
    // true 20 ms may read as up to 22.
    constexpr double kOffsetResolution = 0.002;
    EXPECT_LE(f.offset_spread, 0.020 + kOffsetResolution) << f.trace;
    EXPECT_LT(std::abs(f.offset_median), 0.050);
    EXPECT_EQ(f.bad_intervals, 0u) << f.trace;
    EXPECT_GE(f.left_marks, min_seconds);
    EXPECT_GE(f.right_marks, min_seconds);
}

// The product judged beside bare parec of the same seconds: skipped (and nothing else judged)
// when the server itself lost sound, else held to what a listener would notice. A skip inside a
// helper returns from the helper only, so the judgement waits for its answer here.
inline void judge_against_parec(const Fidelity& product, const Fidelity& parec,
                                std::size_t min_seconds) {
    skip_unless_the_server_kept_the_sound(product, parec);
    if (::testing::Test::IsSkipped()) return;
    expect_faithful(product, min_seconds);
}

// 60 s of the product and bare parec while busy threads of the test's own compete with them;
// judged unless the sound server itself lost sound.
inline void expect_faithful_under_load(SoundPeer& peer, const std::string& what) {
    const double busy = cpu_busy_share();
    const auto from = CpuTimes::now();
    std::pair<Fidelity, Fidelity> result;
    {
        LoadGenerator load;
        result = record_product_and_parec(
            peer, 60, fmt::format("{} under load ({} busy threads), 60 s", what, load.threads()));
    }
    const double others = others_share(from, CpuTimes::now());
    const auto& [product, parec] = result;
    std::printf("  machine %.0f %% busy before; other work kept %.0f %% of it busy meanwhile\n",
                busy * 100, others * 100);
    std::fflush(stdout);
    judge_against_parec(product, parec, 50);
}

}  // namespace kelvarin::capture::testing
