/*
 * Checks the search for sound command-line tools along a PATH-style string, from splitting the
 * string to the Czech message about absent tools. Files with chosen permission bits, directories
 * and symlinks are laid out in a temporary directory, so results don't depend on what the machine
 * has installed. Splitting and lookup are tested alone first, then together through
 * discover_tools_in, which takes the PATH value as an argument. The message is compared word for
 * word.
 */
#include "tool_search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "child_fixtures.hpp"

namespace kelvarin::capture {
namespace {

using testing::TempDir;
using testing::write_file;

// Each colon separates two elements, so two colons give three elements even at the ends of the
// string, and an empty string gives one empty element, not an empty list.
TEST(capture_linux_tools, SplitKeepsEmptyElements) {
    EXPECT_EQ(split_path("/usr/bin::/bin"), (std::vector<std::string>{"/usr/bin", "", "/bin"}));
    EXPECT_EQ(split_path(":a:"), (std::vector<std::string>{"", "a", ""}));
    EXPECT_EQ(split_path(""), (std::vector<std::string>{""}));
}

TEST(capture_linux_tools, FindsOnlyExecutableRegularFilesInOrder) {
    TempDir t;
    write_file(t / "a/pactl", "", 0755);
    write_file(t / "b/pactl", "", 0755);
    write_file(t / "plain/parec", "", 0644);
    write_file(t / "other/parec", "", 0700);  // owner-only bits still count
    std::filesystem::create_directories(t / "dir/parec");
    std::filesystem::create_symlink(t / "a/pactl", t / "link-pactl");
    std::filesystem::create_directories(t / "links");
    std::filesystem::create_symlink(t / "a/pactl", t / "links/pw-record");
    std::filesystem::create_symlink(t / "dir/parec", t / "links/parec");
    std::filesystem::create_symlink(t / "missing", t / "links/pw-dump");

    // Both directories hold an executable pactl, so getting a/pactl shows that the first match in
    // list order wins.
    std::vector<std::string> dirs = {(t / "a").string(), (t / "b").string()};
    EXPECT_EQ(find_executable(dirs, "pactl"), t / "a/pactl");
    // plain/parec has no execute bit and dir/parec is a directory; the search has to pass over
    // both and go on to the third entry.
    EXPECT_EQ(find_executable(
                  {(t / "plain").string(), (t / "dir").string(), (t / "other").string()}, "parec"),
              t / "other/parec");
    // A symlink is followed to judge the file, but the path returned is the link's own. The same
    // rule rejects the next two: one link leads to a directory, the other to nothing.
    EXPECT_EQ(find_executable({(t / "links").string()}, "pw-record"), t / "links/pw-record");
    EXPECT_EQ(find_executable({(t / "links").string()}, "parec"), std::nullopt);
    EXPECT_EQ(find_executable({(t / "links").string()}, "pw-dump"), std::nullopt);
    EXPECT_EQ(find_executable({}, "pactl"), std::nullopt);
}

TEST(capture_linux_tools, EmptyPathElementIsTheWorkingDirectory) {
    TempDir t;
    write_file(t / "usr/pactl", "", 0755);
    write_file(t / "bin/pactl", "", 0755);
    write_file(t / "cwd/parec", "", 0755);
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the temporary directory goes away.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(t / "cwd");
    // The value has the form usr::bin, and its middle element is empty. parec exists only in cwd,
    // so it can be found only through that element, and comes back as the bare relative name.
    auto tools = discover_tools_in((t / "usr").string() + "::" + (t / "bin").string());
    std::filesystem::current_path(old);
    EXPECT_EQ(tools.pactl, t / "usr/pactl");
    EXPECT_EQ(tools.parec, std::filesystem::path("parec"));
    EXPECT_EQ(tools.pw_record, std::nullopt);
}

TEST(capture_linux_tools, UnsetPathFindsNothing) {
    auto tools = discover_tools_in(std::nullopt);
    EXPECT_EQ(tools, SoundTools{});
    EXPECT_EQ(
        missing_tools_message(tools),
        "Chybí nástroje parec a pactl — Kelvarin Recorder nahrává přes ně. Nainstaluj balíček "
        "`pulseaudio-utils` (nebo `pipewire-utils`); pokud na stroji neběží PipeWire ani "
        "PulseAudio, nahrávat nelze vůbec.");
}

TEST(capture_linux_tools, MissingToolsMessage) {
    const std::filesystem::path p = "/x";
    // The first two tools are the required ones. When one is missing, either of the last two being
    // present selects the PipeWire wording, as the third and fourth cases show separately.
    struct Case {
        SoundTools tools;
        std::string expected;
    } cases[] = {
        {{p, p, std::nullopt, std::nullopt}, ""},
        {{p, p, p, p}, ""},
        {{std::nullopt, p, p, std::nullopt},
         "Chybí nástroje parec — na tomhle stroji běží PipeWire, ale bez pulse nástrojů neumím "
         "nahrávat ani poznat schůzku. Nainstaluj balíček `pulseaudio-utils` (Debian/Ubuntu) nebo "
         "`pulseaudio-utils` (Fedora: `pulseaudio-utils`)."},
        {{std::nullopt, std::nullopt, std::nullopt, p},
         "Chybí nástroje parec a pactl — na tomhle stroji běží PipeWire, ale bez pulse nástrojů "
         "neumím nahrávat ani poznat schůzku. Nainstaluj balíček `pulseaudio-utils` "
         "(Debian/Ubuntu) "
         "nebo `pulseaudio-utils` (Fedora: `pulseaudio-utils`)."},
        {{p, std::nullopt, std::nullopt, std::nullopt},
         "Chybí nástroje pactl — Kelvarin Recorder nahrává přes ně. Nainstaluj balíček "
         "`pulseaudio-utils` (nebo `pipewire-utils`); pokud na stroji neběží PipeWire ani "
         "PulseAudio, nahrávat nelze vůbec."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(missing_tools_message(c.tools), c.expected);
}

}  // namespace
}  // namespace kelvarin::capture
