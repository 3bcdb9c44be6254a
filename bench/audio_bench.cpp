// Benchmarks of the audio path. Each measured case has a baseline measured in the same run;
// bench/run.sh turns the pairs into ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <opus/opus.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/audio/opus.hpp"
#include "kelvarin/audio/sample_rate.hpp"
#include "kelvarin/core/log.hpp"
#include "ogg_io.hpp"
#include "segment_writer.hpp"
#include "source_input.hpp"

// Counts heap allocations so that the push benchmarks can show they allocate only the output.
// GCC pairs the inlined malloc with the library's delete and warns; the pair below is ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kelvarin::audio {
namespace {

namespace fs = std::filesystem;

constexpr double kRate = audio::kSampleRate;
constexpr std::size_t kFramesPerSecond = 50;
constexpr std::size_t kPushBlock = 4096;  // samples of one 16 KiB read
constexpr std::size_t kPushChannels = 2;
constexpr std::uint64_t kPacketsPerHour = 3600 * kFramesPerSecond;
constexpr std::size_t kFakePacketBytes = 160;  // 64 kbit/s × 20 ms

fs::path bench_dir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "kelvarin-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

std::vector<float> tone(std::size_t n, double hz, std::size_t from = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                  static_cast<double>(from + i) / kRate));
    return v;
}

// --- writer: one second of audio through the writer step vs bare encoding of the same frames ---

// One second of the two test tones in the sources' buffers, as a reader thread would leave it.
void push_second(CaptureSources& sources, const std::vector<float>& mic,
                 const std::vector<float>& sys) {
    sources.with_input(Source::Mic, [&](SourceInput* s) { s->buffer.push(mic); });
    sources.with_input(Source::System, [&](SourceInput* s) { s->buffer.push(sys); });
}

struct WriterRig {
    std::shared_ptr<CaptureSources> sources =
        CaptureSources::make(*SourceState::create(), *SourceState::create());
    std::vector<float> mic = tone(audio::kSampleRate, 1000);
    std::vector<float> sys = tone(audio::kSampleRate, 440);
    Clock::time_point t0 = Clock::now();
    std::optional<SegmentWriterState> ws;

    explicit WriterRig(const fs::path& file) {
        auto created = OpusEncoder::create();
        auto writer =
            OggOpusWriter::create(file, 1, std::move(created->encoder), 2, created->pre_skip);
        sources->start_clock(t0);
        ws.emplace(std::move(*writer), sources);
    }
};

// The frames the writer hands to its encoder, recorded from a writer run of the same input:
// stepped one frame at a time, the frame it holds back is the next one it encodes.
const std::vector<std::vector<float>>& writer_frames() {
    static const auto frames = [] {
        WriterRig rig(bench_dir() / "recorded.ogg");
        std::vector<std::vector<float>> out;
        constexpr std::size_t kSeconds = 3;
        for (std::size_t s = 0; s < kSeconds; ++s) {
            push_second(*rig.sources, rig.mic, rig.sys);
            for (std::size_t f = 0; f < kFramesPerSecond; ++f) {
                const auto k = static_cast<long>(s * kFramesPerSecond + f + 1);
                if (!writer_step(*rig.ws, rig.t0 + k * kFrameDuration)) std::abort();
                out.push_back(*rig.ws->writer.pending());
            }
        }
        // The first second holds the fade-in, which the long measured run does not repeat.
        out.erase(out.begin(), out.begin() + kFramesPerSecond);
        return out;
    }();
    return frames;
}

void BM_WriterSecond(benchmark::State& state) {
    WriterRig rig(bench_dir() / "writer.ogg");
    std::uint64_t seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        push_second(*rig.sources, rig.mic, rig.sys);
        state.ResumeTiming();
        ++seconds;
        auto r = writer_step(*rig.ws, rig.t0 + std::chrono::seconds(seconds));
        if (!r) state.SkipWithError("writer_step failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(seconds * kFramesPerSecond));
}

void BM_BareEncodeSecond(benchmark::State& state) {
    const auto& frames = writer_frames();
    int err = 0;
    ::OpusEncoder* enc = opus_encoder_create(audio::kSampleRate, 2, kOpusApplication, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrate));
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kOpusComplexity));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(kOpusSignalVoice));
    std::vector<unsigned char> packet(kMaxPacketBytes);
    std::size_t next = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < kFramesPerSecond; ++f) {
            const int n = opus_encode_float(enc, frames[next].data(), 960, packet.data(),
                                            static_cast<opus_int32>(packet.size()));
            benchmark::DoNotOptimize(n);
            next = next + 1 == frames.size() ? 0 : next + 1;
        }
    }
    opus_encoder_destroy(enc);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerSecond));
}

// --- push path: 4096-sample blocks; reports audio seconds per second of work ---

void push_bench(benchmark::State& state, Source which, bool ramping) {
    auto sources = CaptureSources::make(*SourceState::create(), *SourceState::create());
    const auto block = tone(kPushBlock, 700);
    std::uint64_t in = 0;
    std::uint64_t allocs = 0;
    std::uint64_t pushes = 0;
    std::int64_t k = 0;
    // While ramping, the source clock is set so that the measured rate swings between 47.5 and
    // 48.5 kHz: the ratio changes at every push and the resampler ramps every chunk.
    double last_ratio = 1.0;
    std::uint64_t changes = 0;
    auto steer = [&](SourceInput& s) {
        if (s.drift.ratio != last_ratio) ++changes;
        last_ratio = s.drift.ratio;
        if (!ramping) return;
        const double rate = (k++ % 2 == 0) ? 47500.0 : 48500.0;
        const double t =
            std::max(2.0, static_cast<double>(s.drift.total_in + kPushBlock / 2) / rate);
        s.start = Clock::now() -
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    };
    for (auto _ : state) {
        sources->with_input(which, [&](SourceInput* s) { steer(*s); });
        const auto before = g_allocations.load(std::memory_order_relaxed);
        sources->push(which, block, kPushChannels);
        allocs += g_allocations.load(std::memory_order_relaxed) - before;
        in += kPushBlock / kPushChannels;
        ++pushes;
        // Keep the buffer from sitting at its limit, as the writer would.
        if (pushes % 16 == 0) {
            std::array<float, kFrameSamples> f;
            for (int i = 0; i < 34; ++i)
                sources->drain_frame(which, f);
        }
    }
    const double ratio = sources->counters(which)->ratio;
    state.counters["audio_seconds"] =
        benchmark::Counter(static_cast<double>(in) / kRate, benchmark::Counter::kIsRate);
    state.counters["allocs_per_push"] = static_cast<double>(allocs) / static_cast<double>(pushes);
    state.counters["final_ratio"] = ratio;
    // Share of pushes after which the corrector asked the resampler for a new ratio.
    state.counters["ratio_changes"] = static_cast<double>(changes) / static_cast<double>(pushes);
}

void BM_PushMicUnity(benchmark::State& s) {
    push_bench(s, Source::Mic, false);
}
void BM_PushMicRamping(benchmark::State& s) {
    push_bench(s, Source::Mic, true);
}
void BM_PushSystemUnity(benchmark::State& s) {
    push_bench(s, Source::System, false);
}
void BM_PushSystemRamping(benchmark::State& s) {
    push_bench(s, Source::System, true);
}

// --- joiner: one hour of segments vs a plain copy of the same bytes ---

std::string fmt_index(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%03zu.ogg", i);
    return name;
}

// Segments with packets of the size a 64 kbit/s stream has; the joiner never decodes them.
std::vector<fs::path> hour_of_segments(std::size_t count) {
    std::vector<fs::path> paths;
    std::mt19937 rng(42);
    std::vector<unsigned char> packet(kFakePacketBytes);
    const std::uint64_t per = kPacketsPerHour / count;
    for (std::size_t s = 0; s < count; ++s) {
        auto p = bench_dir() / ("hour" + std::to_string(count)) / fmt_index(s);
        paths.push_back(p);
        if (fs::exists(p)) continue;
        (void)create_parent_dirs(p);
        auto file = BufferedFile::create(p);
        OggStreamWriter ogg(stream_serial());
        (void)ogg.write_packet(opus_head(2, s == 0 ? 312 : 0), OggStreamWriter::End::Page, 0,
                               *file);
        (void)ogg.write_packet(opus_tags(), OggStreamWriter::End::Page, 0, *file);
        for (std::uint64_t n = 1; n <= per; ++n) {
            for (auto& b : packet)
                b = static_cast<unsigned char>(rng());
            packet[0] = 0xFC;
            const auto end = n == per                   ? OggStreamWriter::End::Stream
                             : n % kPacketsPerPage == 0 ? OggStreamWriter::End::Page
                                                        : OggStreamWriter::End::Normal;
            (void)ogg.write_packet(packet, end, static_cast<std::int64_t>(n * 960), *file);
        }
        (void)file->flush();
    }
    return paths;
}

void copy_files(const std::vector<fs::path>& in, const fs::path& out) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::vector<char> buf(64 * 1024);
    for (const auto& p : in) {
        const int i = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = ::read(i, buf.data(), buf.size())) > 0) {
            if (::write(o, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
        }
        ::close(i);
    }
    (void)sync_data(o, FileOps::system());  // the joiner syncs its output too
    ::close(o);
}

void BM_JoinHour(benchmark::State& state) {
    const auto segs = hour_of_segments(static_cast<std::size_t>(state.range(0)));
    OggOpusJoiner joiner;
    const auto out = bench_dir() / "joined.ogg";
    for (auto _ : state) {
        auto r = joiner.join(segs, out);
        if (!r) state.SkipWithError("join failed");
    }
}

// The general tool for the same job: ffmpeg's concat demuxer copying the streams.
void BM_FfmpegConcatHour(benchmark::State& state) {
    const auto segs = hour_of_segments(static_cast<std::size_t>(state.range(0)));
    const auto list = bench_dir() / "concat.txt";
    {
        std::FILE* f = std::fopen(list.c_str(), "w");
        for (const auto& p : segs)
            std::fprintf(f, "file '%s'\n", p.c_str());
        std::fclose(f);
    }
    const auto out = bench_dir() / "ffmpeg.ogg";
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                     "-f",     "concat",   "-safe",     "0",     "-i",
                                     list,     "-c",       "copy",      out};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("ffmpeg cannot be started");
            break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
}

void BM_CopyHour(benchmark::State& state) {
    const auto segs = hour_of_segments(static_cast<std::size_t>(state.range(0)));
    const auto out = bench_dir() / "copied.ogg";
    for (auto _ : state)
        copy_files(segs, out);
}

}  // namespace
}  // namespace kelvarin::audio

using namespace kelvarin::audio;
BENCHMARK(BM_WriterSecond)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareEncodeSecond)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PushMicUnity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushMicRamping)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushSystemUnity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushSystemRamping)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinHour)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CopyHour)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegConcatHour)->Arg(50)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    kelvarin::log::set_level(kelvarin::log::Level::Off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
