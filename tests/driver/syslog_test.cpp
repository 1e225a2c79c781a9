// --syslog against a system log of the test's own: each run goes into a
// mount namespace whose /dev holds only a "log" that leads to the test's
// datagram socket, so the lines never reach the host's log. Needs root (to
// make the namespace); skipped otherwise.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "fleet_support.h"

namespace {

using namespace fleet;

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  std::string out;
  char two[3];
  for (unsigned char b : md) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// A datagram socket bound in a scratch directory: the stand-in for the
// host's /dev/log.
struct log_socket {
  scratch_dir dir;
  std::string path = dir.file("log.sock");
  int fd = -1;
  log_socket() {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  log_socket(const log_socket&) = delete;
  log_socket& operator=(const log_socket&) = delete;
  ~log_socket() {
    if (fd >= 0) ::close(fd);
  }
  // The messages that came since the last call, as syslog(3) sent them.
  std::vector<std::string> take() const {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

bool can_make_namespaces() {
  return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// The program under the simulator, in a mount namespace where /dev/log is
// the test's socket. Only the program itself loads the simulator.
ucp_run run_logged(const log_socket& sock, const json& fx, const std::vector<std::string>& args,
                   const run_options& machine) {
  run_options opts = machine;
  opts.program = "/usr/bin/unshare";
  opts.extra_env.push_back("UCP_TEST_LOG_SOCKET=" + sock.path);
  std::vector<std::string> argv = {
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      "LD_PRELOAD= mount -t tmpfs ucodepush-test /dev && LD_PRELOAD= ln -s "
      "\"$UCP_TEST_LOG_SOCKET\" /dev/log && exec \"$@\"",
      "sh",
      ucodepush_path(),
      "--syslog"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_ucodepush(fx, argv, opts);
}

// A message as the log receives it: "<PRI>Mmm dd hh:mm:ss ucodepush[PID]: TEXT".
struct log_line {
  int priority = -1;
  std::string ident, text;
};

log_line parse(const std::string& m) {
  log_line l;
  const std::size_t close = m.find('>');
  if (m.empty() || m[0] != '<' || close == std::string::npos) return l;
  l.priority = std::atoi(m.substr(1, close - 1).c_str());
  const std::size_t ident_at = close + 1 + 16;  // "Mmm dd hh:mm:ss "
  const std::size_t colon = m.find(": ", ident_at);
  if (ident_at >= m.size() || colon == std::string::npos) return l;
  l.ident = m.substr(ident_at, colon - ident_at);
  l.text = m.substr(colon + 2);
  return l;
}

constexpr int USER_NOTICE = 8 + 5;  // LOG_USER | LOG_NOTICE
constexpr int USER_ERR = 8 + 3;     // LOG_USER | LOG_ERR

struct expected_line {
  int priority;
  std::string text;
};

void expect_logged(const log_socket& sock, const ucp_run& r, int code,
                   const std::vector<expected_line>& want) {
  EXPECT_EQ(r.code, code) << r.out << r.err;
  const std::vector<std::string> got = sock.take();
  ASSERT_EQ(got.size(), want.size()) << r.out << r.err;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const log_line l = parse(got[i]);
    EXPECT_EQ(l.priority, want[i].priority) << got[i];
    EXPECT_EQ(l.ident.rfind("ucodepush[", 0), 0u) << got[i];
    EXPECT_EQ(l.text, want[i].text);
  }
}

// One machine through a rollout: each download, deferral and activation
// leaves one line, a listing, a report-only run and a dry run none.
TEST(Syslog, OneLinePerFlashedDrive) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root and unshare -m";
  const log_socket sock;
  ASSERT_GE(sock.fd, 0);
  const json fx = sim_fixture({sas_drive("/dev/sg0", kSas), sata_drive("/dev/sg1", kSata)});
  const scratch_dir state;
  run_options machine;
  machine.state_dir = state.path.string();
  std::vector<std::uint8_t> cfs;
  ASSERT_EQ(cfs_pack("KV-ST2000*;CC43;ata.bin;CC44\n", 5, cfs), 0);
  write_temp_file("rules.cfs", cfs);
  write_temp_file("ata.bin", kAtaImage);
  const std::string scsi = write_temp_file("scsi.bin", kScsiImage);
  const std::string ata_sha = sha256_hex(kAtaImage), scsi_sha = sha256_hex(kScsiImage);

  expect_logged(sock, run_logged(sock, fx, {"-i"}, machine), 66, {});
  expect_logged(sock, run_logged(sock, fx, {"-k", "rules.cfs"}, machine), 0, {});
  expect_logged(sock, run_logged(sock, fx, {"-c", "rules.cfs", "--dry-run"}, machine), 0, {});
  expect_logged(sock, run_logged(sock, fx, {"-c", "rules.cfs"}, machine), 0,
                {{USER_NOTICE,
                  "/dev/sg1: model KV-ST2000DM001, serial W1E2ABCD, revision CC43 -> "
                  "CC44, image ata.bin, sha256 " +
                      ata_sha + ", outcome updated"}});
  expect_logged(sock, run_logged(sock, fx, {"--defer", "-f", scsi, "-d", "/dev/sg0"}, machine), 0,
                {{USER_NOTICE,
                  "/dev/sg0: model KV4000NM0025, serial SIM00000001, revision N004 -> "
                  "not read, image " +
                      scsi + ", sha256 " + scsi_sha + ", outcome deferred"}});
  expect_logged(sock, run_logged(sock, fx, {"--activate", "-d", "/dev/sg0"}, machine), 0,
                {{USER_NOTICE,
                  "/dev/sg0: model KV4000NM0025, serial SIM00000001, revision N004 -> "
                  "N005, image none, sha256 none, outcome activated"}});
  expect_logged(sock, run_logged(sock, fx, {"--activate", "-d", "/dev/sg0"}, machine), 2,
                {{USER_ERR,
                  "/dev/sg0: model KV4000NM0025, serial SIM00000001, revision N005 -> "
                  "not read, image none, sha256 none, outcome nothing-deferred: "
                  "/dev/sg0 has no deferred microcode to activate"}});
}

// A download the drive refused, and one whose file is missing, are
// failures at LOG_ERR with the failure's line; a drive that could not be
// opened had no download and leaves none.
TEST(Syslog, FailedDownloadsAreErrors) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root and unshare -m";
  const log_socket sock;
  ASSERT_GE(sock.fd, 0);
  const json fx = sim_fixture({with(sata_drive("/dev/sg1", kSata), {{"abort_download", true}})});
  const std::string ata = write_temp_file("ata.bin", kAtaImage);
  const std::string missing = temp_dir() + "/missing.bin";
  const run_options machine;
  expect_logged(
      sock, run_logged(sock, fx, {"-f", ata, "-d", "/dev/sg1"}, machine), 2,
      {{USER_ERR,
        "/dev/sg1: model KV-ST2000DM001, serial W1E2ABCD, revision CC43 -> "
        "not read, image " +
            ata + ", sha256 " + sha256_hex(kAtaImage) + ", outcome failed: FW Download FAILED"}});
  expect_logged(sock, run_logged(sock, fx, {"-f", missing, "-d", "/dev/sg1"}, machine), 2,
                {{USER_ERR,
                  "/dev/sg1: model KV-ST2000DM001, serial W1E2ABCD, revision CC43 -> "
                  "not read, image " +
                      missing + ", sha256 none, outcome failed: Couldn't open file " + missing +
                      " needed for /dev/sg1"}});
  expect_logged(
      sock, run_logged(sock, fx, {"-m", "KV-ST2000DM001", "-f", ata, "-d", "/dev/sg7"}, machine), 3,
      {});
}

}  // namespace
