// Where each segment of a paused and resumed recording begins and ends in what the server
// gave, against bare `parec` processes started and stopped at the same clicks. A parec on each
// device runs for the whole test as the reference; the sources play never-repeating noise, so
// that cross-correlation places any stretch of a recording in the reference to the sample.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_fixtures.hpp"
#include "events.hpp"
#include "fidelity.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture::testing {

using JoinClock = std::chrono::steady_clock;
inline constexpr double kJoinRate = 48000.0;

// A parec of one device into memory, with the monotonic instant its first sample was captured
// at the latest: the earliest of (arrival − samples so far) over its blocks.
// Runs `product` on this thread and each of `bare` on a thread of its own, all released at one
// instant: the bare parecs start (or stop) at the product's click, not before it, and the time
// one spawn takes on a busy machine is not counted against the other.
inline void at_once(const std::function<void()>& product,
                    const std::vector<std::function<void()>>& bare) {
    std::latch go(static_cast<std::ptrdiff_t>(bare.size()) + 1);
    std::vector<std::thread> threads;
    for (const auto& b : bare)
        threads.emplace_back([&go, &b] {
            go.arrive_and_wait();
            b();
        });
    go.arrive_and_wait();
    product();
    for (auto& t : threads)
        t.join();
}

class ParecRun {
  public:
    explicit ParecRun(const std::string& device) : started_(JoinClock::now()) {
        auto c =
            spawn_piped("/usr/bin/parec", {"--raw", "--device=" + device, "--format=float32le",
                                           "--rate=48000", "--channels=1", "--latency-msec=25"});
        EXPECT_TRUE(c) << (c ? "" : c.error().display());
        if (!c) return;
        child_.emplace(std::move(*c));
        reader_ = std::thread([this] { read(); });
    }
    ~ParecRun() { stop(); }
    ParecRun(const ParecRun&) = delete;
    ParecRun& operator=(const ParecRun&) = delete;

    // Kills it as the product's stop kills its children, then reads what the pipe still held.
    void stop() {
        if (child_) child_->process.kill();
        if (reader_.joinable()) reader_.join();
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    // Seconds on the monotonic clock (its epoch) at which sample 0 was captured at the latest.
    double first_sample_at() const {
        std::lock_guard lock(mutex_);
        return first_at_;
    }
    JoinClock::time_point started() const { return started_; }

  private:
    void read() {
        std::vector<float> block(4800);
        while (true) {
            const auto n = ::read(child_->out.get(), block.data(), block.size() * 4);
            if (n <= 0) return;
            const double arrived =
                std::chrono::duration<double>(JoinClock::now().time_since_epoch()).count();
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), block.begin(),
                            block.begin() + static_cast<std::ptrdiff_t>(n / 4));
            first_at_ =
                std::min(first_at_, arrived - static_cast<double>(samples_.size()) / kJoinRate);
        }
    }
    const JoinClock::time_point started_;
    std::optional<PipedChild> child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    double first_at_ = 1e18;
};

inline double steady_seconds(JoinClock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Where x[from, from + n) lies in `ref`: the reference index in [lo, hi) with the highest
// normalised correlation, and that correlation.
struct Located {
    std::int64_t at = 0;
    double score = 0;
};
inline Located locate(const std::vector<float>& ref, const std::vector<float>& x, std::size_t from,
                      std::size_t n, std::int64_t lo, std::int64_t hi) {
    Located best{.at = lo, .score = -1};
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(
        hi, static_cast<std::int64_t>(ref.size()) - static_cast<std::int64_t>(n));
    if (from + n > x.size() || lo >= hi) return best;
    double ex = 0;
    for (std::size_t i = 0; i < n; ++i)
        ex += static_cast<double>(x[from + i]) * x[from + i];
    double er = 0;
    for (std::size_t i = 0; i < n; ++i)
        er += static_cast<double>(ref[static_cast<std::size_t>(lo) + i]) *
              ref[static_cast<std::size_t>(lo) + i];
    for (std::int64_t l = lo; l < hi; ++l) {
        const auto u = static_cast<std::size_t>(l);
        float c = 0;
        for (std::size_t i = 0; i < n; ++i)
            c += x[from + i] * ref[u + i];
        const double score = ex > 0 && er > 0 ? static_cast<double>(c) / std::sqrt(ex * er) : 0;
        if (score > best.score) best = {l, score};
        er += static_cast<double>(ref[u + n]) * ref[u + n] - static_cast<double>(ref[u]) * ref[u];
    }
    return best;
}

// The same, looking near `guess` first: a stretch nearly always lies within a few milliseconds
// of where the clicks put it, and noise that never repeats peaks there unmistakably. A peak
// found well inside the near window is the one the whole span would give; a weak one, or one
// at the window's edge (the true one may lie beyond), searches the whole `search` either side.
inline Located locate_near_first(const std::vector<float>& ref, const std::vector<float>& x,
                                 std::size_t from, std::size_t n, std::int64_t guess,
                                 std::int64_t search) {
    constexpr std::int64_t kNear = 4800;  // 100 ms
    constexpr std::int64_t kEdge = 480;   // 10 ms
    if (search > kNear) {
        const auto l = locate(ref, x, from, n, guess - kNear, guess + kNear);
        if (l.score > 0.5 && l.at > guess - kNear + kEdge && l.at < guess + kNear - kEdge) return l;
    }
    return locate(ref, x, from, n, guess - search, guess + search);
}

// Where a recording lies in the reference: the reference index of its sample 0 by a stretch
// near its start and by one near its end (they differ when samples were lost or padded in
// between), and the weaker of the two correlations.
struct Aligned {
    std::int64_t start = 0;
    std::int64_t end = 0;
    double score = 0;
    bool found() const { return score > 0.5; }
};

// Places `x`, whose sample 0 is expected at reference index `expected`, within `search`
// samples of it: the start by the best of stretches 40 to 240 ms in, the end by the best of
// stretches ending 60 to 260 ms before the end (a segment's last frame may be padded and faded,
// and a loaded server may leave a hole in any one stretch).
inline Aligned align(const std::vector<float>& ref, const std::vector<float>& x,
                     std::int64_t expected, std::int64_t search) {
    constexpr std::size_t kN = 2400;
    constexpr std::size_t kIn = 1920;
    constexpr std::size_t kBeforeEnd = 2880;
    constexpr std::size_t kTries = 3;
    constexpr std::size_t kApart = 4800;
    Aligned a;
    if (x.size() < kIn + 2 * kN + kBeforeEnd + 2 * kTries * kApart) return a;
    Located s{.at = 0, .score = -1};
    std::size_t s_from = kIn;
    for (std::size_t t = 0; t < kTries; ++t) {
        const std::size_t from = kIn + t * kApart;
        const auto guess = expected + static_cast<std::int64_t>(from);
        const auto l = locate_near_first(ref, x, from, kN, guess, search);
        if (l.score > s.score) s = l, s_from = from;
    }
    a.start = s.at - static_cast<std::int64_t>(s_from);
    Located e{.at = 0, .score = -1};
    std::size_t e_from = 0;
    for (std::size_t t = 0; t < kTries; ++t) {
        const std::size_t from = x.size() - kBeforeEnd - kN - t * kApart;
        const auto guess = a.start + static_cast<std::int64_t>(from);
        const auto l = locate_near_first(ref, x, from, kN, guess, 9600);
        if (l.score > e.score) e = l, e_from = from;
    }
    a.end = e.at - static_cast<std::int64_t>(e_from);
    a.score = std::min(s.score, e.score);
    return a;
}

// Whether the 0.5 ms of `x` from `at` is the reference's sound at its place (index `ref_of_0`
// for x's sample 0): strongly correlated with it at no less than −30 dB (a fade's first and
// last samples fall below that). The coder's noise in a padded stretch is not: it is no copy of
// what was heard.
inline bool audible(const std::vector<float>& ref, const std::vector<float>& x, std::int64_t at,
                    std::int64_t ref_of_0) {
    constexpr std::int64_t kWin = 24;
    const std::int64_t r = ref_of_0 + at;
    if (at < 0 || r < 0 || static_cast<std::size_t>(r + kWin) > ref.size() ||
        static_cast<std::size_t>(at + kWin) > x.size())
        return false;
    double xr = 0, xx = 0, rr = 0;
    for (std::int64_t i = 0; i < kWin; ++i) {
        const double u = x[static_cast<std::size_t>(at + i)];
        const double v = ref[static_cast<std::size_t>(r + i)];
        xr += u * v;
        xx += u * u;
        rr += v * v;
    }
    if (rr <= 0 || xx <= 0) return false;
    return xr / std::sqrt(xx * rr) > 0.6 && xr / rr > 0.03;
}

// The first and last audio of the stretch [from, to) of `x`, whose index `pos` is the sample 0
// of the recording that `a` placed.
struct Edges {
    // Indices in x of the first audio and just after the last.
    std::int64_t first = 0;
    std::int64_t last = 0;
    // The same in the reference.
    std::int64_t ref_first = 0;
    std::int64_t ref_last = 0;
};
inline Edges edges(const std::vector<float>& ref, const std::vector<float>& x, std::int64_t pos,
                   std::int64_t from, std::int64_t to, const Aligned& a) {
    constexpr std::int64_t kStep = 12;
    Edges e;
    e.first = from;
    while (e.first < to && !audible(ref, x, e.first, a.start - pos))
        e.first += kStep;
    e.last = to;
    while (e.last - 24 >= from && !audible(ref, x, e.last - 24, a.end - pos))
        e.last -= kStep;
    e.ref_first = a.start + (e.first - pos);
    e.ref_last = a.end + (e.last - pos);
    return e;
}

// The pre-skip of an Ogg/Opus file's OpusHead: how far the encoder's output lags its input.
inline std::int64_t opus_pre_skip(const std::filesystem::path& ogg) {
    std::ifstream f(ogg, std::ios::binary);
    std::string head(4096, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto at = head.find("OpusHead");
    if (at == std::string::npos || at + 12 > head.size()) return 0;
    return static_cast<unsigned char>(head[at + 10]) |
           (static_cast<unsigned char>(head[at + 11]) << 8);
}

// One segment: the clicks that opened and closed it, and the bare parec runs between them.
struct JoinSegment {
    std::filesystem::path path;
    JoinClock::time_point opened, closed;
    std::vector<float> bare_mic, bare_sys;
    double bare_mic_at = 0, bare_sys_at = 0;
};

// One channel of one segment: the product's (in the joined file) and the bare parec's.
struct ChannelFigures {
    Aligned product_at, bare_at;
    Edges product, bare;
    std::int64_t product_from = 0, product_to = 0, bare_size = 0;
};

inline std::int64_t index_at(double at, double ref_first) {
    return static_cast<std::int64_t>(std::llround((at - ref_first) * kJoinRate));
}

// Starts, pauses, resumes and stops a recording of noise on both sources, with bare parec
// started and stopped at every click, quiet or beside busy threads; judges where each
// segment's audio begins and ends and the silence at every join against those.
inline void check_joins(SoundPeer::Kind kind, bool loaded, bool pw_record = false) {
    constexpr int kSegments = 5;
    constexpr auto kRecorded = std::chrono::milliseconds(1500);
    constexpr auto kPaused = std::chrono::milliseconds(700);
    const bool pulse = kind == SoundPeer::Kind::PulseAudio;
    const std::string server = pulse       ? "PulseAudio"
                               : pw_record ? "PipeWire (pw-record)"
                                           : "PipeWire (parec)";
    const std::string mood = loaded ? "loaded" : "quiet";
    SoundPeer peer(kind);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    // Noise never repeats: any stretch of it has one place in the reference.
    auto noise = [&](const char* name) {
        const auto p = peer.dir() / name;
        run_ok("/usr/bin/sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", p.string(), "synth",
                                "90", "pinknoise", "vol", "0.5"});
        return p;
    };
    const auto sys_noise = noise("sys-noise.wav");
    const auto mic_noise = noise("mic-noise.wav");
    auto play = [&](const std::string& sink, const std::filesystem::path& file) {
        auto c = spawn_piped("/usr/bin/paplay",
                             {"--latency-msec=25", "--device=" + sink, file.string()});
        EXPECT_TRUE(c);
        return c ? std::optional<PipedChild>(std::move(*c)) : std::nullopt;
    };
    auto sys_play = play("speakers", sys_noise);
    auto mic_play = play("micsink", mic_noise);
    ASSERT_TRUE(peer.wait_running({"speakers", "micsink"}));

    auto events = ServerEvents::start("/usr/bin/pactl");
    ASSERT_TRUE(eventually([&] { return events->live(); }, 30s));
    ParecRun ref_sys("speakers.monitor"), ref_mic("mic");
    ASSERT_TRUE(eventually([&] { return ref_sys.size() > 48000 && ref_mic.size() > 48000; }, 30s));

    SoundTools tools;
    // The product takes parec where it is installed, pw-record only without it.
    (pw_record ? tools.pw_record : tools.parec) =
        pw_record ? "/usr/bin/pw-record" : "/usr/bin/parec";
    tools.pactl = "/usr/bin/pactl";
    auto made = LinuxCapture::create(tools, std::make_shared<CapturePids>(), events);
    ASSERT_TRUE(made);
    (*made)->set_supervisor_timing(peer_timing());
    // As at the program's start: the devices are asked for once the subscription is live,
    // long before the first click.
    (*made)->prepare();
    LinuxCapture& capture = **made;
    ASSERT_TRUE(eventually([&] { return capture.devices_known(); }, 30s));
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());

    std::vector<JoinSegment> segments;
    const double load_before = load_average();
    {
        std::optional<LoadGenerator> load;
        if (loaded) load.emplace();
        for (int k = 0; k < kSegments; ++k) {
            JoinSegment seg;
            seg.path = peer.dir() / "seg" / fmt::format("seg-{:03}.ogg", k);
            std::optional<ParecRun> bare_sys, bare_mic;
            std::optional<decltype(rec.start_segment(seg.path))> started;
            at_once(
                [&] {
                    seg.opened = JoinClock::now();
                    started = k == 0 ? rec.start_segment(seg.path) : rec.continue_segment(seg.path);
                },
                {[&] { bare_sys.emplace("speakers.monitor"); }, [&] { bare_mic.emplace("mic"); }});
            ASSERT_TRUE(*started) << started->error().display();
            std::this_thread::sleep_for(kRecorded);
            std::optional<decltype(rec.close_segment())> closed;
            at_once(
                [&] {
                    seg.closed = JoinClock::now();
                    closed = rec.close_segment();
                },
                {[&] { bare_sys->stop(); }, [&] { bare_mic->stop(); }});
            ASSERT_TRUE(*closed);
            seg.bare_sys = bare_sys->samples();
            seg.bare_mic = bare_mic->samples();
            seg.bare_sys_at = steady_seconds(bare_sys->started());
            seg.bare_mic_at = steady_seconds(bare_mic->started());
            segments.push_back(std::move(seg));
            if (k + 1 < kSegments) std::this_thread::sleep_for(kPaused);
        }
    }
    const double load_after = load_average();
    std::this_thread::sleep_for(300ms);
    ref_sys.stop();
    ref_mic.stop();
    const auto rsys = ref_sys.samples(), rmic = ref_mic.samples();
    const double rsys_at = ref_sys.first_sample_at(), rmic_at = ref_mic.first_sample_at();

    // What a listener gets is the joined recording: each segment is placed by its own file and
    // measured where it lies in the joined one, whose decoder runs on across the joins.
    std::vector<std::filesystem::path> paths;
    for (const auto& seg : segments)
        paths.push_back(seg.path);
    const auto joined_path = peer.dir() / "joined.ogg";
    ASSERT_TRUE(audio::OggOpusJoiner().join(paths, joined_path));
    const auto joined = decode_opus(joined_path);
    const std::vector<float>* joined_ch[] = {&joined.left, &joined.right};
    const std::vector<float>* refs[] = {&rmic, &rsys};
    const double ref_at[] = {rmic_at, rsys_at};

    // Per segment and channel (0 microphone, 1 system). The joined file starts with the
    // first segment's pre-skip trimmed, so its samples stand where the encoder took them in; a
    // later segment decoded on its own starts that much before its first input (its first
    // packets still carry the segment before it).
    const std::int64_t lag = opus_pre_skip(segments.front().path);
    std::vector<std::array<ChannelFigures, 2>> figs(segments.size());
    constexpr std::int64_t kSearch = 48000;
    std::int64_t pos = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& seg = segments[k];
        const auto d = decode_opus(seg.path);
        const std::vector<float>* own[] = {&d.left, &d.right};
        const std::vector<float>* bare[] = {&seg.bare_mic, &seg.bare_sys};
        const double bare_at[] = {seg.bare_mic_at, seg.bare_sys_at};
        const auto len = static_cast<std::int64_t>(d.left.size());
        const bool last = k + 1 == segments.size();
        for (std::size_t c = 0; c < 2; ++c) {
            auto& f = figs[k][c];
            const auto& ref = *refs[c];
            const auto size = static_cast<std::int64_t>(joined_ch[c]->size());
            f.product_at =
                align(ref, *own[c], index_at(steady_seconds(seg.opened), ref_at[c]), kSearch);
            f.bare_at = align(ref, *bare[c], index_at(bare_at[c], ref_at[c]), kSearch);
            f.product_from = k == 0 ? 0 : pos + lag;
            f.product_to = last ? size : std::min(pos + len + lag, size);
            f.bare_size = static_cast<std::int64_t>(bare[c]->size());
            f.product = edges(ref, *joined_ch[c], pos, f.product_from, f.product_to, f.product_at);
            f.bare = edges(ref, *bare[c], 0, 0, f.bare_size, f.bare_at);
        }
        pos += len;
    }

    const char* names[] = {"microphone", "system"};
    auto ms = [](std::int64_t samples) { return static_cast<double>(samples) / 48.0; };
    report_figures(fmt::format("{}, {} (load average {:.2f} -> {:.2f})", server, mood, load_before,
                               load_after));
    std::string lost_by_server;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        for (std::size_t c = 0; c < 2; ++c) {
            const auto& f = figs[k][c];
            report_figures(fmt::format(
                "  segment {} {:<10}: first audio {:+.2f} ms against bare parec started at the "
                "{}, last audio {:+.2f} ms against bare parec stopped at the {}; silence {:.2f} "
                "ms before, {:.2f} ms after (bare parec {:.2f}, {:.2f}); placed {:.2f}/{:.2f}",
                k, names[c], ms(f.product.ref_first - f.bare.ref_first),
                k == 0 ? "start" : "resume", ms(f.product.ref_last - f.bare.ref_last),
                k + 1 == segments.size() ? "stop" : "pause", ms(f.product.first - f.product_from),
                ms(f.product_to - f.product.last), ms(f.bare.first), ms(f.bare_size - f.bare.last),
                f.product_at.score, f.bare_at.score));
            // A bare parec whose end lies elsewhere in the reference than its start says lost
            // or repeated what the server gave.
            if (f.bare_at.found() && std::abs(f.bare_at.end - f.bare_at.start) > 12)
                lost_by_server += fmt::format(
                    " segment {} {}: bare parec's end is placed {} samples off its start;", k,
                    names[c], f.bare_at.end - f.bare_at.start);
        }
    }
    // Silence at a join: after the last audio of one segment and before the first of the next.
    auto join_silence = [&](std::size_t k, std::size_t c) {
        const auto& a = figs[k][c];
        const auto& b = figs[k + 1][c];
        return std::pair{(a.product_to - a.product.last) + (b.product.first - b.product_from),
                         (a.bare_size - a.bare.last) + b.bare.first};
    };
    for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
        for (std::size_t c = 0; c < 2; ++c) {
            const auto [product, bare] = join_silence(k, c);
            report_figures(
                fmt::format("  join {}-{} {:<10}: silence {:.2f} ms, bare parec {:.2f} ms", k,
                            k + 1, names[c], ms(product), ms(bare)));
        }
    }
    if (skip_forced())
        GTEST_SKIP() << "the skip path is forced (" << kForceSkipEnv << "=1)" << lost_by_server;
    if (!lost_by_server.empty())
        GTEST_SKIP() << "the sound server itself lost sound in these seconds, so bare parec has "
                        "nothing whole to compare with:"
                     << lost_by_server;

    // A new stream's first milliseconds may be silence the server gave (PipeWire gives a bare
    // parec up to some 10 ms of it): the most any bare parec of this run began with is the
    // server's, not the product's.
    std::int64_t server_lead = 0;
    for (const auto& seg : figs)
        for (const auto& f : seg)
            server_lead = std::max(server_lead, f.bare.first);
    std::vector<std::int64_t> first_offsets, lead_excess, tail_excess;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        for (std::size_t c = 0; c < 2; ++c) {
            SCOPED_TRACE(fmt::format("segment {} {}", k, names[c]));
            const auto& f = figs[k][c];
            ASSERT_TRUE(f.product_at.found() && f.bare_at.found())
                << "not placed in the reference: " << f.product_at.score << " / "
                << f.bare_at.score;
            // From the click, the segment holds what a bare parec started at the click holds.
            // One parec's connection alone may take tens of milliseconds longer than another's
            // started at the same instant, on PipeWire even on a quiet machine (the product's
            // other channel has come 32 ms before its bare twin in the same click): each click
            // is held to twice the bound, their median to the bound itself.
            EXPECT_LE(f.product.ref_first - f.bare.ref_first, 100 * 48);
            first_offsets.push_back(f.product.ref_first - f.bare.ref_first);
            // What came before the closing click is in the segment. Each parec's last block
            // ends where its own 25 ms fragments end, so a bare parec stopped at the same click
            // may end up to one fragment later.
            EXPECT_GE(f.product.ref_last - f.bare.ref_last, -25 * 48);
        }
        // The segment starts with its first sample and ends with its last, its last packet
        // rounded up to 2.5 ms: the streams' start-up is not written as silence. The channel
        // that delivers later (or stops earlier) is silent for that time; the fades' outer
        // samples and the coder's onset after a pause read as up to 4 ms.
        const auto& m = figs[k][0];
        const auto& y = figs[k][1];
        const auto lead = [](const ChannelFigures& f) { return f.product.first - f.product_from; };
        const auto tail = [](const ChannelFigures& f) { return f.product_to - f.product.last; };
        const auto bare_tail = std::max(m.bare_size - m.bare.last, y.bare_size - y.bare.last);
        // A reader's block that arrives a few milliseconds late places the other channel's
        // first block that much later, even on a quiet machine (7.75 ms once in five
        // segments): each segment is held to one frame, their median to the 4 ms.
        lead_excess.push_back(std::min(lead(m), lead(y)) - server_lead);
        tail_excess.push_back(std::min(tail(m), tail(y)) - (bare_tail + 120));
        EXPECT_LE(lead_excess.back(), 20 * 48) << "segment " << k;
        EXPECT_LE(tail_excess.back(), 20 * 48) << "segment " << k;
    }
    const auto median = [](std::vector<std::int64_t> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    EXPECT_LE(median(first_offsets), 50 * 48)
        << "median of the first audio against bare parec, over every click and channel";
    EXPECT_LE(median(lead_excess), 4 * 48) << "median silence before a segment's first audio";
    EXPECT_LE(median(tail_excess), 4 * 48) << "median silence after a segment's last audio";
}

}  // namespace kelvarin::capture::testing
