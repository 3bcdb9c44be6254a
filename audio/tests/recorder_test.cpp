#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>

#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/log.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr const char* kSilentMic =
    "Z mikrofonu nepřišel ani jeden vzorek — zkontroluj, jestli je připojený a povolený.";

struct FakeConfig {
    bool fail_open = false;
    bool with_system = true;
    bool push_mic = true;
    double mic_hz = 1000;
    double sys_hz = 440;
    std::optional<std::string> open_warning;
};

// What the test keeps of a back end that the recorder owns.
struct FakeShared {
    std::mutex mutex;
    FakeConfig config;
    std::optional<std::string> warning;
    int opens = 0;
    int stops = 0;
};

// Pushes synthetic signals in real time the way the capture reader threads do: the
// microphone as two channels (its tone on channel 0, a constant on channel 1 that must never
// be heard), the system audio as two identical channels.
class FakeBackend final : public CaptureBackend {
  public:
    explicit FakeBackend(std::shared_ptr<FakeShared> shared) : shared_(std::move(shared)) {}
    ~FakeBackend() override { stop(); }

    PlatformResult<OpenedStreams> open() override {
        FakeConfig cfg;
        {
            std::lock_guard lock(shared_->mutex);
            cfg = shared_->config;
            shared_->opens += 1;
        }
        if (cfg.fail_open) return std::unexpected(PlatformError::state("mikrofon nelze otevřít"));
        auto sources = CaptureSources::make(
            *SourceState::create(),
            cfg.with_system ? std::optional(*SourceState::create()) : std::nullopt);
        running_ = true;
        pusher_ = std::thread([this, cfg, sources] { push_loop(cfg, sources); });
        return OpenedStreams{
            "testovací mikrofon", "fake (syntetický)",
            cfg.with_system ? std::optional<std::string>("testovací výstup") : std::nullopt,
            cfg.open_warning, sources};
    }
    void stop() override {
        running_ = false;
        if (pusher_.joinable()) pusher_.join();
        std::lock_guard lock(shared_->mutex);
        shared_->stops += 1;
    }
    std::optional<std::string> warning() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->warning;
    }

  private:
    void push_loop(FakeConfig cfg, std::shared_ptr<CaptureSources> sources) {
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        std::vector<float> mic, sys;
        while (running_) {
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(Clock::now() - start).count() * 48000);
            while (sent < due) {
                const std::uint64_t n = std::min<std::uint64_t>(due - sent, 1024);
                mic.clear();
                sys.clear();
                for (std::uint64_t i = 0; i < n; ++i) {
                    const double t = static_cast<double>(sent + i) / 48000;
                    const auto m =
                        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * cfg.mic_hz * t));
                    const auto s =
                        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * cfg.sys_hz * t));
                    mic.insert(mic.end(), {m, 0.9f});
                    sys.insert(sys.end(), {s, s});
                }
                // A block that ends mid-frame must not swap the microphone's channels.
                const std::size_t cut = mic.size() - 1;
                if (cfg.push_mic) {
                    sources->push(Source::Mic, std::span(mic).first(cut), 2);
                    sources->push(Source::Mic, std::span(mic).subspan(cut), 2);
                }
                sources->push(Source::System, sys, 2);
                sent += n;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::shared_ptr<FakeShared> shared_;
    std::atomic<bool> running_{false};
    std::thread pusher_;
};

class Recorder : public ::testing::Test {
  protected:
    void SetUp() override {
        auto backend = std::make_unique<FakeBackend>(shared);
        recorder.emplace(std::move(backend), joiner);
    }
    void configure(FakeConfig c) {
        std::lock_guard lock(shared->mutex);
        shared->config = std::move(c);
    }
    // Waits until the writer meters the microphone's tone.
    void wait_for_sound() {
        const auto deadline = Clock::now() + 20s;
        while (recorder->levels().mic_db < -60 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(recorder->levels().mic_db, -60);
    }
    // Records `path` for about `length` of real time once the microphone is heard (unless
    // it is configured silent).
    void record(const fs::path& path, std::chrono::milliseconds length, bool continues = false) {
        auto started = continues ? recorder->continue_segment(path) : recorder->start_segment(path);
        ASSERT_TRUE(started.has_value());
        bool mic = true;
        {
            std::lock_guard lock(shared->mutex);
            mic = shared->config.push_mic;
        }
        if (mic) wait_for_sound();
        std::this_thread::sleep_for(length);
        auto r = recorder->close_segment();
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    TempDir dir;
    std::shared_ptr<FakeShared> shared = std::make_shared<FakeShared>();
    std::shared_ptr<const SegmentJoiner> joiner = std::make_shared<OggOpusJoiner>();
    std::optional<OggOpusRecorder> recorder;
};

// Left must carry the microphone's tone, right the system's.
void expect_tones_in_their_channels(const fs::path& file, const fs::path& wav_path) {
    auto wav = opusdec(file, wav_path);
    ASSERT_TRUE(wav.has_value());
    ASSERT_EQ(wav->channels, 2);
    ASSERT_GT(wav->ch[0].size(), 24000u);
    // Skip the fade-in and the lag of the first frames.
    const std::vector<double> left(wav->ch[0].begin() + 4800, wav->ch[0].end() - 960);
    const std::vector<double> right(wav->ch[1].begin() + 4800, wav->ch[1].end() - 960);
    EXPECT_GT(goertzel(left, 1000), 100 * goertzel(left, 440));
    EXPECT_GT(goertzel(right, 440), 100 * goertzel(right, 1000));
    EXPECT_GT(goertzel(left, 1000), 0.01);  // a 0.5 sine gives 0.0625
    EXPECT_GT(goertzel(right, 440), 0.01);
}

TEST_F(Recorder, RecordsTwoSegmentsThatJoinIntoOneStream) {
    log::Capture capture;
    const auto seg0 = dir / "rec/seg-000.ogg";
    const auto seg1 = dir / "rec/seg-001.ogg";
    ASSERT_TRUE(recorder->start_segment(seg0).has_value());
    auto again = recorder->start_segment(seg1);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "segment už běží");

    // Levels appear once the writer has taken its first frames.
    wait_for_sound();
    const Levels l = recorder->levels();
    EXPECT_NEAR(l.mic_db, 20 * std::log10(0.5), 1.5);
    EXPECT_NEAR(l.system_db, 20 * std::log10(0.5), 1.5);
    EXPECT_FALSE(recorder->writer_failed());
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(recorder->close_segment().has_value());
    EXPECT_EQ(recorder->levels(), Levels{});
    auto twice = recorder->close_segment();
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().display(), "žádný otevřený segment");
    EXPECT_EQ(recorder->warning(), std::nullopt);
    EXPECT_TRUE(capture.contains("capture: nahrávám do " + seg0.string() +
                                 " (mikrofon testovací mikrofon, zvuk systému testovací výstup, "
                                 "režim fake (syntetický))"));
    EXPECT_TRUE(capture.contains("capture: segment " + seg0.string() + " uzavřen: "));
    EXPECT_TRUE(capture.contains("zahozeno), korekce driftu "));

    record(seg1, 1000ms, true);
    EXPECT_GE(shared->stops, 2);

    // The continued segment goes on with the same encoder: no pre-skip of its own.
    const auto p0 = parse_pages(read_bytes(seg0));
    const auto p1 = parse_pages(read_bytes(seg1));
    EXPECT_EQ(p0[0].packets[0][10] | (p0[0].packets[0][11] << 8), 312);
    EXPECT_EQ(p1[0].packets[0][10] | (p1[0].packets[0][11] << 8), 0);
    EXPECT_NE(p0[0].serial, p1[0].serial);
    EXPECT_EQ(p1[2].granule, 12 * 960);

    // A continuing segment alone has no pre-skip, which opusinfo calls implausible; the
    // first segment and the joined file must pass it.
    expect_opusinfo_clean(seg0);
    expect_tones_in_their_channels(seg0, dir / "seg0.wav");
    // Where the first segment ends the joined file goes on with the next one: the close pads
    // only the partial frame it falls in, and the segment's end trims that, so a listener
    // hears no silence at the join (a whole frame padded after the close left 10-12 ms).
    if (auto wav = opusdec(seg0, dir / "seg0-tail.wav")) {
        for (const auto& ch : wav->ch) {
            std::size_t last = ch.size();
            while (last > 0 && std::abs(ch[last - 1]) < 0.02)
                --last;
            const double tail_ms = static_cast<double>(ch.size() - last) / 48.0;
            std::printf("silence at the end of the first segment: %.1f ms\n", tail_ms);
            EXPECT_LT(tail_ms, 5.0);
        }
    }

    const auto out = dir / "joined.ogg";
    auto joined = recorder->joiner()->join({seg0, seg1}, out);
    ASSERT_TRUE(joined.has_value()) << joined.error().display();
    expect_real_tools_accept(out, static_cast<double>(joined->duration_ms) / 1000.0);
    EXPECT_GT(joined->duration_ms, 2000u);
    expect_tones_in_their_channels(out, dir / "joined.wav");
}

TEST_F(Recorder, SilentMicrophoneWarnsUntilANewRecording) {
    FakeConfig silent;
    silent.push_mic = false;
    configure(silent);
    record(dir / "seg-000.ogg", 200ms);
    EXPECT_EQ(recorder->warning(), kSilentMic);
    configure({});
    record(dir / "seg-001.ogg", 200ms, true);  // continues: the warning stays
    EXPECT_EQ(recorder->warning(), kSilentMic);
    record(dir / "seg-000.ogg", 200ms);  // a new recording clears it
    EXPECT_EQ(recorder->warning(), std::nullopt);
}

TEST_F(Recorder, WarningsComeFromTheOpenAndTheBackEnd) {
    FakeConfig no_output;
    no_output.with_system = false;
    no_output.open_warning = "Není výchozí výstup.";
    configure(no_output);
    log::Capture capture;
    ASSERT_TRUE(recorder->start_segment(dir / "seg-000.ogg").has_value());
    EXPECT_EQ(recorder->warning(), "Není výchozí výstup.");
    {
        std::lock_guard lock(shared->mutex);
        shared->warning = "Mikrofon opakovaně padá.";
    }
    EXPECT_EQ(recorder->warning(), "Mikrofon opakovaně padá.");
    {
        std::lock_guard lock(shared->mutex);
        shared->warning.reset();
    }
    wait_for_sound();
    ASSERT_TRUE(recorder->close_segment().has_value());
    EXPECT_EQ(recorder->warning(), "Není výchozí výstup.");
    EXPECT_TRUE(capture.contains("capture: Není výchozí výstup."));
    EXPECT_TRUE(capture.contains("zvuk systému —"));
}

TEST_F(Recorder, FailedOpenLeavesTheRecorderIdle) {
    FakeConfig failing;
    failing.fail_open = true;
    configure(failing);
    auto r = recorder->start_segment(dir / "seg-000.ogg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "mikrofon nelze otevřít");
    EXPECT_FALSE(recorder->writer_failed());
    EXPECT_EQ(recorder->levels(), Levels{});
    EXPECT_EQ(recorder->close_segment().error().display(), "žádný otevřený segment");
}

TEST_F(Recorder, UnusablePathStopsTheBackEnd) {
    write_bytes(dir / "file", {1});
    auto r = recorder->start_segment(dir / "file/seg-000.ogg");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io());
    EXPECT_EQ(shared->opens, 1);
    EXPECT_EQ(shared->stops, 1);
    EXPECT_FALSE(recorder->close_segment().has_value());
}

TEST_F(Recorder, DroppingTheRecorderClosesTheSegment) {
    const auto seg = dir / "seg-000.ogg";
    ASSERT_TRUE(recorder->start_segment(seg).has_value());
    std::this_thread::sleep_for(100ms);
    recorder.reset();
    EXPECT_GE(shared->stops, 1);
    const auto pages = parse_pages(read_bytes(seg));
    ASSERT_GE(pages.size(), 3u);
    EXPECT_EQ(pages.back().flags, 0x04);
}

// The writer fails when the file may not grow past a limit; the recorder reports it at once
// and salvages the file at close.
class WriterFailure : public Recorder {
  protected:
    void limit_file_size(rlim_t bytes) {
        limit_.emplace(bytes);
        ASSERT_TRUE(limit_->ok());
    }
    void unlimit() {
        if (limit_) limit_->lift();
    }
    bool wait_for_failure() {
        const auto deadline = Clock::now() + 30s;
        while (!recorder->writer_failed() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return recorder->writer_failed();
    }

    std::optional<FileSizeLimit> limit_;
};

TEST_F(WriterFailure, ReadableAudioIsRescuedAndTheNextSegmentStartsAfresh) {
    limit_file_size(8192);
    log::Capture capture;
    ASSERT_TRUE(recorder->start_segment(dir / "seg-000.ogg").has_value());
    ASSERT_TRUE(wait_for_failure());
    const auto w = recorder->warning();
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->starts_with("Nahrávání se přerušilo (stránku nelze uložit: ")) << *w;
    EXPECT_TRUE(w->ends_with("). Pokračuji novým segmentem.")) << *w;
    EXPECT_EQ(recorder->levels(), Levels{});

    auto closed = recorder->close_segment();
    ASSERT_TRUE(closed.has_value()) << closed.error().display();
    unlimit();
    const auto rescued = recorder->warning();
    ASSERT_TRUE(rescued.has_value());
    EXPECT_TRUE(rescued->starts_with("Nahrávání se přerušilo (stránku nelze uložit: ")) << *rescued;
    EXPECT_TRUE(rescued->ends_with(" s.") && rescued->find("Zachráněno ") != std::string::npos)
        << *rescued;
    EXPECT_TRUE(capture.contains("capture: zapisovač segmentu " + (dir / "seg-000.ogg").string() +
                                 " selhal: stránku nelze uložit: "));

    // The rescue dropped the encoder: the continuing segment has a pre-skip of its own.
    record(dir / "seg-001.ogg", 200ms);
    const auto pages = parse_pages(read_bytes(dir / "seg-001.ogg"));
    EXPECT_EQ(pages[0].packets[0][10] | (pages[0].packets[0][11] << 8), 312);
}

TEST_F(WriterFailure, HeaderOnlyFileCannotBeRescued) {
    limit_file_size(200);  // the headers fit, the first audio page does not
    ASSERT_TRUE(recorder->start_segment(dir / "seg-000.ogg").has_value());
    ASSERT_TRUE(wait_for_failure());
    auto closed = recorder->close_segment();
    unlimit();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().display().starts_with(
        "segment se nepodařilo zachránit: stránku nelze uložit: "))
        << closed.error().display();
}

}  // namespace
}  // namespace kelvarin::audio
