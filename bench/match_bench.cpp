// Wildcard match: cfs_match against the C library's fnmatch (no flags) on
// the same pattern and text, on typical rule patterns and on adversarial
// ones over long texts. Each case registers both matchers under one name,
// ".../cfs_match" and ".../fnmatch", so that the report can divide them.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "cfs/cfs.h"

namespace {

struct match_case {
  std::string name;
  std::string pattern;
  std::string text;
  std::size_t n;  // text length, for the growth fit of the long cases
};

// Patterns as rule files hold them, against model numbers and firmware
// revisions as drives report them.
std::vector<match_case> typical_cases() {
  return {
      {"prefix_hit", "KV12*", "KV1234-ST4000NM0035", 0},
      {"prefix_miss", "KV12*", "ST4000NM0035-1V4107", 0},
      {"suffix_hit", "*-04?", "KF-041", 0},
      {"suffix_miss", "*-04?", "KF01.02", 0},
      {"exact_hit", "KV1234-ST4000NM0035", "KV1234-ST4000NM0035", 0},
      {"exact_miss", "KV1234-ST4000NM0035", "KV1234-ST4000NM0036", 0},
      {"inner_star_hit", "KV*-ST4000*", "KV1234-ST4000NM0035", 0},
  };
}

// Inputs that make a backtracking matcher retry: many stars, long runs of
// one character, texts of 10 kB and more.
std::vector<match_case> adversarial_cases() {
  std::vector<match_case> out;
  for (const std::size_t n : {1024UL, 6400UL, 10240UL, 102400UL}) {
    const std::string sz = std::to_string(n);
    out.push_back({"stars_ab/" + sz, "*ab*ab*ab*ab*ba", bench::repeat_to("ab", n), n});
    out.push_back({"stars_a_run/" + sz, "*a*a*a*a*a*a*a*a*b", std::string(n, 'a'), n});
    out.push_back({"long_tail/" + sz, "*aaaaaaaaaaaaaaab", std::string(n, 'a'), n});
    out.push_back({"qmarks/" + sz, "?*?*?*?*?*?*?*?*c", bench::repeat_to("ab", n), n});
    out.push_back({"prefix_long/" + sz, "KV12*", "KV12" + std::string(n - 4, 'x'), n});
  }
  return out;
}

void run_cfs_match(benchmark::State& state, const match_case* c) {
  // Separate copies: the matcher answers 1 at once when both are one string.
  const std::string pattern = c->pattern;
  const std::string text = c->text;
  int r = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    r = cfs_match(pattern.c_str(), text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["result"] = r;
  state.counters["n"] = static_cast<double>(c->n);
}

void run_fnmatch(benchmark::State& state, const match_case* c) {
  const std::string pattern = c->pattern;
  const std::string text = c->text;
  int r = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    r = fnmatch(pattern.c_str(), text.c_str(), 0) == 0 ? 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["result"] = r;
  state.counters["n"] = static_cast<double>(c->n);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<match_case> typical = typical_cases();
  static const std::vector<match_case> adversarial = adversarial_cases();
  for (const auto& [group, cases] :
       {std::pair{"typical", &typical}, {"adversarial", &adversarial}}) {
    for (const match_case& c : *cases) {
      const std::string base = std::string("match/") + group + "/" + c.name;
      benchmark::RegisterBenchmark((base + "/cfs_match").c_str(), run_cfs_match, &c);
      benchmark::RegisterBenchmark((base + "/fnmatch").c_str(), run_fnmatch, &c);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
