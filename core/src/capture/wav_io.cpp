/*
 * Streams 16-bit PCM samples to and from WAV files through plain file descriptors, so a recording
 * never has to fit in memory. Writing runs create, any number of writes, then finish: the header
 * goes out first with zero sizes, samples pass through a byte buffer, and finish patches the sizes
 * in place once the total is known. Reading walks the chunks up to the sample data and leaves the
 * descriptor at its first byte, from where read_i16 takes block after block. Nothing here locks,
 * so a Writer or Reader must be used by one thread at a time.
 */
#include "capture/wav_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "kelvarin/core/private_files.hpp"

namespace kelvarin::wav {

namespace {

// Must stay even: the writer flushes after a whole sample and the reader turns a full block into
// samples, 32768 in each case.
constexpr std::size_t kBufferBytes = 64 * 1024;
// Both size fields are 32-bit; a larger file would get a corrupt header.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - kHeaderBytes;

AudioError os_error(int err) {
    return AudioError{std::strerror(err)};
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Lowest byte first whatever the host's byte order, as WAV requires: 16000 (0x3E80) becomes 80 3E
// 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
    // Each byte is widened before its shift; a plain uint8_t promotes to int, where a top byte of
    // 0x80 or more shifted by 24 would not fit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One write may take only part of the bytes, so the loop goes on from where it stopped; a signal
// that interrupts it before any byte is written just repeats the call.
Result<void> write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Writes at an absolute offset without moving the file position, which lets finish patch the
// header after the samples.
Result<void> pwrite_all(int fd, const std::uint8_t* p, std::size_t n, off_t off) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        off += w;
    }
    return {};
}

// Reads exactly n bytes; false at a clean or early end of file.
Result<bool> read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (r == 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Seeking beyond the end of a regular file succeeds, so a chunk size that is too large shows up
// only at the next read, as an end of file.
Result<void> skip(int fd, std::uint64_t n) {
    if (::lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace

// ---- Writer ------------------------------------------------------------------------------

Writer::Writer(UniqueFd fd, std::uint16_t channels, std::uint32_t rate)
    : fd_(std::move(fd)), channels_(channels), rate_(rate) {
    buf_.reserve(kBufferBytes);
}

Result<Writer> Writer::create(const std::filesystem::path& path, std::uint16_t channels,
                              std::uint32_t sample_rate) {
    auto fd = create_private_file(path);
    if (!fd) return std::unexpected(os_error(fd.error().raw_os_error()));
    Writer w(std::move(*fd), channels, sample_rate);
    // Placeholder header; finish() fills in the sizes.
    std::uint8_t h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 0);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, kFormatPcm);
    put16(h + 22, channels);
    put32(h + 24, sample_rate);
    // Bytes per frame, two for each channel: stereo at 16000 Hz gives 4 here and a byte rate of
    // 64000 below.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * 2);
    put32(h + 28, sample_rate * align);
    put16(h + 32, align);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, 0);
    if (auto r = write_all(w.fd_.get(), h, sizeof h); !r) return std::unexpected(r.error());
    return w;
}

Result<void> Writer::flush_buffer() {
    auto r = write_all(fd_.get(), buf_.data(), buf_.size());
    // Emptied even when the write failed, so a later flush does not send the same bytes again; the
    // reserved capacity stays.
    buf_.clear();
    return r;
}

Result<void> Writer::write(const std::int16_t* samples, std::size_t count) {
    if (!fd_) return std::unexpected(AudioError{"writer already finished"});
    // Checked before anything is buffered, so a refused call adds no samples and leaves the count
    // as it was. `count` is in samples over all channels, not frames.
    if (data_bytes_ + 2 * static_cast<std::uint64_t>(count) > kMaxDataBytes) {
        return std::unexpected(AudioError{"WAV file would exceed 4 GiB"});
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        buf_.push_back(static_cast<std::uint8_t>(v));
        buf_.push_back(static_cast<std::uint8_t>(v >> 8));
        if (buf_.size() >= kBufferBytes) {
            if (auto r = flush_buffer(); !r) return r;
        }
    }
    // Includes samples still in the buffer, so the total matches the file only after finish has
    // flushed.
    data_bytes_ += 2 * static_cast<std::uint64_t>(count);
    return {};
}

Result<void> Writer::finish() {
    if (!fd_) return std::unexpected(AudioError{"writer already finished"});
    if (auto r = flush_buffer(); !r) return r;
    std::uint8_t size[4];
    // The RIFF size leaves out its own 8-byte tag and size field: 64000 data bytes give 64036 here
    // and 64000 in the data chunk's field at offset 40.
    put32(size, static_cast<std::uint32_t>(data_bytes_ + kHeaderBytes - 8));
    if (auto r = pwrite_all(fd_.get(), size, 4, 4); !r) return r;
    put32(size, static_cast<std::uint32_t>(data_bytes_));
    if (auto r = pwrite_all(fd_.get(), size, 4, 40); !r) return r;
    // Comes after the samples and both sizes, so that success covers the complete file.
    while (::fdatasync(fd_.get()) != 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    // Releasing the descriptor first keeps fd_ from closing it a second time and makes later write
    // and finish calls fail. An interrupted close is not retried, because Linux has already freed
    // the number and another thread may own it by then.
    if (::close(fd_.release()) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
    return {};
}

// ---- Reader ------------------------------------------------------------------------------

Result<Reader> Reader::open(const std::filesystem::path& path) {
    auto opened = open_own_file(path);
    if (!opened) return std::unexpected(os_error(opened.error().code().value()));
    UniqueFd fd = std::move(*opened);
    std::uint8_t riff[12];
    auto got = read_exact(fd.get(), riff, sizeof riff);
    if (!got) return std::unexpected(got.error());
    // A file shorter than 12 bytes gets the same error as a wrong tag; the RIFF size in bytes 4 to
    // 7 is not looked at.
    if (!*got || std::memcmp(riff, "RIFF", 4) != 0) {
        return std::unexpected(AudioError{"no RIFF tag found"});
    }
    if (std::memcmp(riff + 8, "WAVE", 4) != 0)
        return std::unexpected(AudioError{"no WAVE tag found"});
    std::optional<Format> fmt;
    while (true) {
        std::uint8_t ch[8];
        got = read_exact(fd.get(), ch, sizeof ch);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(AudioError{"no data chunk found"});
        const std::uint32_t size = get32(ch + 4);
        // Chunks start at even offsets, so an odd size is followed by one pad byte that the size
        // does not count.
        const std::uint64_t padded = size + (size & 1u);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) return std::unexpected(AudioError{"invalid fmt chunk"});
            std::uint8_t f[40] = {};
            const std::size_t take = size < sizeof f ? size : sizeof f;
            got = read_exact(fd.get(), f, take);
            if (!got) return std::unexpected(got.error());
            if (!*got) return std::unexpected(AudioError{"unexpected end of file"});
            Format parsed;
            parsed.format_tag = get16(f);
            parsed.channels = get16(f + 2);
            parsed.sample_rate = get32(f + 4);
            parsed.bits = get16(f + 14);
            // An extensible header keeps its real format in the first two bytes of the sub-format
            // GUID at offset 24, hence the need for all 40 bytes.
            if (parsed.format_tag == kFormatExtensible) {
                if (take < 40) return std::unexpected(AudioError{"invalid fmt chunk"});
                parsed.format_tag = get16(f + 24);
            }
            if (parsed.format_tag != kFormatPcm && parsed.format_tag != kFormatFloat) {
                return std::unexpected(AudioError{"unsupported WAV format tag"});
            }
            // Passes over what was not read plus the pad byte: a size of 41 has 40 bytes taken and
            // 2 skipped.
            if (auto r = skip(fd.get(), padded - take); !r) return std::unexpected(r.error());
            fmt = parsed;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!fmt) return std::unexpected(AudioError{"no fmt chunk before the data"});
            // The size is the header's claim and is not compared with the file's length; read_i16
            // reports a shortfall when it gets there.
            return Reader(std::move(fd), *fmt, size);
        } else {
            if (auto r = skip(fd.get(), padded); !r) return std::unexpected(r.error());
        }
    }
}

// Takes byte pairs as 16-bit integers whatever format() says, so callers check the tag and the
// bits first. One call returns at most 32768 samples even for a larger `max`; callers repeat until
// 0.
Result<std::size_t> Reader::read_i16(std::int16_t* out, std::size_t max) {
    std::uint8_t buf[kBufferBytes];
    std::size_t want = max * 2;
    if (want > sizeof buf) want = sizeof buf;
    // Rounds down to whole samples: with 5 bytes left it reads 4, and the last odd byte then
    // counts as the end.
    if (want > data_left_) want = static_cast<std::size_t>(data_left_ & ~std::uint64_t{1});
    if (want == 0) return std::size_t{0};
    auto got = read_exact(fd_.get(), buf, want);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(AudioError{"unexpected end of file"});
    data_left_ -= want;
    const std::size_t n = want / 2;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(get16(buf + 2 * i));
    return n;
}

}  // namespace kelvarin::wav
