#include <sqlite3.h>

#include "kelvarin/testing/support.hpp"

namespace kelvarin::testing {

namespace {
constexpr int kBusyTimeoutMs = 5000;
}

SqlPeer::SqlPeer(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error_ = conn_ ? sqlite3_errmsg(conn_) : "cannot open";
    }
    if (conn_) sqlite3_busy_timeout(conn_, kBusyTimeoutMs);
}

SqlPeer::~SqlPeer() {
    if (conn_) sqlite3_close_v2(conn_);
}

std::string SqlPeer::exec(std::string_view sql, const std::vector<Param>& params) {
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

std::string SqlPeer::text(std::string_view sql) {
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

}  // namespace kelvarin::testing
