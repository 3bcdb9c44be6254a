// Helpers of the audio tests: a page parser of the tests' own to read files back (the checksum
// from libogg), fixture segments and the external tools.
#pragma once

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin::audio::test {

namespace fs = std::filesystem;

using kelvarin::testing::TempDir;

inline std::vector<unsigned char> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

struct Page {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::uint8_t flags = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::uint32_t crc = 0;
    bool crc_ok = false;
    std::vector<std::size_t> packet_sizes;  // only packets that end on this page
    std::vector<std::vector<unsigned char>> packets;
};

inline std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The checksum libogg gives a whole page (27 header bytes, lacing, body); the page's own
// checksum field is ignored.
inline std::uint32_t page_checksum(const unsigned char* page, std::size_t size) {
    std::vector<unsigned char> copy(page, page + size);
    const std::size_t header = 27 + copy[26];
    ogg_page pg{copy.data(), static_cast<long>(header), copy.data() + header,
                static_cast<long>(size - header)};
    ogg_page_checksum_set(&pg);
    return le32(&copy[22]);
}

// Writes the right checksum into a whole page.
inline void set_page_checksum(unsigned char* page, std::size_t size) {
    const std::uint32_t crc = page_checksum(page, size);
    for (std::size_t i = 0; i < 4; ++i)
        page[22 + i] = static_cast<unsigned char>(crc >> (8 * i));
}

// Parses the whole pages of a file; stops at the first thing that is not one.
inline std::vector<Page> parse_pages(const std::vector<unsigned char>& b) {
    std::vector<Page> pages;
    std::size_t off = 0;
    while (off + 27 <= b.size() && std::memcmp(&b[off], "OggS", 4) == 0) {
        Page pg;
        pg.offset = off;
        pg.flags = b[off + 5];
        std::uint64_t g = 0;
        for (int i = 7; i >= 0; --i)
            g = (g << 8) | b[off + 6 + static_cast<std::size_t>(i)];
        pg.granule = static_cast<std::int64_t>(g);
        pg.serial = le32(&b[off + 14]);
        pg.sequence = le32(&b[off + 18]);
        pg.crc = le32(&b[off + 22]);
        const std::size_t nseg = b[off + 26];
        if (off + 27 + nseg > b.size()) break;
        std::size_t body = 0;
        for (std::size_t i = 0; i < nseg; ++i)
            body += b[off + 27 + i];
        pg.size = 27 + nseg + body;
        if (off + pg.size > b.size()) break;
        pg.crc_ok = page_checksum(&b[off], pg.size) == pg.crc;
        std::size_t pos = off + 27 + nseg, acc = 0;
        for (std::size_t i = 0; i < nseg; ++i) {
            acc += b[off + 27 + i];
            if (b[off + 27 + i] < 255) {
                pg.packet_sizes.push_back(acc);
                pg.packets.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                        b.begin() + static_cast<std::ptrdiff_t>(pos + acc));
                pos += acc;
                acc = 0;
            }
        }
        pages.push_back(std::move(pg));
        off += pages.back().size;
    }
    return pages;
}

inline std::size_t audio_packets(const std::vector<Page>& pages) {
    std::size_t n = 0;
    for (std::size_t i = 2; i < pages.size(); ++i)
        n += pages[i].packet_sizes.size();
    return n;
}

// A stereo frame with a tone on each side (0 Hz means silence).
inline std::vector<float> tone_frame(std::uint64_t index, double left_hz, double right_hz,
                                     float amp = 0.5f) {
    std::vector<float> f(kStereoFrameSamples);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const double t = static_cast<double>(index * kFrameSamples + i) / kSampleRate;
        f[2 * i] = left_hz > 0
                       ? amp * static_cast<float>(std::sin(2 * std::numbers::pi * left_hz * t))
                       : 0;
        f[2 * i + 1] = right_hz > 0
                           ? amp * static_cast<float>(std::sin(2 * std::numbers::pi * right_hz * t))
                           : 0;
    }
    return f;
}

// A segment file of exactly `packets` audio packets, written the way the writer thread does
// (12 per page, the last one faded out with the end of the stream).
inline void make_segment(const fs::path& path, std::size_t packets, bool fresh = true,
                         double left_hz = 1000, double right_hz = 440) {
    auto created = OpusEncoder::create();
    ASSERT_TRUE(created.has_value());
    const std::uint16_t pre_skip = fresh ? created->pre_skip : 0;
    auto w = OggOpusWriter::create(path, stream_serial(), std::move(created->encoder), 2, pre_skip);
    ASSERT_TRUE(w.has_value()) << w.error().display();
    for (std::size_t i = 0; i < packets; ++i) {
        auto f = tone_frame(i, left_hz, right_hz);
        if (auto previous = w->hold(std::move(f))) {
            auto r = w->write_frame(*previous, w->packets_in_page() >= 11, false);
            ASSERT_TRUE(r.has_value());
        }
    }
    ASSERT_TRUE(w->finish().has_value());
}

// While it lives, files of this process may not grow past `bytes`: writes beyond fail with
// EFBIG (SIGXFSZ is ignored). Tests run one per process under CTest; the limit is restored.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &l) == 0;
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool ok_ = false;
    bool lifted_ = false;
};

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

inline CommandResult run_command(const std::string& cmd) {
    CommandResult r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string quote(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// opusinfo accepts the file without a warning.
inline void expect_opusinfo_clean(const fs::path& p) {
    auto r = run_command("opusinfo " + quote(p));
    EXPECT_EQ(r.status, 0) << r.output;
    std::string lower = r.output;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("warning"), std::string::npos) << r.output;
    EXPECT_EQ(lower.find("error"), std::string::npos) << r.output;
}

struct Probe {
    std::string codec;
    int channels = 0;
    int sample_rate = 0;
    double duration = -1;
};

inline Probe ffprobe(const fs::path& p) {
    auto r = run_command(
        "ffprobe -v error -show_entries stream=codec_name,channels,sample_rate:format=duration "
        "-of default=nw=1 " +
        quote(p));
    Probe out;
    std::size_t pos = 0;
    while (pos < r.output.size()) {
        auto end = r.output.find('\n', pos);
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(pos, end - pos);
        pos = end + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name") out.codec = v;
        if (k == "channels") out.channels = std::atoi(v.c_str());
        if (k == "sample_rate") out.sample_rate = std::atoi(v.c_str());
        if (k == "duration") out.duration = std::atof(v.c_str());
    }
    return out;
}

// opusinfo accepts the file and ffprobe sees stereo 48 kHz Opus lasting `seconds`.
inline void expect_real_tools_accept(const fs::path& p, double seconds) {
    expect_opusinfo_clean(p);
    const auto probe = ffprobe(p);
    EXPECT_EQ(probe.codec, "opus");
    EXPECT_EQ(probe.channels, 2);
    EXPECT_EQ(probe.sample_rate, 48000);
    EXPECT_NEAR(probe.duration, seconds, 0.05);
}

struct Wav {
    int channels = 0;
    int rate = 0;
    std::vector<std::vector<double>> ch;  // per channel, in [-1, 1]
};

// Decodes with opusdec to 16-bit WAV and reads it back.
inline std::optional<Wav> opusdec(const fs::path& in, const fs::path& wav) {
    auto r = run_command("opusdec --quiet --rate 48000 " + quote(in) + " " + quote(wav));
    if (r.status != 0) {
        ADD_FAILURE() << "opusdec: " << r.output;
        return std::nullopt;
    }
    auto b = read_bytes(wav);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return std::nullopt;
    Wav w;
    int bits = 0;
    std::size_t off = 12;
    while (off + 8 <= b.size()) {
        const std::uint32_t len = le32(&b[off + 4]);
        if (std::memcmp(&b[off], "fmt ", 4) == 0 && len >= 16) {
            w.channels = b[off + 10] | (b[off + 11] << 8);
            w.rate = static_cast<int>(le32(&b[off + 12]));
            bits = b[off + 22] | (b[off + 23] << 8);
        } else if (std::memcmp(&b[off], "data", 4) == 0) {
            if (bits != 16 || w.channels <= 0) return std::nullopt;
            const std::size_t n = std::min<std::size_t>(len, b.size() - off - 8) / 2;
            w.ch.assign(static_cast<std::size_t>(w.channels), {});
            for (std::size_t i = 0; i < n; ++i) {
                const auto v =
                    static_cast<std::int16_t>(b[off + 8 + 2 * i] | (b[off + 9 + 2 * i] << 8));
                w.ch[i % static_cast<std::size_t>(w.channels)].push_back(v / 32768.0);
            }
            return w;
        }
        off += 8 + len + (len & 1);
    }
    return std::nullopt;
}

// Power of one frequency in a signal (Goertzel), normalised by the length.
inline double goertzel_window(const double* x, std::size_t n, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    return p / static_cast<double>(n * n);
}

// Mean Goertzel power over 100 ms windows: wide enough (10 Hz) that the drift correction's
// small change of pitch and the joins between segments do not move a tone out of its bin.
inline double goertzel(const std::vector<double>& x, double hz, double rate = 48000) {
    constexpr std::size_t kWindow = 4800;
    double sum = 0;
    std::size_t windows = 0;
    for (std::size_t off = 0; off + kWindow <= x.size(); off += kWindow, ++windows)
        sum += goertzel_window(x.data() + off, kWindow, hz, rate);
    return windows ? sum / static_cast<double>(windows) : 0.0;
}

}  // namespace kelvarin::audio::test
