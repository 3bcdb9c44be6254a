// The Ogg plumbing on its own: the page layout of the stream writer and the packet reader over
// files larger than one read, intact and damaged (a table of damage kinds on every page).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ogg_io.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace test;
using Bytes = std::vector<unsigned char>;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

class OggFile : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path path = dir / "stream.ogg";
};

TEST_F(OggFile, WriterLaysOutPagesAsRequested) {
    {
        auto file = BufferedFile::create(path);
        ASSERT_TRUE(file.has_value());
        OggStreamWriter ogg(0x1235);
        // Two packets in the first request: the first page carries the first one alone.
        ASSERT_TRUE(ogg.write_packet(random_bytes(19, 1), OggStreamWriter::End::Normal, 0, *file));
        ASSERT_TRUE(ogg.write_packet(random_bytes(300, 2), OggStreamWriter::End::Page, 960, *file));
        // 70000 bytes need 275 lacing values: a page of 255 where no packet ends, then the rest.
        ASSERT_TRUE(
            ogg.write_packet(random_bytes(70000, 3), OggStreamWriter::End::Stream, 1920, *file));
        ASSERT_TRUE(file->flush());
    }
    const auto pages = parse_pages(read_bytes(path));
    ASSERT_EQ(pages.size(), 4u);
    struct Expected {
        std::uint8_t flags;
        std::int64_t granule;
        std::vector<std::size_t> packet_sizes;
    };
    const Expected expected[] = {
        {0x02, 0, {19}},
        {0x00, 960, {300}},
        {0x00, -1, {}},
        {0x05, 1920, {70000 - 255 * 255}},
    };
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].flags, expected[i].flags);
        EXPECT_EQ(pages[i].granule, expected[i].granule);
        EXPECT_EQ(pages[i].packet_sizes, expected[i].packet_sizes);
        EXPECT_EQ(pages[i].serial, 0x1235u);
        EXPECT_EQ(pages[i].sequence, i);
        EXPECT_TRUE(pages[i].crc_ok);
    }
}

// The packets of a test stream: how many, the largest ordinary one, and which one is continued
// over two pages (65100 bytes) and which is empty.
struct StreamShape {
    std::size_t count;
    std::size_t max_size;
    std::size_t long_at;
    std::size_t empty_at;
};
constexpr std::size_t kSmallPacketsMax = 400;
constexpr std::size_t kSmallNearLong = 24;
// Thousands of small packets: most pages end by the writer's request, every twelve packets.
constexpr StreamShape kSmallPackets{4000, kSmallPacketsMax, 1000, 1500};
// As long, in a third of the pages: packets of up to 1200 bytes.
constexpr StreamShape kLargerPackets{1300, 1200, 300, 450};

// A stream much longer than one read of the reader, with a packet continued over two pages
// and an empty one among packets of varied sizes.
std::vector<Bytes> long_stream(const fs::path& path, const StreamShape& shape = kSmallPackets) {
    std::vector<Bytes> packets;
    std::mt19937 rng(11);
    auto file = BufferedFile::create(path);
    OggStreamWriter ogg(0x4321);
    for (std::size_t n = 0; n < shape.count; ++n) {
        // Small packets around the long one, whose pages then lie as in the small stream.
        const bool near_long =
            n + kSmallNearLong >= shape.long_at && n <= shape.long_at + kSmallNearLong;
        const std::size_t size = n == shape.long_at    ? 65100
                                 : n == shape.empty_at ? 0
                                 : near_long           ? rng() % kSmallPacketsMax
                                                       : rng() % shape.max_size;
        packets.push_back(random_bytes(size, static_cast<std::uint32_t>(n)));
        const auto end = n + 1 == shape.count ? OggStreamWriter::End::Stream
                         : n % 12 == 11       ? OggStreamWriter::End::Page
                                              : OggStreamWriter::End::Normal;
        (void)ogg.write_packet(packets.back(), end, static_cast<std::int64_t>(n), *file);
    }
    (void)file->flush();
    return packets;
}

// Reads the file to its end or first error, handing each packet to `each`; returns the error.
template <class F>
std::optional<std::string> read_through(const fs::path& path, F&& each) {
    auto reader = OggPacketReader::open(path);
    if (!reader) return "open";
    for (;;) {
        auto next = reader->next();
        if (!next) return next.error();
        if (!*next) return std::nullopt;
        each(**next);
    }
}

struct ReadBack {
    std::vector<Bytes> packets;
    std::optional<std::string> error;
};

ReadBack read_back(const fs::path& path) {
    ReadBack r;
    r.error = read_through(path, [&](std::span<const unsigned char> p) {
        r.packets.emplace_back(p.begin(), p.end());
    });
    return r;
}

// Packets that end on the pages before `page`.
std::size_t packets_before(const std::vector<Page>& pages, std::size_t page) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < page; ++i)
        n += pages[i].packet_sizes.size();
    return n;
}

void refresh_crc(Bytes& b, const Page& p) {
    set_page_checksum(&b[p.offset], p.size);
}

TEST_F(OggFile, ReaderReturnsEveryPacketOfALongStream) {
    const auto packets = long_stream(path);
    ASSERT_GT(fs::file_size(path), 3 * OggPacketReader::kReadChunk);
    const auto r = read_back(path);
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    ASSERT_EQ(r.packets.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i)
        ASSERT_EQ(r.packets[i], packets[i]) << "packet " << i;
}

// What the reader gave before it stopped, counted: the damage table reads the long stream once
// for every page and kind of damage, and keeping each packet would cost more than the reading.
struct Counted {
    std::size_t packets = 0;
    std::optional<std::string> error;
};

Counted count_back(const fs::path& path) {
    Counted c;
    c.error = read_through(path, [&](std::span<const unsigned char>) { ++c.packets; });
    return c;
}

// The intact stream with one page replaced by `page` (left out when empty), and the rest after
// it unless `cut`. A page of the same length in a file that holds the intact stream is written
// in place; anything else writes the file from the pieces, without a copy of the whole stream.
class DamagedFile {
  public:
    DamagedFile(fs::path path, const Bytes& intact) : path_(std::move(path)), intact_(intact) {
        write_bytes(path_, intact_);
    }
    void set(const Page& at, const Bytes& page, bool cut) {
        if (!cut && page.size() == at.size && intact_on_disk_) {
            patch(at.offset, page.data(), page.size());
            patched_ = at;
            return;
        }
        restore();
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        put(out, intact_.data(), at.offset);
        put(out, page.data(), page.size());
        if (!cut)
            put(out, intact_.data() + at.offset + at.size, intact_.size() - at.offset - at.size);
        intact_on_disk_ = false;
    }
    // Back to the intact stream, in place when only one page differs.
    void restore() {
        if (patched_) {
            patch(patched_->offset, intact_.data() + patched_->offset, patched_->size);
            patched_.reset();
        }
    }

  private:
    static void put(std::ostream& out, const unsigned char* from, std::size_t n) {
        out.write(reinterpret_cast<const char*>(from), static_cast<std::streamsize>(n));
    }
    void patch(std::size_t offset, const unsigned char* from, std::size_t n) {
        if (!intact_on_disk_) {
            write_bytes(path_, intact_);
            intact_on_disk_ = true;
        }
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        put(f, from, n);
    }

    fs::path path_;
    const Bytes& intact_;
    bool intact_on_disk_ = true;
    std::optional<Page> patched_;
};

TEST_F(OggFile, ReaderStopsAtDamageOnEveryPage) {
    // Every case opens the reader anew and reads to its page: the stream's length sets where
    // the reads begin and end, the number of its pages the number of cases.
    (void)long_stream(path, kLargerPackets);
    const Bytes intact = read_bytes(path);
    ASSERT_GT(intact.size(), 3 * OggPacketReader::kReadChunk);
    const auto pages = parse_pages(intact);
    ASSERT_GT(pages.size(), 100u);
    struct Damage {
        const char* name;
        // Turns the page's bytes into what the damaged file holds in its place.
        void (*apply)(Bytes& page);
        const char* error;
        // The file ends with the damaged page.
        bool cut = false;
        // A missing last page leaves a shorter stream that ends cleanly.
        bool on_last_page = true;
    };
    const Damage damages[] = {
        {"checksum", [](Bytes& p) { p.back() ^= 0x10; },
         "poškozená stránka (kontrolní součet nebo synchronizace)"},
        {"capture pattern", [](Bytes& p) { p[1] = 'x'; },
         "poškozená stránka (kontrolní součet nebo synchronizace)"},
        {"cut inside", [](Bytes& p) { p.resize(p.size() / 2); }, "poslední stránka je useknutá",
         true},
        {"missing", [](Bytes& p) { p.clear(); }, "v posloupnosti stránek chybí data", false, false},
        {"unknown version",
         [](Bytes& p) {
             p[4] = 1;
             set_page_checksum(p.data(), p.size());
         },
         "stránku nelze zařadit do proudu"},
    };
    DamagedFile file(path, intact);
    for (const auto& d : damages) {
        // Every page but the first two, which a missing page would not show as a hole.
        const std::size_t end = d.on_last_page ? pages.size() : pages.size() - 1;
        for (std::size_t i = 2; i < end; ++i) {
            SCOPED_TRACE(::testing::Message() << d.name << " on page " << i);
            const Page& p = pages[i];
            Bytes page(intact.begin() + static_cast<std::ptrdiff_t>(p.offset),
                       intact.begin() + static_cast<std::ptrdiff_t>(p.offset + p.size));
            d.apply(page);
            file.set(p, page, d.cut);
            const auto r = count_back(path);
            file.restore();
            ASSERT_EQ(r.error, std::optional<std::string>(d.error));
            ASSERT_EQ(r.packets, packets_before(pages, i));
        }
    }
}

TEST_F(OggFile, ReaderBoundsPacketsContinuedOverPages) {
    (void)long_stream(path);
    const Bytes intact = read_bytes(path);
    const auto pages = parse_pages(intact);
    // The page on which the 65100-byte packet stays open, then the one that finishes it.
    std::size_t open = 0;
    while (open < pages.size() && packets_before(pages, open + 1) < 1000)
        ++open;
    ASSERT_LT(open + 1, pages.size());
    ASSERT_EQ(packets_before(pages, open + 1), 1000u);
    ASSERT_EQ(intact[pages[open + 1].offset + 5] & 0x01, 0x01);

    {
        SCOPED_TRACE("the file ends after the open page");
        Bytes b(intact.begin(),
                intact.begin() + static_cast<std::ptrdiff_t>(pages[open + 1].offset));
        write_bytes(path, b);
        const auto r = read_back(path);
        EXPECT_EQ(r.error, std::optional<std::string>("poslední paket je useknutý"));
        EXPECT_EQ(r.packets.size(), 1000u);
    }
    // A page of our own after the open one: same serial and granule, no flags, the sequence
    // number `skip` pages on, one packet of `full` whole pieces and a short one of `last` bytes.
    struct Following {
        const char* name;
        unsigned char skip;
        std::size_t full;
        unsigned char last;
        const char* error;
    };
    const Following cases[] = {
        // A page that does not say it continues still adds to the open packet; here that
        // passes 64 KiB, which ends the reading instead of growing the packet.
        {"a following page without the continuation flag", 0, 20, 10, "paket je větší než 64 KiB"},
        // After a lost page the same pieces (a packet within the bound on its own) say nothing
        // of the packet's size: the hole is what is wrong.
        {"the page that finishes the packet is missing", 1, 251, 5,
         "v posloupnosti stránek chybí data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Page& next = pages[open + 1];
        Bytes b(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(next.offset));
        Bytes page(intact.begin() + static_cast<std::ptrdiff_t>(next.offset),
                   intact.begin() + static_cast<std::ptrdiff_t>(next.offset + 26));
        page[5] = 0;
        page[18] = static_cast<unsigned char>(page[18] + c.skip);
        page.push_back(static_cast<unsigned char>(c.full + 1));
        page.insert(page.end(), c.full, 255);
        page.push_back(c.last);
        page.resize(page.size() + c.full * 255 + c.last, 0x33);
        Page whole;
        whole.size = page.size();
        refresh_crc(page, whole);
        b.insert(b.end(), page.begin(), page.end());
        ASSERT_EQ(parse_pages(b).size(), open + 2);
        write_bytes(path, b);
        const auto r = read_back(path);
        EXPECT_EQ(r.error, std::optional<std::string>(c.error));
        EXPECT_EQ(r.packets.size(), 1000u);
    }
}

}  // namespace
}  // namespace kelvarin::audio
