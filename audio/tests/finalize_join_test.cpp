// A stopped recording finalized with the real Ogg joiner over segment files as a crash or a
// failing disk leaves them: segments without audio are given up once and removed, segments
// that may still hold audio stay on the disk.
#include <gtest/gtest.h>

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/queue.hpp"
#include "kelvarin/core/store.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace test;

constexpr std::string_view kId = "6f1c2e0a-3b4d-4c5e-8f60-718293a4b5c6";
constexpr std::size_t kPackets = 30;

// One segment file, made from a real 30-packet segment.
enum class Seg {
    Empty,                  // created, never written
    CutInHeader,            // cut off inside the OpusHead page
    HeadersOnly,            // stopped before the first frame
    CutInFirstAudioPage,    // cut off inside the first audio page
    Audio,                  // whole
    DamagedFirstAudioPage,  // whole headers, then a broken page with audio behind it
    DamagedHeader,          // an OpusHead page failing its checksum, audio behind it
};

std::vector<unsigned char> segment_bytes(Seg kind, const fs::path& scratch) {
    make_segment(scratch, kPackets, true);
    auto b = read_bytes(scratch);
    fs::remove(scratch);
    const auto pages = parse_pages(b);
    if (pages.size() < 3) {
        ADD_FAILURE() << "a segment of " << pages.size() << " pages";
        return {};
    }
    switch (kind) {
        case Seg::Empty:
            return {};
        case Seg::CutInHeader:
            b.resize(pages[0].size / 2);
            break;
        case Seg::HeadersOnly:
            b.resize(pages[2].offset);
            break;
        case Seg::CutInFirstAudioPage:
            b.resize(pages[2].offset + pages[2].size / 2);
            break;
        case Seg::Audio:
            break;
        case Seg::DamagedFirstAudioPage:
            b[pages[2].offset] = 'X';
            break;
        case Seg::DamagedHeader:
            b[pages[0].size - 1] ^= 0x40;
            break;
    }
    return b;
}

// What finalizing does with the segments: given up (the row failed, the segments removed),
// kept (the row failed for damage, the segments left as they are), or joined and queued.
enum class Outcome { GivenUp, KeptDamaged, KeptNoHeader, Queued };

TEST(FinalizeWithOggJoiner, SegmentsWithoutAudioAreGivenUpOnceAndAudioIsNeverRemoved) {
    struct Case {
        const char* name;
        std::vector<Seg> segments;
        Outcome outcome;
    };
    const Case cases[] = {
        {"empty file", {Seg::Empty}, Outcome::GivenUp},
        {"cut inside the header page", {Seg::CutInHeader}, Outcome::GivenUp},
        {"headers only", {Seg::HeadersOnly}, Outcome::GivenUp},
        {"cut inside the first audio page", {Seg::CutInFirstAudioPage}, Outcome::GivenUp},
        {"several without audio",
         {Seg::HeadersOnly, Seg::Empty, Seg::CutInFirstAudioPage},
         Outcome::GivenUp},
        {"damage before the first audio packet",
         {Seg::DamagedFirstAudioPage, Seg::Empty},
         Outcome::KeptDamaged},
        {"damaged header page", {Seg::DamagedHeader, Seg::Empty}, Outcome::KeptNoHeader},
        {"one segment with audio", {Seg::HeadersOnly, Seg::Audio, Seg::Empty}, Outcome::Queued},
    };
    const OggOpusJoiner joiner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        auto db = QueueDb::open(data / std::string(kDbFileName));
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(insert_recording(*db, {std::string(kId), 1, std::nullopt, 1}));
        ASSERT_EQ(mark_encoding(*db, kId), Moved::Yes);  // as a stop leaves it

        const auto dir = segment_dir(data.path(), kId);
        fs::create_directories(dir);
        std::vector<std::pair<fs::path, std::vector<unsigned char>>> written;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            const auto path = dir / ("seg-00" + std::to_string(i) + ".ogg");
            written.emplace_back(path, segment_bytes(c.segments[i], data / "scratch.ogg"));
            write_bytes(path, written.back().second);
        }
        const std::string error =
            c.outcome == Outcome::KeptDamaged
                ? "spojená nahrávka je prázdná — segmenty jsou poškozené, nechávám je na disku"
            : c.outcome == Outcome::KeptNoHeader
                ? written[0].first.string() + " nemá hlavičku OpusHead"
                : std::string(kNoAudioJoinText);

        auto done = finalize_recording(*db, data.path(), kId, joiner);
        const auto row = get_recording(*db, kId).value().value();
        if (c.outcome == Outcome::Queued) {
            ASSERT_TRUE(done) << done.error().display();
            EXPECT_EQ(row.state, RowState::Queued);
            ASSERT_TRUE(row.file_path);
            // The audio went into the joined file before its segments went.
            EXPECT_EQ(audio_packets(parse_pages(read_bytes(*row.file_path))), kPackets);
            EXPECT_EQ(row.duration_ms, static_cast<std::int64_t>((kPackets * 960 - 312) / 48));
            EXPECT_FALSE(fs::exists(dir));
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), error);
        EXPECT_EQ(row.state, RowState::Failed);
        EXPECT_EQ(row.last_error, error);
        EXPECT_EQ(row.file_path, std::nullopt);

        // The next starts: segments without audio are not joined or reported again; the
        // others are tried again and stay as they were.
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            log::Capture cap;
            auto ids = recover_orphans(*db, data.path(), joiner);
            ASSERT_TRUE(ids) << ids.error().display();
            EXPECT_TRUE(ids->empty());
            EXPECT_EQ(get_recording(*db, kId).value().value(), row);
            if (c.outcome == Outcome::GivenUp) {
                EXPECT_FALSE(fs::exists(dir));
                EXPECT_EQ(cap.count(kId), 0u);
            } else {
                for (const auto& [path, bytes] : written)
                    EXPECT_EQ(read_bytes(path), bytes) << path;
                EXPECT_TRUE(cap.contains(error));
            }
        }
    }
}

}  // namespace
}  // namespace kelvarin::audio
