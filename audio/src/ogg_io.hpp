// File and Ogg plumbing shared by the segment writer, the rescue and the joiner. libogg frames
// the pages; this layer adds the buffered, durably closed output files and the rules for
// reading files a crash may have damaged.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/audio/file_ops.hpp"
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/fd.hpp"

namespace kelvarin::audio {

// Creates `path`'s parent directory with its missing ancestors, private to the user (0700).
std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& path);

// fdatasync through `ops`, repeated while interrupted.
std::expected<void, IoError> sync_data(int fd, const FileOps& ops);

// A file opened for writing behind a fixed-size buffer.
class BufferedFile {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    // Creates or truncates the file for writing only, mode 0600 (also when it existed),
    // buffered by `buffer_size` bytes.
    static std::expected<BufferedFile, IoError> create(const std::filesystem::path& path,
                                                       std::size_t buffer_size = kBufferSize);

    BufferedFile(BufferedFile&&) noexcept = default;
    BufferedFile& operator=(BufferedFile&&) noexcept = default;
    // Flushes what is buffered and closes; errors are ignored (close() reports them).
    ~BufferedFile();

    std::expected<void, IoError> write(std::span<const unsigned char> data);
    std::expected<void, IoError> flush();
    // Flushes, syncs the data to the disk and closes, each step checked; the descriptor is
    // gone afterwards whatever the outcome.
    struct CommitError {
        enum class Step { Flush, Sync, Close } step;
        IoError error;
    };
    std::expected<void, CommitError> commit(const FileOps& ops);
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

  private:
    struct Clear {
        void operator()(ogg_stream_state* s) const;
    };
    std::unique_ptr<ogg_stream_state, Clear> state_;
    std::int64_t packetno_ = 0;
};

// Reads the packets of one Ogg stream in order. Damage (lost sync, a bad checksum, a hole in
// the page sequence, a cut-off page or packet, an oversized packet) ends the reading with an
// error text; packets before it have been returned. Every size is checked before libogg
// assembles a packet, since the files may be damaged.
class OggPacketReader {
  public:
    // Packets larger than this are treated as damage.
    static constexpr std::size_t kMaxPacket = 64 * 1024;
    // Bytes read from the file at a time.
    static constexpr std::size_t kReadChunk = 256 * 1024;

    static std::expected<OggPacketReader, IoError> open(const std::filesystem::path& path);

    // The next packet (valid until the next call); nullopt at a clean end of the file.
    std::expected<std::optional<std::span<const unsigned char>>, std::string> next();
    // Whether every byte of the file has been read. After an error it tells a file cut off
    // inside its last page from damage with bytes still behind it.
    bool read_to_end() const { return eof_; }

  private:
    struct SyncClear {
        void operator()(ogg_sync_state* s) const;
    };
    struct StreamClear {
        void operator()(ogg_stream_state* s) const;
    };
    explicit OggPacketReader(UniqueFd fd);
    std::expected<void, std::string> accept_page(ogg_page& page);

    UniqueFd fd_;
    std::unique_ptr<ogg_sync_state, SyncClear> sync_;
    std::unique_ptr<ogg_stream_state, StreamClear> stream_;
    std::uint32_t serial_ = 0;
    std::uint32_t next_sequence_ = 0;
    // Bytes of a packet that the last page left unfinished.
    std::size_t open_packet_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

}  // namespace kelvarin::audio
