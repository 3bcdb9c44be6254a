/*
 * Writes packets into Ogg pages behind a buffered file, and reads them back from files that may be
 * damaged. On the way out, OggStreamWriter collects packets in libogg and passes completed pages
 * to BufferedFile, whose commit flushes, syncs and closes as the last step. On the way in,
 * OggPacketReader feeds file chunks to libogg's sync layer, checks the pages it finds in
 * accept_page and hands out their packets through next. A reader that has failed once stays
 * failed.
 */
#include "ogg_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "kelvarin/core/private_files.hpp"

namespace kelvarin::audio {
namespace {

constexpr const char* kDamaged = "poškozená stránka (kontrolní součet nebo synchronizace)";
constexpr const char* kOversized = "paket je větší než 64 KiB";
// No byte limit on a page: a page ends only when asked to (lacing still caps it at 255).
constexpr int kFlushFill = INT_MAX;
// Fixed part of an Ogg page header; the lacing values follow it, and its last byte, at 26, holds
// their count.
constexpr std::size_t kPageHeader = 27;
}  // namespace

// A replacement entry must also return 0 on success and otherwise leave the reason in errno, which
// sync_data and commit read through IoError::last(). Writes and reads call the system directly and
// do not pass through this table.
FileOps FileOps::system() {
    FileOps ops;
    ops.fdatasync = [](int fd) { return ::fdatasync(fd); };
    ops.fsync = [](int fd) { return ::fsync(fd); };
    ops.close = [](int fd) { return ::close(fd); };
    ops.rename = [](const char* from, const char* to) { return ::rename(from, to); };
    return ops;
}

std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& path) {
    return create_private_dirs(path.parent_path());
}

std::expected<void, IoError> sync_data(int fd, const FileOps& ops) {
    while (ops.fdatasync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
    return {};
}

// --- BufferedFile ---

BufferedFile::BufferedFile(UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)), capacity_(buffer_size) {
    buf_.reserve(capacity_);
}

std::expected<BufferedFile, IoError> BufferedFile::create(const std::filesystem::path& path,
                                                          std::size_t buffer_size) {
    auto fd = create_private_file(path);
    if (!fd) return std::unexpected(fd.error());
    return BufferedFile(std::move(*fd), buffer_size);
}

BufferedFile::~BufferedFile() {
    if (fd_) (void)flush();
}

std::expected<void, IoError> BufferedFile::write_all(std::span<const unsigned char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        // A zero return would leave `data` unchanged and could repeat this loop forever, so it
        // counts as an I/O error.
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> BufferedFile::write(std::span<const unsigned char> data) {
    // Older bytes go out first, which keeps the file in order when `data` bypasses the buffer
    // below. With 8192 bytes of capacity and 8000 buffered, 300 more cause a flush and then wait
    // in the buffer alone.
    if (buf_.size() + data.size() > capacity_) {
        if (auto r = flush(); !r) return r;
    }
    if (data.size() >= capacity_) return write_all(data);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
}

std::expected<void, IoError> BufferedFile::flush() {
    if (buf_.empty()) return {};
    auto r = write_all(buf_);
    // What could not be written is dropped: retrying would duplicate the part that did go out.
    buf_.clear();
    return r;
}

std::expected<void, BufferedFile::CommitError> BufferedFile::commit(const FileOps& ops) {
    using Step = CommitError::Step;
    // Keeps the first failure: a failed flush skips the sync, and a later close error does not
    // replace it.
    std::optional<CommitError> failed;
    if (auto r = flush(); !r) failed = CommitError{Step::Flush, r.error()};
    if (!failed) {
        if (auto r = sync_data(fd_.get(), ops); !r) failed = CommitError{Step::Sync, r.error()};
    }
    // The descriptor is released whatever close says (retrying a close is never safe on Linux).
    const int fd = fd_.release();
    if (ops.close(fd) != 0 && !failed) failed = CommitError{Step::Close, IoError::last()};
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

// --- OggStreamWriter ---

void OggStreamWriter::Clear::operator()(ogg_stream_state* s) const {
    // libogg frees the buffers inside the state but not the struct itself, which came from `new`.
    ogg_stream_clear(s);
    delete s;
}

OggStreamWriter::OggStreamWriter(std::uint32_t serial) : state_(new ogg_stream_state{}) {
    ogg_stream_init(state_.get(), static_cast<int>(serial));
}

std::expected<void, IoError> OggStreamWriter::write_packet(std::span<const unsigned char> data,
                                                           End end, std::int64_t granule,
                                                           BufferedFile& out) {
    ogg_packet p{};
    // libogg's field is not const, but ogg_stream_packetin only copies from it, so the caller may
    // reuse its buffer after this call.
    p.packet = const_cast<unsigned char*>(data.data());
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = packetno_ == 0 ? 1 : 0;
    p.e_o_s = end == End::Stream ? 1 : 0;
    p.granulepos = granule;
    p.packetno = packetno_++;
    if (ogg_stream_packetin(state_.get(), &p) != 0)
        return std::unexpected(IoError::other("Ogg: paket nelze přidat do proudu"));
    if (end == End::Normal) return {};
    ogg_page page;
    // One request can yield several pages, since a packet of n bytes takes n / 255 + 1 lacing
    // values: 65025 bytes need 256, one more than a page holds. A page must be written before the
    // next call, which reuses the memory it points to.
    while (ogg_stream_flush_fill(state_.get(), &page, kFlushFill) != 0) {
        if (auto r = out.write({page.header, static_cast<std::size_t>(page.header_len)}); !r)
            return r;
        if (auto r = out.write({page.body, static_cast<std::size_t>(page.body_len)}); !r) return r;
    }
    return {};
}

// --- OggPacketReader ---

void OggPacketReader::SyncClear::operator()(ogg_sync_state* s) const {
    ogg_sync_clear(s);
    delete s;
}

void OggPacketReader::StreamClear::operator()(ogg_stream_state* s) const {
    ogg_stream_clear(s);
    delete s;
}

OggPacketReader::OggPacketReader(UniqueFd fd) : fd_(std::move(fd)), sync_(new ogg_sync_state{}) {
    ogg_sync_init(sync_.get());
}

std::expected<OggPacketReader, IoError> OggPacketReader::open(const std::filesystem::path& path) {
    // Only a segment or joined file of ours, never one reached through a link.
    auto fd = open_own_file(path);
    if (!fd) return std::unexpected(fd.error());
    return OggPacketReader(std::move(*fd));
}

std::expected<void, std::string> OggPacketReader::accept_page(ogg_page& page) {
    const auto serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
    if (!stream_) {
        stream_.reset(new ogg_stream_state{});
        ogg_stream_init(stream_.get(), static_cast<int>(serial));
        serial_ = serial;
    }
    // Pages of another logical stream are not ours to read.
    if (serial != serial_) return {};

    // Our streams number their pages from 0; libogg would accept a first page of any number.
    // Checked first: after a lost page, the bytes of a packet left open before it say nothing
    // about the packet size.
    if (static_cast<std::uint32_t>(ogg_page_pageno(&page)) != next_sequence_)
        return std::unexpected("v posloupnosti stránek chybí data");

    // Bound the packets this page completes or leaves open before libogg assembles them.
    // libogg appends a page to an unfinished packet whether or not the page says it continues
    // one, so the open bytes always carry over.
    std::size_t open = open_packet_;
    const auto segments = static_cast<std::size_t>(page.header[26]);
    // A lacing value below 255 ends a packet, 255 continues it. A full page of 255s leaves 65025
    // bytes open; if the next page goes on with 255, 255 and 1, the packet has 65536 bytes and
    // passes, while a final 2 would fail.
    for (std::size_t i = 0; i < segments; ++i) {
        const unsigned lace = page.header[kPageHeader + i];
        open += lace;
        if (open > kMaxPacket) return std::unexpected(kOversized);
        if (lace < 255) open = 0;
    }
    open_packet_ = open;
    // Pages of other streams returned earlier and do not count here; after pages 0 and 1 of this
    // stream, a page 3 is a gap.
    next_sequence_ += 1;
    if (ogg_stream_pagein(stream_.get(), &page) != 0)
        return std::unexpected("stránku nelze zařadit do proudu");
    return {};
}

std::expected<std::optional<std::span<const unsigned char>>, std::string> OggPacketReader::next() {
    auto fail = [this](std::string text)
        -> std::expected<std::optional<std::span<const unsigned char>>, std::string> {
        failed_ = true;
        return std::unexpected(std::move(text));
    };
    if (failed_) return fail("čtení už skončilo chybou");
    for (;;) {
        if (stream_) {
            ogg_packet p;
            int r = ogg_stream_packetout(stream_.get(), &p);
            if (r == 1)
                return std::span<const unsigned char>(p.packet, static_cast<std::size_t>(p.bytes));
            if (r < 0) return fail("v posloupnosti stránek chybí data");
        }
        ogg_page page;
        int r = ogg_sync_pageout(sync_.get(), &page);
        if (r == 1) {
            if (auto a = accept_page(page); !a) return fail(a.error());
            continue;
        }
        if (r < 0) return fail(kDamaged);
        // Reached when libogg wants more data and the file has none. Bytes left over count as a
        // cut-off page, and an open packet lacks its closing lacing value. Otherwise the end is
        // clean, which includes an empty file.
        if (eof_) {
            if (sync_->fill > sync_->returned) return fail("poslední stránka je useknutá");
            if (open_packet_ > 0) return fail("poslední paket je useknutý");
            return std::nullopt;
        }
        char* buf = ogg_sync_buffer(sync_.get(), static_cast<long>(kReadChunk));
        if (buf == nullptr) return fail("Ogg: vyrovnávací paměť nelze zvětšit");
        ssize_t n;
        do {
            n = ::read(fd_.get(), buf, kReadChunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(std::error_code(errno, std::generic_category()).message());
        // The loop runs once more after this, so that pages and packets still held by libogg come
        // out before the end is judged.
        if (n == 0) eof_ = true;
        ogg_sync_wrote(sync_.get(), static_cast<long>(n));
    }
}

}  // namespace kelvarin::audio
