// The download path under the drive simulator: ucodepush sends a 15 MiB
// image in 64-block segments to a SCSI drive (WRITE BUFFER mode 7) and to an
// ATA drive (DOWNLOAD MICROCODE through SAT). Figures per run:
//   - SG_IO commands, from the simulator's command log, against the least the
//     plan needs: the commands that identify the drive (those of a listing
//     run, -i, on the same drive), the questions of the method before the
//     plan (for WRITE BUFFER: REPORT SUPPORTED OPERATION CODES, the Extended
//     INQUIRY Data page and READ BUFFER's descriptor; none for DOWNLOAD
//     MICROCODE subcommand 03h, judged by the IDENTIFY data already read),
//     one per segment, and for SCSI the TEST UNIT READY after the download;
//   - peak RSS above the program's own baseline (its -v run). The simulator
//     lives in the same process and keeps what the drive received, so the
//     same plan is also sent by a bare client (bench_sg_reference) and its
//     growth is what the simulator costs; the rest is ucodepush's own;
//   - user plus system CPU per MiB, likewise with and without that share.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr std::uint32_t IMAGE_BYTES = 15U << 20;
constexpr std::uint32_t SEGMENT_BYTES = 64 * 512;

struct setup {
  bench::scratch_dir dir;
  std::string fixture;
  std::string image;
};

const setup& world() {
  static const setup* s = [] {
    auto* w = new setup;
    w->fixture = w->dir.file("fixture.json");
    w->image = w->dir.file("image.bin");
    bench::rng g(15);
    std::vector<std::uint8_t> img(IMAGE_BYTES);
    for (std::size_t i = 0; i + 8 <= img.size(); i += 8) {
      const std::uint64_t v = g.next();
      for (std::size_t k = 0; k < 8; ++k) img[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    bench::write_file(w->image, img);
    const std::string size = std::to_string(IMAGE_BYTES);
    const std::string json =
        "{\"drives\": [\n"
        " {\"path\": \"/dev/sg0\", \"kind\": \"scsi\",\n"
        "  \"inquiry\": {\"vendor\": \"CORVANE\", \"product\": \"KV4000-SAS\", \"revision\": "
        "\"A001\"},\n"
        "  \"accept\": [{\"size\": " +
        size +
        ", \"new_inquiry_revision\": \"A002\"}]},\n"
        " {\"path\": \"/dev/sg1\", \"kind\": \"ata\",\n"
        "  \"identify\": {\"model\": \"KV2000 SIMULATED\", \"serial\": \"S1234567\", "
        "\"firmware\": \"KV010203\"},\n"
        "  \"accept\": [{\"size\": " +
        size +
        ", \"new_firmware\": \"KV010204\"}]}\n"
        "]}\n";
    bench::write_file(w->fixture,
                      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    return w;
  }();
  return *s;
}

struct sim_run {
  bench::child_run run;
  long sg_io = 0;
  long download = 0;  // WRITE BUFFER or DOWNLOAD MICROCODE commands
};

// Runs argv under the simulator, through bench_rusage, with a fresh command
// log, and counts its SG_IO lines.
sim_run under_sim(const std::vector<std::string>& argv) {
  const setup& w = world();
  const std::string log = w.dir.file("commands.log");
  const std::string usage = w.dir.file("rusage.txt");
  std::remove(log.c_str());
  std::remove(usage.c_str());
  std::vector<std::string> wrapped = {RUSAGE_WRAPPER,
                                      usage,
                                      std::string("LD_PRELOAD=") + UCSIM_LIBRARY,
                                      "UCSIM_FIXTURE=" + w.fixture,
                                      "UCSIM_LOG=" + log,
                                      "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  sim_run r;
  const bench::child_run outer = bench::run_child(wrapped, {});
  r.run.wall_s = outer.wall_s;
  long sec_u = 0, usec_u = 0, sec_s = 0, usec_s = 0;
  std::FILE* u = std::fopen(usage.c_str(), "r");
  if (!outer.exited_with(0) || u == nullptr ||
      std::fscanf(u, "%d %ld %ld.%ld %ld.%ld", &r.run.status, &r.run.usage.ru_maxrss, &sec_u,
                  &usec_u, &sec_s, &usec_s) != 6) {
    if (u != nullptr) std::fclose(u);
    r.run.status = -1;
    return r;
  }
  std::fclose(u);
  r.run.usage.ru_utime = {sec_u, usec_u};
  r.run.usage.ru_stime = {sec_s, usec_s};
  std::FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return r;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const std::string_view l(line);
    if (l.find("\"event\":\"sg_io\"") == std::string_view::npos) continue;
    ++r.sg_io;
    // "cdb":"3b 07 ..." (WRITE BUFFER) or "a1 .. .. .. .. .. .. .. .. 92 ..."
    // (ATA PASS-THROUGH(12) carrying DOWNLOAD MICROCODE).
    const std::size_t at = l.find("\"cdb\":\"");
    if (at == std::string_view::npos) continue;
    const std::string_view cdb = l.substr(at + 7);
    if (cdb.starts_with("3b ") || (cdb.starts_with("a1 ") && cdb.substr(27, 2) == "92")) {
      ++r.download;
    }
  }
  std::fclose(f);
  return r;
}

void BM_download(benchmark::State& state, const char* dev, const char* kind) {
  const setup& w = world();
  const std::vector<std::string> program = {UCODEPUSH_PROGRAM, "-f", w.image, "-d", dev};
  const bool scsi = std::string_view(kind) == "scsi";
  sim_run base, listing, dl, ref, ref_idle;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    base = under_sim({UCODEPUSH_PROGRAM, "-v"});
    listing = under_sim({UCODEPUSH_PROGRAM, "-i", "-d", dev});
    dl = under_sim(program);
    ref_idle = under_sim({REFERENCE_CLIENT, dev, "idle"});
    ref = under_sim({REFERENCE_CLIENT, dev, kind, std::to_string(IMAGE_BYTES)});
    state.SetIterationTime(dl.run.wall_s);
    if (!base.run.exited_with(0) || !dl.run.exited_with(0) || !ref.run.exited_with(0) ||
        !ref_idle.run.exited_with(0) || !WIFEXITED(listing.run.status)) {
      state.SkipWithError("a run under the simulator failed");
      break;
    }
  }
  const double mib = static_cast<double>(IMAGE_BYTES) / 1048576.0;
  const long segments = static_cast<long>((IMAGE_BYTES + SEGMENT_BYTES - 1) / SEGMENT_BYTES);
  state.counters["image_bytes"] = IMAGE_BYTES;
  state.counters["sg_io_commands"] = static_cast<double>(dl.sg_io);
  state.counters["download_commands"] = static_cast<double>(dl.download);
  state.counters["identify_commands"] = static_cast<double>(listing.sg_io);
  state.counters["segments"] = static_cast<double>(segments);
  const long probes = scsi ? 3 : 0;
  state.counters["probe_commands"] = static_cast<double>(probes);
  state.counters["sg_io_minimum"] =
      static_cast<double>(listing.sg_io + probes + segments + (scsi ? 1 : 0));
  state.counters["baseline_rss_bytes"] = static_cast<double>(base.run.max_rss_kib()) * 1024.0;
  state.counters["rss_over_baseline_bytes"] =
      static_cast<double>(dl.run.max_rss_kib() - base.run.max_rss_kib()) * 1024.0;
  state.counters["sim_rss_share_bytes"] =
      static_cast<double>(ref.run.max_rss_kib() - ref_idle.run.max_rss_kib()) * 1024.0;
  state.counters["baseline_cpu_s"] = base.run.cpu_s();
  state.counters["cpu_per_mib_s"] = dl.run.cpu_s() / mib;
  state.counters["sim_cpu_per_mib_s"] = (ref.run.cpu_s() - ref_idle.run.cpu_s()) / mib;
  state.counters["wall_s"] = dl.run.wall_s;
}

BENCHMARK_CAPTURE(BM_download, scsi, "/dev/sg0", "scsi")
    ->Name("download/scsi_write_buffer_mode7")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_download, ata, "/dev/sg1", "ata")
    ->Name("download/ata_download_microcode")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
