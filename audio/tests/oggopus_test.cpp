/*
 * Tests packet helpers, the Opus encoder's settings and the Ogg Opus segment writer, the last
 * through real files in a temporary directory. The file tests create an encoder, move it into a
 * writer, close the segment by finish or by destroying the writer, then read the file back. They
 * compare page flags, granules and packets with sums worked out from 960 samples a frame and the
 * pre-skip. Others decode the audio, hand it to external tools, or make a system call fail and
 * look at the error text or the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opus/opus.h>

#include <bit>
#include <cmath>

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/audio/opus.hpp"
#include "kelvarin/core/log.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace test;

TEST(PacketSamples, DurationFromTheTocByte) {
    // Durations are in samples at 48 kHz. The TOC's top five bits choose mode and frame length,
    // the low two how frames are counted. For 0x0B the count comes from the next byte: three 20 ms
    // frames give 3 × 960 = 2880. Seven 60 ms frames would give 20160, over the 5760 samples of
    // 120 ms, so the result is 0, as for other malformed packets.
    struct Case {
        std::vector<unsigned char> packet;
        std::uint64_t samples;
    } cases[] = {
        {{}, 0},
        {{0xFC}, 960},         // CELT, 20 ms, one frame
        {{0xFD}, 1920},        // two frames
        {{0xFE}, 1920},        // two frames of different size
        {{0xFF, 0x00}, 0},     // code 3 with no frames
        {{0xFF}, 0},           // code 3 without its count byte
        {{0x18}, 2880},        // SILK, 60 ms
        {{0x0B, 0x03}, 2880},  // SILK 20 ms, three frames
        {{0x1B, 0x07}, 0},     // seven frames of 60 ms: over 120 ms
        {{0x60}, 480},         // hybrid, 10 ms
        {{0x68}, 960},         // hybrid, 20 ms
        {{0x80}, 120},         // CELT 2.5 ms
    };
    for (const auto& c : cases) {
        // The empty packet has no TOC byte to print, hence -1. The conditional also turns the byte
        // into an int, so it prints as a number and not as a character.
        EXPECT_EQ(packet_samples(c.packet), c.samples)
            << "TOC " << (c.packet.empty() ? -1 : c.packet[0]);
    }
}

TEST(PacketKind, HeaderTagsOrAudio) {
    auto head = opus_head(2, 312);
    EXPECT_EQ(packet_kind(head), PacketKind::Header);
    EXPECT_EQ(packet_kind(std::span(head).first(18)), PacketKind::Audio);  // too short
    auto tags = opus_tags();
    EXPECT_EQ(packet_kind(tags), PacketKind::Tags);
    // The eight bytes of the signature are enough for Tags, whatever follows; one byte less and
    // the packet counts as audio.
    EXPECT_EQ(packet_kind(std::span(tags).first(8)), PacketKind::Tags);
    EXPECT_EQ(packet_kind(std::span(tags).first(7)), PacketKind::Audio);
    EXPECT_EQ(packet_kind({}), PacketKind::Audio);
}

TEST(StreamSerial, OddAndSteppedByTheGoldenRatio) {
    const std::uint32_t ms = 123456789u;
    // All sums here are unsigned and wrap at 32 bits, as the serial itself must.
    const std::uint32_t base = std::rotl(ms, 7);
    // Two serials of one millisecond differ by the step before the low bit is set.
    EXPECT_EQ(stream_serial_from(ms, 5), (base + 5u * 0x9E3779B1u) | 1u);
    EXPECT_EQ(stream_serial_from(ms, 6), (base + 6u * 0x9E3779B1u) | 1u);
    // Time and counter both zero give 0 before the low bit is set, so even this input yields a
    // nonzero serial.
    EXPECT_EQ(stream_serial_from(0, 0), 1u);
    const std::uint32_t a = stream_serial(), b = stream_serial();
    EXPECT_EQ(a & 1u, 1u);
    EXPECT_EQ(b & 1u, 1u);
    // Both calls may fall in the same millisecond, so the clock alone cannot keep the two serials
    // apart.
    EXPECT_NE(a, b);
}

TEST(OpusEncoder, CreatesWithLookaheadAsPreSkip) {
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(c->pre_skip, 312);
    EXPECT_EQ(c->encoder.channels(), 2);
    // The fixed voice settings, read back from libopus.
    struct Setting {
        int request;
        opus_int32 value;
    } settings[] = {
        {OPUS_GET_SAMPLE_RATE_REQUEST, 48000}, {OPUS_GET_APPLICATION_REQUEST, 2049},
        {OPUS_GET_BITRATE_REQUEST, 64000},     {OPUS_GET_VBR_REQUEST, 1},
        {OPUS_GET_COMPLEXITY_REQUEST, 5},      {OPUS_GET_SIGNAL_REQUEST, 3001},
    };
    for (const auto& st : settings) {
        // No expected value is -1, so a request that leaves the variable untouched fails the
        // comparison.
        opus_int32 v = -1;
        ASSERT_EQ(opus_encoder_ctl(c->encoder.raw(), st.request, &v), OPUS_OK) << st.request;
        EXPECT_EQ(v, st.value) << st.request;
    }
    // A refused option comes back as an error that names the request number and the libopus code.
    EXPECT_FALSE(c->encoder.set_option(4002, -5).has_value());
    EXPECT_EQ(c->encoder.set_option(4002, -5).error().display(),
              "Opus: nastavení 4002 selhalo — invalid argument (-1)");
    // Code 0 is worded as ok, without the bracketed number a failure carries.
    EXPECT_EQ(opus_error_text("x", 0), "Opus: x selhalo — ok");
}

class WriterFile : public ::testing::Test {
  protected:
    TempDir dir;
    // The fixture does not make sub/dir: tests that call create directly rely on the writer to
    // make the parent directories. The path is built from dir, so dir has to be declared first.
    fs::path path = dir / "sub/dir/seg-000.ogg";
};

TEST_F(WriterFile, HeaderPagesAndGranulesOfAFreshSegment) {
    make_segment(path, 13);
    const auto bytes = read_bytes(path);
    const auto pages = parse_pages(bytes);
    ASSERT_EQ(pages.size(), 4u);
    std::size_t end = 0;
    for (const auto& p : pages) {
        EXPECT_TRUE(p.crc_ok) << "page " << p.sequence;
        EXPECT_EQ(p.serial, pages[0].serial);
        // After the loop this holds the end of the last page, which must be the end of the file:
        // nothing may trail the stream.
        end = p.offset + p.size;
    }
    EXPECT_EQ(end, bytes.size());
    EXPECT_EQ(pages[0].serial & 1u, 1u);

    // OpusHead alone on the first page, beginning of stream.
    EXPECT_EQ(pages[0].flags, 0x02);
    EXPECT_EQ(pages[0].granule, 0);
    ASSERT_EQ(pages[0].packets.size(), 1u);
    const std::vector<unsigned char> head = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                                             0x38, 0x01, 0x80, 0xBB, 0,   0,   0,   0,   0};
    EXPECT_EQ(pages[0].packets[0], head);
    // 27 bytes of page header, one lacing value and the 19-byte packet: 47.
    EXPECT_EQ(pages[0].size, 47u);

    // OpusTags alone on the second page.
    EXPECT_EQ(pages[1].flags, 0x00);
    EXPECT_EQ(pages[1].granule, 0);
    ASSERT_EQ(pages[1].packets.size(), 1u);
    const auto& tags = pages[1].packets[0];
    // 8 bytes of signature, 4 + 17 for the vendor string, 4 for the comment count and 4 + 31 for
    // the one comment: 68. The offsets below follow from these sums.
    ASSERT_EQ(tags.size(), 68u);
    EXPECT_EQ(std::string(tags.begin(), tags.begin() + 8), "OpusTags");
    EXPECT_EQ(le32(&tags[8]), 17u);
    EXPECT_EQ(std::string(tags.begin() + 12, tags.begin() + 29), "kelvarin-recorder");
    EXPECT_EQ(le32(&tags[29]), 1u);
    EXPECT_EQ(le32(&tags[33]), 31u);
    EXPECT_EQ(std::string(tags.begin() + 37, tags.end()), "ENCODER=kelvarin-recorder 0.1.2");
    // The audio starts after both header pages: 47 + (27 + 1 + 68) = 143. A longer vendor string
    // or version moves it.
    EXPECT_EQ(pages[2].offset, 143u);

    // 13 frames: a page of 12 and a last page of 1 with the end of the stream.
    EXPECT_EQ(pages[2].packets.size(), 12u);
    EXPECT_EQ(pages[2].flags, 0x00);
    // The granule counts the samples of all frames so far plus the pre-skip: 12 × 960 + 312 =
    // 11832.
    EXPECT_EQ(pages[2].granule, 12 * 960 + 312);
    EXPECT_EQ(pages[3].packets.size(), 1u);
    EXPECT_EQ(pages[3].flags, 0x04);
    EXPECT_EQ(pages[3].granule, 13 * 960 + 312);
    for (std::size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(pages[i].sequence, i);
    for (std::size_t i = 2; i < pages.size(); ++i)
        for (const auto& pk : pages[i].packets)
            EXPECT_EQ(packet_samples(pk), 960u);
}

TEST_F(WriterFile, TwelveFramesMakeOneAudioPageEndingTheStream) {
    // Twelve frames fill one page exactly. That page must carry the end-of-stream flag itself,
    // with no further page only to close the stream. With a pre-skip of 0 its granule is plainly
    // 11520.
    make_segment(path, 12, /*fresh=*/false);
    const auto pages = parse_pages(read_bytes(path));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].packets[0][10], 0);  // continued encoder: pre-skip 0
    EXPECT_EQ(pages[2].packets.size(), 12u);
    EXPECT_EQ(pages[2].flags, 0x04);
    EXPECT_EQ(pages[2].granule, 12 * 960);
}

TEST_F(WriterFile, NoFrameStillGivesOneSilentEndOfStreamPacket) {
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value());
    auto w = OggOpusWriter::create(path, 77, std::move(c->encoder), 2, c->pre_skip);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->finish().has_value());
    // No frame was given; the one counted is the packet finish adds so that the stream has an
    // audio page to end on.
    EXPECT_EQ(w->frames_seen(), 1u);
    const auto size = fs::file_size(path);
    // A second finish writes nothing.
    ASSERT_TRUE(w->finish().has_value());
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_TRUE(w->take_encoder().has_value());
    const auto pages = parse_pages(read_bytes(path));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].serial, 77u);
    EXPECT_EQ(pages[2].packets.size(), 1u);
    EXPECT_EQ(pages[2].flags, 0x04);
    EXPECT_EQ(pages[2].granule, 960 + 312);
    expect_opusinfo_clean(path);
}

// Left channel of a segment decoded with libopus, indexed like the encoder's input (the
// pre-skip removed).
std::vector<float> decode_left(const fs::path& path, std::size_t pre_skip) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    EXPECT_EQ(err, OPUS_OK);
    std::vector<float> left;
    // Room for 5760 samples in each of two channels, 120 ms, the longest an Opus packet can be.
    std::vector<float> pcm(2 * 5760);
    const auto pages = parse_pages(read_bytes(path));
    // The first two pages hold OpusHead and OpusTags, which are not audio and must not reach the
    // decoder.
    for (std::size_t i = 2; i < pages.size(); ++i) {
        for (const auto& pk : pages[i].packets) {
            const int n = opus_decode_float(dec, pk.data(), static_cast<opus_int32>(pk.size()),
                                            pcm.data(), 5760, 0);
            EXPECT_GT(n, 0);
            // The decoder returns samples per channel, interleaved; left sample k is at 2k.
            for (int k = 0; k < n; ++k)
                left.push_back(pcm[2 * static_cast<std::size_t>(k)]);
        }
    }
    opus_decoder_destroy(dec);
    // The segment must decode to at least pre_skip samples, or this range runs past the end.
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(pre_skip));
    return left;
}

// The caller keeps from + n within x, and n above zero.
double rms(const std::vector<float>& x, std::size_t from, std::size_t n) {
    double sum = 0;
    for (std::size_t i = from; i < from + n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

TEST_F(WriterFile, LastFrameIsFadedOut) {
    make_segment(path, 20);  // a steady 1 kHz tone, the 20th frame written by finish
    const auto left = decode_left(path, 312);
    // Also keeps the windows below in range: the last ends at 19 × 960 + 576 + 48 = 18864, and
    // 18888 samples are required.
    ASSERT_GE(left.size(), 20u * 960 - 312);
    const std::size_t last = 19 * 960;
    // Taken in the middle of the tone, well before the fade: 480 samples are ten whole periods of
    // 1 kHz.
    const double steady = rms(left, 10 * 960, 480);
    ASSERT_GT(steady, 0.3);  // 0.5 / sqrt(2)
    // The gain falls from 1 at the frame's start to 1/960 at its end; the decoder shows the
    // frame up to 312 samples before its end.
    struct Window {
        // Each window is 48 samples, one period of the tone, so its level does not depend on the
        // phase. The gain is that at the window's middle: at 240 it is 1 − 264 / 960 = 0.725.
        std::size_t at;
        double gain;
    } windows[] = {{0, 0.975}, {240, 0.725}, {480, 0.475}, {576, 0.375}};
    for (const auto& w : windows) {
        EXPECT_NEAR(rms(left, last + w.at, 48) / steady, w.gain, 0.08) << "at " << w.at;
    }
}

TEST_F(WriterFile, RejectsFramesThatAreNotWholeAndWritesAfterTheEncoderLeft) {
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value());
    auto w = OggOpusWriter::create(path, 1, std::move(c->encoder), 2, c->pre_skip);
    ASSERT_TRUE(w.has_value());
    // One sample short of a stereo frame of 2 × 960.
    std::vector<float> odd(1919, 0.0f);
    auto r = w->write_frame(odd, false, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Opus: 1919 vzorků není celý rámec pro 2 kanály");
    ASSERT_FALSE(w->write_frame(std::vector<float>(1), false, false).has_value());
    ASSERT_TRUE(w->finish().has_value());
    ASSERT_TRUE(w->take_encoder().has_value());
    // A whole frame this time, so only the missing encoder can be the reason for the refusal.
    auto after = w->write_frame(std::vector<float>(1920), false, false);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().display(), "enkodér už patří dalšímu segmentu");
}

TEST_F(WriterFile, DroppedWriterFinishesItself) {
    {
        auto c = OpusEncoder::create();
        ASSERT_TRUE(c.has_value());
        auto w = OggOpusWriter::create(path, 1, std::move(c->encoder), 2, c->pre_skip);
        ASSERT_TRUE(w.has_value());
        // Nobody calls finish here; leaving the scope has to write the last page and its
        // end-of-stream flag before the file is read.
        w->hold(tone_frame(0, 1000, 440));
    }
    const auto pages = parse_pages(read_bytes(path));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages.back().flags, 0x04);
}

TEST_F(WriterFile, FailedFinishOnDropIsLogged) {
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value());
    auto created = OggOpusWriter::create(path, 1, std::move(c->encoder), 2, c->pre_skip);
    ASSERT_TRUE(created.has_value());
    // The optional lets the test choose the moment of destruction, inside the scope of the size
    // limit.
    std::optional<OggOpusWriter> w(std::move(*created));
    w->hold(tone_frame(0, 1000, 440));
    log::Capture capture;
    {
        // The two header pages take 143 bytes, so 7 are left, less than even a page header.
        FileSizeLimit limit(150);  // the headers are already out; the last page does not fit
        ASSERT_TRUE(limit.ok());
        w.reset();
    }
    // A destructor cannot return the error, so the log is where it shows. The match stops before
    // the system's own reason.
    EXPECT_TRUE(capture.contains("audio: segment nelze uzavřít: stránku nelze uložit: "));
}

TEST_F(WriterFile, CreateFailsWithTheSystemErrorWhenThePathIsUnusable) {
    // A regular file where a directory is needed: nothing can be created beneath it.
    const auto blocker = dir / "file";
    write_bytes(blocker, {1});
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value());
    auto w = OggOpusWriter::create(blocker / "seg-000.ogg", 1, std::move(c->encoder), 2, 312);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().is_io());
}

// Closing a segment checks that its data reached the disk: a failed sync or close fails the
// finish with its text. Segment files are private (0600), also one that existed before.
TEST_F(WriterFile, FinishChecksSyncAndCloseAndTheFileIsPrivate) {
    struct Case {
        const char* op;
        const char* text;
    } cases[] = {
        {"none", nullptr},
        {"fdatasync", "segment nelze uložit na disk: Input/output error"},
        {"close", "segment nelze zavřít: Input/output error"},
    };
    fs::create_directories(path.parent_path());
    // An older file, readable by others, stands at the path, so the first case shows that create
    // tightens the mode of an existing file too.
    write_bytes(path, {1, 2, 3});
    ::chmod(path.c_str(), 0644);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto ops = FileOps::system();
        const std::string op = c.op;
        if (op == "fdatasync") ops.fdatasync = [](int) { return errno = EIO, -1; };
        // Closes the descriptor for real, so that none leaks, and sets errno only afterwards,
        // since the real close may change it.
        if (op == "close") ops.close = [](int fd) { return ::close(fd), errno = EIO, -1; };
        auto enc = OpusEncoder::create();
        ASSERT_TRUE(enc.has_value());
        auto w = OggOpusWriter::create(path, 7, std::move(enc->encoder), 2, 312,
                                       std::make_shared<const FileOps>(std::move(ops)));
        ASSERT_TRUE(w.has_value());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Checked before finish: the file has to be private while it is still being written.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto done = w->finish();
        if (c.text == nullptr) {
            EXPECT_TRUE(done.has_value());
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().display(), c.text);
        }
    }
}

TEST_F(WriterFile, RealToolsAcceptTheSegment) {
    make_segment(path, 100);  // 2 s
    expect_real_tools_accept(path, 2.0);
    auto wav = opusdec(path, dir / "out.wav");
    ASSERT_TRUE(wav.has_value());
    ASSERT_EQ(wav->channels, 2);
    // opusdec drops the pre-skip: 100 × 960 − 312 samples.
    EXPECT_EQ(wav->ch[0].size(), 100u * 960 - 312);
}

}  // namespace
}  // namespace kelvarin::audio
