/*
 * Runs short shell scripts, or the fake pactl, through `run_pactl_json` and `spawn_piped` and
 * checks what comes back: the text of standard output, or a `HelperCommandError` whose shown text
 * is compared word for word. Each of these tests works in its own temporary directory, where a
 * script leaves its process id or a ready mark in a file for the test to poll. Elapsed times are
 * checked from below. The first test runs no process: it checks the UTF-8 helpers directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include <fmt/format.h>

#include "child.hpp"
#include "child_fixtures.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakePactl;
using testing::TempDir;
using testing::write_script;

// Polls until a number can be read, because the shell's redirection creates the file before `echo`
// fills it. Returns 0 when no number turns up, so a caller must check for that before `kill`,
// where 0 means the caller's whole process group.
pid_t read_pid(const std::filesystem::path& p) {
    pid_t pid = 0;
    testing::eventually([&] {
        std::ifstream f(p);
        return static_cast<bool>(f >> pid);
    });
    return pid;
}

TEST(capture_linux_texts, LossyTrimAndCut) {
    // The literal is split because a `b` straight after `\xff` would be read as one more hex digit
    // of the escape.
    EXPECT_EQ(utf8::lossy("a\xff"
                          "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(utf8::lossy("\xe2\x82"), "\uFFFD");  // a truncated sequence is one error
    // After the byte ed only 80 to 9f may follow, so a0 already breaks the sequence and the three
    // bytes count as three errors, unlike the cut but valid start above.
    EXPECT_EQ(utf8::lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid
    EXPECT_EQ(utf8::lossy("žluťoučký"), "žluťoučký");
    EXPECT_EQ(utf8::trim_space(" \t\u00a0slovo\u3000\n"), "slovo");
    EXPECT_EQ(utf8::trim_space("\u2003"), "");
    // The count is in characters: two of them are four bytes here, and a cut at two bytes would
    // leave just "č".
    EXPECT_EQ(utf8::take_chars("čáp", 2), "čá");
    EXPECT_EQ(utf8::take_chars("ab", 5), "ab");
    // A run of mixed blanks separates once, and blanks at the ends give no empty items.
    EXPECT_EQ(utf8::split_space(" float32le\u00a0 2ch\t48000Hz "),
              (std::vector<std::string_view>{"float32le", "2ch", "48000Hz"}));
}

TEST(capture_linux_runner, ReturnsStandardOutputOfASuccessfulRun) {
    TempDir t;
    FakePactl pactl(t / "fake");
    pactl.answer("info", "{\"server_name\": \"x\"}\n");
    auto out = run_pactl_json(pactl.path(), {"info"});
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "{\"server_name\": \"x\"}\n");
    EXPECT_EQ(pactl.calls("info"), 1);  // the fake insists on --format=json first
}

TEST(capture_linux_runner, FailuresBecomeTheirTexts) {
    TempDir t;
    // The last case depends on the order of trimming and cutting: with a limit of 4096 characters,
    // cutting the 20000 blanks first would leave nothing of the word.
    struct Case {
        const char* script;
        std::string expected;
    } cases[] = {
        {"printf '  slovo \\n' >&2; exit 1", "skončilo s kódem 1: slovo"},
        {"exit 1", "skončilo s kódem 1: "},
        {"echo nazdar >&2; kill -TERM $$", "bylo ukončeno signálem: nazdar"},
        // 20000 blanks before the word: trimmed first, then cut.
        {"i=0; while [ $i -lt 200 ]; do printf '%100s' '' >&2; i=$((i+1)); done; "
         "echo slovo >&2; exit 2",
         "skončilo s kódem 2: slovo"},
    };
    for (const auto& c : cases) {
        auto tool = write_script(t / "tool", c.script);
        auto out = run_pactl_json(tool, {"info"});
        ASSERT_FALSE(out) << c.script;
        EXPECT_EQ(out.error().display(), c.expected);
    }
    // A program that cannot be started gives an error of its own with the path and the system's
    // reason, not an exit code.
    auto missing = run_pactl_json(t / "nope", {"info"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "nelze spustit: " + (t / "nope").string() + " (No such file or directory)");
}

TEST(capture_linux_runner, HungHelperIsKilledAtTheDeadline) {
    TempDir t;
    // `exec` lets the sleep take over the shell's process id, so the id in the file is that of the
    // process the deadline must end.
    auto tool = write_script(t / "tool", "echo $$ > " + (t / "pid").string() + "; exec sleep 10");
    auto start = std::chrono::steady_clock::now();
    auto out = run_pactl_json(tool, {"info"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), HelperCommandError{HelperCommandError::Timeout{}});
    EXPECT_EQ(out.error().display(), "neodpovědělo včas");
    EXPECT_GE(took, 1400ms);
    // Killed, not waited for: the tool would have slept on for seconds.
    EXPECT_FALSE(testing::process_exists(read_pid(t / "pid")));
}

// A child asked to end may first write out what it holds; one that does not end within the
// grace is killed.
TEST(capture_linux_runner, AChildAskedToEndWritesItsLastOutputOrIsKilled) {
    struct Case {
        const char* name;
        const char* on_term;
        bool exited;
        const char* out;
    };
    const Case cases[] = {
        {"writes its last block and ends", "printf tail; exit 0", true, "headtail"},
        {"ignores the request", "", false, "head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const auto ready = t / "ready";
        // A shell runs its trap only after the current foreground command ends, so the loop sleeps
        // in steps of 0.01 s to answer the signal quickly.
        auto tool = write_script(t / "tool", fmt::format("trap '{}' TERM; printf head; : > {}; "
                                                         "while :; do sleep 0.01; done",
                                                         c.on_term, ready.string()));
        auto child = spawn_piped(tool, {});
        ASSERT_TRUE(child);
        // The mark is made after the trap is set and "head" is printed; a signal sent sooner could
        // end the shell by default and lose both.
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(ready); }));
        // The long grace leaves a slow machine time to run the trap; the short one is spent in
        // full by the script that ignores the signal.
        EXPECT_EQ(child->process.terminate(c.exited ? 10s : 200ms), c.exited);
        const auto status = child->process.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->exited, c.exited);
        std::string out;
        char buf[64];
        // The pipe keeps what was written after its writer is gone, so reading can wait until
        // here. It ends when the last holder closes, which may be a brief sleep left by a killed
        // shell.
        for (ssize_t n; (n = ::read(child->out.get(), buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(out, c.out);
    }
}

TEST(capture_linux_runner, OutputHeldByAnotherProcessGivesEmptyText) {
    TempDir t;
    log::Capture logs;
    // The background sleep inherits standard output and outlives the helper.
    auto tool = write_script(
        t / "tool", "echo partial; sleep 20 & echo $! > " + (t / "bg").string() + "; exit 0");
    auto start = std::chrono::steady_clock::now();
    auto out = run_pactl_json(tool, {"info"});
    auto took = std::chrono::steady_clock::now() - start;
    pid_t bg = read_pid(t / "bg");
    // Still holding the output when the answer came: the reader was let go, not waited for.
    const bool bg_holding = bg > 0 && testing::process_exists(bg);
    // Without this the background sleep would outlive the test by many seconds.
    if (bg > 0) ::kill(bg, SIGKILL);
    ASSERT_TRUE(out) << out.error().display();
    // The helper succeeded, so this is no error, but "partial" is dropped rather than passed on as
    // if it were the whole output.
    EXPECT_EQ(*out, "");
    EXPECT_GE(took, 250ms);
    EXPECT_TRUE(bg_holding);
    EXPECT_TRUE(logs.contains("výstup příkazu drží ještě někdo jiný — odpojuji čtecí vlákno"));

    // Output that comes after the reader gave up, while the error output is still waited
    // for, is not returned either.
    auto late = write_script(t / "late",
                             "echo partial; (sleep 0.45; echo late; exec sleep 20) & echo $! > " +
                                 (t / "bg2").string() + "; exit 0");
    auto held = run_pactl_json(late, {"info"});
    // `$!` is the id of the subshell, and its final `exec` keeps that id for the long sleep.
    pid_t bg2 = read_pid(t / "bg2");
    if (bg2 > 0) ::kill(bg2, SIGKILL);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(*held, "");
}

TEST(capture_linux_runner, LongErrorOutputKeepsItsFirst4096Characters) {
    TempDir t;
    auto repeat = [](std::string_view piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += piece;
        return s;
    };
    // 10000 two-byte characters between blank lines.
    auto tool = write_script(
        t / "tool", "printf '\\n\\n' >&2; i=0; while [ $i -lt 100 ]; do printf '" +
                        repeat("é", 100) + "' >&2; i=$((i+1)); done; printf '\\n' >&2; exit 3");
    auto out = run_pactl_json(tool, {});
    ASSERT_FALSE(out);
    const auto* e = out.error().get<HelperCommandError::Exit>();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->code, 3);
    // 4096 characters are 8192 bytes here; a limit in bytes would keep 2048 of them. The blank
    // lines in front are trimmed first and take nothing from the limit.
    EXPECT_EQ(e->stderr_text, repeat("é", 4096));
}

TEST(capture_linux_runner, InvalidUtf8IsReplaced) {
    TempDir t;
    auto tool = write_script(t / "tool", "printf 'a\\377b'");
    auto out = run_pactl_json(tool, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "a\uFFFD"
              "b");
}

TEST(capture_linux_runner, ChildGetsCLocaleNullInputAndNoOtherDescriptors) {
    TempDir t;
    const char* old_lang = std::getenv("LANG");
    // A copy, since the pointer from `getenv` need not survive the `setenv` that follows.
    std::string saved = old_lang ? old_lang : "";
    ::setenv("LANG", "cs_CZ.UTF-8", 1);
    // A descriptor opened without close-on-exec must not reach the child either.
    int null_fd = ::open("/dev/null", O_RDONLY);
    // `dup2` gives a descriptor without close-on-exec, at a fixed number the script can look up in
    // /proc.
    int leaky = ::dup2(null_fd, 57);
    ::close(null_fd);
    // `cat` adds nothing and ends at once only if its input is empty; an inherited terminal would
    // keep it waiting until the deadline.
    auto tool = write_script(
        t / "tool", "echo \"$LC_ALL $LANG\"; cat; [ -e /proc/$$/fd/57 ] && echo leaked; echo end");
    auto out = run_pactl_json(tool, {});
    ::close(leaky);
    // Restored before the assertions, because a failed `ASSERT_TRUE` returns from the test at
    // once.
    if (old_lang)
        ::setenv("LANG", saved.c_str(), 1);
    else
        ::unsetenv("LANG");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "C C\nend\n");
}

}  // namespace
}  // namespace kelvarin::capture
