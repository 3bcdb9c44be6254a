#include <gtest/gtest.h>

#include "kelvarin/core/log.hpp"
#include "rescue.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace test;

constexpr const char* kReason = "stránku nelze uložit: File too large";

// What a crash or a failed write leaves of a segment file, made from an intact one.
enum class Damage { None, LastPageCut, BadChecksumInTheMiddle, HeadersOnly, Garbage, Missing };

std::vector<unsigned char> damaged(const std::vector<unsigned char>& whole, Damage how) {
    const auto pages = parse_pages(whole);
    std::vector<unsigned char> b = whole;
    switch (how) {
        case Damage::None:
        case Damage::Missing:
            break;
        case Damage::LastPageCut:
            b.resize(b.size() - 10);
            break;
        case Damage::BadChecksumInTheMiddle: {
            // Audio page 100: the pages before it hold 1200 packets.
            const auto& p = pages.at(102);
            b.at(p.offset + p.size - 1) ^= 0x55;
            break;
        }
        case Damage::HeadersOnly:
            b.resize(pages.at(2).offset);
            break;
        case Damage::Garbage:
            b.assign(4096, 0x5a);
            break;
    }
    return b;
}

TEST(Rescue, WarnsWithTheWholeSecondsLeftOrFails) {
    TempDir dir;
    const auto whole_path = dir / "whole.ogg";
    // 3751 frames: 75.02 s of audio less the 312 samples of pre-skip.
    make_segment(whole_path, 3751);
    const auto whole = read_bytes(whole_path);
    const auto continued_path = dir / "continued.ogg";
    make_segment(continued_path, 1, /*fresh=*/false);

    struct Case {
        const char* name;
        fs::path source;
        Damage damage;
        std::optional<std::uint64_t> ms;
        std::optional<std::string> warning;  // absent: the rescue fails
        // Whether the damage is logged; absent where a cut-off end may count as the end of
        // the file as well as a read error.
        std::optional<bool> logs_damage;
    } cases[] = {
        {"intact", whole_path, Damage::None, (3751 * 960 - 312) / 48,
         "Nahrávání se přerušilo (stránku nelze uložit: File too large). "
         "Zachráněno 75 s.",
         false},
        {"last page cut off", whole_path, Damage::LastPageCut, (3744 * 960 - 312) / 48,
         "Nahrávání se přerušilo (stránku nelze uložit: File too large). "
         "Zachráněno 74 s.",
         std::nullopt},
        {"bad checksum", whole_path, Damage::BadChecksumInTheMiddle, (1200 * 960 - 312) / 48,
         "Nahrávání se přerušilo (stránku nelze uložit: File too large). "
         "Zachráněno 23 s.",
         true},
        // Under a second is still rescued; the seconds are cut off, not rounded.
        {"one continued packet", continued_path, Damage::None, 20,
         "Nahrávání se přerušilo (stránku nelze uložit: File too large). "
         "Zachráněno 0 s.",
         false},
        {"headers only", whole_path, Damage::HeadersOnly, 0, std::nullopt, false},
        {"no Ogg at all", whole_path, Damage::Garbage, std::nullopt, std::nullopt, std::nullopt},
        {"missing file", whole_path, Damage::Missing, std::nullopt, std::nullopt, false},
    };
    const auto previous = log::level();
    log::set_level(log::Level::Debug);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string("seg-") + c.name + ".ogg");
        if (c.damage != Damage::Missing) write_bytes(path, damaged(read_bytes(c.source), c.damage));
        log::Capture capture;
        EXPECT_EQ(readable_duration_ms(path), c.ms);
        const auto r = rescue_segment(path, kReason);
        if (c.warning) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, *c.warning);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(),
                      std::string("segment se nepodařilo zachránit: ") + kReason);
        }
        EXPECT_TRUE(capture.contains("capture: zapisovač segmentu " + path.string() +
                                     " selhal: " + kReason));
        if (c.logs_damage) {
            EXPECT_EQ(
                capture.contains("audio: " + path.string() + ": konec souboru je nedopsaný ("),
                *c.logs_damage);
        }
        // The file is left as it was.
        if (c.damage != Damage::Missing) {
            EXPECT_EQ(read_bytes(path), damaged(read_bytes(c.source), c.damage));
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
    }
    log::set_level(previous);
}

}  // namespace
}  // namespace kelvarin::audio
