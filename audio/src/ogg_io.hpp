// File and Ogg plumbing shared by the segment writer, the rescue and the joiner.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/fd.hpp"

namespace kelvarin::audio {

// Creates `path`'s parent directory with its missing ancestors (0777 before the umask).
std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& path);

// fdatasync, repeated while interrupted; other errors are ignored.
void sync_data(int fd);

// The Ogg page checksum (CRC-32, generator 0x04C11DB7, initial value 0, no bit reflection, no
// final inversion), continued from `crc` over `data`. ogg_crc(0, page) with the page's own
// checksum field zeroed is the value stored in that field.
std::uint32_t ogg_crc(std::uint32_t crc, std::span<const unsigned char> data);

// A file opened for writing behind a fixed-size buffer.
class BufferedFile {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    // Creates or truncates the file for writing only (0666 before the umask), buffered by
    // `buffer_size` bytes.
    static std::expected<BufferedFile, IoError> create(const std::filesystem::path& path,
                                                       std::size_t buffer_size = kBufferSize);

    BufferedFile(BufferedFile&&) noexcept = default;
    BufferedFile& operator=(BufferedFile&&) noexcept = default;
    // Flushes what is buffered; errors are ignored.
    ~BufferedFile();

    std::expected<void, IoError> write(std::span<const unsigned char> data);
    std::expected<void, IoError> flush();
    int fd() const { return fd_.get(); }

  private:
    BufferedFile(UniqueFd fd, std::size_t buffer_size);
    std::expected<void, IoError> write_all(std::span<const unsigned char> data);

    UniqueFd fd_;
    std::size_t capacity_;
    std::vector<unsigned char> buf_;
};

// One logical Ogg stream being written. Pages are only ever completed on request, so a page
// holds exactly the packets written since the previous page end (split only where a page
// would pass 255 lacing values).
class OggStreamWriter {
  public:
    enum class End { Normal, Page, Stream };

    explicit OggStreamWriter(std::uint32_t serial);

    // Adds the packet; for End::Page and End::Stream completes the page and writes it to `out`.
    std::expected<void, IoError> write_packet(std::span<const unsigned char> data, End end,
                                              std::int64_t granule, BufferedFile& out);

    // Adds the packet to the page being built without completing it.
    void add_packet(std::span<const unsigned char> data, std::int64_t granule);
    // Completes the page being built (with the end-of-stream flag when `end_stream`) and writes
    // it to `out`. Nothing is written when no packet is waiting.
    std::expected<void, IoError> end_page(bool end_stream, BufferedFile& out);

  private:
    struct Lace {
        std::uint8_t value;
        bool starts_packet;
        std::int64_t granule;  // of the packet this value ends, when below 255
    };

    std::uint32_t serial_;
    std::uint32_t page_sequence_ = 0;
    bool first_page_written_ = false;
    bool end_of_stream_ = false;
    std::vector<Lace> lacing_;
    std::vector<unsigned char> body_;
};

// Reads the packets of one Ogg stream in order. Damage (lost sync, a bad checksum, a hole in
// the page sequence, a cut-off page or packet, an oversized packet) ends the reading with an
// error text; packets before it have been returned. Every size is checked before it is
// allocated, since the files may be damaged.
class OggPacketReader {
  public:
    // Packets larger than this are treated as damage.
    static constexpr std::size_t kMaxPacket = 64 * 1024;
    // Bytes read from the file at a time; the buffer holds them and the start of a page.
    static constexpr std::size_t kReadChunk = 256 * 1024;

    static std::expected<OggPacketReader, IoError> open(const std::filesystem::path& path);

    // The next packet (valid until the next call); nullopt at a clean end of the file.
    std::expected<std::optional<std::span<const unsigned char>>, std::string> next();

  private:
    explicit OggPacketReader(UniqueFd fd);
    // Checks the complete, checksummed page at pos_ and makes its packets the current ones.
    std::expected<void, std::string> accept_page(std::size_t header_len, std::size_t body_len);

    UniqueFd fd_;
    // A read's worth behind the largest possible page.
    static constexpr std::size_t kBufferSize = kReadChunk + 27 + 255 + 255 * 255;

    // Bytes read and not yet consumed are buf_[pos_, end_).
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;

    // The page whose packets are being handed out: lacing values in buf_ from lacing_at_,
    // seg_ of segments_ used, the next packet's bytes at body_at_; the page ends at page_end_.
    bool in_page_ = false;
    std::size_t lacing_at_ = 0;
    std::size_t segments_ = 0;
    std::size_t seg_ = 0;
    std::size_t body_at_ = 0;
    std::size_t page_end_ = 0;

    // A packet continued over pages is gathered here; `partial_open_` while it is unfinished,
    // `partial_returned_` once it has been handed out.
    std::vector<unsigned char> partial_;
    bool partial_open_ = false;
    bool partial_returned_ = false;

    bool have_stream_ = false;
    std::uint32_t serial_ = 0;
    std::uint32_t next_sequence_ = 0;
    // Bytes of a packet that the last page left unfinished, for the size bound.
    std::size_t open_packet_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

}  // namespace kelvarin::audio
