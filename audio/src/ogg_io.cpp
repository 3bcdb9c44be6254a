#include "ogg_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvarin::audio {
namespace {

constexpr std::size_t kPageHeader = 27;

constexpr const char* kDamaged = "poškozená stránka (kontrolní součet nebo synchronizace)";
constexpr const char* kOversized = "paket je větší než 64 KiB";

constexpr std::uint32_t kCrcPolynomial = 0x04C11DB7u;

// Slice-by-16 tables: kCrc[k][b] is the checksum of byte b followed by k zero bytes.
constexpr auto kCrc = [] {
    std::array<std::array<std::uint32_t, 256>, 16> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b << 24;
        for (int i = 0; i < 8; ++i)
            c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : c << 1;
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < 16; ++k)
        for (std::size_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}();

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le(unsigned char* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

std::uint32_t crc_by_table(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    while (n >= 16) {
        const std::uint32_t w =
            crc ^ (static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                   static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
        crc = kCrc[15][w >> 24] ^ kCrc[14][(w >> 16) & 0xff] ^ kCrc[13][(w >> 8) & 0xff] ^
              kCrc[12][w & 0xff] ^ kCrc[11][p[4]] ^ kCrc[10][p[5]] ^ kCrc[9][p[6]] ^ kCrc[8][p[7]] ^
              kCrc[7][p[8]] ^ kCrc[6][p[9]] ^ kCrc[5][p[10]] ^ kCrc[4][p[11]] ^ kCrc[3][p[12]] ^
              kCrc[2][p[13]] ^ kCrc[1][p[14]] ^ kCrc[0][p[15]];
        p += 16;
        n -= 16;
    }
    while (n-- > 0)
        crc = (crc << 8) ^ kCrc[0][(crc >> 24) ^ *p++];
    return crc;
}

#if defined(__x86_64__)

// x^n modulo the generator, as a polynomial of degree below 32.
constexpr std::uint64_t x_pow_mod(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (1ull << 32)) r ^= (1ull << 32) | kCrcPolynomial;
    }
    return r;
}

// Carry-less folding: the data are taken 16 bytes at a time as polynomials (first bit highest),
// and a 128-bit remainder A is carried forward by a distance d as
// A_high · (x^(d+64) mod P) + A_low · (x^d mod P), which keeps it within 128 bits. Four lanes
// 64 bytes apart are folded side by side, then into one; its checksum and the tail bytes
// go through the tables.
constexpr std::size_t kFoldMin = 64;

#define KELVARIN_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

KELVARIN_FOLD_TARGET inline __m128i byte_reversed() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// 16 bytes as a polynomial, the first byte's top bit the highest coefficient.
KELVARIN_FOLD_TARGET inline __m128i load_block(const unsigned char* q) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), byte_reversed());
}

KELVARIN_FOLD_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), next);
}

// Folds the four lanes of `a` (in data order) and the remaining whole blocks into one
// remainder, then finishes with the tables.
KELVARIN_FOLD_TARGET std::uint32_t finish_folding(__m128i a0, __m128i a1, __m128i a2, __m128i a3,
                                                  const unsigned char* p, std::size_t n) {
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(x_pow_mod(128 + 64)),
                                         static_cast<long long>(x_pow_mod(128)));
    __m128i a = fold(a0, by128, a1);
    a = fold(a, by128, a2);
    a = fold(a, by128, a3);
    while (n >= 16) {
        a = fold(a, by128, load_block(p));
        p += 16;
        n -= 16;
    }
    alignas(16) unsigned char rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(a, byte_reversed()));
    return crc_by_table(crc_by_table(0, rest, 16), p, n);
}

KELVARIN_FOLD_TARGET std::uint32_t crc_by_folding(std::uint32_t crc, const unsigned char* p,
                                                  std::size_t n) {
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(x_pow_mod(512 + 64)),
                                         static_cast<long long>(x_pow_mod(512)));
    // The running checksum stands in front of the data: it goes into the first 32 bits.
    __m128i a0 = _mm_xor_si128(load_block(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i a1 = load_block(p + 16);
    __m128i a2 = load_block(p + 32);
    __m128i a3 = load_block(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold(a0, by512, load_block(p));
        a1 = fold(a1, by512, load_block(p + 16));
        a2 = fold(a2, by512, load_block(p + 32));
        a3 = fold(a3, by512, load_block(p + 48));
        p += 64;
        n -= 64;
    }
    return finish_folding(a0, a1, a2, a3, p, n);
}

// The same with 512-bit registers, four blocks to a register and two registers 64 bytes apart.
#define KELVARIN_WIDE_TARGET __attribute__((target("pclmul,ssse3,avx512f,avx512bw,vpclmulqdq")))
constexpr std::size_t kWideFoldMin = 256;

// The same constant pair in each 128-bit lane.
KELVARIN_WIDE_TARGET inline __m512i per_lane(std::uint64_t high, std::uint64_t low) {
    const auto h = static_cast<long long>(high);
    const auto l = static_cast<long long>(low);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

KELVARIN_WIDE_TARGET inline __m512i load_wide(const unsigned char* q) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(q),
                               per_lane(0x0001020304050607ull, 0x08090a0b0c0d0e0full));
}

KELVARIN_WIDE_TARGET inline __m512i fold_wide(__m512i a, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11),
                                     _mm512_clmulepi64_epi128(a, k, 0x00), next, 0x96);
}

KELVARIN_WIDE_TARGET std::uint32_t crc_by_wide_folding(std::uint32_t crc, const unsigned char* p,
                                                       std::size_t n) {
    const __m512i by1024 = per_lane(x_pow_mod(1024 + 64), x_pow_mod(1024));
    const __m512i by512 = per_lane(x_pow_mod(512 + 64), x_pow_mod(512));
    __m512i z0 = _mm512_xor_si512(
        load_wide(p), _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(crc), 0, 0, 0)));
    __m512i z1 = load_wide(p + 64);
    p += 128;
    n -= 128;
    while (n >= 128) {
        z0 = fold_wide(z0, by1024, load_wide(p));
        z1 = fold_wide(z1, by1024, load_wide(p + 64));
        p += 128;
        n -= 128;
    }
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, fold_wide(z0, by512, z1));
    return finish_folding(lanes[0], lanes[1], lanes[2], lanes[3], p, n);
}

#undef KELVARIN_WIDE_TARGET
#undef KELVARIN_FOLD_TARGET

enum class Folding { None, Narrow, Wide };

Folding folding() {
    static const Folding f = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("ssse3"))
            return Folding::None;
        if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
            __builtin_cpu_supports("avx512bw"))
            return Folding::Wide;
        return Folding::Narrow;
    }();
    return f;
}

#endif

}  // namespace

std::uint32_t ogg_crc(std::uint32_t crc, std::span<const unsigned char> data) {
#if defined(__x86_64__)
    if (data.size() >= kFoldMin) {
        const Folding f = folding();
        if (f == Folding::Wide && data.size() >= kWideFoldMin)
            return crc_by_wide_folding(crc, data.data(), data.size());
        if (f != Folding::None) return crc_by_folding(crc, data.data(), data.size());
    }
#endif
    return crc_by_table(crc, data.data(), data.size());
}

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

BufferedFile::BufferedFile(UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)), capacity_(buffer_size) {
    buf_.reserve(capacity_);
}

std::expected<BufferedFile, IoError> BufferedFile::create(const std::filesystem::path& path,
                                                          std::size_t buffer_size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::last());
    return BufferedFile(UniqueFd(fd), buffer_size);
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

// --- OggStreamWriter ---

OggStreamWriter::OggStreamWriter(std::uint32_t serial) : serial_(serial) {}

void OggStreamWriter::add_packet(std::span<const unsigned char> data, std::int64_t granule) {
    // 255 for each full 255-byte piece, then one value below 255.
    const std::size_t full = data.size() / 255;
    for (std::size_t i = 0; i < full; ++i)
        lacing_.push_back({255, i == 0, granule});
    lacing_.push_back({static_cast<std::uint8_t>(data.size() % 255), full == 0, granule});
    body_.insert(body_.end(), data.begin(), data.end());
}

std::expected<void, IoError> OggStreamWriter::end_page(bool end_stream, BufferedFile& out) {
    if (end_stream) end_of_stream_ = true;
    std::size_t lace = 0;
    std::size_t body = 0;
    std::expected<void, IoError> result;
    while (lace < lacing_.size()) {
        const std::size_t remaining = lacing_.size() - lace;
        const std::size_t max_vals = std::min<std::size_t>(remaining, 255);
        std::size_t vals = 0;
        std::int64_t granule = -1;
        if (!first_page_written_) {
            // The first page carries the first packet alone, with granule 0.
            granule = 0;
            while (vals < max_vals && lacing_[lace + vals++].value == 255) {
            }
        } else {
            vals = max_vals;
            for (std::size_t i = 0; i < vals; ++i)
                if (lacing_[lace + i].value < 255) granule = lacing_[lace + i].granule;
        }

        std::array<unsigned char, kPageHeader + 255> header;
        std::memcpy(header.data(), "OggS", 4);
        header[4] = 0;
        unsigned char flags = 0;
        if (!lacing_[lace].starts_packet) flags |= 0x01;
        if (!first_page_written_) flags |= 0x02;
        if (end_of_stream_ && vals == remaining) flags |= 0x04;
        header[5] = flags;
        first_page_written_ = true;
        put_le(&header[6], static_cast<std::uint64_t>(granule), 8);
        put_le(&header[14], serial_, 4);
        put_le(&header[18], page_sequence_++, 4);
        put_le(&header[22], 0, 4);
        header[26] = static_cast<unsigned char>(vals);
        std::size_t body_len = 0;
        for (std::size_t i = 0; i < vals; ++i) {
            header[kPageHeader + i] = lacing_[lace + i].value;
            body_len += lacing_[lace + i].value;
        }
        const std::size_t header_len = kPageHeader + vals;
        const std::span<const unsigned char> page_body(body_.data() + body, body_len);
        // The checksum field is still zero here, as the checksum wants it.
        put_le(&header[22], ogg_crc(ogg_crc(0, {header.data(), header_len}), page_body), 4);
        lace += vals;
        body += body_len;
        if (result = out.write({header.data(), header_len}); !result) break;
        if (result = out.write(page_body); !result) break;
    }
    // A page that failed to go out is dropped with the ones before it.
    lacing_.erase(lacing_.begin(), lacing_.begin() + static_cast<std::ptrdiff_t>(lace));
    body_.erase(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(body));
    return result;
}

std::expected<void, IoError> OggStreamWriter::write_packet(std::span<const unsigned char> data,
                                                           End end, std::int64_t granule,
                                                           BufferedFile& out) {
    add_packet(data, granule);
    if (end == End::Normal) return {};
    return end_page(end == End::Stream, out);
}

// --- OggPacketReader ---

OggPacketReader::OggPacketReader(UniqueFd fd)
    : fd_(std::move(fd)), buf_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)) {}

std::expected<OggPacketReader, IoError> OggPacketReader::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last());
    return OggPacketReader(UniqueFd(fd));
}

std::expected<void, std::string> OggPacketReader::accept_page(std::size_t header_len,
                                                              std::size_t body_len) {
    const unsigned char* h = buf_.get() + pos_;
    const std::uint32_t serial = le32(h + 14);
    if (!have_stream_) {
        have_stream_ = true;
        serial_ = serial;
    }
    // Pages of another logical stream are not ours to read.
    if (serial != serial_) {
        pos_ += header_len + body_len;
        return {};
    }

    // Bound the packets this page completes or leaves open before any of them is gathered.
    const bool continued = (h[5] & 0x01) != 0;
    const std::size_t segments = h[26];
    std::size_t open = continued ? open_packet_ : 0;
    for (std::size_t i = 0; i < segments; ++i) {
        const unsigned lace = h[kPageHeader + i];
        open += lace;
        if (open > kMaxPacket) return std::unexpected(kOversized);
        if (lace < 255) open = 0;
    }
    open_packet_ = open;

    if (h[4] != 0) return std::unexpected("stránku nelze zařadit do proudu");
    if (le32(h + 18) != next_sequence_) return std::unexpected("v posloupnosti stránek chybí data");
    next_sequence_ = le32(h + 18) + 1;

    in_page_ = true;
    lacing_at_ = pos_ + kPageHeader;
    segments_ = segments;
    seg_ = 0;
    body_at_ = pos_ + header_len;
    page_end_ = pos_ + header_len + body_len;
    // A continuation with nothing to continue: its first piece belongs to no packet of ours.
    if (continued && !partial_open_) {
        while (seg_ < segments_) {
            const unsigned lace = buf_[lacing_at_ + seg_++];
            body_at_ += lace;
            if (lace < 255) break;
        }
    }
    return {};
}

std::expected<std::optional<std::span<const unsigned char>>, std::string> OggPacketReader::next() {
    auto fail = [this](std::string text)
        -> std::expected<std::optional<std::span<const unsigned char>>, std::string> {
        failed_ = true;
        return std::unexpected(std::move(text));
    };
    if (failed_) return fail("čtení už skončilo chybou");
    if (partial_returned_) {
        partial_.clear();
        partial_returned_ = false;
    }
    for (;;) {
        if (in_page_) {
            while (seg_ < segments_) {
                std::size_t len = 0;
                bool complete = false;
                while (seg_ < segments_) {
                    const unsigned lace = buf_[lacing_at_ + seg_++];
                    len += lace;
                    if (lace < 255) {
                        complete = true;
                        break;
                    }
                }
                const unsigned char* data = buf_.get() + body_at_;
                body_at_ += len;
                if (!partial_open_ && complete) return std::span<const unsigned char>(data, len);
                if (partial_.size() + len > kMaxPacket) return fail(kOversized);
                partial_.insert(partial_.end(), data, data + len);
                partial_open_ = !complete;
                if (complete) {
                    partial_returned_ = true;
                    return std::span<const unsigned char>(partial_);
                }
            }
            in_page_ = false;
            pos_ = page_end_;
        }

        // A whole page at pos_, checked from its capture pattern to its checksum.
        const std::size_t avail = end_ - pos_;
        if (avail >= kPageHeader) {
            const unsigned char* h = buf_.get() + pos_;
            if (std::memcmp(h, "OggS", 4) != 0) return fail(kDamaged);
            const std::size_t header_len = kPageHeader + h[26];
            if (avail >= header_len) {
                std::size_t body_len = 0;
                for (std::size_t i = kPageHeader; i < header_len; ++i)
                    body_len += h[i];
                if (avail >= header_len + body_len) {
                    // The page is ours to edit: checksum it with its field zeroed, in one pass.
                    unsigned char* field = buf_.get() + pos_ + 22;
                    const std::uint32_t stored = le32(field);
                    std::memset(field, 0, 4);
                    const std::uint32_t crc = ogg_crc(0, {h, header_len + body_len});
                    put_le(field, stored, 4);
                    if (crc != stored) return fail(kDamaged);
                    if (auto a = accept_page(header_len, body_len); !a) return fail(a.error());
                    continue;
                }
            }
        }
        if (eof_) {
            if (avail > 0) return fail("poslední stránka je useknutá");
            if (open_packet_ > 0) return fail("poslední paket je useknutý");
            return std::nullopt;
        }
        // Keep the start of the page and read on behind it.
        if (pos_ > 0) {
            std::memmove(buf_.get(), buf_.get() + pos_, avail);
            pos_ = 0;
            end_ = avail;
        }
        ssize_t n;
        do {
            n = ::read(fd_.get(), buf_.get() + end_, kBufferSize - end_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(std::error_code(errno, std::generic_category()).message());
        if (n == 0) eof_ = true;
        end_ += static_cast<std::size_t>(n);
    }
}

}  // namespace kelvarin::audio
