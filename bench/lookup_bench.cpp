// Rules lookup: find_cfs_entry on rule texts of 1k, 10k and 100k lines whose
// deciding line is the last one, against one memchr pass over the same text
// (the least any lookup that reads the whole text can cost).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_common.h"
#include "cfs/cfs.h"

namespace {

constexpr const char* DRIVE_MODEL = "KV9999-ST4000NM0035";
constexpr const char* DRIVE_FW = "KF01.02";

// Rule lines for other models of the same family (each records a model
// mismatch), with a comment every so often, and the drive's own rule last.
std::string rule_text(std::size_t lines) {
  bench::rng g(lines);
  std::string text = "# rules for the KV family\n";
  char buf[160];
  for (std::size_t i = 0; i + 1 < lines; ++i) {
    if (i % 50 == 0) text += "# batch " + std::to_string(i / 50) + "\n";
    const unsigned model = static_cast<unsigned>(i % 9000);
    const unsigned rev = g.below(90) + 10;
    std::snprintf(
        buf, sizeof buf, "KV%04u-ST%u*; KF0%u.%02u ;firmware/kv%04u_kf%04u.lod;KF0%u.%02u\n", model,
        1000 + g.below(8000), rev / 10, rev % 10 * 10, model, rev, rev / 10, rev % 10 * 10 + 1);
    text += buf;
  }
  text += "KV9999-ST*;KF01.0?;firmware/kv9999_kf0103.lod;KF01.03\n";
  return text;
}

const std::string& text_for(std::size_t lines) {
  static const std::string t1k = rule_text(1000);
  static const std::string t10k = rule_text(10000);
  static const std::string t100k = rule_text(100000);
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
    c_string file = find_cfs_entry(text.c_str(), DRIVE_MODEL, DRIVE_FW, new_fw);
    benchmark::DoNotOptimize(file.get());
    if (!file || std::strcmp(new_fw, "KF01.03") != 0) {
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

BENCHMARK(BM_find_cfs_entry)->Name("lookup/find_cfs_entry")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_memchr_pass)->Name("lookup/memchr")->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
