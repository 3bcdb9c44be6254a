// A private headless compositor (tests/peers/sway.sh) and foot windows for one test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "x11/peer_process.hpp"

namespace kelvarin::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr auto kPeerStart = 60s;
inline constexpr auto kWindowWait = 40s;

class Compositor {
  public:
    // Starts the peer and points this process's Wayland variables at it.
    void start(bool weston) {
        std::vector<std::string> argv = {"/bin/bash", KELVARIN_SOURCE_DIR "/tests/peers/sway.sh"};
        if (weston) argv.push_back("--weston");
        auto p = PeerProcess::start(argv, {{"PATH", kSystemPath}});
        ASSERT_TRUE(p) << p.error();
        peer_ = std::move(*p);
        while (true) {
            auto line = peer_.read_line(kPeerStart);
            ASSERT_TRUE(line) << "the compositor did not come up";
            if (*line == "READY") break;
            const auto eq = line->find('=');
            if (eq != std::string::npos) vars_[line->substr(0, eq)] = line->substr(eq + 1);
        }
        unsetenv("WAYLAND_SOCKET");
        unsetenv("DISPLAY");
        setenv("XDG_RUNTIME_DIR", vars_["XDG_RUNTIME_DIR"].c_str(), 1);
        setenv("WAYLAND_DISPLAY", vars_["WAYLAND_DISPLAY"].c_str(), 1);
    }
    void stop() { peer_.stop(); }
    const std::string& var(const std::string& k) { return vars_[k]; }

  private:
    PeerProcess peer_;
    std::map<std::string, std::string> vars_;
};

// A foot window whose title the test can change: its shell sets the title from each line
// written to a FIFO, and ends (closing the window) when the FIFO's writer closes it.
class Foot {
  public:
    void start(const std::string& title, const std::string& app_id, const fs::path& dir) {
        // Named after this object, which is unique while the window lives.
        fifo_ = dir /
                ("title-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" + app_id);
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        writer_.reset(::open(fifo_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(writer_);
        const std::string script =
            "exec 3<\"$0\"; while IFS= read -r t <&3; do printf '\\033]2;%s\\007' \"$t\"; done";
        auto p = PeerProcess::start({"/usr/bin/foot", "--title", title, "--app-id", app_id,
                                     "/bin/sh", "-c", script, fifo_.string()},
                                    {{"HOME", dir.string()}, {"PATH", kSystemPath}});
        ASSERT_TRUE(p) << p.error();
        foot_ = std::move(*p);
    }
    void set_title(const std::string& title) {
        const std::string line = title + "\n";
        ASSERT_EQ(::write(writer_.get(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
    }
    void close() { writer_.reset(); }
    void wait_gone() {
        const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
        while (foot_.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
    }

  private:
    fs::path fifo_;
    UniqueFd writer_;
    PeerProcess foot_;
};

}  // namespace kelvarin::testing
