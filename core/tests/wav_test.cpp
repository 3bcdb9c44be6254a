#include "kelvarin/core/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "capture/wav_io.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::int16_t sample_at(const std::vector<std::uint8_t>& file, std::size_t index) {
    const std::size_t off = wav::kHeaderBytes + 2 * index;
    return static_cast<std::int16_t>(file[off] | (file[off + 1] << 8));
}

// Writes a WAV file with the given format and `frames` frames of a ramp.
void write_wav(const std::filesystem::path& p, std::uint16_t channels, std::uint32_t rate,
               std::size_t frames) {
    auto w = wav::Writer::create(p, channels, rate);
    ASSERT_TRUE(w) << w.error().message;
    std::vector<std::int16_t> s(frames * channels);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(i);
    ASSERT_TRUE(w->write(s.data(), s.size()));
    ASSERT_TRUE(w->finish());
}

// A 32-bit float WAV header with an empty data chunk.
void write_float_wav(const std::filesystem::path& p) {
    std::uint8_t h[44] = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                          ' ', 16,  0,   0,   0,  3, 0,   2,   0,   0x80, 0x3E, 0,   0,   0,   0xF4,
                          1,   0,   8,   0,   32, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(h), sizeof h);
}

TEST(WavTone, KnownFrames) {
    EXPECT_EQ(wav_test_tone(0), (StereoSample{0, 0}));
    EXPECT_EQ(wav_test_tone(1), (StereoSample{2816, 706}));
    EXPECT_EQ(wav_test_tone(10), (StereoSample{16181, 6229}));
    EXPECT_EQ(wav_test_tone(100), (StereoSample{-16383, 5792}));
}

TEST(WavRecorder, ImmediateCloseWritesFiftyMilliseconds) {
    TempDir dir;
    const auto path = dir.path() / "a" / "b" / "seg-000.wav";
    WavTestRecorder rec;
    ASSERT_TRUE(rec.start_segment(path));
    EXPECT_FALSE(std::filesystem::exists(path));  // generated at close
    ASSERT_TRUE(rec.close_segment());
    const auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 3244u);
    const std::uint8_t header[44] = {
        0x52, 0x49, 0x46, 0x46, 0xA4, 0x0C, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
        0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0xFA,
        0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x80, 0x0C, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof header), 0);
    // Frame 10, left then right.
    EXPECT_EQ(sample_at(bytes, 20), 16181);
    EXPECT_EQ(sample_at(bytes, 21), 6229);
}

TEST(WavRecorder, SegmentLengthFollowsTheOpenTime) {
    TempDir dir;
    const auto path = dir.path() / "seg-000.wav";
    WavTestRecorder rec;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec.start_segment(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(rec.close_segment());
    const auto upper = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();
    const auto frames = (std::filesystem::file_size(path) - wav::kHeaderBytes) / 4;
    EXPECT_EQ(frames % 16, 0u);
    EXPECT_GE(frames, 300u * 16);
    EXPECT_LE(frames, static_cast<std::uint64_t>(upper) * 16);
    // Every segment starts its tone at frame 0 again.
    ASSERT_TRUE(rec.start_segment(dir.path() / "seg-001.wav"));
    ASSERT_TRUE(rec.close_segment());
    EXPECT_EQ(sample_at(read_bytes(dir.path() / "seg-001.wav"), 2), 2816);
}

TEST(WavRecorder, RefusalsLevelsAndState) {
    TempDir dir;
    WavTestRecorder rec;
    EXPECT_EQ(rec.levels(), (Levels{-120.0f, -120.0f}));
    EXPECT_EQ(rec.close_segment().error(), PlatformError::state("žádný otevřený segment"));
    ASSERT_TRUE(rec.start_segment(dir.path() / "x.wav"));
    EXPECT_EQ(rec.levels(), (Levels{-18.0f, -24.0f}));
    EXPECT_EQ(rec.start_segment(dir.path() / "y.wav").error(),
              PlatformError::state("segment už běží"));
    EXPECT_FALSE(rec.writer_failed());
    EXPECT_EQ(rec.warning(), std::nullopt);
    ASSERT_TRUE(rec.close_segment());  // the first segment stayed open
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "y.wav"));
    EXPECT_EQ(rec.levels(), (Levels{-120.0f, -120.0f}));
    EXPECT_EQ(rec.close_segment().error(), PlatformError::state("žádný otevřený segment"));
    EXPECT_EQ(rec.joiner()->extension(), "wav");
}

TEST(WavRecorder, FailedCloseLeavesNoSegmentOpen) {
    TempDir dir;
    { std::ofstream(dir.path() / "file") << "x"; }
    WavTestRecorder rec;
    ASSERT_TRUE(rec.start_segment(dir.path() / "file" / "seg-000.wav"));
    auto r = rec.close_segment();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io()) << r.error().debug();
    EXPECT_TRUE(r.error().display().starts_with("io: "));
    EXPECT_EQ(rec.close_segment().error(), PlatformError::state("žádný otevřený segment"));

    // A directory where the file should be: the WAV writer's failure, as "audio: …".
    std::filesystem::create_directories(dir.path() / "taken.wav");
    ASSERT_TRUE(rec.start_segment(dir.path() / "taken.wav"));
    r = rec.close_segment();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_state());
    EXPECT_TRUE(r.error().display().starts_with("audio: ")) << r.error().display();
}

TEST(WavRecorder, DropClosesTheOpenSegment) {
    TempDir dir;
    {
        WavTestRecorder rec;
        ASSERT_TRUE(rec.start_segment(dir.path() / "seg-000.wav"));
    }
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "seg-000.wav"), 3244u);

    log::Capture cap;
    {
        WavTestRecorder rec;
        ASSERT_TRUE(rec.start_segment(dir.path() / "seg-000.wav" / "nested.wav"));
    }
    EXPECT_TRUE(cap.contains("capture: otevřený segment nelze uzavřít: io: "));
}

TEST(WavJoiner, JoinsInOrderAndReportsDuration) {
    TempDir dir;
    write_wav(dir.path() / "a.wav", 2, 16000, 40000);
    write_wav(dir.path() / "b.wav", 2, 16000, 8000);
    WavJoiner j;
    auto one = j.join({dir.path() / "a.wav"}, dir.path() / "out" / "one.wav");
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(one->duration_ms, 2500u);
    EXPECT_EQ(one->size_bytes, 44u + 4 * 40000);

    auto both = j.join({dir.path() / "b.wav", dir.path() / "a.wav"}, dir.path() / "both.wav");
    ASSERT_TRUE(both) << both.error().display();
    EXPECT_EQ(both->duration_ms, 3000u);
    const auto bytes = read_bytes(dir.path() / "both.wav");
    ASSERT_EQ(bytes.size(), both->size_bytes);
    EXPECT_EQ(sample_at(bytes, 16000 - 1), 15999);  // last sample of b
    EXPECT_EQ(sample_at(bytes, 16000), 0);          // first sample of a
}

TEST(WavJoiner, Refusals) {
    TempDir dir;
    write_wav(dir.path() / "stereo.wav", 2, 16000, 100);
    write_wav(dir.path() / "mono.wav", 1, 16000, 100);
    write_wav(dir.path() / "fast.wav", 2, 48000, 100);
    write_float_wav(dir.path() / "float.wav");
    { std::ofstream(dir.path() / "junk.wav") << "this is not a wav file at all"; }
    {
        // A data chunk that claims more than the file holds.
        auto b = read_bytes(dir.path() / "stereo.wav");
        b.resize(b.size() - 10);
        std::ofstream(dir.path() / "cut.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    const auto d = dir.path();
    struct Case {
        std::vector<std::filesystem::path> segs;
        std::string want;
    };
    const Case cases[] = {
        {{}, "žádné segmenty ke spojení"},
        {{d / "float.wav"}, "podporován je jen 16bit PCM WAV (segment má Float/32 bit)"},
        {{d / "stereo.wav", d / "mono.wav"},
         fmt::format("segment {} má jiný formát než první segment", (d / "mono.wav").string())},
        {{d / "stereo.wav", d / "fast.wav"},
         fmt::format("segment {} má jiný formát než první segment", (d / "fast.wav").string())},
        {{d / "junk.wav"}, "audio: no RIFF tag found"},
        {{d / "stereo.wav", d / "cut.wav"}, "audio: unexpected end of file"},
        {{d / "missing.wav"}, "audio: No such file or directory"},
    };
    WavJoiner j;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::filesystem::remove(d / "out.wav");
        auto r = j.join(c.segs, d / "out.wav");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.want);
    }
    std::filesystem::remove(d / "out.wav");
    EXPECT_FALSE(j.join({}, d / "out.wav"));
    EXPECT_FALSE(std::filesystem::exists(d / "out.wav"));  // nothing written for an empty list
}

TEST(WavReader, SkipsUnknownChunks) {
    TempDir dir;
    write_wav(dir.path() / "plain.wav", 2, 16000, 10);
    auto b = read_bytes(dir.path() / "plain.wav");
    // Insert an odd-sized LIST chunk (padded) between fmt and data.
    const std::uint8_t list[] = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    b.insert(b.begin() + 36, std::begin(list), std::end(list));
    std::ofstream(dir.path() / "list.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    auto r = wav::Reader::open(dir.path() / "list.wav");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->format().channels, 2);
    std::int16_t s[64];
    auto n = r->read_i16(s, 64);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 20u);
    EXPECT_EQ(s[19], 19);
    EXPECT_EQ(r->read_i16(s, 64).value(), 0u);
}

TEST(WavFfprobe, JoinedRecorderSegmentsArePcmStereo16k) {
    if (!testing::tool_available("ffprobe")) GTEST_SKIP() << "ffprobe missing";
    TempDir dir;
    WavTestRecorder rec;
    ASSERT_TRUE(rec.start_segment(dir.path() / "seg-000.wav"));
    ASSERT_TRUE(rec.close_segment());
    ASSERT_TRUE(rec.start_segment(dir.path() / "seg-001.wav"));
    ASSERT_TRUE(rec.close_segment());
    auto joined = rec.joiner()->join({dir.path() / "seg-000.wav", dir.path() / "seg-001.wav"},
                                     dir.path() / "out.wav");
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ(joined->duration_ms, 100u);
    auto probe =
        testing::run_tool({"ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_name,sample_rate,channels:format=duration", "-of",
                           "default=noprint_wrappers=1", (dir.path() / "out.wav").string()});
    ASSERT_EQ(probe.status, 0) << probe.out;
    EXPECT_NE(probe.out.find("codec_name=pcm_s16le"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("sample_rate=16000"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("channels=2"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("duration=0.100000"), std::string::npos) << probe.out;
}

TEST(ManualDetector, PollCopiesTheSlot) {
    auto slot = std::make_shared<MeetingSlot>();
    ManualDetector det(slot);
    EXPECT_EQ(det.poll(), std::nullopt);
    slot->set(MeetingSignal{"Meet – Porada", DetectionMode::TitleOnly});
    EXPECT_EQ(det.poll(), (MeetingSignal{"Meet – Porada", DetectionMode::TitleOnly}));
    EXPECT_EQ(det.poll(), (MeetingSignal{"Meet – Porada", DetectionMode::TitleOnly}));  // stays
    slot->set(std::nullopt);
    EXPECT_EQ(det.poll(), std::nullopt);
}

}  // namespace
}  // namespace kelvarin
