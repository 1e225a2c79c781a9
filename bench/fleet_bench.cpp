// Growth with the number of drives: ucodepush under the drive simulator on
// machines of 1 and of 32 to 256 SATA drives of the KV family, in a listing run
// (-i) and in a rules-file run (-c) whose rules file holds 100k rule lines
// with each drive's own rule last, so that every lookup reads the whole
// text. Each drive of the rules-file run receives a 64 KiB image and has its
// revision read back. Figures per run: the CPU time of the process (user and
// system) and its wall time. The one-drive run gives what every run costs
// once (start-up, and the load of the rules file).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "cfs_write/cfs_write.h"

namespace {

constexpr std::size_t RULE_LINES = 100000;
constexpr std::size_t IMAGE_BYTES = 64 << 10;

struct fleet {
  bench::scratch_dir dir;
  std::string rules;  // the CFS file
  std::size_t rules_text_bytes = 0;
};

const fleet& world() {
  static const fleet* f = [] {
    auto* w = new fleet;
    const std::string text = bench::kv_rule_text(RULE_LINES);
    std::vector<std::uint8_t> cfs;
    if (cfs_pack(text, 5, cfs) != 0) bench::fail("cfs_pack failed");
    w->rules = w->dir.file("rules.cfs");
    w->rules_text_bytes = text.size();
    bench::write_file(w->rules, cfs);
    std::filesystem::create_directories(w->dir.path / "firmware");
    bench::rng g(64);
    std::vector<std::uint8_t> image(IMAGE_BYTES);
    for (std::uint8_t& b : image) b = static_cast<std::uint8_t>(g.next());
    bench::write_file(w->dir.file(bench::KV_FILE), image);
    return w;
  }();
  return *f;
}

// A fixture of n SATA drives /dev/sg0 ... found by the scan of /dev.
std::string fixture_for(int n) {
  const fleet& w = world();
  const std::string path = w.dir.file("fixture-" + std::to_string(n) + ".json");
  std::string json = "{\"drives\": [\n";
  for (int i = 0; i < n; ++i) {
    json += std::string(i == 0 ? "" : ",\n") + " {\"path\": \"/dev/sg" + std::to_string(i) +
            "\", \"kind\": \"ata\", \"identify\": {\"model\": \"" + bench::KV_MODEL +
            "\", \"serial\": \"S" + std::to_string(100000 + i) + "\", \"firmware\": \"" +
            bench::KV_FW + "\"}, \"accept\": [{\"size\": " + std::to_string(IMAGE_BYTES) +
            ", \"new_firmware\": \"" + bench::KV_NEW_FW + "\"}]}";
  }
  json += "\n]}\n";
  bench::write_file(path,
                    std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  return path;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs ucodepush with args on a machine of n drives, in the scratch folder
// (where the rules name their image); the line `per_drive` must come once
// per drive on standard output.
void run_fleet(benchmark::State& state, const std::vector<std::string>& args,
               std::string_view per_drive, int want_exit) {
  const fleet& w = world();
  const int n = static_cast<int>(state.range(0));
  const std::string fx = fixture_for(n);
  const std::string out = w.dir.file("fleet.out");
  std::vector<std::string> argv = {UCODEPUSH_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(w.dir.path);
  double wall = 0;
  int runs = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const bench::child_run r = bench::run_child(
        argv, {std::string("LD_PRELOAD=") + UCSIM_LIBRARY, "UCSIM_FIXTURE=" + fx}, out);
    // The child's user and system CPU time: the simulator answers at once,
    // so it is the run's cost, and other work on the machine disturbs it
    // less than the wall time (kept as a counter).
    state.SetIterationTime(r.cpu_s());
    wall += r.wall_s;
    ++runs;
    const std::vector<std::uint8_t> got = bench::read_file(out);
    const std::string text(got.begin(), got.end());
    if (!r.exited_with(want_exit) || occurrences(text, per_drive) != static_cast<std::size_t>(n)) {
      state.SkipWithError("the run did not handle every drive");
      break;
    }
  }
  std::filesystem::current_path(cwd);
  state.counters["drives"] = n;
  state.counters["wall_s"] = runs > 0 ? wall / runs : 0;
  state.counters["rule_lines"] = static_cast<double>(RULE_LINES);
  state.counters["rules_text_bytes"] = static_cast<double>(w.rules_text_bytes);
  state.counters["image_bytes"] = static_cast<double>(IMAGE_BYTES);
}

void BM_listing(benchmark::State& state) {
  // The exit code of a listing counts the KV drives, up to its maximum.
  const int n = static_cast<int>(state.range(0));
  run_fleet(state, {"-i"}, std::string(" MN: ") + bench::KV_MODEL, std::min(64 + n, 255));
}

void BM_rules_file(benchmark::State& state) {
  run_fleet(state, {"-c", "rules.cfs"}, "SUCCESSFUL & verified\n", 0);
}

// One drive, then 32 to 256.
void fleet_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1)->RangeMultiplier(2)->Range(32, 256)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_listing)->Name("fleet/listing")->Apply(fleet_sizes);
BENCHMARK(BM_rules_file)->Name("fleet/rules_file")->Apply(fleet_sizes);

}  // namespace

BENCHMARK_MAIN();
