// The Ogg plumbing on its own: the page layout of the stream writer and the packet reader over
// files larger than one read, intact and damaged (a table of damage kinds on every page).
#include <gtest/gtest.h>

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

// A stream much longer than one read of the reader, with a packet continued over two pages
// and an empty one among packets of varied sizes.
std::vector<Bytes> long_stream(const fs::path& path) {
    std::vector<Bytes> packets;
    std::mt19937 rng(11);
    auto file = BufferedFile::create(path);
    OggStreamWriter ogg(0x4321);
    constexpr std::size_t kCount = 4000;
    for (std::size_t n = 0; n < kCount; ++n) {
        const std::size_t size = n == 1000 ? 65100 : n == 1500 ? 0 : rng() % 400;
        packets.push_back(random_bytes(size, static_cast<std::uint32_t>(n)));
        const auto end = n + 1 == kCount ? OggStreamWriter::End::Stream
                         : n % 12 == 11  ? OggStreamWriter::End::Page
                                         : OggStreamWriter::End::Normal;
        (void)ogg.write_packet(packets.back(), end, static_cast<std::int64_t>(n), *file);
    }
    (void)file->flush();
    return packets;
}

struct ReadBack {
    std::vector<Bytes> packets;
    std::optional<std::string> error;
};

ReadBack read_back(const fs::path& path) {
    ReadBack r;
    auto reader = OggPacketReader::open(path);
    if (!reader) return {{}, "open"};
    for (;;) {
        auto next = reader->next();
        if (!next) {
            r.error = next.error();
            break;
        }
        if (!*next) break;
        r.packets.emplace_back(next->value().begin(), next->value().end());
    }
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

TEST_F(OggFile, ReaderStopsAtDamageOnEveryPage) {
    const auto packets = long_stream(path);
    const Bytes intact = read_bytes(path);
    const auto pages = parse_pages(intact);
    ASSERT_GT(pages.size(), 100u);
    struct Damage {
        const char* name;
        void (*apply)(Bytes&, const Page&);
        const char* error;
        // A missing last page leaves a shorter stream that ends cleanly.
        bool on_last_page = true;
    };
    const Damage damages[] = {
        {"checksum", [](Bytes& b, const Page& p) { b[p.offset + p.size - 1] ^= 0x10; },
         "poškozená stránka (kontrolní součet nebo synchronizace)"},
        {"capture pattern", [](Bytes& b, const Page& p) { b[p.offset + 1] = 'x'; },
         "poškozená stránka (kontrolní součet nebo synchronizace)"},
        {"cut inside", [](Bytes& b, const Page& p) { b.resize(p.offset + p.size / 2); },
         "poslední stránka je useknutá"},
        {"missing",
         [](Bytes& b, const Page& p) {
             b.erase(b.begin() + static_cast<std::ptrdiff_t>(p.offset),
                     b.begin() + static_cast<std::ptrdiff_t>(p.offset + p.size));
         },
         "v posloupnosti stránek chybí data", false},
        {"unknown version",
         [](Bytes& b, const Page& p) {
             b[p.offset + 4] = 1;
             refresh_crc(b, p);
         },
         "stránku nelze zařadit do proudu"},
    };
    for (const auto& d : damages) {
        // Every page but the first two, which a missing page would not show as a hole.
        const std::size_t end = d.on_last_page ? pages.size() : pages.size() - 1;
        for (std::size_t i = 2; i < end; ++i) {
            SCOPED_TRACE(::testing::Message() << d.name << " on page " << i);
            Bytes b = intact;
            d.apply(b, pages[i]);
            write_bytes(path, b);
            const auto r = read_back(path);
            ASSERT_EQ(r.error, std::optional<std::string>(d.error));
            ASSERT_EQ(r.packets.size(), packets_before(pages, i));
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
    {
        // A page that does not say it continues still adds to the open packet; here that
        // passes 64 KiB, which ends the reading instead of growing the packet.
        SCOPED_TRACE("a following page without the continuation flag");
        const Page& next = pages[open + 1];
        Bytes b(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(next.offset));
        // Same serial, sequence and granule; 20 full pieces and a short one, no flags.
        Bytes page(intact.begin() + static_cast<std::ptrdiff_t>(next.offset),
                   intact.begin() + static_cast<std::ptrdiff_t>(next.offset + 26));
        page[5] = 0;
        page.push_back(21);
        page.insert(page.end(), 20, 255);
        page.push_back(10);
        page.resize(page.size() + 20 * 255 + 10, 0x33);
        Page whole;
        whole.size = page.size();
        refresh_crc(page, whole);
        b.insert(b.end(), page.begin(), page.end());
        ASSERT_EQ(parse_pages(b).size(), open + 2);
        write_bytes(path, b);
        const auto r = read_back(path);
        EXPECT_EQ(r.error, std::optional<std::string>("paket je větší než 64 KiB"));
        EXPECT_EQ(r.packets.size(), 1000u);
    }
}

}  // namespace
}  // namespace kelvarin::audio
