// The store rewrites the whole history on every change: how long one
// dictation's write takes with the history at its 2000-entry maximum.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsutil.h"
#include "store.h"
#include "testing/files.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;
using dorv::store::HistoryEntry;
using dorv::store::Store;
using dorv::test::TempDir;

// A sentence of a typical dictation (about 40 characters).
const std::string kText = "今天下午三点在二号会议室讨论新版本的发布计划，请大家提前准备好各自的进度和问题。";

// A store in `dir` holding 2000 entries and 200 latencies.
Store full_store(const fs::path& dir) {
  std::vector<HistoryEntry> v;
  for (int i = 2000; i >= 1; --i)
    v.push_back({dorv::util::cat("h", std::to_string(i)), "2026-03-25T14:03:07+08:00", kText, "inserted", "Kate", 40,
                 3200, false, uint64_t(350 + i % 200)});
  (void)dorv::fsutil::write_atomic(dir / dorv::store::kHistoryFile, dorv::store::history_file_text(v));
  Store s = Store::load(dir, true, 2000);
  for (int i = 0; i < 200; ++i) s.record_success(kText, "pending", "Kate", 3200, 400, 2, 300 + i);
  return s;
}

void BM_RecordSuccessAt2000(benchmark::State& state) {
  TempDir d;
  Store s = full_store(d.path);
  for (auto _ : state) benchmark::DoNotOptimize(s.record_success(kText, "pending", "Kate", 3200, 400, 2, 350));
  state.counters["history_bytes"] = static_cast<double>(fs::file_size(d.path / dorv::store::kHistoryFile));
}
BENCHMARK(BM_RecordSuccessAt2000)->Unit(benchmark::kMicrosecond);

// One dictation's files with the history at its maximum: history and
// statistics, the kept last result, and the history again when the
// insertion is reported. flushed:1 flushes them to the disk; flushed:0 (the
// floor) leaves the flushes out.
void BM_DictationFilesAt2000(benchmark::State& state) {
  TempDir d;
  Store s = full_store(d.path);
  dorv::fsutil::set_sync_call(state.range(0) ? nullptr : +[](int) { return 0; });
  for (auto _ : state) {
    std::string id = s.record_success(kText, "pending", "Kate", 3200, 400, 2, 350);
    benchmark::DoNotOptimize(dorv::fsutil::write_atomic(d.path / "pending" / "last_result.txt", kText).ok());
    s.mark_status(id, "inserted");
  }
  dorv::fsutil::set_sync_call(nullptr);
}
BENCHMARK(BM_DictationFilesAt2000)->ArgName("flushed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SaveHistoryAt2000(benchmark::State& state) {
  TempDir d;
  Store s = full_store(d.path);
  for (auto _ : state) benchmark::DoNotOptimize(s.save_history().ok());
}
BENCHMARK(BM_SaveHistoryAt2000)->Unit(benchmark::kMicrosecond);

void BM_LoadAt2000(benchmark::State& state) {
  TempDir d;
  (void)full_store(d.path);
  for (auto _ : state) benchmark::DoNotOptimize(Store::load(d.path, true, 2000));
}
BENCHMARK(BM_LoadAt2000)->Unit(benchmark::kMicrosecond);

void BM_StatsJson(benchmark::State& state) {
  TempDir d;
  Store s = full_store(d.path);
  for (auto _ : state) benchmark::DoNotOptimize(s.stats_json());
}
BENCHMARK(BM_StatsJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
