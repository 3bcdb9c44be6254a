// A child process of a test (a peer script, a window helper) with a pipe to its stdin and one
// from its stdout; stderr goes to the test's own. Stopped by its own pid when dropped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvarin/core/fd.hpp"

extern char** environ;

namespace kelvarin::testing {

// Peers find their own programs even while a test points PATH at stand-in tools.
inline const std::string kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class PeerProcess {
  public:
    PeerProcess() = default;
    PeerProcess(PeerProcess&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)),
          in_(std::move(o.in_)),
          out_(std::move(o.out_)),
          buf_(std::move(o.buf_)) {}
    PeerProcess& operator=(PeerProcess&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
            in_ = std::move(o.in_);
            out_ = std::move(o.out_);
            buf_ = std::move(o.buf_);
        }
        return *this;
    }
    ~PeerProcess() { stop(); }

    // `env` entries replace or add variables of the test's environment; an empty value unsets.
    static std::expected<PeerProcess, std::string> start(
        const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view kv(*e);
            const auto eq = kv.find('=');
            if (eq != std::string_view::npos)
                merged[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
        for (const auto& [k, v] : env) {
            if (v.empty())
                merged.erase(k);
            else
                merged[k] = v;
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : merged)
            env_text.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_text)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& s : argv_copy)
            args.push_back(s.data());
        args.push_back(nullptr);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return std::unexpected(std::strerror(errno));
        }
        UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
        posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return std::unexpected(std::string(argv[0]) + ": " + std::strerror(rc));
        PeerProcess p;
        p.pid_ = pid;
        p.in_ = std::move(in_w);
        p.out_ = std::move(out_r);
        return p;
    }

    pid_t pid() const { return pid_; }

    bool write_line(std::string_view line) {
        std::string text(line);
        text += '\n';
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line of its stdout, without the line break; none at EOF or after the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{out_.get(), POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // One command line, answered by one line.
    std::optional<std::string> ask(std::string_view line,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (!write_line(line)) return std::nullopt;
        return read_line(timeout);
    }

    // SIGTERM, then SIGKILL after the grace time; always reaped.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
        if (pid_ <= 0) return;
        in_.reset();
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // Reaps it if it has ended on its own.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    UniqueFd in_;
    UniqueFd out_;
    std::string buf_;
};

}  // namespace kelvarin::testing
