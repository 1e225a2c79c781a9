// The sg handle, send_io, INQUIRY and TEST UNIT READY against the drive
// simulator: the bytes that go out, the log of what the driver saw, and the
// messages on both streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sg/sg.h"
#include "support/capture.h"
#include "support/sim_inprocess.h"

namespace {

using sim_inprocess::json;
using sim_inprocess::load;
using sim_inprocess::take_log;
using sim_inprocess::take_sg_io;

// Puts extra after the empty accept list and supplies the comma itself, so extra must be whole
// JSON members with no comma at either end: "sg_version": 30000 ends the drive as "accept": [],
// "sg_version": 30000}. An empty extra adds no comma, which JSON would refuse.
std::string one_drive(const std::string& extra) {
  return R"({"drives": [{"path": "/dev/sg0", "kind": "scsi", "accept": [])" +
         (extra.empty() ? std::string() : ", " + extra) + "}]}";
}

// A handle on /dev/sg0 of the given fixture, closed at the end.
class SgSim : public ::testing::Test {
 protected:
  int fd = -1;

  void open_drive(const std::string& extra) {
    ASSERT_TRUE(load(one_drive(extra)));
    fd = get_sg_fd("/dev/sg0");
    ASSERT_GE(fd, 0);
    // Opening has logged its own open and version lines; dropping them leaves the log empty for
    // the commands of the test.
    take_log();
  }
  void TearDown() override {
    if (fd >= 0) release_sg_fd(fd);
  }
};

// ---- get_sg_fd --------------------------------------------------------------

struct open_case {
  const char* name;
  std::string extra;
  bool ok;
  std::string out;
  std::string err;
  // The event names of the whole log, in order. A close is expected only where the open worked and
  // the version check failed; a failed open leaves nothing to close.
  std::vector<std::string> events;
};

// The version rows sit on both sides of the limit: 30000 is taken, 29999 is refused and the
// descriptor just opened is closed again. A refused version is reported on both streams, a failed
// open on stderr alone.
TEST(GetSgFd, VersionAndOpenOutcomes) {
  const open_case cases[] = {
      {"version_30000", R"("sg_version": 30000)", true, "", "", {"open", "version"}},
      {"version_29999",
       R"("sg_version": 29999)",
       false,
       "get_sg_fd: SG_GET_VERSION_NUM on /dev/sg0 failed \n",
       "SG_GET_VERSION_NUM: Operation not supported\n",
       {"open", "version", "close"}},
      {"version_query_fails",
       R"("version_errno": "ENOTTY")",
       false,
       "get_sg_fd: SG_GET_VERSION_NUM on /dev/sg0 failed \n",
       "SG_GET_VERSION_NUM: Inappropriate ioctl for device\n",
       {"open", "version", "close"}},
      {"open_fails",
       R"("open_errno": "EACCES")",
       false,
       "",
       "get_sg_fd: Permission denied\n",
       {"open"}},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load(one_drive(c.extra)));
    int fd = -1;
    const auto out = test_capture::capture([&] { fd = get_sg_fd("/dev/sg0"); });
    EXPECT_EQ(fd >= 0, c.ok);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
    // Taking the whole log here also empties it, so the close counted further down can only come
    // from release_sg_fd.
    const std::vector<json> log = take_log();
    std::vector<std::string> events;
    events.reserve(log.size());
    for (const json& j : log) events.push_back(j.value("event", ""));
    EXPECT_EQ(events, c.events);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].value("access", ""), "rdwr");
    EXPECT_TRUE(log[0].value("nonblock", false));
    if (fd >= 0) {
      EXPECT_EQ(release_sg_fd(fd), 0);
      const std::vector<json> closed = take_log("close");
      EXPECT_EQ(closed.size(), 1u);
    }
  }
}

// ---- send_io ----------------------------------------------------------------

TEST_F(SgSim, DirectionCodesReachTheDriverMapped) {
  open_drive("");
  const struct {
    std::int8_t dir;
    const char* want;
  } cases[] = {{-4, "to_from_dev"}, {-3, "from_dev"}, {1, "from_dev"}, {-2, "to_dev"},
               {2, "to_dev"},       {-1, "none"},     {0, "none"}};
  // Negative values are the sg driver's own SG_DXFER codes; 1, 2 and 0 are a second set for the
  // same directions. -3 and 1 must both arrive as from_dev, -2 and 2 both as to_dev.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dir));
    const std::uint8_t cdb[6] = {};  // TEST UNIT READY, no data
    io_request req{};
    req.fd = fd;
    req.cdb = cdb;
    req.cdb_len = 6;
    req.dir = c.dir;
    EXPECT_EQ(send_io(&req), 0);
    const std::vector<json> log = take_sg_io();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("dir", ""), c.want);
    // The request leaves timeout_ms at 0, which send_io turns into 5000 ms.
    EXPECT_EQ(log[0].value("timeout", 0), 5000);
    EXPECT_EQ(log[0].value("cdb", ""), "00 00 00 00 00 00");
  }
}

// One INQUIRY through send_io; the record starts with sense_key 0x55, asc
// 0x77 and resid 12345, so a field written or kept shows.
struct io_case {
  const char* name;
  std::string faults = "[]";     // the drive's "faults" array
  bool data_to_device = false;   // INQUIRY given a data-out buffer
  std::uint32_t timeout_ms = 0;  // 0: send_io's default
  int rc = 0;
  int err = 0;  // errno when rc is -1
  std::string stderr_text{};
  std::uint8_t key = 0;
  // Stays at its starting value unless sense data supplies another, so asc means something only
  // when sense_key is not 0.
  std::uint8_t asc = 0x77;
  // 0 on a full transfer and after a failed ioctl; 96, the whole buffer, when the command got
  // through to the driver but moved no data.
  std::int32_t resid = 0;
  unsigned log_timeout = 5000;  // the timeout the driver saw
};

TEST_F(SgSim, TransportAndDeviceOutcomes) {
  const std::string eio = "send_io: Input/output error\n";
  const std::string timed_out = "send_io: Connection timed out\n";
  // A row names only what differs from a plain success. The unit_attention row returns 0 with key
  // 6 and asc 0x29: the command reached the drive, and judging the sense is left to the caller.
  const io_case cases[] = {
      {.name = "good"},
      {.name = "long_timeout_passed", .timeout_ms = 120000, .log_timeout = 120000},
      {.name = "ioctl_fails",
       .faults = R"([{"opcode": "0x12", "ioctl_errno": "EIO"}])",
       .rc = -1,
       .err = EIO,
       .stderr_text = eio},
      {.name = "host_time_out",
       .faults = R"([{"opcode": "0x12", "host_status": "0x03"}])",
       .rc = -1,
       .err = ETIMEDOUT,
       .stderr_text = timed_out,
       .resid = 96},
      {.name = "driver_timeout",
       .faults = R"([{"opcode": "0x12", "driver_status": "0x06"}])",
       .rc = -1,
       .err = ETIMEDOUT,
       .stderr_text = timed_out,
       .resid = 96},
      // The target refuses a data-in command handed a data-out buffer with
      // DID_ERROR and no SCSI status: that is no success.
      {.name = "host_error_without_status",
       .data_to_device = true,
       .rc = -1,
       .err = EIO,
       .stderr_text = eio,
       .resid = 96},
      {.name = "unit_attention",
       .faults = R"([{"opcode": "0x12", "sense": {"key": 6, "asc": "0x29", "ascq": 2}}])",
       .key = 6,
       .asc = 0x29,
       .resid = 96},
  };
  for (const io_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh fixture, because a fault is used up once it has answered. The old
    // handle is released before the new load, and fd is reset so that TearDown cannot close it
    // twice if open_drive fails.
    if (fd >= 0) release_sg_fd(fd);
    fd = -1;
    open_drive(R"("faults": )" + c.faults);
    std::uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    std::uint8_t buf[96] = {};
    io_request req{};
    req.fd = fd;
    req.cdb = cdb;
    req.cdb_len = 6;
    req.dir = c.data_to_device ? IO_DIR_TO_DEV : IO_DIR_FROM_DEV;
    req.data = buf;
    req.data_len = sizeof buf;
    req.timeout_ms = c.timeout_ms;
    req.sense_key = 0x55;
    req.asc = 0x77;
    req.resid = 12345;
    int rc = 0;
    int err = 0;
    const auto out = test_capture::capture([&] {
      rc = send_io(&req);
      // errno is read inside the lambda, before the work of ending the capture can overwrite it.
      err = errno;
    });
    EXPECT_EQ(rc, c.rc);
    if (c.rc < 0) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.stderr_text);
    EXPECT_EQ(req.sense_key, c.key);
    EXPECT_EQ(req.asc, c.asc);
    EXPECT_EQ(req.resid, c.resid);
    const std::vector<json> log = take_sg_io();
    // One line even on the failing rows: send_io does not try again by itself.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("timeout", 0u), c.log_timeout);
  }
}

// ---- send_inq ---------------------------------------------------------------

TEST_F(SgSim, InquiryCdbs) {
  open_drive(R"("inquiry": {"vendor": "ACME", "product": "KV4000-SAS", "revision": "A001"})");
  const struct {
    std::uint32_t len;
    std::uint8_t page;
    const char* cdb;
  } cases[] = {
      {96, 0x00, "12 00 00 00 60 00"},
      {96, 0x80, "12 01 80 00 60 00"},
      {255, 0x83, "12 01 83 00 ff 00"},
      {300, 0x00, "12 00 00 00 ff 00"},  // the one-byte length is capped, not wrapped
  };
  // Page 0 asks for the standard data, with byte 1 at 0; another page sets byte 1 to 1 and goes in
  // byte 2. A length of 300 must give ff, as plain truncation would give 2c (300 - 256 = 44).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cdb);
    std::vector<std::uint8_t> buf(c.len, 0);
    EXPECT_EQ(send_inq(fd, buf.data(), c.len, c.page), 0);
    const std::vector<json> log = take_sg_io();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("cdb", ""), c.cdb);
    EXPECT_EQ(log[0].value("dir", ""), "from_dev");
    // The driver is told the full buffer size, 300 in the last row, although the CDB asks for 255
    // at most.
    EXPECT_EQ(log[0].value("len", 0u), c.len);
    if (c.page == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()) + 8, 8), "ACME    ");
    }
  }
}

TEST_F(SgSim, InquiryRefusesShortBufferAndIgnoresTheDrivesAnswer) {
  open_drive(R"("faults": [{"opcode": "0x12", "sense": {"key": 5, "asc": "0x24"}}])");
  std::uint8_t buf[96] = {};
  int rc = 0;
  // 95 is one byte below the minimum. The refusal comes before anything is sent, so the injected
  // fault is still unused for the second call.
  auto out = test_capture::capture([&] { rc = send_inq(fd, buf, 95, 0); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out.out,
            "send_inq: Error INQ command requires 96 byte size return data buffer 95 "
            "size given\n");
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(take_sg_io().empty());

  // CHECK CONDITION still counts as the command having gone through.
  out = test_capture::capture([&] { rc = send_inq(fd, buf, 96, 0x80); });
  // Here the fault does answer, with key 5, yet the caller sees only 0 and no message, so a result
  // of 0 does not promise that buf was filled.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(take_sg_io().size(), 1u);
}

// ---- send_tur ---------------------------------------------------------------

struct tur_case {
  const char* name;
  std::string faults;
  int rc;
  std::string out;
  std::string err;
};

// send_tur looks for the news that the microcode changed, not for readiness, so GOOD gives -1.
// Other answers are printed as a SENSE line on stdout, with zeros for GOOD. If the transport fails
// there is no sense to print, and the same error text appears twice on stderr, once more than
// send_io alone writes.
TEST_F(SgSim, TestUnitReadyOutcomes) {
  const tur_case cases[] = {
      {"microcode_changed", R"([{"opcode": 0, "unit_attention": {"asc": "0x3f", "ascq": 1}}])", 0,
       "", ""},
      {"changed_without_reset",
       R"([{"opcode": 0, "unit_attention": {"asc": "0x3f", "ascq": "0x16"}}])", 0, "", ""},
      {"good", "[]", -1, "SENSE=0x00, ACQ=0x00 ASCQ=0x00\n", ""},
      {"power_on_reset", R"([{"opcode": 0, "unit_attention": {"asc": "0x29", "ascq": 0}}])", -1,
       "SENSE=0x06, ACQ=0x29 ASCQ=0x00\n", ""},
      {"not_ready", R"([{"opcode": 0, "sense": {"key": 2, "asc": 4, "ascq": 1}}])", -1,
       "SENSE=0x02, ACQ=0x04 ASCQ=0x01\n", ""},
      {"descriptor_sense",
       R"([{"opcode": 0, "sense": {"key": 6, "asc": "0x3f", "ascq": 1, "format": "descriptor"}}])",
       0, "", ""},
      {"ioctl_fails", R"([{"opcode": 0, "ioctl_errno": "EIO"}])", -1, "",
       "send_io: Input/output error\nsend_io: Input/output error\n"},
      {"host_time_out", R"([{"opcode": 0, "host_status": 3}])", -1, "",
       "send_io: Connection timed out\nsend_io: Connection timed out\n"},
  };
  for (const tur_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fd >= 0) release_sg_fd(fd);
    fd = -1;
    open_drive(R"("faults": )" + c.faults);
    int rc = 0;
    const auto out = test_capture::capture([&] { rc = send_tur(fd); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
    const std::vector<json> log = take_sg_io();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("cdb", ""), "00 00 00 00 00 00");
    EXPECT_EQ(log[0].value("dir", ""), "none");
    EXPECT_EQ(log[0].value("timeout", 0), 5000);
  }
}

}  // namespace
