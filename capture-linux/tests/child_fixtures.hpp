// Small fixtures of the capture-layer tests: a private temporary directory, executable scripts
// and a fake pactl that answers from files.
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

namespace kelvarin::capture::testing {

class TempDir {
  public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "kelvarin-capture-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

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

// Polls `cond` every 10 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

inline bool process_exists(pid_t pid) {
    return std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

}  // namespace kelvarin::capture::testing
