// CFS load: load_cfs on a rule text of 32 MiB against its limit on one
// thread (deciphering alone plus inflating alone, both measured here), and
// against the shell pipeline "openssl enc -d -des-ede3-cfb ... | gzip -dc",
// whose two stages overlap in two processes. Also the peak memory of one
// load, taken in a fresh process of this program.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "build_config.h"
#include "cfs/cfs.h"
#include "cfs_write/cfs_write.h"

namespace {

constexpr std::size_t TEXT_BYTES = std::size_t{32} << 20;

// A load takes over half a second: each repetition of the figures that
// make up the ratio averages several, so that one slow load on a busy
// machine does not decide it.
constexpr double LIMIT_MIN_TIME = 3.0;

// Rule lines as a large fleet's file holds them: many models, revisions and
// file names, with the variety that keeps deflate near 2.7 : 1.
std::string big_rule_text() {
  bench::rng g(32);
  std::string text;
  text.reserve(TEXT_BYTES + 256);
  text += "# fleet rules\n";
  char buf[200];
  while (text.size() < TEXT_BYTES) {
    const unsigned model = g.below(10000);
    const unsigned rev = g.below(100);
    std::snprintf(buf, sizeof buf,
                  "KV%04u-ST%04uNM%04u*;KF%02u.%02u;firmware/%08x/kv%04u_%04x.lod;KF%02u.%02u\n",
                  model, g.below(10000), g.below(10000), rev, g.below(100),
                  static_cast<unsigned>(g.next()), model, g.below(0x10000), rev, g.below(100));
    text += buf;
  }
  text.resize(TEXT_BYTES - 1);
  text += "\n";
  return text;
}

struct inputs {
  bench::scratch_dir dir;
  std::string text;
  std::vector<std::uint8_t> file;   // the CFS file as stored
  std::vector<std::uint8_t> plain;  // deciphered: the gzip member, then the pad
  std::size_t gz_len = 0;
  std::string cfs_path;
  std::string gz_path;
};

const inputs& data() {
  static const inputs* in = [] {
    auto* d = new inputs;
    d->text = big_rule_text();
    std::vector<std::uint8_t> gz;
    if (cfs_gzip(d->text, gz) != 0) bench::fail("cfs_gzip failed");
    if (cfs_pack(d->text, cfs_default_pad(gz.size()), d->file) != 0) {
      bench::fail("cfs_pack failed");
    }
    d->gz_len = gz.size();
    d->plain = d->file;
    if (cfs_cipher(d->plain, false) != 0) bench::fail("cfs_cipher failed");
    if (d->plain.size() < d->gz_len || std::memcmp(d->plain.data(), gz.data(), d->gz_len) != 0) {
      bench::fail("the packed file does not decipher to its gzip member");
    }
    d->cfs_path = d->dir.file("rules.cfs");
    d->gz_path = d->dir.file("rules.gz");
    bench::write_file(d->cfs_path, d->file);
    bench::write_file(d->gz_path, gz);
    return d;
  }();
  return *in;
}

void size_counters(benchmark::State& state) {
  const inputs& d = data();
  state.counters["file_bytes"] = static_cast<double>(d.file.size());
  state.counters["text_bytes"] = static_cast<double>(d.text.size());
}

void BM_load_cfs(benchmark::State& state) {
  const inputs& d = data();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    c_string text = load_cfs(d.cfs_path.c_str());
    // Checking the text and releasing it are not part of the load.
    state.PauseTiming();
    const bool ok = text && std::strlen(text.get()) == d.text.size();
    text.reset();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("load_cfs did not return the rule text");
      break;
    }
  }
  size_counters(state);
}

// Deciphering alone: the cipher over the whole file image in memory.
void BM_decipher(benchmark::State& state) {
  const inputs& d = data();
  std::vector<std::uint8_t> buf(d.file.size());
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    state.PauseTiming();
    std::memcpy(buf.data(), d.file.data(), buf.size());
    state.ResumeTiming();
    if (cfs_cipher(buf, false) != 0) {
      state.SkipWithError("cfs_cipher failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  size_counters(state);
}

// Inflating alone: one inflate call from the whole member into an output
// area that already holds the whole text.
void BM_inflate(benchmark::State& state) {
  const inputs& d = data();
  std::vector<std::uint8_t> out(d.text.size() + 1);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    z_stream strm{};
    if (inflateInit2(&strm, 31) != Z_OK) {
      state.SkipWithError("inflateInit2 failed");
      break;
    }
    strm.next_in = const_cast<Bytef*>(d.plain.data());
    strm.avail_in = static_cast<uInt>(d.gz_len);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&strm, Z_FINISH);
    const uLong total = strm.total_out;
    inflateEnd(&strm);
    if (ret != Z_STREAM_END || total != d.text.size()) {
      state.SkipWithError("inflate did not give the rule text");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  size_counters(state);
}

// What a load pays that the two figures of the limit do not: fresh memory
// for the file image and the text, each page written once and given back,
// and the read of the file from the page cache into it.
void BM_fresh_memory_and_read(benchmark::State& state) {
  const inputs& d = data();
  const long page = sysconf(_SC_PAGESIZE);
  const auto step = static_cast<std::size_t>(page > 0 ? page : 4096);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    c_string image(static_cast<char*>(std::malloc(d.file.size() + 1)));
    c_string text(static_cast<char*>(std::malloc(d.text.size() + 1)));
    if (!image || !text) {
      state.SkipWithError("malloc failed");
      break;
    }
    const bench::fd_holder in = bench::open_or_fail(d.cfs_path, O_RDONLY);
    std::size_t got = 0;
    while (got < d.file.size()) {
      const ssize_t n = read(in.fd, image.get() + got, d.file.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < d.text.size() + 1; i += step) text.get()[i] = 1;
    benchmark::DoNotOptimize(image.get());
    benchmark::DoNotOptimize(text.get());
    if (got != d.file.size()) {
      state.SkipWithError("short read");
      break;
    }
  }
  size_counters(state);
}

std::vector<std::string> openssl_argv(const std::string& in_path) {
  return {OPENSSL_PROGRAM,
          "enc",
          "-d",
          "-des-ede3-cfb",
          "-K",
          bench::hex(UCODEPUSH_CFS_KEY),
          "-iv",
          bench::hex(UCODEPUSH_CFS_IV),
          "-in",
          in_path};
}

// gzip -dc exits 2 ("trailing garbage ignored") when the pad follows the
// member, which the pipeline always hands it.
bool gzip_ok(const bench::child_run& r) {
  return r.exited_with(0) || r.exited_with(2);
}

void BM_openssl_gzip_pipeline(benchmark::State& state) {
  const inputs& d = data();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) bench::fail("pipe2 failed");
    bench::fd_holder rd(p[0]);
    bench::fd_holder wr(p[1]);
    const bench::fd_holder in = bench::open_or_fail("/dev/null", O_RDONLY);
    const bench::fd_holder out = bench::open_or_fail("/dev/null", O_WRONLY);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t dec = bench::spawn_child(openssl_argv(d.cfs_path), {}, in.fd, wr.fd, 2);
    const pid_t unz = bench::spawn_child({GZIP_PROGRAM, "-dcq"}, {}, rd.fd, out.fd, 2);
    close(rd.fd);
    rd.fd = -1;
    close(wr.fd);
    wr.fd = -1;
    bench::child_run a, b;
    bench::wait_child(dec, a);
    bench::wait_child(unz, b);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!a.exited_with(0) || !gzip_ok(b)) {
      state.SkipWithError("openssl | gzip failed");
      break;
    }
  }
  size_counters(state);
}

void BM_openssl_alone(benchmark::State& state) {
  const inputs& d = data();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const bench::child_run r = bench::run_child(openssl_argv(d.cfs_path), {});
    state.SetIterationTime(r.wall_s);
    if (!r.exited_with(0)) {
      state.SkipWithError("openssl enc -d failed");
      break;
    }
  }
  size_counters(state);
}

void BM_gzip_alone(benchmark::State& state) {
  const inputs& d = data();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const bench::child_run r = bench::run_child({GZIP_PROGRAM, "-dc", d.gz_path}, {});
    state.SetIterationTime(r.wall_s);
    if (!r.exited_with(0)) {
      state.SkipWithError("gzip -dc failed");
      break;
    }
  }
  size_counters(state);
}

// In a fresh process of this program: the growth of the resident size from
// just before one load to its peak during the load.
int peak_child(const char* path, const char* warm) {
  if (warm != nullptr) {
    c_string w = load_cfs(warm);
    if (!w) return 1;
  }
  if (!bench::reset_peak_rss()) bench::fail("cannot reset the peak resident size");
  const long before = bench::proc_status_kib("VmRSS");
  c_string text = load_cfs(path);
  const long peak = bench::proc_status_kib("VmHWM");
  if (!text || before < 0 || peak < 0) return 1;
  std::printf("%ld %zu\n", peak - before, std::strlen(text.get()));
  return 0;
}

// The growth, in bytes, of a fresh process's resident size during one load;
// with warm_path, after a first load of that small file, so that the
// libraries' one-time set-up (OpenSSL's providers, code pages touched for
// the first time) is no longer part of it. -1 on failure.
double peak_extra(const std::string& path, const std::string& warm_path) {
  const inputs& d = data();
  const std::string out = d.dir.file("peak.txt");
  std::vector<std::string> argv = {"/proc/self/exe", "--peak-child", path};
  if (!warm_path.empty()) argv.push_back(warm_path);
  const bench::child_run r = bench::run_child(argv, {}, out);
  long extra_kib = 0;
  std::size_t text_len = 0;
  const std::vector<std::uint8_t> got = bench::read_file(out);
  const std::string line(got.begin(), got.end());
  if (!r.exited_with(0) || std::sscanf(line.c_str(), "%ld %zu", &extra_kib, &text_len) != 2 ||
      text_len != d.text.size()) {
    return -1;
  }
  return static_cast<double>(extra_kib) * 1024.0;
}

void BM_load_peak_memory(benchmark::State& state) {
  const inputs& d = data();
  const std::string small = d.dir.file("small.cfs");
  std::vector<std::uint8_t> small_file;
  if (cfs_pack("KV1234*;KF01.0?;fw.lod;KF01.03\n", 1, small_file) != 0) {
    bench::fail("cfs_pack failed");
  }
  bench::write_file(small, small_file);
  double cold = 0;
  double warm = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    cold = peak_extra(d.cfs_path, "");
    warm = peak_extra(d.cfs_path, small);
    if (cold < 0 || warm < 0) {
      state.SkipWithError("the measuring process failed");
      break;
    }
  }
  size_counters(state);
  state.counters["peak_extra_bytes"] = warm;
  state.counters["peak_extra_first_bytes"] = cold;
  state.counters["allowed_bytes"] =
      static_cast<double>(d.file.size() + d.text.size() + 1 + (std::size_t{1} << 20));
}

BENCHMARK(BM_load_cfs)
    ->Name("cfs_load/load_cfs")
    ->MinTime(LIMIT_MIN_TIME)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decipher)
    ->Name("cfs_load/decipher")
    ->MinTime(LIMIT_MIN_TIME)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inflate)
    ->Name("cfs_load/inflate")
    ->MinTime(LIMIT_MIN_TIME)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fresh_memory_and_read)
    ->Name("cfs_load/fresh_memory_and_read")
    ->MinTime(LIMIT_MIN_TIME)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_gzip_pipeline)
    ->Name("cfs_load/openssl_gzip_pipeline")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_alone)
    ->Name("cfs_load/openssl_alone")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gzip_alone)
    ->Name("cfs_load/gzip_alone")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_peak_memory)
    ->Name("cfs_load/peak_memory")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--peak-child") == 0) {
    return peak_child(argv[2], argc > 3 ? argv[3] : nullptr);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
