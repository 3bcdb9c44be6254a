// Small fixtures of the capture-layer tests: executable scripts and a fake pactl that answers
// from files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "events.hpp"
#include "kelvarin/testing/figures.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin::capture::testing {

using kelvarin::testing::eventually;
using kelvarin::testing::kForceSkipEnv;
using kelvarin::testing::report_figures;
using kelvarin::testing::skip_forced;
using kelvarin::testing::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view content,
                       mode_t mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << content;
    }
    ::chmod(p.c_str(), mode);
}

// An executable /bin/sh script.
inline std::filesystem::path write_script(const std::filesystem::path& p, std::string_view body) {
    write_file(p, std::string("#!/bin/sh\n") + std::string(body) + "\n", 0755);
    return p;
}

// Copies the fake pactl into `dir`; answers are set per query key ("info", "list_sinks").
class FakePactl {
  public:
    explicit FakePactl(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        std::filesystem::copy_file(
            std::filesystem::path(KELVARIN_SOURCE_DIR) / "tests/peers/fake_pactl/pactl",
            dir_ / "pactl", std::filesystem::copy_options::overwrite_existing);
        ::chmod((dir_ / "pactl").c_str(), 0755);
    }
    std::filesystem::path path() const { return dir_ / "pactl"; }
    void answer(std::string_view key, std::string_view json) {
        write_file(dir_ / (std::string(key) + ".json"), json);
    }
    void exit_code(std::string_view key, int code) {
        write_file(dir_ / (std::string(key) + ".exit"), std::to_string(code));
    }
    void error_output(std::string_view key, std::string_view text) {
        write_file(dir_ / (std::string(key) + ".stderr"), text);
    }
    void delay(std::string_view key, std::string_view seconds) {
        write_file(dir_ / (std::string(key) + ".sleep"), seconds);
    }
    void clear(std::string_view key) {
        for (const char* ext : {".json", ".exit", ".stderr", ".sleep"}) {
            std::error_code ec;
            std::filesystem::remove(dir_ / (std::string(key) + ext), ec);
        }
    }
    // What `pactl subscribe` runs instead of following the event lines (a /bin/sh body).
    void subscriber(std::string_view body) { write_file(dir_ / "subscribe.sh", body); }
    // One line for its subscribers, as the server prints it: "Event 'change' on server #1".
    void event(std::string_view line) const {
        std::ofstream f(dir_ / "events.log", std::ios::app);
        f << line << "\n";
    }
    // How many times a query was asked.
    int calls(std::string_view key) const {
        std::ifstream f(dir_ / "calls.log");
        std::string line;
        int n = 0;
        while (std::getline(f, line))
            n += line == key;
        return n;
    }

  private:
    std::filesystem::path dir_;
};

inline bool process_exists(pid_t pid) {
    return std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

// The subscription's probe and restart pace shortened, so that tests wait for what they prove.
inline SubscriptionTiming quick_subscription() {
    using namespace std::chrono_literals;
    SubscriptionTiming t;
    t.first_probe = 50ms;
    t.probe_max = 200ms;
    t.restart_min = 50ms;
    t.restart_max = 200ms;
    return t;
}

}  // namespace kelvarin::capture::testing
