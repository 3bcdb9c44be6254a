// What the tests of every module share: a private temporary directory, a bounded run of an
// external tool, a wait for a condition, a raw second connection to a store's database file
// and the local test server of the API (tests/peers/fake_server.py on 127.0.0.1).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace kelvarin::testing {

// A fresh directory of mode 0700 under the system's temporary directory, removed with all it
// holds when dropped. Throws when none can be made.
class TempDir {
  public:
    explicit TempDir(std::string_view stem = "kelvarin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline constexpr std::chrono::seconds kToolTimeout{30};

struct ToolResult {
    int status = -1;  // exit code; -1 when it did not exit normally or did not start
    std::string out;  // stdout and stderr together
};

// Whether an executable of that name is on PATH.
bool tool_available(const std::string& name);

// Runs argv[0] from PATH with `input` on stdin; killed after the timeout.
ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input = {},
                    std::chrono::milliseconds timeout = kToolTimeout);

// Polls `cond` every 10 ms until it holds or `timeout` passes; the last answer.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A second, raw connection to a store's database file, as any other program could open it:
// tests use it to plant rows, triggers and damage that the store itself would never write.
class SqlPeer {
  public:
    using Value = std::variant<std::monostate, std::int64_t, std::string>;
    struct Param {
        Value v;
        Param(std::nullopt_t) {}                          // NOLINT
        Param(std::int64_t i) : v(i) {}                   // NOLINT
        Param(int i) : v(std::int64_t{i}) {}              // NOLINT
        Param(std::string s) : v(std::move(s)) {}         // NOLINT
        Param(std::string_view s) : v(std::string(s)) {}  // NOLINT
        Param(const char* s) : v(std::string(s)) {}       // NOLINT
        Param(const std::optional<std::string>& s) {      // NOLINT
            if (s) v = *s;
        }
        Param(const std::optional<std::int64_t>& i) {  // NOLINT
            if (i) v = *i;
        }
    };

    explicit SqlPeer(const std::filesystem::path& file);
    ~SqlPeer();
    SqlPeer(const SqlPeer&) = delete;
    SqlPeer& operator=(const SqlPeer&) = delete;

    // Runs one statement with its parameters; empty on success, else SQLite's message.
    std::string exec(std::string_view sql, const std::vector<Param>& params = {});
    // The first column of every row as text, one row a line ("" when there is none).
    std::string text(std::string_view sql);

  private:
    sqlite3* conn_ = nullptr;
    std::string error_;
};

inline constexpr auto kServerStartTimeout = std::chrono::seconds(20);
inline constexpr auto kServerStopTimeout = std::chrono::seconds(5);

// The local test server on an ephemeral port of 127.0.0.1 for one test, stopped when dropped;
// its /_test/ endpoints are reached over a plain socket.
class FakeServer {
  public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void stop();

    // One control request; returns the decoded JSON answer.
    nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) const;
    void script(const nlohmann::json& answer) const { control("/_test/script", answer); }
    void set_token(const std::string& token) const { control("/_test/config", {{"token", token}}); }
    void set_status(const nlohmann::json& entry) const { control("/_test/set-status", entry); }
    nlohmann::json requests() const { return control("/_test/requests"); }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

// The value of header `name` (any letter case) in a request the server recorded, or none.
std::optional<std::string> header_of(const nlohmann::json& request, std::string_view name);

std::string base64_decode(std::string_view in);

// Libcurl honours proxy variables; a test talks to 127.0.0.1 directly.
void clear_proxy_env();

}  // namespace kelvarin::testing
