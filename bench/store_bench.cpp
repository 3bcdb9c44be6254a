// Benchmarks of the local store: the page's list of recent recordings on a large queue against
// the same list on a small one, measured in the same run; bench/run.sh prints the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvarin/core/queue.hpp"
#include "kelvarin/core/store.hpp"

namespace {

constexpr std::int64_t kPageLimit = 20;

// A store of `rows` published recordings, a few per second, written by a raw connection so
// that making it costs one transaction.
class BigStore {
  public:
    explicit BigStore(std::int64_t rows) {
        char tmpl[] = "/tmp/kelvarin-store-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir_ = tmpl;
        const auto path = dir_ / std::string(kelvarin::kDbFileName);
        db_.emplace(kelvarin::QueueDb::open(path).value());
        sqlite3* raw = nullptr;
        if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) std::abort();
        const std::string fill =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows - 1) +
            ") INSERT INTO recordings(id, started_at_ms, title_hint, state, created_at) "
            "SELECT printf('r%08d', i), 0, 'Porada', 'published', 1600000000 + i / 3 FROM n";
        if (sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        sqlite3_close(raw);
    }
    BigStore(const BigStore&) = delete;
    BigStore& operator=(const BigStore&) = delete;
    ~BigStore() {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const kelvarin::QueueDb& db() const { return *db_; }

  private:
    std::filesystem::path dir_;
    std::optional<kelvarin::QueueDb> db_;
};

void BM_ListRecent(benchmark::State& state) {
    BigStore store(state.range(0));
    for (auto _ : state) {
        auto rows = kelvarin::list_recent(store.db(), kPageLimit);
        if (!rows || rows->size() != kPageLimit) {
            state.SkipWithError("list failed");
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListRecent)->Arg(100)->Arg(100'000)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
