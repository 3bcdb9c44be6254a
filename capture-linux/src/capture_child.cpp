// One capture child (parec or pw-record): its command line, its stdout and stderr readers and
// the frames they decode, its stop and the look at whether it still lives.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "child.hpp"
#include "child_detail.hpp"
#include "kelvarin/audio/sample_rate.hpp"
#include "kelvarin/core/utf8.hpp"
#include "pactl.hpp"

namespace kelvarin::capture {

using namespace detail;

namespace {

// The pw-record command passes this with the unit attached, as 25ms, while parec takes the bare
// number through an option that names the unit.
constexpr int kLatencyMs = 25;
constexpr const char* kClientName = "kelvarin-recorder";
// Both tools get this property with the value 1, so a stream carries the same mark whichever of
// them records it.
constexpr const char* kOwnProperty = "kelvarin.capture";
constexpr milliseconds kStoppedPipeGrace{200};
constexpr milliseconds kReaderJoinDeadline{500};
// How long a capture tool may take to end when asked, before it is killed.
constexpr milliseconds kStopGrace{200};

// Stdout reader of a capture child: decodes whole frames and hands them on per block.
void read_capture_pipe(UniqueFd fd, std::shared_ptr<CaptureChildStats> stats, SampleSink sink,
                       unsigned channels) {
    // Both buffers live as long as the loop and are refilled for each block. A sample takes four
    // bytes, hence the reserve of a quarter of the block size.
    std::vector<unsigned char> buf(kReadBlock, 0);
    std::vector<float> samples;
    samples.reserve(kReadBlock / 4);
    FrameDecoder decoder(channels);
    while (true) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
            log::debug(kTarget, "čtení ze zvukového procesu skončilo: {}", errno_text(errno));
            break;
        }
        samples.clear();
        decoder.decode(std::span<const unsigned char>(buf.data(), static_cast<std::size_t>(n)),
                       samples);
        // A short read can leave the decoder with less than one frame, and then there is nothing
        // to count or hand on yet.
        if (!samples.empty()) {
            const bool first = stats->add_samples(samples.size());
            if (sink) sink(samples, clamp_channels(channels));
            // The start-up check waits for the first samples.
            if (first) stats->wake().notify();
        }
    }
    // The end is marked before the wake-up, so a waiter that wakes finds the flag already set. End
    // of file and a read error both arrive here.
    stats->end_reader();
    stats->wake().notify();
}

// Stderr reader: keeps the start of the output (bounded), logs and stores it at the end.
void read_capture_stderr(UniqueFd fd, std::shared_ptr<CaptureChildStats> stats) {
    std::string kept;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        if (kept.empty()) {
            // Leading blanks do not count against the bound.
            auto first = chunk.find_first_not_of(" \t\r\n\f\v");
            chunk = first == std::string_view::npos ? std::string_view() : chunk.substr(first);
        }
        // Once the bound is reached the loop still reads and drops the rest. If it stopped
        // reading, the pipe could fill up and block the tool in its own write to stderr.
        if (kept.size() < kStderrBytes) kept.append(chunk.substr(0, kStderrBytes - kept.size()));
    }
    fd.reset();
    // The byte bound may cut through a character, so the text is first made valid UTF-8, then
    // trimmed, and only then cut to the limit counted in characters.
    std::string text = utf8::take_chars(utf8::trim_space(utf8::lossy(kept)), kStderrChars);
    if (!text.empty()) log::info(kTarget, "zvukový proces: {}", text);
    // Called even when the tool wrote nothing, because a waiter watches for the done mark and not
    // for text.
    stats->finish_stderr(std::move(text));
}

}  // namespace

// ---- Capture children

std::vector<std::string> capture_command_args(const CaptureDevice& device, bool use_pw_record,
                                              bool pw_raw) {
    const auto* source = std::get_if<DeviceTarget::Source>(&device.target.value);
    const auto* monitor = std::get_if<DeviceTarget::Monitor>(&device.target.value);
    std::vector<std::string> args;
    if (!use_pw_record) {
        args.emplace_back("--raw");
        // For system sound parec is given the name of the monitor source, while pw-record further
        // down is given the sink itself.
        args.push_back(fmt::format("--device={}", source ? source->name : monitor->monitor));
        args.emplace_back("--format=float32le");
        args.push_back(fmt::format("--rate={}", audio::kSampleRate));
        args.push_back(fmt::format("--channels={}", device.channels));
        args.push_back(fmt::format("--latency-msec={}", kLatencyMs));
        args.push_back(fmt::format("--client-name={}", kClientName));
        args.push_back(fmt::format("--stream-name={} {}", kClientName, device.role));
        args.push_back(fmt::format("--property={}=1", kOwnProperty));
        return args;
    }
    if (pw_raw) args.emplace_back("--raw");
    args.push_back(fmt::format("--target={}", source ? source->name : monitor->sink));
    // With stream.capture.sink=true pw-record takes what the target sink plays. The doubled braces
    // are fmt escapes: the tool receives a single pair around the properties.
    if (monitor) {
        args.push_back(
            fmt::format("--properties={{ stream.capture.sink=true {}=1 application.name={} }}",
                        kOwnProperty, kClientName));
    } else {
        args.push_back(
            fmt::format("--properties={{ {}=1 application.name={} }}", kOwnProperty, kClientName));
    }
    args.emplace_back("--format=f32");
    args.push_back(fmt::format("--rate={}", audio::kSampleRate));
    args.push_back(fmt::format("--channels={}", device.channels));
    args.push_back(fmt::format("--latency={}ms", kLatencyMs));
    // A dash as the file name makes pw-record write the samples to stdout, where the reader thread
    // picks them up.
    args.emplace_back("-");
    return args;
}

// A frame is one four-byte float per channel, so stereo gives 8 bytes. decode divides by this
// size, so it must not be zero.
FrameDecoder::FrameDecoder(unsigned channels) : frame_bytes_(4 * clamp_channels(channels)) {}

// Turns a byte stream cut at arbitrary places into whole frames and keeps the unfinished rest in
// carry_ for the next call. With two channels a frame has 8 bytes: a block of 20 bytes gives 4
// samples and carries 4 bytes. A following block of 12 completes that frame with its first 4
// bytes, gives one more frame and carries nothing.
void FrameDecoder::decode(std::span<const unsigned char> block, std::vector<float>& out) {
    auto emit = [&out](const unsigned char* p, std::size_t bytes) {
        for (std::size_t k = 0; k + 4 <= bytes; k += 4) {
            std::uint32_t u;
            std::memcpy(&u, p + k, 4);
            if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
            out.push_back(std::bit_cast<float>(u));
        }
    };
    std::size_t i = 0;
    if (carry_len_ > 0) {
        std::size_t take = std::min(frame_bytes_ - carry_len_, block.size());
        std::memcpy(carry_.data() + carry_len_, block.data(), take);
        carry_len_ += take;
        i = take;
        if (carry_len_ < frame_bytes_) return;
        emit(carry_.data(), frame_bytes_);
        carry_len_ = 0;
    }
    std::size_t whole = (block.size() - i) / frame_bytes_ * frame_bytes_;
    emit(block.data() + i, whole);
    i += whole;
    carry_len_ = block.size() - i;
    if (carry_len_ > 0) std::memcpy(carry_.data(), block.data() + i, carry_len_);
}

// ---- CaptureChildStats

void CaptureChildStats::record_exit_reason(std::string reason) {
    std::lock_guard lock(reason_mutex_);
    // The first reason recorded stays, so repeated looks at an ended child keep giving the same
    // text.
    if (!exit_reason_) exit_reason_ = std::move(reason);
}

std::optional<std::string> CaptureChildStats::exit_reason() const {
    std::lock_guard lock(reason_mutex_);
    return exit_reason_;
}

void CaptureChildStats::finish_stderr(std::string tail) {
    {
        // Text and flag change under the mutex that the waiter holds while it tests its predicate,
        // so the notification cannot slip in between that test and the sleep.
        std::lock_guard lock(tail_mutex_);
        stderr_tail_ = std::move(tail);
        stderr_done_.store(true, std::memory_order_release);
    }
    stderr_cv_.notify_all();
}

std::string CaptureChildStats::stderr_tail() const {
    std::lock_guard lock(tail_mutex_);
    return stderr_tail_;
}

void CaptureChildStats::wait_for_stderr(milliseconds grace) {
    std::unique_lock lock(tail_mutex_);
    // Returns at once when stderr was finished earlier. After the grace it gives up without
    // reporting that, and the stored tail may then still be empty.
    stderr_cv_.wait_for(lock, grace, [&] { return stderr_done(); });
}

void CaptureChild::stop() {
    if (!process.valid() && readers.empty()) return;
    // A tool killed outright loses what it captured and had not yet written: pw-record its
    // buffered output, tens of milliseconds on a busy machine. Asked to end, it writes it out.
    if (!process.terminate(kStopGrace)) {
        log::info(kTarget, "zvukový proces {} se do {} ms neukončil, ukončuji ho násilím", program,
                  kStopGrace.count());
    }
    (void)process.wait();
    // Set here as well, because a reader that misses the deadline below has not marked the end
    // itself.
    if (stats) stats->end_reader();
    // The readers share one deadline: if the first takes 300 ms, the second has about 200 ms left.
    // A rest below zero is passed on as zero.
    const auto deadline = Clock::now() + kReaderJoinDeadline;
    for (auto& reader : readers) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (!reader.join_for(std::max(left, milliseconds(0)))) {
            log::debug(kTarget, "čtecí vlákno zvukového procesu {} se neukončilo — odpojuji ho",
                       program);
        }
    }
    readers.clear();
}

void stop_capture_child(CaptureChild&& child) {
    // Moving into a local empties the caller's object, and the child is destroyed when this call
    // ends.
    CaptureChild owned(std::move(child));
    owned.stop();
}

HelperResult<CaptureChild> launch_capture_child(const CaptureTool& tool,
                                                const CaptureDevice& device, SampleSink sink) {
    // Starts the tool and its two readers but does not wait for audio. An error from here means
    // that the spawn itself failed.
    auto args = capture_command_args(device, tool.use_pw_record, tool.pw_raw);
    auto spawned = spawn_piped(tool.path, args);
    if (!spawned) return std::unexpected(spawned.error());
    CaptureChild child;
    child.process = std::move(spawned->process);
    child.stats = std::make_shared<CaptureChildStats>();
    child.program = tool.path.string();
    unsigned channels = clamp_channels(device.channels);
    // The thread holds its own share of the stats, so they outlive the CaptureChild if stop() has
    // to leave a reader behind.
    child.readers.push_back(DeadlineThread::spawn(
        "capture-stdout", kTarget,
        [fd = std::make_shared<UniqueFd>(std::move(spawned->out)), stats = child.stats,
         sink = std::move(sink), channels]() mutable {
            read_capture_pipe(std::move(*fd), stats, std::move(sink), channels);
        }));
    child.readers.push_back(DeadlineThread::spawn(
        "capture-stderr", kTarget,
        [fd = std::make_shared<UniqueFd>(std::move(spawned->err)), stats = child.stats]() mutable {
            read_capture_stderr(std::move(*fd), stats);
        }));
    return child;
}

// Returns true when the stream is over and false while it still runs. On an exit, or when the
// output stays closed, it also records the reason that describe_exit later reads.
bool check_stream_alive(CaptureChild& child) {
    auto& stats = *child.stats;
    const bool ended = stats.reader_ended();
    const auto deadline = Clock::now() + (ended ? kStoppedPipeGrace : milliseconds(0));
    while (true) {
        auto st = child.process.try_wait();
        // The process cannot be asked, so the state of the stdout reader decides.
        if (!st) return ended;
        if (*st) {
            stats.end_reader();
            stats.wait_for_stderr(kStderrGrace);
            const ExitStatus& s = **st;
            stats.record_exit_reason(s.exited ? fmt::format("skončil s kódem {}", s.code)
                                              : std::string("byl ukončen signálem"));
            return true;
        }
        const auto now = Clock::now();
        // With the pipe still open the deadline is the moment of the call, so a running child is
        // answered without waiting. With the pipe closed the process has 200 ms to exit, and one
        // that lingers longer counts as over too.
        if (now >= deadline) {
            if (!ended) return false;
            stats.record_exit_reason("přestal posílat zvuk");
            return true;
        }
        // Its output has closed: wait for its end, which the pidfd reports.
        const int fds[] = {child.process.pidfd()};
        auto left = std::chrono::ceil<milliseconds>(deadline - now);
        // Without a pidfd the exit cannot wake the poll, so try_wait is repeated in short steps.
        if (child.process.pidfd() < 0) left = std::min(left, kExitPoll);
        wait_readable(fds, left);
    }
}

std::optional<std::string> describe_exit(const CaptureChild& child) {
    auto reason = child.stats->exit_reason();
    // No recorded reason means no exit to describe, even if the tool has written to stderr.
    if (!reason) return std::nullopt;
    std::string tail = child.stats->stderr_tail();
    if (tail.empty()) return reason;
    return fmt::format("{}: {}", *reason, tail);
}

}  // namespace kelvarin::capture
