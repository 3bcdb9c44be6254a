#include "ogg_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace kelvarin::audio {
namespace {

// Bytes handed to the Ogg sync layer per read; it keeps at most one page besides them.
constexpr std::size_t kReadChunk = 64 * 1024;
// No byte limit on a page: a page ends only when asked to (lacing still caps it at 255).
constexpr int kFlushFill = INT_MAX;

}  // namespace

std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError(ec));
    return {};
}

void sync_data(int fd) {
    while (::fdatasync(fd) != 0 && errno == EINTR) {
    }
}

// --- BufferedFile ---

BufferedFile::BufferedFile(UniqueFd fd) : fd_(std::move(fd)) {
    buf_.reserve(kBufferSize);
}

std::expected<BufferedFile, IoError> BufferedFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::last());
    return BufferedFile(UniqueFd(fd));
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
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> BufferedFile::write(std::span<const unsigned char> data) {
    if (buf_.size() + data.size() > kBufferSize) {
        if (auto r = flush(); !r) return r;
    }
    if (data.size() >= kBufferSize) return write_all(data);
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

// --- OggStreamWriter ---

void OggStreamWriter::Clear::operator()(ogg_stream_state* s) const {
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last());
    return OggPacketReader(UniqueFd(fd));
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

    // Bound the packets this page completes or leaves open before libogg assembles them.
    std::size_t open = ogg_page_continued(&page) ? open_packet_ : 0;
    const auto segments = static_cast<std::size_t>(page.header[26]);
    for (std::size_t i = 0; i < segments; ++i) {
        const unsigned lace = page.header[27 + i];
        open += lace;
        if (open > kMaxPacket) return std::unexpected("paket je větší než 64 KiB");
        if (lace < 255) open = 0;
    }
    open_packet_ = open;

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
        if (r < 0) return fail("poškozená stránka (kontrolní součet nebo synchronizace)");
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
        if (n == 0) eof_ = true;
        ogg_sync_wrote(sync_.get(), static_cast<long>(n));
    }
}

}  // namespace kelvarin::audio
