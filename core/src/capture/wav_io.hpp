// A small streaming reader and writer of canonical PCM WAV files (44-byte header on write; the
// reader skips chunks it does not know). Their failures are AudioErrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/fd.hpp"

namespace kelvarin::wav {

inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatFloat = 3;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;
inline constexpr std::size_t kHeaderBytes = 44;

struct Format {
    std::uint16_t format_tag = kFormatPcm;  // extensible files report their sub-format here
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    bool is_int() const { return format_tag != kFormatFloat; }
};

template <class T>
using Result = std::expected<T, AudioError>;

// Writes 16-bit integer PCM. Nothing is complete until finish() has filled in the sizes.
class Writer {
  public:
    static Result<Writer> create(const std::filesystem::path& path, std::uint16_t channels,
                                 std::uint32_t sample_rate);
    Result<void> write(const std::int16_t* samples, std::size_t count);
    // Fills in both sizes, syncs and closes the file.
    Result<void> finish();

  private:
    Writer(UniqueFd fd, std::uint16_t channels, std::uint32_t rate);
    Result<void> flush_buffer();
    UniqueFd fd_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::uint64_t data_bytes_ = 0;
    std::vector<std::uint8_t> buf_;
};

class Reader {
  public:
    static Result<Reader> open(const std::filesystem::path& path);
    const Format& format() const { return format_; }
    // Reads up to `max` 16-bit samples; 0 at the end of the data. A data chunk that ends early
    // is an error.
    Result<std::size_t> read_i16(std::int16_t* out, std::size_t max);

  private:
    Reader(UniqueFd fd, Format f, std::uint64_t data_left)
        : fd_(std::move(fd)), format_(f), data_left_(data_left) {}
    UniqueFd fd_;
    Format format_;
    std::uint64_t data_left_;
};

}  // namespace kelvarin::wav
