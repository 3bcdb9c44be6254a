// The test recording's own routines and body, with a scripted segment recorder: the clamps,
// the peaks and their warning, the data: URL and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "commands/test_recording.hpp"
#include "commands_fakes.hpp"
#include "kelvarin/core/wav.hpp"

namespace cmd = kelvarin::app::commands;
using namespace kelvarin::app::testing;
using kelvarin::Levels;
using kelvarin::PlatformError;
using kelvarin::RecorderPhase;

namespace {

// Checks the helpers of the test recording one by one, then whole runs against a scripted recorder
// or the WAV one. The factory made here builds a new recorder for each run, but they share one
// script, so a test can set levels and failures beforehand and read the started paths and reading
// counts afterwards. Files go into a TempDir of the test, under its test subdirectory. The runs
// record for a real second, which is why readings are bounded by measured time and the overlap
// test can catch a run in progress.
cmd::TestStackFactory fake_stack(std::shared_ptr<FakeScript> script,
                                 std::optional<std::string> fallback = {}) {
    return [script, fallback] {
        return cmd::TestStack{std::make_unique<FakeSegmentRecorder>(script), fallback};
    };
}

// Idle is the phase in which a run is accepted; the refusal test builds its requests by hand to
// pass other phases.
cmd::TestRequest request(const TempDir& dir, std::uint64_t seconds = 1) {
    return cmd::TestRequest{dir.path(), seconds, RecorderPhase::Idle};
}

// The stream is a temporary, so the file is flushed and closed before the path is returned. An
// existing file is overwritten, but a missing directory isn't created.
std::string write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

}  // namespace

// No value gives 10 seconds; a given one is held within 1 to 60. The largest 64-bit value shows
// that the bound is applied before anything could wrap.
TEST(TestRecordingRoutines, ClampOfTheSeconds) {
    EXPECT_EQ(cmd::clamp_test_seconds(std::nullopt), 10u);
    EXPECT_EQ(cmd::clamp_test_seconds(0), 1u);
    EXPECT_EQ(cmd::clamp_test_seconds(1), 1u);
    EXPECT_EQ(cmd::clamp_test_seconds(5), 5u);
    EXPECT_EQ(cmd::clamp_test_seconds(60), 60u);
    EXPECT_EQ(cmd::clamp_test_seconds(61), 60u);
    EXPECT_EQ(cmd::clamp_test_seconds(1000), 60u);
    EXPECT_EQ(cmd::clamp_test_seconds(std::numeric_limits<std::uint64_t>::max()), 60u);
}

TEST(TestRecordingRoutines, WarningRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float lowest = std::numeric_limits<float>::lowest();
    struct Case {
        std::optional<std::string> recorder;
        float mic, sys;
        std::optional<std::string> want;
    };
    // Silence starts at -60 inclusive: -60 warns and -59.9 doesn't. A NaN isn't taken as silent,
    // so NaN with -120 blames the system audio alone. When the recorder has a text of its own, it
    // replaces the verdict from the levels, even with both at -120.
    const Case cases[] = {
        {std::nullopt, -20, -20, std::nullopt},
        {std::nullopt, -60, -20, cmd::kTestMicSilent},
        {std::nullopt, -59.9f, -20, std::nullopt},
        {std::nullopt, -20, -60, cmd::kTestSystemSilent},
        {std::nullopt, -120, -120, cmd::kTestBothSilent},
        {std::nullopt, lowest, lowest, cmd::kTestBothSilent},
        {std::nullopt, nan, -120, cmd::kTestSystemSilent},
        {std::nullopt, nan, nan, std::nullopt},
        {"mikrofon odpojen", -120, -120, "mikrofon odpojen"},
        {"", -20, -20, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cmd::test_warning(c.recorder, c.mic, c.sys), c.want) << c.mic << " " << c.sys;
}

TEST(TestRecordingRoutines, Base64) {
    // Lengths 0 to 6 go through each padding case twice: one byte left over gives two equals
    // signs, two bytes give one, a full group none. The last input needs its explicit length,
    // since it contains a zero byte that would otherwise end the string.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
    };
    for (const auto& [in, out] : vectors) {
        EXPECT_EQ(
            cmd::base64_encode({reinterpret_cast<const unsigned char*>(in.data()), in.size()}),
            out);
    }
}

TEST(TestRecordingRoutines, MimeByExtension) {
    // Only the last extension counts, in either case, and anything unknown falls back to WAV. A
    // name that is just a leading dot and letters has no extension, and a dot in a directory's
    // name doesn't count.
    const std::pair<const char*, const char*> cases[] = {
        {"/x/zkouska.ogg", "audio/ogg"},
        {"/x/zkouska.OGG", "audio/ogg"},
        {"a.Opus", "audio/ogg"},
        {"a.mp3", "audio/mpeg"},
        {"a.M4A", "audio/mp4"},
        {"a.mp4", "audio/mp4"},
        {"a.aac", "audio/mp4"},
        {"a.wav", "audio/wav"},
        {"a.flac", "audio/wav"},
        {"/x/.ogg", "audio/wav"},
        {"/x/zkouska", "audio/wav"},
        {"/x.ogg/zkouska", "audio/wav"},
        {"a.", "audio/wav"},
        {"a.tar.ogg", "audio/ogg"},
    };
    for (const auto& [path, mime] : cases)
        EXPECT_EQ(cmd::audio_mime_type(path), mime) << path;
}

TEST(TestRecordingRoutines, DataUrlLimitsAndBytes) {
    TempDir dir;
    EXPECT_EQ(cmd::test_audio_url(write_file(dir.path() / "one.wav", "a")),
              "data:audio/wav;base64,YQ==");
    EXPECT_EQ(cmd::test_audio_url(write_file(dir.path() / "two.OGG", "ab")),
              "data:audio/ogg;base64,YWI=");
    EXPECT_EQ(cmd::test_audio_url(write_file(dir.path() / "empty.ogg", "")),
              std::unexpected(std::string("Zkušební nahrávka je prázdná.")));
    // The reason after the colon is the system's own error text, so a missing file can be told
    // from an empty one.
    const auto missing = cmd::test_audio_url(dir.path() / "missing.ogg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Zkušební nahrávku nelze přečíst: No such file or directory");

    // Sparse files: exactly 32 MiB is encoded, one byte more is refused.
    const auto limit = static_cast<off_t>(cmd::kTestMaxUrlBytes);
    const std::filesystem::path big = dir.path() / "big.ogg";
    // truncate only resizes a file that exists, so an empty one is made first and then grown.
    write_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), limit), 0);
    const auto url = cmd::test_audio_url(big);
    ASSERT_TRUE(url) << url.error();
    const std::string prefix = "data:audio/ogg;base64,";
    // Each started group of three bytes becomes four characters: 33554432 bytes make 11184811
    // groups, so 44739244 characters follow the prefix. The limit is on the file's bytes, not on
    // the length of the URL.
    EXPECT_EQ(url->size(), prefix.size() + (cmd::kTestMaxUrlBytes + 2) / 3 * 4);
    // The hole in a sparse file reads as zero bytes, which encode as the letter A.
    EXPECT_EQ(url->substr(0, prefix.size() + 8), prefix + "AAAAAAAA");
    ASSERT_EQ(::truncate(big.c_str(), limit + 1), 0);
    EXPECT_EQ(cmd::test_audio_url(big),
              std::unexpected(std::string("Zkušební nahrávka je příliš velká na přehrání.")));
}

TEST(TestRecordingBody, PeaksWarningAndFile) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    // The microphone rises to -9.5 and falls, the system audio stays quiet but for a NaN: both
    // within the first readings, which even a busy machine gives in a second.
    script->levels = [](int n) {
        // A NaN comes first on purpose: a peak that took it over would compare false with later
        // levels and could stay NaN. Reading 1 then sets the microphone's peak to -9.5, and the
        // later -30 must not lower it.
        if (n == 0)
            return Levels{std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::quiet_NaN()};
        return Levels{n == 1 ? -9.5f : -30.0f, -75.0f};
    };
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = cmd::run_test_recording(request(dir), fake_stack(script));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(result) << result.error();
    const std::filesystem::path file = dir.path() / "test" / "zkouska.ogg";
    const std::string url =
        "data:audio/ogg;base64," +
        cmd::base64_encode({reinterpret_cast<const unsigned char*>("fake audio"), 10});
    // The whole text is compared, so key order and number format are fixed too. One segment in the
    // fake joiner gives 1000 ms and the 10 bytes of its content. The system peak of -75 lies below
    // -60, hence the warning, while -9.5 raises none.
    EXPECT_EQ(kelvarin::app::write_json(*result),
              "{\"file_path\":\"" + file.string() +
                  "\",\"file_size\":10,\"duration_ms\":1000,\"audio_url\":\"" + url +
                  "\",\"mic_peak_db\":-9.5,\"system_peak_db\":-75.0,\"warning\":\"" +
                  cmd::kTestSystemSilent + "\"}");
    // A reading every 100 ms at most, the first after 100 ms: at most one per 100 ms of the time
    // the run really took, and never fewer than the two the peaks above need.
    EXPECT_GE(script->level_reads, 2);
    // Dividing two durations gives a whole count, rounded down: a run of 1050 ms allows 10
    // readings.
    EXPECT_LE(script->level_reads, took / cmd::kTestSampleInterval);
}

TEST(TestRecordingBody, NoReadingANumberKeepsTheLowestFloat) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    script->levels = [](int) {
        return Levels{std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::quiet_NaN()};
    };
    const auto result = cmd::run_test_recording(request(dir), fake_stack(script));
    ASSERT_TRUE(result) << result.error();
    // The peak starts at the lowest float and no NaN raises it. Being a real number under -60 it
    // counts as silent, unlike a NaN handed to the warning rule directly, so both sources are
    // reported.
    EXPECT_EQ(kelvarin::app::write_json((*result)["mic_peak_db"]), "-3.4028235e38");
    EXPECT_EQ(kelvarin::app::write_json((*result)["system_peak_db"]), "-3.4028235e38");
    EXPECT_EQ((*result)["warning"], cmd::kTestBothSilent);
}

TEST(TestRecordingBody, RecorderWarningWinsAndFallbackNamesItsReason) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    script->warning = "Mikrofon mlčí.";
    script->levels = [](int) { return Levels{-120.0f, -120.0f}; };
    auto result = cmd::run_test_recording(request(dir), fake_stack(script));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["warning"], "Mikrofon mlčí.");

    // The WAV stand-in: its tones are loud, but the warning says why there is no capture.
    result = cmd::run_test_recording(request(dir), [] {
        return cmd::TestStack{std::make_unique<kelvarin::WavTestRecorder>(),
                              "Chybí nástroje parec a pactl"};
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["warning"], "Chybí nástroje parec a pactl");
    // Both peaks are well above -60, so the levels alone would give no warning; the text can only
    // come from the fallback reason.
    EXPECT_EQ(kelvarin::app::write_json((*result)["mic_peak_db"]), "-18.0");
    EXPECT_EQ(kelvarin::app::write_json((*result)["system_peak_db"]), "-24.0");
    EXPECT_EQ((*result)["file_path"], (dir.path() / "test" / "zkouska.wav").string());
    EXPECT_TRUE(
        (*result)["audio_url"].get<std::string>().starts_with("data:audio/wav;base64,UklGR"));
    // Both runs' files stay; each run replaces only its own.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "test" / "zkouska.ogg"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "test" / "zkouska.wav"));
}

TEST(TestRecordingBody, Refusals) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    std::filesystem::create_directories(dir.path() / "test");
    // An older result waits at the output path, so a run that fell back on it would answer with a
    // URL instead of the expected error.
    write_file(dir.path() / "test" / "zkouska.ogg", "earlier");
    for (RecorderPhase state :
         {RecorderPhase::Recording, RecorderPhase::Paused, RecorderPhase::Encoding}) {
        const auto r = cmd::run_test_recording({dir.path(), 1, state}, fake_stack(script));
        EXPECT_EQ(r, std::unexpected(std::string(cmd::kTestStopRecordingFirst))) << state;
    }
    // The phase is checked before the recorder is asked to start a segment.
    EXPECT_TRUE(script->started.empty());

    // The fake uses up a failure when it reports it, so the next run starts its segment normally
    // and can reach the failing close.
    script->fail_start = PlatformError::state("segment už běží");
    EXPECT_EQ(cmd::run_test_recording(request(dir), fake_stack(script)),
              std::unexpected(std::string("segment už běží")));
    // That this run gets as far as the close also shows that the failed start before it didn't
    // leave a test marked as running.
    script->fail_close = PlatformError(kelvarin::IoError::from_errno(ENOSPC));
    EXPECT_EQ(cmd::run_test_recording(request(dir), fake_stack(script)),
              std::unexpected(std::string("Chyba přístupu k souborům: No space left on device")));

    // A file that stays empty has nothing to play.
    script->content.clear();
    EXPECT_EQ(cmd::run_test_recording(request(dir), fake_stack(script)),
              std::unexpected(std::string("Zkušební nahrávka je prázdná.")));
}

TEST(TestRecordingBody, SecondTestWhileOneRunsIsRefused) {
    TempDir dir;
    auto script = std::make_shared<FakeScript>();
    // The future from std::async waits in its destructor. If an assertion leaves the test early,
    // the directory and script, declared before it, therefore outlive the thread that uses them.
    auto first = std::async(std::launch::async, [&] {
        return cmd::run_test_recording(request(dir), fake_stack(script));
    });
    // Wait until the first one records.
    ASSERT_TRUE(kelvarin::testing::eventually([&] {
        // The recording thread appends to this list under the same lock. A path in it means the
        // first run is past its checks and is recording.
        std::lock_guard l(script->mu);
        return !script->started.empty();
    }));
    // This must come within the first run's one second, and the answer is a refusal, not a wait
    // for its turn.
    EXPECT_EQ(cmd::run_test_recording(request(dir), fake_stack(script)),
              std::unexpected(std::string(cmd::kTestAlreadyRunning)));
    const auto done = first.get();
    EXPECT_TRUE(done) << done.error();
    {
        std::lock_guard l(script->mu);
        // Both calls share the script, so a single path proves that the refused one never started
        // a segment.
        EXPECT_EQ(script->started.size(), 1u);
    }
    // Once it is over, the next one runs.
    EXPECT_TRUE(cmd::run_test_recording(request(dir), fake_stack(script)));
}
