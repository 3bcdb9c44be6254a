// A second, raw connection to a store's database file, as any other program could open it:
// tests use it to plant rows, triggers and damage that the store itself would never write.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvarin::testing {

class SqlPeer {
  public:
    using Value = std::variant<std::monostate, std::int64_t, std::string>;
    struct Param {
        Value v;
        Param(std::nullopt_t) {}                                  // NOLINT
        Param(std::int64_t i) : v(i) {}                           // NOLINT
        Param(int i) : v(std::int64_t{i}) {}                      // NOLINT
        Param(std::string s) : v(std::move(s)) {}                 // NOLINT
        Param(std::string_view s) : v(std::string(s)) {}          // NOLINT
        Param(const char* s) : v(std::string(s)) {}               // NOLINT
        Param(const std::optional<std::string>& s) {              // NOLINT
            if (s) v = *s;
        }
        Param(const std::optional<std::int64_t>& i) {             // NOLINT
            if (i) v = *i;
        }
    };

    explicit SqlPeer(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            error_ = conn_ ? sqlite3_errmsg(conn_) : "cannot open";
        }
        if (conn_) sqlite3_busy_timeout(conn_, 5000);
    }
    SqlPeer(const SqlPeer&) = delete;
    SqlPeer& operator=(const SqlPeer&) = delete;
    ~SqlPeer() {
        if (conn_) sqlite3_close_v2(conn_);
    }

    // Runs one statement with its parameters; empty on success, else SQLite's message.
    std::string exec(std::string_view sql, const std::vector<Param>& params = {}) {
        if (!error_.empty()) return error_;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
            SQLITE_OK) {
            return sqlite3_errmsg(conn_);
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int idx = static_cast<int>(i) + 1;
            if (const auto* n = std::get_if<std::int64_t>(&params[i].v)) {
                sqlite3_bind_int64(st, idx, *n);
            } else if (const auto* s = std::get_if<std::string>(&params[i].v)) {
                sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                sqlite3_bind_null(st, idx);
            }
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(conn_);
        sqlite3_finalize(st);
        return err;
    }

    // The first column of the first row as text ("" when there is none).
    std::string text(std::string_view sql) {
        if (!error_.empty()) return "";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
            SQLITE_OK) {
            return "";
        }
        std::string out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = sqlite3_column_text(st, 0);
            if (!out.empty()) out += "\n";
            out += p ? reinterpret_cast<const char*>(p) : "";
        }
        sqlite3_finalize(st);
        return out;
    }

  private:
    sqlite3* conn_ = nullptr;
    std::string error_;
};

}  // namespace kelvarin::testing
