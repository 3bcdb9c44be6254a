#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>

#include "child.hpp"
#include "child_fixtures.hpp"
#include "kelvarin/core/log.hpp"
#include "pactl.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_script;

CaptureDevice source_device(std::string name, unsigned channels = 1) {
    return CaptureDevice{{DeviceTarget::Source{std::move(name)}}, "mic", channels};
}
CaptureDevice monitor_device() {
    return CaptureDevice{{DeviceTarget::Monitor{"S", "M"}}, "system", 2};
}

TEST(capture_linux_child, CommandLines) {
    EXPECT_EQ(capture_command_args(source_device("@DEFAULT_SOURCE@"), false),
              (std::vector<std::string>{
                  "--raw", "--device=@DEFAULT_SOURCE@", "--format=float32le", "--rate=48000",
                  "--channels=1", "--latency-msec=25", "--client-name=kelvarin-recorder",
                  "--stream-name=kelvarin-recorder mic", "--property=kelvarin.capture=1"}));
    EXPECT_EQ(capture_command_args(monitor_device(), false)[1], "--device=M");
    EXPECT_EQ(capture_command_args(monitor_device(), true),
              (std::vector<std::string>{"--raw", "--target=S",
                                        "--properties={ stream.capture.sink=true "
                                        "kelvarin.capture=1 application.name=kelvarin-recorder }",
                                        "--format=f32", "--rate=48000", "--channels=2",
                                        "--latency=25ms", "-"}));
    auto pw_source = capture_command_args(source_device("mic"), true);
    EXPECT_EQ(pw_source[2],
              "--properties={ kelvarin.capture=1 application.name=kelvarin-recorder }");
    EXPECT_EQ(pw_source.back(), "-");
    // A pw-record without --raw gets the same line without it.
    auto no_raw = capture_command_args(source_device("mic"), true, false);
    EXPECT_EQ(no_raw, std::vector<std::string>(pw_source.begin() + 1, pw_source.end()));
}

TEST(capture_linux_child, PwRecordRawSupportIsReadFromItsHelp) {
    TempDir t;
    auto old = write_script(t / "old", "echo '  --target  Set node target'; echo '  --latency'");
    auto fresh = write_script(t / "new", "echo '      --raw                 RAW mode'");
    auto broken =
        write_script(t / "broken", "echo \"pw-record: unrecognized option '--help'\" >&2; exit 1");
    EXPECT_FALSE(pw_record_accepts_raw(old));
    EXPECT_TRUE(pw_record_accepts_raw(fresh));
    EXPECT_FALSE(pw_record_accepts_raw(broken));
    EXPECT_TRUE(pw_record_accepts_raw(t / "missing"));
}

std::vector<unsigned char> bytes_of(const std::vector<float>& v) {
    std::vector<unsigned char> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(capture_linux_child, DecoderHandsOnWholeFramesOnly) {
    FrameDecoder mono(1);
    std::vector<unsigned char> ten(10, 0), six(6, 0), three(3, 0);
    std::vector<float> out;
    mono.decode(ten, out);
    EXPECT_EQ(out.size(), 2u);
    out.clear();
    mono.decode(six, out);
    EXPECT_EQ(out.size(), 2u);
    out.clear();
    mono.decode(three, out);
    EXPECT_TRUE(out.empty());

    // Six channels read in blocks that cut frames anywhere: every channel stays in place.
    std::vector<float> frames;
    for (int f = 0; f < 20; ++f)
        for (int c = 0; c < 6; ++c)
            frames.push_back(static_cast<float>(f * 10 + c));
    auto raw = bytes_of(frames);
    FrameDecoder surround(6);
    std::vector<float> all;
    for (std::size_t i = 0; i < raw.size(); i += 7) {
        std::vector<float> block;
        surround.decode(std::span(raw).subspan(i, std::min<std::size_t>(7, raw.size() - i)), block);
        EXPECT_EQ(block.size() % 6, 0u);
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_EQ(all, frames);
    EXPECT_EQ(surround.carried(), 0u);
}

struct Collected {
    std::mutex mutex;
    std::vector<float> samples;
    SampleSink sink() {
        return [this](std::span<const float> s, unsigned) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), s.begin(), s.end());
        };
    }
    std::vector<float> get() {
        std::lock_guard lock(mutex);
        return samples;
    }
};

TEST(capture_linux_child, AcceptedChildFeedsItsSamples) {
    TempDir t;
    log::Capture logs;
    // 1.0f and 2.0f, little-endian, then silence.
    auto tool = write_script(t / "parec",
                             "printf '\\000\\000\\200\\077\\000\\000\\000\\100'; exec sleep 30");
    Collected got;
    auto child =
        spawn_capture_child(CaptureTool{tool}, source_device("mic"), StreamKind::Mic, got.sink());
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(got.get(), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(child->stats->samples(), 2u);
    EXPECT_TRUE(logs.contains("capture: spouštím " + tool.string() +
                              " --raw --device=mic --format=float32le"));
    EXPECT_FALSE(check_stream_alive(*child));
    pid_t pid = child->process.pid();
    stop_capture_child(std::move(*child));
    EXPECT_FALSE(testing::process_exists(pid));
}

TEST(capture_linux_child, StartUpFailures) {
    TempDir t;
    struct Case {
        const char* script;
        StreamKind kind;
        std::optional<std::string> expected;  // nullopt: accepted
    } cases[] = {
        {"echo 'Stream error: No such entity' >&2; exit 1", StreamKind::Mic,
         "skončilo s kódem 1: Stream error: No such entity"},
        {"exit 0", StreamKind::Mic, "skončilo s kódem 0: "},
        {"exec sleep 30", StreamKind::Mic, "neodpovědělo včas"},
        {"echo bye >&2; kill -KILL $$", StreamKind::System, "bylo ukončeno signálem: bye"},
        {"exec sleep 30", StreamKind::System, std::nullopt},
    };
    for (const auto& c : cases) {
        auto tool = write_script(
            t / "tool", std::string("echo $$ > ") + (t / "pid").string() + "; " + c.script);
        std::filesystem::remove(t / "pid");
        auto start = std::chrono::steady_clock::now();
        auto child = spawn_capture_child(CaptureTool{tool}, source_device("mic"), c.kind, nullptr);
        auto took = std::chrono::steady_clock::now() - start;
        if (!c.expected) {
            ASSERT_TRUE(child) << child.error().display();
            EXPECT_GE(took, 190ms);
            continue;
        }
        ASSERT_FALSE(child) << c.script;
        EXPECT_EQ(child.error().display(), *c.expected) << c.script;
        if (*c.expected == "neodpovědělo včas") {
            EXPECT_GE(took, 2400ms);
        }
        std::ifstream f(t / "pid");
        pid_t pid = 0;
        if (f >> pid) {
            EXPECT_FALSE(testing::process_exists(pid)) << c.script;
        }
    }
    auto missing = spawn_capture_child(CaptureTool{t / "gone"}, source_device("mic"),
                                       StreamKind::Mic, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "nelze spustit: " + (t / "gone").string() + " (No such file or directory)");
}

TEST(capture_linux_child, LivenessAndReasons) {
    TempDir t;
    auto feeding = write_script(t / "feed", "exec cat /dev/zero");
    auto child =
        spawn_capture_child(CaptureTool{feeding}, source_device("mic"), StreamKind::Mic, nullptr);
    ASSERT_TRUE(child);
    EXPECT_FALSE(check_stream_alive(*child));
    ::kill(child->process.pid(), SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return check_stream_alive(*child); }));
    EXPECT_EQ(describe_exit(*child), "byl ukončen signálem");
    EXPECT_TRUE(check_stream_alive(*child));  // answers from the kept status

    // Output closed while the process lives on, then it exits: the first reason stays.
    auto closing = write_script(t / "close", "printf '\\000\\000\\000\\000'; exec 1>&-; read x < " +
                                                 (t / "fifo").string() + "; exit 1");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    auto quiet = launch_capture_child(CaptureTool{closing}, source_device("mic"), nullptr);
    ASSERT_TRUE(quiet);
    ASSERT_TRUE(testing::eventually([&] { return quiet->stats->reader_ended(); }));
    EXPECT_TRUE(check_stream_alive(*quiet));
    EXPECT_EQ(describe_exit(*quiet), "přestal posílat zvuk");
    { std::ofstream(t / "fifo") << "go\n"; }
    EXPECT_TRUE(testing::eventually(
        [&] { return quiet->process.try_wait().value_or(std::nullopt).has_value(); }));
    EXPECT_TRUE(check_stream_alive(*quiet));
    EXPECT_EQ(describe_exit(*quiet), "přestal posílat zvuk");

    auto failing = write_script(
        t / "fail", "printf '\\000\\000\\000\\000'; echo 'device gone' >&2; exec 1>&-; exit 1");
    auto dead = launch_capture_child(CaptureTool{failing}, source_device("mic"), nullptr);
    ASSERT_TRUE(dead);
    EXPECT_TRUE(testing::eventually([&] { return check_stream_alive(*dead); }));
    EXPECT_EQ(describe_exit(*dead), "skončil s kódem 1: device gone");
}

void ignore_signal(int) {}

TEST(capture_linux_child, InterruptedReadsAreRetried) {
    TempDir t;
    // A handler without SA_RESTART makes a blocked read fail with EINTR.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    auto tool =
        write_script(t / "slow", "while :; do head -c 400 /dev/zero || exit 0; sleep 0.02; done");
    auto child = launch_capture_child(CaptureTool{tool}, source_device("mic"), nullptr);
    ASSERT_TRUE(child);
    // The readers inherited an open mask; this thread blocks the signal so that they get it.
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
    for (int i = 0; i < 100; ++i) {
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    auto seen = child->stats->samples();
    EXPECT_TRUE(testing::eventually([&] { return child->stats->samples() > seen; }));
    EXPECT_FALSE(child->stats->reader_ended());
    EXPECT_FALSE(check_stream_alive(*child));
    stop_capture_child(std::move(*child));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(capture_linux_child, ErrorOutputIsTrimmedBoundedAndLogged) {
    TempDir t;
    log::Capture logs;
    // 5000 characters between blank lines.
    auto chatty =
        write_script(t / "chatty", "printf '\\n\\n' >&2; i=0; while [ $i -lt 50 ]; do printf '" +
                                       std::string(100, 'x') +
                                       "' >&2; i=$((i+1)); done; printf '\\n\\n' >&2; exit 2");
    auto child = launch_capture_child(CaptureTool{chatty}, source_device("mic"), nullptr);
    ASSERT_TRUE(child);
    ASSERT_TRUE(testing::eventually([&] { return child->stats->stderr_done(); }));
    EXPECT_EQ(child->stats->stderr_tail(), std::string(4096, 'x'));
    EXPECT_TRUE(logs.contains("capture: zvukový proces: xxxx"));

    auto silent = write_script(t / "silent", "exit 0");
    auto other = launch_capture_child(CaptureTool{silent}, source_device("mic"), nullptr);
    ASSERT_TRUE(other);
    ASSERT_TRUE(testing::eventually([&] { return other->stats->stderr_done(); }));
    EXPECT_EQ(other->stats->stderr_tail(), "");
    EXPECT_EQ(logs.count("zvukový proces:"), 1u);
}

}  // namespace
}  // namespace kelvarin::capture
