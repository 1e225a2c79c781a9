// Fault injection: matching by position, operation code and ATA command,
// occurrence and count, every kind of answer, and no state change.
#include <algorithm>
#include <chrono>

#include "sg_test_util.h"

namespace {

using namespace simtest;
using nlohmann::json;

struct fault_row {
  const char* name;
  json fault;
  int rc;
  int err;
  int status;
  int host_status;
  int driver_status;
  std::string sense;
  int resid = 0;  // an error answer moves nothing and reports no residual
};

TEST(Faults, EveryKindOfAnswer) {
  const fault_row rows[] = {
      {"ioctl errno", {{"opcode", "0x12"}, {"ioctl_errno", "EIO"}}, -1, EIO, 0, 0, 0, ""},
      {"host timeout", {{"opcode", "0x12"}, {"host_status", "0x03"}}, 0, 0, 0, 3, 0, ""},
      {"driver timeout", {{"opcode", "0x12"}, {"driver_status", 6}}, 0, 0, 0, 0, 6, ""},
      {"reservation conflict", {{"opcode", "0x12"}, {"status", "0x18"}}, 0, 0, 0x18, 0, 0, ""},
      {"sense",
       {{"opcode", "0x12"}, {"sense", {{"key", 2}, {"asc", 4}, {"ascq", 1}}}},
       0,
       0,
       2,
       0,
       8,
       "70 00 02 00 00 00 00 0a 00 00 00 00 04 01 00 00 00 00"},
      {"descriptor sense",
       {{"opcode", "0x12"}, {"sense", {{"key", 3}, {"asc", "0x11"}, {"format", "descriptor"}}}},
       0,
       0,
       2,
       0,
       8,
       "72 03 11 00 00 00 00 00"},
      {"raw sense",
       {{"opcode", "0x12"},
        {"sense", {{"raw", "f0 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00"}}}},
       0,
       0,
       2,
       0,
       8,
       "f0 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00"},
      {"unit attention",
       {{"opcode", "0x12"}, {"unit_attention", {{"asc", "0x29"}, {"ascq", 0}}}},
       0,
       0,
       2,
       0,
       8,
       "70 00 06 00 00 00 00 0a 00 00 00 00 29 00 00 00 00 00"},
      {"good without data", {{"opcode", "0x12"}, {"status", 0}}, 0, 0, 0, 0, 0, "", 96},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}, {"faults", {r.fault}}}}}});
    fd_guard f(open_dev("/dev/sg0"));
    auto res = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
    EXPECT_EQ(res.rc, r.rc);
    if (r.rc < 0) {
      EXPECT_EQ(res.err, r.err);
    } else {
      EXPECT_EQ(res.hdr.status, r.status);
      EXPECT_EQ(res.hdr.host_status, r.host_status);
      EXPECT_EQ(res.hdr.driver_status, r.driver_status);
      EXPECT_EQ(hex_bytes(res.sense), r.sense);
      EXPECT_EQ(res.data[0], 0xEE);  // a faulted command moves no data
      EXPECT_EQ(res.hdr.resid, r.resid);
    }
    const auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["fault"], 0);
    // Count 1 by default: the next INQUIRY is answered normally.
    res = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(res.hdr.status, 0);
    EXPECT_EQ(res.hdr.resid, 0);
  }
}

TEST(Faults, MatchingByPositionOccurrenceAndCount) {
  struct row {
    const char* name;
    json fault;
    std::vector<int> statuses;  // of six TEST UNIT READY / INQUIRY pairs' TURs
  };
  const row rows[] = {
      {"nth 3 (the second TUR)", {{"nth", 3}, {"status", "0x18"}}, {0, 0x18, 0, 0}},
      {"second TUR on",
       {{"opcode", 0}, {"occurrence", 2}, {"count", 2}, {"status", "0x18"}},
       {0, 0x18, 0x18, 0}},
      {"every TUR", {{"opcode", 0}, {"count", 0}, {"status", "0x18"}}, {0x18, 0x18, 0x18, 0x18}},
      {"from the third TUR, for ever",
       {{"opcode", 0}, {"occurrence", 3}, {"count", 0}, {"status", "0x18"}},
       {0, 0, 0x18, 0x18}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}, {"faults", {r.fault}}}}}});
    fd_guard f(open_dev("/dev/sg0"));
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
      got.push_back(sg_none(f.fd, tur).hdr.status);
      EXPECT_EQ(sg_in(f.fd, inquiry_cdb(0, 0, 96), 96).hdr.status, 0);
    }
    EXPECT_EQ(got, r.statuses);
  }
}

TEST(Faults, AtaCommandMatchAndAtaErrorAnswer) {
  json drive = {{"path", "/dev/sg0"},
                {"kind", "ata"},
                {"accept", {{{"size", 65536}}}},
                {"faults",
                 {{{"ata_command", "0x92"},
                   {"ata_features", 3},
                   {"occurrence", 2},
                   {"ata_error", "0x10"},
                   {"ata_status", "0x51"}}}}};
  load({{"drives", {drive}}});
  fd_guard f(open_dev("/dev/sg0"));
  // IDENTIFY is not matched.
  EXPECT_EQ(sg_in(f.fd, identify16, 512).hdr.status, 0);
  const bytes img = test_image(65536, 5);
  const bytes first(img.begin(), img.begin() + 32768);
  const bytes second(img.begin() + 32768, img.end());
  EXPECT_EQ(decode(sg_out(f.fd, download_cdb(3, 64, 0), first).sense), (kcq{1, 0, 0x1D}));
  // The second DOWNLOAD MICROCODE fails with ERROR 10h (ID not found).
  const auto bad = sg_out(f.fd, download_cdb(3, 64, 64), second);
  EXPECT_EQ(hex_bytes(bytes(bad.sense.begin(), bad.sense.begin() + 7)), "f0 00 0b 10 51 40 40");
  EXPECT_EQ(bad.hdr.resid, 0);  // libata leaves resid at 0, for a refusal too
  size_t n = 0;
  ucsim_received("/dev/sg0", &n);
  EXPECT_EQ(n, 32768u);  // not carried out
  // Sent again, it completes the image.
  EXPECT_EQ(decode(sg_out(f.fd, download_cdb(3, 64, 64), second).sense), (kcq{1, 0, 0x1D}));
  ucsim_received("/dev/sg0", &n);
  EXPECT_EQ(n, 65536u);
}

// A SAT layer that reports the residual reports it for a faulted ATA error
// answer as well: nothing was transferred.
TEST(Faults, AtaErrorAnswerKeepsTheSatLayersResidual) {
  load({{"drives",
         {{{"path", "/dev/sg0"},
           {"kind", "ata"},
           {"sat", {{"style", "sat-descriptor"}}},
           {"faults", {{{"ata_command", "0x92"}, {"ata_error", 4}}}}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  const auto r = sg_out(f.fd, download_cdb(3, 64, 0), test_image(32768, 6));
  EXPECT_EQ(decode(r.sense), (kcq{0x0B, 0, 0}));
  EXPECT_EQ(r.hdr.resid, 32768);
}

TEST(Faults, FaultedWriteBufferChangesNothing) {
  load({{"drives",
         {{{"path", "/dev/sg0"},
           {"inquiry", {{"revision", "R001"}}},
           {"accept", {{{"size", 1024}, {"new_inquiry_revision", "R002"}}}},
           {"faults", {{{"opcode", "0x3b"}, {"host_status", 8}}}}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  const auto r = sg_out(f.fd, write_buffer_cdb(5, 0, 1024), test_image(1024, 1));
  EXPECT_EQ(r.hdr.host_status, 8);
  EXPECT_EQ(r.hdr.resid, 0);
  EXPECT_EQ(text(sg_in(f.fd, inquiry_cdb(0, 0, 96), 96).data, 32, 4), "R001");
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);
}

// What the kernel's midlayer does with an answer before sg hands it on:
// BUSY and TASK SET FULL are dispatched again while the target keeps giving
// them, a target that never answers ends in DID_TIME_OUT at the command's
// timeout, and the error handler that DID_TIME_OUT starts on a WRITE BUFFER
// leaves no sense behind.
TEST(Faults, MidlayerRetriesTimeoutsAndTheErrorHandler) {
  struct row {
    const char* name;
    json fault;
    bytes cdb;
    unsigned timeout_ms;
    int status, host_status, driver_status;
    std::string sense;
    int dispatches;  // 0: the log line has none (one dispatch)
    bool waits;      // the answer takes the command's timeout
  };
  const bytes wb = write_buffer_cdb(5, 0, 1024);
  const std::string zero_sense = "70 00 00 00 00 00 00 0a 00 00 00 00 00 00 00 00 00 00";
  const row rows[] = {
      {"busy twice",
       {{"opcode", 0}, {"count", 2}, {"status", 8}},
       tur,
       5000,
       0,
       0,
       0,
       "",
       3,
       false},
      {"task set full once", {{"opcode", 0}, {"status", "0x28"}}, tur, 5000, 0, 0, 0, "", 2, false},
      {"busy for ever",
       {{"opcode", 0}, {"count", 0}, {"status", 8}},
       tur,
       300,
       8,
       0,
       0,
       "",
       0,
       true},
      {"never completes",
       {{"opcode", 0}, {"never_completes", true}},
       tur,
       300,
       0,
       3,
       0,
       "",
       0,
       true},
      {"time-out from the adapter on TEST UNIT READY keeps its sense",
       {{"opcode", 0}, {"host_status", 3}, {"status", 0}, {"sense", {{"key", 0}}}},
       tur,
       5000,
       0,
       3,
       8,
       zero_sense,
       0,
       false},
      {"time-out from the adapter on WRITE BUFFER: the error handler clears its sense",
       {{"opcode", "0x3b"}, {"host_status", 3}, {"status", 0}, {"sense", {{"key", 0}}}},
       wb,
       5000,
       0,
       3,
       0,
       "",
       0,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}, {"faults", {r.fault}}}}}});
    fd_guard f(open_dev("/dev/sg0"));
    const auto t0 = std::chrono::steady_clock::now();
    const bool out = r.cdb[0] == 0x3b;
    const auto res = out ? sg(f.fd, r.cdb, SG_DXFER_TO_DEV, 0, test_image(1024, 1), r.timeout_ms)
                         : sg(f.fd, r.cdb, SG_DXFER_NONE, 0, {}, r.timeout_ms);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_EQ(res.rc, 0);
    EXPECT_EQ(res.hdr.status, r.status);
    EXPECT_EQ(res.hdr.host_status, r.host_status);
    EXPECT_EQ(res.hdr.driver_status, r.driver_status);
    EXPECT_EQ(hex_bytes(res.sense), r.sense);
    EXPECT_EQ(res.hdr.resid, 0);
    if (r.waits) {
      EXPECT_GE(ms, r.timeout_ms);
    }
    const auto log = take_log();
    ASSERT_FALSE(log.empty());
    if (r.dispatches == 0) {
      EXPECT_FALSE(log.back().contains("dispatches")) << log.back().dump();
    } else {
      EXPECT_EQ(log.back().value("dispatches", 0), r.dispatches);
    }
  }
}

// The error handler's TEST UNIT READY, sent for a WRITE BUFFER that timed
// out at the host adapter, takes the drive's pending unit attention, whose
// sense then comes back with the DID_TIME_OUT; the drive has none left.
TEST(Faults, ErrorHandlerTakesThePendingUnitAttention) {
  load({{"drives",
         {{{"path", "/dev/sg0"},
           {"accept", json::array()},
           {"unit_attentions", {{{"asc", "0x3f"}, {"ascq", "0x16"}}}},
           {"faults", {{{"opcode", "0x3b"}, {"host_status", 3}}}}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  const auto r = sg_out(f.fd, write_buffer_cdb(5, 0, 1024), test_image(1024, 1));
  EXPECT_EQ(r.hdr.host_status, 3);
  EXPECT_EQ(r.hdr.status, 0);
  EXPECT_EQ(r.hdr.driver_status, 8);
  EXPECT_EQ(decode(r.sense), (kcq{6, 0x3f, 0x16}));
  // The handler's command is not a dispatch of the program's.
  const auto log = take_log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const json& e) { return e.value("event", "") == "sg_io"; }),
            1);
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);
}

}  // namespace
