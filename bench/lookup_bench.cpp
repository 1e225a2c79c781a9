// Rules lookup: find_cfs_entry on rule texts of 1k, 10k and 100k lines whose
// deciding line is the last one, against a loop that finds each line's end
// with one memchr call (the least any reader that takes the text line by
// line can cost), and against one memchr pass over the whole text (a
// bandwidth figure).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_common.h"
#include "cfs/cfs.h"

namespace {

const std::string& text_for(std::size_t lines) {
  static const std::string t1k = bench::kv_rule_text(1000);
  static const std::string t10k = bench::kv_rule_text(10000);
  static const std::string t100k = bench::kv_rule_text(100000);
  return lines == 1000 ? t1k : lines == 10000 ? t10k : t100k;
}

void set_counters(benchmark::State& state, const std::string& text) {
  state.counters["lines"] = static_cast<double>(state.range(0));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_find_cfs_entry(benchmark::State& state) {
  const std::string& text = text_for(static_cast<std::size_t>(state.range(0)));
  char new_fw[CFS_NEW_FW_SIZE];
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    c_string file = find_cfs_entry(text.c_str(), bench::KV_MODEL, bench::KV_FW, new_fw);
    benchmark::DoNotOptimize(file.get());
    if (!file || std::strcmp(new_fw, bench::KV_NEW_FW) != 0) {
      state.SkipWithError("the last line did not decide");
      break;
    }
  }
  set_counters(state, text);
}

void BM_memchr_pass(benchmark::State& state) {
  const std::string& text = text_for(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    // The terminating NUL is the first one: the pass reads every byte.
    const void* end = std::memchr(text.c_str(), '\0', text.size() + 1);
    benchmark::DoNotOptimize(end);
  }
  set_counters(state, text);
}

// The limit for any reader that takes the text line by line: one memchr
// call per line to find its end.
void BM_memchr_lines(benchmark::State& state) {
  const std::string& text = text_for(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const char* p = text.c_str();
    const char* const end = p + text.size();
    std::size_t lines = 0;
    while (p < end) {
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      ++lines;
      if (lf == nullptr) break;
      p = static_cast<const char*>(lf) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  set_counters(state, text);
}

BENCHMARK(BM_find_cfs_entry)->Name("lookup/find_cfs_entry")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_memchr_pass)->Name("lookup/memchr")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_memchr_lines)->Name("lookup/memchr_lines")->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
