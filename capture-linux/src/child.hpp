// Child processes of the capture layer: the short pactl runs with a hard deadline, and the
// long-running capture tools (parec, pw-record) with their reader threads.
//
// Every child gets stdin from /dev/null, piped stdout and stderr, the inherited environment
// with LC_ALL=C and LANG=C, and no other inherited descriptor. It is started by argv (never a
// shell), stopped with SIGKILL and always reaped; a reaped child is never signalled again.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvarin/capture/stream_settings.hpp"
#include "kelvarin/core/fd.hpp"
#include "kelvarin/core/thread.hpp"

namespace kelvarin::capture {

struct CaptureDevice;

// ---- Errors

// Why a child command gave no usable result.
struct HelperCommandError {
    // Could not be started, or waiting for it failed.
    struct Spawn {
        std::string detail;
        bool operator==(const Spawn&) const = default;
    };
    // No answer in time.
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    // Ended unsuccessfully. `stderr_text` is trimmed and cut to 4096 characters; `code` only
    // means something when `exited`.
    struct Exit {
        std::string stderr_text;
        bool exited = true;
        int code = 0;
        bool operator==(const Exit&) const = default;
    };
    // Wrote more standard output than the caller reads (`limit` bytes); killed there.
    struct TooLarge {
        std::size_t limit = 0;
        bool operator==(const TooLarge&) const = default;
    };
    using Value = std::variant<Spawn, Timeout, Exit, TooLarge>;

    Value value;

    HelperCommandError(Spawn v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
    HelperCommandError(Timeout v) : value(v) {}           // NOLINT
    HelperCommandError(Exit v) : value(std::move(v)) {}   // NOLINT
    HelperCommandError(TooLarge v) : value(v) {}          // NOLINT
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    std::string display() const;
    bool operator==(const HelperCommandError&) const = default;
};

template <class T>
using HelperResult = std::expected<T, HelperCommandError>;

inline constexpr std::size_t kPactlOutputLimit = 4u << 20;
inline constexpr std::chrono::milliseconds kPactlDeadline{1500};

// ---- Processes

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit code when exited
    int signal = 0;       // signal number otherwise
    bool success() const { return exited && code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// One child process. Destroying a child that was not reaped kills and reaps it. The exit status
// is kept once reaped, so later waits answer from it and the pid is never signalled again.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    const std::optional<ExitStatus>& status() const { return status_; }
    // A descriptor that becomes readable when the child ends; -1 where the kernel has none.
    int pidfd() const { return pidfd_.get(); }

    // Non-blocking: the status once the child has ended, nullopt while it runs, or errno.
    std::expected<std::optional<ExitStatus>, int> try_wait();
    // Blocking.
    std::expected<ExitStatus, int> wait();
    // SIGKILL unless already reaped; errors ignored.
    void kill();
    // Asks the child to end (SIGTERM), so that a tool writes out what it holds, and kills it
    // when it has not ended within `grace` (at once where the kernel gives no process
    // descriptor). The caller still waits for it. True when it ended on the ask (or had
    // ended already).
    bool terminate(std::chrono::milliseconds grace);
    // The ask alone (SIGTERM), unless already reaped.
    void ask_to_end() { send_signal(SIGTERM); }

    // Takes ownership of a started pid.
    static ChildProcess adopt(pid_t pid);

  private:
    void reset();
    void send_signal(int sig);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
};

struct PipedChild {
    ChildProcess process;
    UniqueFd out;
    UniqueFd err;
};

struct SpawnOptions {
    // The child gets SIGKILL when the thread that started it ends, and so when this process
    // ends in any way. For children that would otherwise outlive us unnoticed (a subscription
    // on a quiet server writes nothing, so it never meets the closed pipe).
    bool die_with_starter = false;
};

// Starts `program` with `args` (the program itself not included). A program path without a
// slash is started from the working directory, never searched along PATH again. On failure:
// Spawn with "{path} ({system error})".
HelperResult<PipedChild> spawn_piped(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     SpawnOptions options = {});

// A descriptor that poll reports readable once notified, until drained. Lets one thread wait
// for a stop, a child's end and other events together.
class Wakeup {
  public:
    Wakeup();
    void notify() const;
    void drain() const;
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

// Waits until one of `fds` (negative ones are left out) is readable or `timeout` passes;
// returns whether one was. A negative timeout waits without a limit.
bool wait_readable(std::span<const int> fds, std::chrono::milliseconds timeout);

// ---- Short helper runs

// Runs a helper to its end or its deadline and returns its standard output, as run_pactl_json
// does, with any program and deadline (pw-record --help, tests). Standard output beyond
// `output_limit` bytes kills the helper and gives TooLarge.
HelperResult<std::string> run_helper(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline,
                                     std::size_t output_limit = kPactlOutputLimit);

// pactl with "--format=json" before `args`, deadline 1.5 s unless given. Bounded to about 2.1 s
// in all, and to 4 MiB of output (a server with that much to list is not one we can use).
HelperResult<std::string> run_pactl_json(const std::filesystem::path& pactl,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds deadline = kPactlDeadline);

// ---- Capture children

enum class StreamKind { Mic, System };

// The capture tool of one back end.
struct CaptureTool {
    std::filesystem::path path;
    bool use_pw_record = false;
    // pw-record of PipeWire 0.3.x knows no --raw (writing to "-" is raw there already); newer
    // versions need it.
    bool pw_raw = true;
};

// Whether the pw-record at this path lists --raw in its help. Assumed true when the help
// cannot be read.
bool pw_record_accepts_raw(const std::filesystem::path& pw_record);

// Arguments after the program path.
std::vector<std::string> capture_command_args(const CaptureDevice& device, bool use_pw_record,
                                              bool pw_raw = true);

// Receives whole interleaved frames: `interleaved.size()` is a multiple of `channels`.
using SampleSink = std::function<void(std::span<const float> interleaved, unsigned channels)>;

// Turns a byte stream of little-endian f32 frames into floats, carrying a partial frame from
// one block to the next so that channels never shift.
class FrameDecoder {
  public:
    explicit FrameDecoder(unsigned channels);
    // Appends the samples of every frame that this block completes.
    void decode(std::span<const unsigned char> block, std::vector<float>& out);
    std::size_t carried() const { return carry_len_; }

  private:
    static constexpr std::size_t kMaxFrameBytes = 8 * 4;
    std::size_t frame_bytes_;
    std::array<unsigned char, kMaxFrameBytes> carry_{};
    std::size_t carry_len_ = 0;
};

// Shared by a child's handle, its readers and the checks. Each part is safe to use from any
// thread; the locks stay inside.
class CaptureChildStats {
  public:
    // The first reason wins.
    void record_exit_reason(std::string reason);
    std::optional<std::string> exit_reason() const;

    // Set once, at the end of stderr: trimmed, at most 4096 characters.
    void finish_stderr(std::string tail);
    bool stderr_done() const { return stderr_done_.load(std::memory_order_acquire); }
    std::string stderr_tail() const;
    // Waits at most `grace` for the end of stderr.
    void wait_for_stderr(std::chrono::milliseconds grace);

    // Counts delivered samples; true for the first ones.
    bool add_samples(std::uint64_t count) {
        return samples_.fetch_add(count, std::memory_order_acq_rel) == 0;
    }
    std::uint64_t samples() const { return samples_.load(std::memory_order_acquire); }
    // The stdout reader has ended (or will never read again).
    void end_reader() { reader_ended_.store(true, std::memory_order_release); }
    bool reader_ended() const { return reader_ended_.load(std::memory_order_acquire); }

    // Notified at the first samples and when the stdout reader ends.
    const Wakeup& wake() const { return wake_; }

  private:
    mutable std::mutex reason_mutex_;
    std::optional<std::string> exit_reason_;
    mutable std::mutex tail_mutex_;
    std::string stderr_tail_;
    std::atomic<bool> stderr_done_{false};  // set under tail_mutex_ for stderr_cv_
    std::condition_variable stderr_cv_;
    std::atomic<std::uint64_t> samples_{0};
    std::atomic<bool> reader_ended_{false};
    Wakeup wake_;
};

// One running capture child. Destroying it stops it (see stop_capture_child).
class CaptureChild {
  public:
    CaptureChild() = default;
    CaptureChild(CaptureChild&&) noexcept = default;
    CaptureChild& operator=(CaptureChild&&) = delete;
    ~CaptureChild() { stop(); }

    // Asks the tool to end (it writes out what it holds), kills it if it has not ended within
    // 200 ms, reaps it, and joins the readers within 500 ms together (or lets them go).
    void stop();
    // Only the ask, so that the children of one capture end at one instant: each is then
    // stopped in turn.
    void ask_to_end() { process.ask_to_end(); }

    ChildProcess process;
    std::shared_ptr<CaptureChildStats> stats;
    std::vector<DeadlineThread> readers;  // stdout reader, then stderr reader
    std::string program;
};

// Starts the child and its two readers; no log line, no waiting.
HelperResult<CaptureChild> launch_capture_child(const CaptureTool& tool,
                                                const CaptureDevice& device, SampleSink sink);

// Logs the command, launches, then waits until the first samples arrive: a microphone must
// deliver within `mic_deadline`, a system-audio child only has to survive 0.2 s. A failed start
// leaves nothing running.
HelperResult<CaptureChild> spawn_capture_child(
    const CaptureTool& tool, const CaptureDevice& device, StreamKind kind, SampleSink sink,
    std::chrono::milliseconds mic_deadline = kMicStartDeadline);

// The children of one capture run, started together: each is logged and launched at once,
// then all are checked side by side, none waiting for another's first block. A child is
// accepted with its first samples or once it has lived 0.2 s; one that ends before is refused
// (and gone). The results are in the order of `starts`.
struct ChildStart {
    const CaptureDevice* device = nullptr;
    SampleSink sink;
};
std::vector<HelperResult<CaptureChild>> spawn_capture_children(const CaptureTool& tool,
                                                               std::vector<ChildStart> starts);

// True when the child is dead; the reason is then in its stats (unless only waiting failed).
// May take up to 200 ms when its stdout has closed.
bool check_stream_alive(CaptureChild& child);
// "reason" or "reason: stderr", for the restart log line.
std::optional<std::string> describe_exit(const CaptureChild& child);
void stop_capture_child(CaptureChild&& child);

}  // namespace kelvarin::capture
