// One download by a sender of the product (WRITE BUFFER or DOWNLOAD
// MICROCODE) against an in-process simulated drive at /dev/sg0, with the
// checks every download plan shares: the result, both streams, the CDBs in
// order, every transfer going to the device with the download timeout, and
// the image the drive ended up with. Tests that include this link ucp_sg
// and ucsim.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sg/sg.h"
#include "support/capture.h"
#include "support/harness.h"
#include "support/image.h"
#include "support/sim_inprocess.h"

struct plan_expect {
  int rc = 0;
  std::vector<std::string> cdbs{};
  std::string out{};
  std::string err{};
  bool drive_has_image = false;  // the drive received exactly the image
};

// Sends a test_image of `len` bytes with send(fd, image) to a drive of
// `kind` ("scsi", "ata") with the fixture keys `drive` (JSON members, not
// empty), checks the outcome against `want` and returns the logged sg_io
// lines for the caller's own checks.
inline std::vector<nlohmann::json> run_download_plan(
    const std::string& kind, const std::string& drive, std::uint32_t len,
    const std::function<int(int fd, const std::uint8_t* image)>& send, const plan_expect& want) {
  const std::string fixture =
      R"({"drives": [{"path": "/dev/sg0", "kind": ")" + kind + R"(", )" + drive + "}]}";
  if (const ::testing::AssertionResult loaded = sim_inprocess::load(fixture); !loaded) {
    ADD_FAILURE() << loaded.message();
    return {};
  }
  const int fd = get_sg_fd("/dev/sg0");
  if (fd < 0) {
    ADD_FAILURE() << "no handle on /dev/sg0";
    return {};
  }
  sim_inprocess::take_log();
  const std::vector<std::uint8_t> image = test_image(len);
  int rc = 0;
  const test_capture::output out = test_capture::capture([&] { rc = send(fd, image.data()); });
  release_sg_fd(fd);

  EXPECT_EQ(rc, want.rc);
  EXPECT_EQ(out.out, want.out);
  EXPECT_EQ(out.err, want.err);
  const std::vector<nlohmann::json> log = sim_inprocess::take_sg_io();
  EXPECT_TRUE(cdbs_are(sim_inprocess::cdbs_of(log), want.cdbs));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "transfer " << i);
    EXPECT_EQ(log[i].value("dir", ""), "to_dev");
    EXPECT_EQ(log[i].value("timeout", 0), 120000);
  }
  if (want.drive_has_image) {
    EXPECT_TRUE(sim_inprocess::received("/dev/sg0") == image);
  }
  return log;
}
