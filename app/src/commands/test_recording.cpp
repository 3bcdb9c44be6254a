#include "commands/test_recording.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/capture/tools.hpp"
#include "kelvarin/core/fd.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/wav.hpp"

namespace kelvarin::app::commands {
namespace {

constexpr std::string_view kPlatformTarget = log::target::kCapture;
constexpr const char* kTestFileStem = "zkouska";
constexpr const char* kTestDirName = "test";

std::string segment_error_text(const PlatformError& error) {
    if (const IoError* io = error.io())
        return fmt::format("Chyba přístupu k souborům: {}", io->display());
    return error.display();
}

// Held while a test records: a second test on the same directory would write the same file.
// An advisory lock on the test directory itself, so nothing extra is left in it.
class TestLock {
  public:
    static std::expected<TestLock, std::string> take(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& dir) {
        // A test folder that is a link or someone else's is neither emptied nor written.
        if (auto d = ensure_private_dir(data_dir, dir); !d)
            return std::unexpected(segment_error_text(std::move(d.error()).into_platform()));
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return std::unexpected(
                fmt::format("Chyba přístupu k souborům: {}",
                            std::error_code(errno, std::generic_category()).message()));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::unexpected(std::string(kTestAlreadyRunning));
            return std::unexpected(
                fmt::format("Chyba přístupu k souborům: {}",
                            std::error_code(errno, std::generic_category()).message()));
        }
        return TestLock(std::move(fd));
    }

  private:
    explicit TestLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

std::uint64_t clamp_test_seconds(std::optional<std::uint64_t> seconds) {
    if (!seconds) return kTestDefaultSeconds;
    return std::clamp<std::uint64_t>(*seconds, 1, kTestMaxSeconds);
}

std::optional<std::string> test_warning(const std::optional<std::string>& recorder_warning,
                                        float mic_peak, float system_peak) {
    if (recorder_warning) return recorder_warning;
    const bool mic_silent = mic_peak <= kTestSilentDb;  // false for NaN
    const bool system_silent = system_peak <= kTestSilentDb;
    if (mic_silent && system_silent) return kTestBothSilent;
    if (mic_silent) return kTestMicSilent;
    if (system_silent) return kTestSystemSilent;
    return std::nullopt;
}

std::string base64_encode(std::span<const unsigned char> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string_view audio_mime_type(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::optional<std::string_view> ext = name_extension(name);
    if (!ext) return "audio/wav";
    std::string lower(*ext);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (lower == "opus" || lower == "ogg") return "audio/ogg";
    if (lower == "mp3") return "audio/mpeg";
    if (lower == "m4a" || lower == "mp4" || lower == "aac") return "audio/mp4";
    return "audio/wav";
}

std::expected<std::string, std::string> test_audio_url(const std::filesystem::path& path) {
    const auto unreadable = [](const std::error_code& ec) {
        return std::unexpected(fmt::format("Zkušební nahrávku nelze přečíst: {}", ec.message()));
    };
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return unreadable(ec);
    if (size == 0) return std::unexpected(std::string("Zkušební nahrávka je prázdná."));
    if (size > kTestMaxUrlBytes)
        return std::unexpected(std::string("Zkušební nahrávka je příliš velká na přehrání."));

    auto opened = open_own_file(path);
    if (!opened) return unreadable(opened.error().code());
    UniqueFd fd = std::move(*opened);
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    unsigned char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unreadable(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        // The file grew after the size check: still refused, as it would be when checked now.
        if (bytes.size() > kTestMaxUrlBytes)
            return std::unexpected(std::string("Zkušební nahrávka je příliš velká na přehrání."));
    }
    if (bytes.empty()) return std::unexpected(std::string("Zkušební nahrávka je prázdná."));
    return fmt::format("data:{};base64,{}", audio_mime_type(path), base64_encode(bytes));
}

TestStack build_test_stack(std::optional<std::chrono::milliseconds> mic_start_deadline) {
    const capture::SoundTools tools = capture::discover_tools();
    auto pids = std::make_shared<capture::CapturePids>();
    auto backend = capture::LinuxCapture::create(tools, std::move(pids));
    if (!backend) {
        std::string reason = backend.error().display();
        log::error(kPlatformTarget, "zkušební nahrávání nelze připravit: {}", reason);
        return TestStack{std::make_unique<WavTestRecorder>(), std::move(reason)};
    }
    if (mic_start_deadline) {
        capture::SupervisorTiming timing;
        timing.mic_start_deadline = *mic_start_deadline;
        (*backend)->set_supervisor_timing(timing);
    }
    return TestStack{std::make_unique<audio::OggOpusRecorder>(
                         std::move(*backend), std::make_shared<audio::OggOpusJoiner>()),
                     std::nullopt};
}

Outcome run_test_recording(const TestRequest& request, const TestStackFactory& make_stack) {
    if (request.cached_state != RecorderPhase::Idle)
        return std::unexpected(std::string(kTestStopRecordingFirst));
    const std::filesystem::path dir = request.data_dir / kTestDirName;
    auto lock = TestLock::take(request.data_dir, dir);
    if (!lock) return std::unexpected(std::move(lock.error()));

    float mic_peak = std::numeric_limits<float>::lowest();
    float system_peak = std::numeric_limits<float>::lowest();
    std::optional<std::string> recorder_warning;
    std::filesystem::path path;
    {
        TestStack stack = make_stack();
        SegmentRecorder& recorder = *stack.recorder;
        path = dir / fmt::format("{}.{}", kTestFileStem, recorder.joiner()->extension());
        std::error_code ignored;
        std::filesystem::remove(path, ignored);

        if (auto started = recorder.start_segment(path); !started)
            return std::unexpected(segment_error_text(started.error()));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(request.seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kTestSampleInterval);
            const Levels levels = recorder.levels();
            if (levels.mic_db > mic_peak) mic_peak = levels.mic_db;
            if (levels.system_db > system_peak) system_peak = levels.system_db;
        }
        // Read before closing, so a problem of the recording itself reaches the result. Synthetic
        // tones are no working microphone: the stand-in reports why it stood in.
        recorder_warning = stack.fallback_reason ? stack.fallback_reason : recorder.warning();
        if (auto closed = recorder.close_segment(); !closed)
            return std::unexpected(segment_error_text(closed.error()));
    }  // the capture stack goes here

    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(fmt::format("Zkušební soubor nelze přečíst: {}", ec.message()));
    const std::optional<std::string> warning =
        test_warning(recorder_warning, mic_peak, system_peak);
    auto url = test_audio_url(path);
    if (!url) return std::unexpected(std::move(url.error()));

    Json j = Json::object();
    j["file_path"] = utf8::lossy(path.native());
    j["file_size"] = static_cast<std::int64_t>(size);
    j["duration_ms"] = static_cast<std::int64_t>(request.seconds * 1000);
    j["audio_url"] = std::move(*url);
    j["mic_peak_db"] = json_f32(mic_peak);
    j["system_peak_db"] = json_f32(system_peak);
    j["warning"] = json_text(warning);
    return j;
}

Outcome test_recording(App& app, const Arg& arg) {
    const std::shared_ptr<AppState> st = need_state(app);
    TestRequest request;
    request.data_dir = st->data_dir;
    request.seconds = clamp_test_seconds(arg.uint64);
    // Only the state guards the test: a warning left from an earlier recording does not stop
    // it, since the test builds its own stack and reports its own warning.
    request.cached_state = status_snapshot(*st).state;
    // Counted while it runs: a hidden main window keeps the page that waits for the answer.
    st->test_recordings_running.fetch_add(1);
    struct Counted {
        std::atomic<int>& n;
        ~Counted() { n.fetch_sub(1); }
    } counted{st->test_recordings_running};
    return run_test_recording(
        request, [&] { return build_test_stack(app.paces().test_mic_start_deadline); });
}

}  // namespace kelvarin::app::commands
