/*
 * Builds small Ogg Opus segments, joins them, then parses the result back into pages and compares
 * it with packet counts, granules and log lines worked out by hand. The fixture supplies a
 * temporary directory, an output path and a joiner; tests write segments, often edit their bytes,
 * and only then join. The numbers rest on 960 samples per packet, up to 12 packets per page and a
 * pre-skip of 312 samples at 48 kHz. Damage cases expect reading to stop at the first bad spot of
 * a segment and go on with the next segment. The last test separately checks how paths are quoted
 * in log lines.
 */
#include <gtest/gtest.h>

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/log.hpp"
#include "path_list.hpp"
#include "rescue.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace test;

// Each test gets its own directory, so file names can repeat between tests without clashing.
class Join : public ::testing::Test {
  protected:
    // Writes a segment and returns its path, so that a test can damage the file before joining.
    // With fresh set, the header carries the encoder's pre-skip; a continuing segment has 0 there.
    // Tests that loop over cases reuse a name and count on the new file replacing the old one.
    fs::path segment(const std::string& name, std::size_t packets, bool fresh) {
        auto p = dir / name;
        make_segment(p, packets, fresh);
        return p;
    }
    // Must stay declared before out, whose initializer reads it: members are initialized in
    // declaration order.
    TempDir dir;
    fs::path out = dir / "recordings/out.ogg";
    // Several tests run more than one join on this object, failed ones included, so nothing of one
    // join may carry over into the next.
    OggOpusJoiner joiner;
};

TEST_F(Join, CopiesPacketsWithGranulesCountedFromZero) {
    const std::vector<fs::path> segs = {segment("seg-000.ogg", 100, true),
                                        segment("seg-001.ogg", 50, false),
                                        segment("seg-002.ogg", 25, false)};
    log::Capture capture;
    auto r = joiner.join(segs, out);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // 175 packets of 960 samples are 168000; less the pre-skip of 312 that leaves 167688, and at
    // 48 samples per millisecond 3493.5 is rounded down.
    EXPECT_EQ(r->duration_ms, 3493u);
    EXPECT_EQ(r->size_bytes, fs::file_size(out));

    const auto pages = parse_pages(read_bytes(out));
    // Two header pages, then 175 packets at 12 per page: 14 full pages and one with the remaining
    // 7. The packets are paged anew across segment borders; paging each segment by itself would
    // give 9 + 5 + 3 pages.
    ASSERT_EQ(pages.size(), 2u + 15u);
    const auto head = opus_head(2, 312);
    EXPECT_EQ(pages[0].packets[0], std::vector<unsigned char>(head.begin(), head.end()));
    EXPECT_EQ(pages[1].packets[0], opus_tags());
    for (std::size_t i = 2; i < 16; ++i) {
        EXPECT_EQ(pages[i].packets.size(), 12u);
        // A page's granule counts the samples up to its end, 12 * 960 = 11520 per full page: 11520
        // for page 2 and 161280 for page 15.
        EXPECT_EQ(pages[i].granule, static_cast<std::int64_t>(11520 * (i - 1)));
        EXPECT_EQ(pages[i].flags, 0);
        EXPECT_TRUE(pages[i].crc_ok);
    }
    EXPECT_EQ(pages[16].packets.size(), 7u);
    EXPECT_EQ(pages[16].granule, 168000);
    // The end-of-stream flag belongs on the last page alone; the loop above requires flags of 0 on
    // the audio pages before it.
    EXPECT_EQ(pages[16].flags, 0x04);
    // The joined file is a stream of its own and does not take over the first segment's serial
    // number.
    EXPECT_NE(pages[0].serial, parse_pages(read_bytes(segs[0]))[0].serial);
    EXPECT_TRUE(capture.contains("audio: spojeno 3 segmentů (175 rámců) do " + out.string() +
                                 " (3493 ms, " + std::to_string(r->size_bytes) + " B)"));

    expect_real_tools_accept(out, 3.5);
    auto wav = opusdec(out, dir / "out.wav");
    ASSERT_TRUE(wav.has_value());
    // The decoder drops the pre-skip, so 167688 samples per channel prove that no packet was lost
    // or doubled.
    EXPECT_EQ(wav->ch[0].size(), 168000u - 312);
}

TEST_F(Join, SingleSegmentKeepsItsPacketsBytewise) {
    const auto seg = segment("seg-000.ogg", 30, true);
    ASSERT_TRUE(joiner.join({seg}, out).has_value());
    const auto in_pages = parse_pages(read_bytes(seg));
    const auto out_pages = parse_pages(read_bytes(out));
    ASSERT_EQ(in_pages.size(), out_pages.size());
    for (std::size_t i = 0; i < in_pages.size(); ++i) {
        EXPECT_EQ(in_pages[i].packets, out_pages[i].packets);
        if (i >= 2) {
            // The segment's own granules start at the pre-skip, the joined ones at zero: the first
            // audio page goes from 11832 to 11520.
            EXPECT_EQ(out_pages[i].granule, in_pages[i].granule - 312);
        }
    }
}

TEST_F(Join, RefusesAnEmptyListAndRecordingsWithoutAudio) {
    auto empty = joiner.join({}, out);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "žádné segmenty ke spojení");
    EXPECT_FALSE(fs::exists(out));

    // Segments with headers but no audio page.
    std::vector<fs::path> segs;
    for (int i = 0; i < 2; ++i) {
        auto p = segment("seg-00" + std::to_string(i) + ".ogg", 12, i == 0);
        auto b = read_bytes(p);
        // The two header pages take 143 bytes together, so this cuts exactly before the first
        // audio page.
        b.resize(143);
        write_bytes(p, b);
        segs.push_back(p);
    }
    auto silent = joiner.join(segs, out);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().display(), "spojená nahrávka je prázdná — segmenty neobsahují zvuk");
    EXPECT_EQ(silent.error().display(), kNoAudioJoinText);  // finalizing knows it by this text
    // A failed join leaves neither the file nor its temporary behind.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(join_temporary_path(out)));

    // Not a single whole page: bytes too few for a page header, an empty file. These hold no
    // audio either.
    write_bytes(segs[0], {'n', 'o', 'p', 'e'});
    write_bytes(segs[1], {});
    auto pageless = joiner.join(segs, out);
    ASSERT_FALSE(pageless.has_value());
    EXPECT_EQ(pageless.error().display(), kNoAudioJoinText);

    // A header page that fails its checksum, with audio behind it: not known to be empty.
    const auto damaged = segment("seg-002.ogg", 12, true);
    auto b = read_bytes(damaged);
    // Flips a bit in the last byte of the first page without renewing the checksum, so the page no
    // longer verifies.
    b[parse_pages(b)[0].size - 1] ^= 0x40;
    write_bytes(damaged, b);
    // The second segment is still the empty file from above, so the error can only come from the
    // damaged one, which it names.
    auto headless = joiner.join({damaged, segs[1]}, out);
    ASSERT_FALSE(headless.has_value());
    EXPECT_EQ(headless.error().display(), damaged.string() + " nemá hlavičku OpusHead");

    // A whole header, then damage before the first audio packet: the audio behind the damage
    // may still be rescued, so it is not reported as absent.
    auto cut = read_bytes(segs[0] = segment("seg-000.ogg", 12, true));
    // Breaks the capture pattern of the first audio page. Both header pages stay valid, which
    // separates this case from the missing OpusHead above.
    cut[parse_pages(cut)[2].offset] = 'X';
    write_bytes(segs[0], cut);
    auto unreadable = joiner.join(segs, out);
    // This text must differ from kNoAudioJoinText, by which finalizing recognizes a recording
    // without sound; here sound may still be in the file.
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().display(),
              "spojená nahrávka je prázdná — segmenty jsou poškozené, nechávám je na disku");
    EXPECT_FALSE(fs::exists(out));
}

// A 50-packet segment damaged in one way, as the middle of three, and as a rescue would
// measure it.
struct Damage {
    const char* name;
    // Edits the file's bytes given its page list.
    void (*apply)(std::vector<unsigned char>&, const std::vector<Page>&);
    // Audio packets before the first damage. Whole pages count, so the value is a multiple of 12
    // unless all 50 survive.
    std::size_t packets_kept;
    // Without a readable OpusHead the rescue gives no duration at all, which is different from a
    // duration of 0.
    bool has_header;
    // Whether the join reports the segment as incomplete. A file that merely ends at a page
    // boundary, or is empty, gives no such line.
    bool logs_damage;
};

// Fifty packets make five audio pages of 12, 12, 12, 12 and 2, so p[0] and p[1] are the headers
// and p[2] to p[6] the audio. Damage in p[4] leaves 24 packets, damage in p[3] leaves 12, even
// though later pages may be whole.
const Damage kDamages[] = {
    {"intact", [](auto&, const auto&) {}, 50, true, false},
    {"cut in the third audio page",
     [](auto& b, const auto& p) { b.resize(p[4].offset + p[4].size / 2); }, 24, true, true},
    {"cut at a page boundary", [](auto& b, const auto& p) { b.resize(p[4].offset); }, 24, true,
     false},
    {"checksum of the second audio page",
     [](auto& b, const auto& p) { b[p[3].offset + p[3].size - 5] ^= 0x40; }, 12, true, true},
    {"capture pattern of the first audio page",
     [](auto& b, const auto& p) { b[p[2].offset] = 'X'; }, 0, true, true},
    {"missing page in the sequence",
     [](auto& b, const auto& p) {
         // The pages left behind still have valid checksums; only the jump in their sequence
         // numbers shows that one is gone.
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(p[3].offset),
                 b.begin() + static_cast<std::ptrdiff_t>(p[4].offset));
     },
     12, true, true},
    {"garbage after the last page", [](auto& b, const auto&) { b.insert(b.end(), 100, 0x5a); }, 50,
     true, true},
    {"headers only", [](auto& b, const auto& p) { b.resize(p[2].offset); }, 0, true, false},
    {"checksum of the OpusHead page", [](auto& b, const auto&) { b[30] ^= 0x01; }, 0, false, true},
    {"empty file", [](auto& b, const auto&) { b.clear(); }, 0, false, false},
};

TEST_F(Join, DamagedSegmentsContributeWhatCanBeRead) {
    const auto first = segment("seg-000.ogg", 50, true);
    const auto last = segment("seg-002.ogg", 25, false);
    for (const auto& d : kDamages) {
        SCOPED_TRACE(d.name);
        const auto mid = dir / "seg-001.ogg";
        // Written whole again for each case, as the previous one left it damaged. It is fresh so
        // that its header holds the pre-skip subtracted from the rescued duration below.
        make_segment(mid, 50, true);
        auto bytes = read_bytes(mid);
        d.apply(bytes, parse_pages(bytes));
        write_bytes(mid, bytes);

        const auto rescued = readable_duration_ms(mid);
        EXPECT_EQ(rescued.has_value(), d.has_header);
        if (rescued) {
            const std::uint64_t samples = d.packets_kept * 960;
            // For 24 packets, 23040 - 312 = 22728 samples give 473 ms. With no packets the
            // unsigned subtraction would wrap around, hence the comparison first.
            EXPECT_EQ(*rescued, samples > 312 ? (samples - 312) / 48 : 0);
        }

        log::Capture capture;
        auto r = joiner.join({first, mid, last}, out);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        // The intact neighbours always add their 50 + 25 packets, whatever happened to the middle
        // one.
        EXPECT_EQ(audio_packets(parse_pages(read_bytes(out))), 75 + d.packets_kept);
        EXPECT_EQ(capture.contains("audio: segment " + mid.string() + " je nedopsaný, beru " +
                                   std::to_string(d.packets_kept) + " rámců ("),
                  d.logs_damage);
        // Independent of the damage line: a segment with a broken first audio page is reported
        // both as incomplete and as skipped.
        EXPECT_EQ(capture.contains("1 segmentů bez zvuku přeskočeno: [\"" + mid.string() + "\"]"),
                  d.packets_kept == 0);
        expect_opusinfo_clean(out);
    }
}

// However the first segment is lost, the joined file starts as a fresh stream: with the
// encoder's pre-skip, even when the header it is built from is a continuing segment's (0).
TEST_F(Join, LostFirstSegmentKeepsTheRecordingAndItsPreSkip) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& first);
        bool opens;         // else "nelze otevřít" is logged
        bool second_fresh;  // the segment after it began with a fresh encoder
    };
    const Case cases[] = {
        {"checksum of the OpusHead page",
         [](const fs::path& f) {
             auto b = read_bytes(f);
             b[30] ^= 0x01;
             write_bytes(f, b);
         },
         true, false},
        {"empty file", [](const fs::path& f) { write_bytes(f, {}); }, true, false},
        {"not Ogg at all",
         [](const fs::path& f) {
             write_bytes(f, {'R', 'I', 'F', 'F'});
         },
         true, false},
        {"missing", [](const fs::path& f) { fs::remove(f); }, false, false},
        {"missing, then a fresh encoder", [](const fs::path& f) { fs::remove(f); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = segment("seg-000.ogg", 50, true);
        c.spoil(first);
        // Written only after the first is spoiled, and fresh in just one case, so the output's
        // pre-skip is checked against source headers holding 0 as well as 312.
        const auto second = segment("seg-001.ogg", 50, c.second_fresh);
        const auto third = segment("seg-002.ogg", 25, false);

        log::Capture capture;
        auto r = joiner.join({first, second, third}, out);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        const auto pages = parse_pages(read_bytes(out));
        EXPECT_EQ(audio_packets(pages), 75u);
        const auto head = opus_head(2, 312);
        EXPECT_EQ(pages[0].packets[0], std::vector<unsigned char>(head.begin(), head.end()));
        // 72000 samples less 312 are 71688, which is 1493 ms after rounding down.
        EXPECT_EQ(r->duration_ms, (75u * 960 - 312) / 48);
        EXPECT_TRUE(
            capture.contains("1 segmentů bez zvuku přeskočeno: [\"" + first.string() + "\"]"));
        // An empty or non-Ogg file opens normally and is merely found to hold no audio; only a
        // missing one gives the open error.
        EXPECT_EQ(capture.contains("segment " + first.string() + " nelze otevřít: "), !c.opens);

        expect_real_tools_accept(out, (75.0 * 960 - 312) / 48000);
        auto wav = opusdec(out, dir / "out.wav");
        ASSERT_TRUE(wav.has_value());
        EXPECT_EQ(wav->ch[0].size(), 75u * 960 - 312);
    }
}

TEST_F(Join, AudioWithoutAHeaderIsSkipped) {
    // A segment that starts straight with audio pages is not a stream to trust.
    const auto good = segment("seg-000.ogg", 25, true);
    const auto src = segment("seg-001.ogg", 50, true);
    auto bytes = read_bytes(src);
    // Removes both header pages; the audio pages that remain are whole, so their absence from the
    // output is due to the missing header alone.
    bytes.erase(bytes.begin(), bytes.begin() + 143);
    write_bytes(src, bytes);
    auto r = joiner.join({good, src}, out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(audio_packets(parse_pages(read_bytes(out))), 25u);
}

// A page of one stream with the given lacing and a zero body, with its checksum.
std::vector<unsigned char> make_page(std::uint32_t serial, std::uint32_t seq, std::uint8_t flags,
                                     const std::vector<std::uint8_t>& lacing) {
    std::vector<unsigned char> p = {'O', 'g', 'g', 'S', 0, flags};
    for (int i = 0; i < 8; ++i)
        p.push_back(0xff);  // granule -1: no packet ends here
    for (int i = 0; i < 4; ++i)
        p.push_back(static_cast<unsigned char>(serial >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        p.push_back(static_cast<unsigned char>(seq >> (8 * i)));
    // The checksum field has to be zero while the checksum is computed; the real value is filled
    // in at the end.
    for (int i = 0; i < 4; ++i)
        p.push_back(0);
    // The count is a single byte, so a page can hold at most 255 lacing values.
    p.push_back(static_cast<unsigned char>(lacing.size()));
    std::size_t body = 0;
    for (auto l : lacing) {
        p.push_back(l);
        body += l;
    }
    p.resize(p.size() + body, 0);
    // Comes last because the checksum covers the header, the lacing and the body.
    set_page_checksum(p.data(), p.size());
    return p;
}

TEST_F(Join, OversizedPacketIsDamageNotAnAllocation) {
    const auto seg = segment("seg-001.ogg", 25, true);
    auto bytes = read_bytes(seg);
    const auto pages = parse_pages(bytes);
    // 25 packets fill audio pages of 12, 12 and 1. Dropping the last page below leaves 24 packets,
    // with sequence number 3 on the last kept page.
    ASSERT_EQ(pages.size(), 5u);
    bytes.resize(pages[4].offset);  // drop the last page, keep two audio pages
    // Pages that keep continuing one packet, far past any Opus packet size.
    for (std::uint32_t k = 0; k < 8; ++k) {
        // Same serial and the next sequence numbers, so the pages pass as part of the stream.
        // Lacing values of 255 never end a packet: each page adds 65025 bytes, and the second one
        // already takes the packet past 64 KiB. Flag 1 marks a page that continues a packet, so
        // the first page goes without it.
        auto pg =
            make_page(pages[0].serial, 4 + k, k == 0 ? 0 : 1, std::vector<std::uint8_t>(255, 255));
        bytes.insert(bytes.end(), pg.begin(), pg.end());
    }
    write_bytes(seg, bytes);
    const auto good = segment("seg-000.ogg", 25, true);
    log::Capture capture;
    auto r = joiner.join({good, seg}, out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(audio_packets(parse_pages(read_bytes(out))), 25u + 24u);
    EXPECT_TRUE(capture.contains("beru 24 rámců (paket je větší než 64 KiB)"));
}

}  // namespace
}  // namespace kelvarin::audio

namespace kelvarin::audio {
namespace {

// Quotes, backslashes, newlines and tabs get short escapes, and the other control character its
// hexadecimal code in braces, so a path cannot break the log line or blur where the next path
// begins.
TEST(PathList, QuotesAndEscapesEachPath) {
    EXPECT_EQ(format_path_list({}), "[]");
    EXPECT_EQ(format_path_list({"/a/seg-001.ogg", "/b/x\"y\\z\n\t\x01.ogg"}),
              "[\"/a/seg-001.ogg\", \"/b/x\\\"y\\\\z\\n\\t\\u{1}.ogg\"]");
}

}  // namespace
}  // namespace kelvarin::audio
