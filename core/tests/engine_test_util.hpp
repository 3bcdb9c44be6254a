// Helpers for the recording engine's tests: a private temporary directory and a bounded run of
// an external tool (sqlite3, ffprobe) with its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::testing {

// Gives a test a scratch directory that removes itself and a way to run an outside program under a
// deadline. tool_available answers whether the program can be found on PATH, so that a test can
// skip its checks; run_tool then forks, connects two pipes, gathers the output until end of file
// or the deadline, and reaps the child before it returns. Calls share no state except the SIGPIPE
// disposition, which run_tool sets to ignored for the whole process.
inline constexpr std::chrono::seconds kToolTimeout{30};

class TempDir {
  public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "kelvarin-test-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so tmpl is a real name only on success; on
        // failure path_ stays empty and the destructor removes nothing.
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // Two owners of one path would let the first destructor delete the directory under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct ToolResult {
    int status = -1;  // exit code; -1 when it did not exit normally or did not start
    std::string out;
};

inline bool tool_available(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p = path;
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry is tried too: for "/bin:" the second turn
    // starts at 5, equal to the size, and tests the bare name in the current directory.
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::filesystem::path cand = std::filesystem::path(p.substr(start, end - start)) / name;
        if (::access(cand.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Runs argv[0] from PATH with `input` on stdin; stdout and stderr are collected. Killed after
// the timeout.
inline ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input = {},
                           std::chrono::milliseconds timeout = kToolTimeout) {
    ToolResult res;
    int out_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return res;
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return res;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null. The pointers borrow from argv, which
    // outlives the child's use of them.
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(out_pipe[1], 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (pid < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return res;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        [[maybe_unused]] auto n = ::write(in_pipe[1], input.data(), input.size());
    }
    ::close(in_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd pfd{out_pipe[0], POLLIN, 0};
        // Zero is a timeout and a negative value a failed or interrupted wait; both go back to the
        // top, where the deadline decides.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        // End of file comes only once no process holds the write end, which is why the parent
        // closed its own copy after the fork.
        if (n <= 0) break;
        res.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child ended by a signal, as after the timeout, keeps -1; a program that could not be
    // executed gives 127.
    if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
    return res;
}

}  // namespace kelvarin::testing
