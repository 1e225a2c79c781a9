// The SCSI target model: INQUIRY data and VPD pages as SPC lays them out,
// unknown operation codes, unit attentions, sense formats.
#include <sys/file.h>

#include <chrono>
#include <filesystem>

#include "sg_test_util.h"
#include "support/drives.h"
#include "support/harness.h"

namespace {

using namespace simtest;
using nlohmann::json;

// sg0 and sg2 give only what the layout checks read, the rest at the
// simulator's defaults: no "kind" (a SCSI drive), no model or serial.
json scsi_fixture() {
  return sim_fixture(
      {{{"path", "/dev/sg0"},
        {"accept", json::array()},
        {"inquiry", {{"vendor", "ACME"}, {"product", "KV4000"}, {"revision", "A1"}}},
        {"serial", "ZA1B2C3D4E5F6G7H8I9J0K"}},
       sata_drive(
           "/dev/sg1",
           {.model = "KV2000 SIMULATED SATA DISK", .serial = "S1234567", .firmware = "KV010203"}),
       {{"path", "/dev/sg2"}, {"kind", "ata"}, {"identify", {{"firmware", "AB12"}}}}});
}

TEST(ScsiTarget, StandardInquiryLayout) {
  load(scsi_fixture());
  struct row {
    const char* dev;
    std::string ids;  // bytes 8-35
    int version;
  };
  const row rows[] = {
      {"/dev/sg0", "ACME    KV4000          A1  ", 0x07},
      // libata: vendor ATA, first 16 model characters, last 4 of the revision.
      {"/dev/sg1", "ATA     KV2000 SIMULATED0203", 0x05},
      // ... or the first four when the last four are blank.
      {"/dev/sg2", "ATA     SIMULATED ATA DIAB12", 0x05},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dev);
    fd_guard f(open_dev(r.dev));
    const auto res = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
    ASSERT_EQ(res.rc, 0);
    EXPECT_EQ(res.hdr.status, 0);
    EXPECT_EQ(res.hdr.resid, 0);
    EXPECT_EQ(res.data[0], 0x00);       // disk
    EXPECT_EQ(res.data[2], r.version);  // VERSION
    EXPECT_EQ(res.data[3] & 0x0F, 2);   // RESPONSE DATA FORMAT
    EXPECT_EQ(res.data[4], 91);         // ADDITIONAL LENGTH: 96 bytes in all
    EXPECT_EQ(text(res.data, 8, 28), r.ids);
  }
}

TEST(ScsiTarget, InquiryAllocationLengthIsHonoured) {
  load(scsi_fixture());
  fd_guard f(open_dev("/dev/sg0"));
  struct row {
    std::uint16_t alloc;
    std::size_t buffer;
    std::uint32_t moved;
  };
  const row rows[] = {{36, 96, 36},   {96, 96, 96}, {255, 255, 96},
                      {300, 300, 96}, {0, 96, 0},   {96, 40, 40}};
  for (const auto& r : rows) {
    SCOPED_TRACE("alloc " + std::to_string(r.alloc) + " buffer " + std::to_string(r.buffer));
    const auto res = sg_in(f.fd, inquiry_cdb(0, 0, r.alloc), r.buffer);
    ASSERT_EQ(res.rc, 0);
    EXPECT_EQ(res.hdr.status, 0);
    EXPECT_EQ(res.hdr.resid, static_cast<int>(r.buffer - r.moved));
    if (r.moved < r.buffer) {
      EXPECT_EQ(res.data[r.moved], 0xEE);  // untouched
    }
    if (r.moved > 8) {
      EXPECT_EQ(text(res.data, 8, 4), "ACME");
    }
  }
}

TEST(ScsiTarget, VitalProductDataPages) {
  json fx = scsi_fixture();
  fx["drives"].push_back({{"path", "/dev/sg3"},
                          {"accept", json::array()},
                          {"serial", "ABCDEFGH"},
                          {"serial_length", 0}});
  fx["drives"].push_back(
      {{"path", "/dev/sg4"}, {"accept", json::array()}, {"serial", "ABC"}, {"serial_length", 30}});
  fx["drives"].push_back(
      {{"path", "/dev/sg5"}, {"accept", json::array()}, {"vpd_pages", {0, 0x83}}});
  load(fx);
  struct row {
    const char* dev;
    std::uint8_t page;
    bytes header;      // bytes 0-3
    std::string body;  // from byte 4
  };
  const row rows[] = {
      {"/dev/sg0", 0x00, {0, 0, 0, 3}, std::string("\x00\x80\x83", 3)},
      {"/dev/sg0", 0x80, {0, 0x80, 0, 22}, "ZA1B2C3D4E5F6G7H8I9J0K"},
      {"/dev/sg1", 0x80, {0, 0x80, 0, 20}, "S1234567            "},  // libata: 20 characters
      {"/dev/sg3", 0x80, {0, 0x80, 0, 0}, "ABCDEFGH"},
      {"/dev/sg4", 0x80, {0, 0x80, 0, 30}, std::string("ABC") + std::string(27, '\0')},
      {"/dev/sg5", 0x00, {0, 0, 0, 2}, std::string("\x00\x83", 2)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.dev) + " page " + std::to_string(r.page));
    fd_guard f(open_dev(r.dev));
    const auto res = sg_in(f.fd, inquiry_cdb(1, r.page, 96), 96);
    ASSERT_EQ(res.rc, 0);
    EXPECT_EQ(res.hdr.status, 0);
    EXPECT_EQ(bytes(res.data.begin(), res.data.begin() + 4), r.header);
    EXPECT_EQ(text(res.data, 4, r.body.size()), r.body);
    EXPECT_EQ(res.hdr.resid, static_cast<int>(96 - 4 - r.body.size()));
  }
}

TEST(ScsiTarget, InvalidInquiryFieldsAndUnknownOperationCodes) {
  json fx = scsi_fixture();
  fx["drives"].push_back({{"path", "/dev/sg6"},
                          {"accept", json::array()},
                          {"sense_format", "descriptor"},
                          {"vpd_pages", {0, 0x80}}});
  load(fx);
  struct row {
    const char* dev;
    bytes cdb;
    bytes sense;
  };
  const row rows[] = {
      // Unsupported page: INVALID FIELD IN CDB, field pointer byte 2 (SKSV, C/D).
      {"/dev/sg0",
       inquiry_cdb(1, 0xB0, 96),
       {0x70, 0, 5, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0, 0, 0xC0, 0, 2}},
      // A page code without EVPD.
      {"/dev/sg0",
       inquiry_cdb(0, 0x80, 96),
       {0x70, 0, 5, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0, 0, 0xC0, 0, 2}},
      // Unknown operation code: INVALID COMMAND OPERATION CODE.
      {"/dev/sg0",
       {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0},
       {0x70, 0, 5, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}},
      // A SCSI disk knows no ATA PASS-THROUGH.
      {"/dev/sg0", identify16, {0x70, 0, 5, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}},
      {"/dev/sg0", identify12, {0x70, 0, 5, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}},
      // Descriptor format, with the sense-key specific descriptor.
      {"/dev/sg6",
       inquiry_cdb(1, 0x83, 96),
       {0x72, 5, 0x24, 0, 0, 0, 0, 8, 0x02, 0x06, 0, 0, 0xC0, 0, 2, 0}},
      {"/dev/sg6", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x72, 5, 0x20, 0, 0, 0, 0, 0}},
      // libata answers WRITE BUFFER as unknown.
      {"/dev/sg1",
       write_buffer_cdb(5, 0, 0),
       {0x70, 0, 5, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.dev) + " " + hex_bytes(r.cdb));
    fd_guard f(open_dev(r.dev));
    const auto res = sg_in(f.fd, r.cdb, 96);
    ASSERT_EQ(res.rc, 0);
    EXPECT_EQ(res.hdr.status, 0x02);
    EXPECT_EQ(res.hdr.masked_status, 0x01);
    EXPECT_EQ(res.hdr.driver_status, 0x08);
    EXPECT_EQ(res.hdr.info & SG_INFO_CHECK, SG_INFO_CHECK);
    EXPECT_EQ(hex_bytes(res.sense), hex_bytes(r.sense));
    EXPECT_EQ(res.data[0], 0xEE);  // no data
  }
}

TEST(ScsiTarget, UnitAttentionIsReportedOnceAndTheCommandIsNotCarriedOut) {
  json fx = scsi_fixture();
  fx["drives"][0]["unit_attentions"] = {{{"asc", "0x29"}, {"ascq", 0}},
                                        {{"asc", "0x2A"}, {"ascq", 9}}};
  fx["drives"][0]["accept"] = {{{"size", 512}}};
  load(fx);
  fd_guard f(open_dev("/dev/sg0"));
  // INQUIRY and unknown operation codes leave it pending.
  EXPECT_EQ(sg_in(f.fd, inquiry_cdb(0, 0, 96), 96).hdr.status, 0);
  EXPECT_EQ(decode(sg_none(f.fd, {0xC0, 0, 0, 0, 0, 0}).sense), (kcq{5, 0x20, 0}));
  // WRITE BUFFER gets the first one and is not carried out.
  const auto wb = sg_out(f.fd, write_buffer_cdb(5, 0, 512), test_image(512, 1));
  EXPECT_EQ(decode(wb.sense), (kcq{6, 0x29, 0}));
  size_t got = 99;
  ucsim_received("/dev/sg0", &got);
  EXPECT_EQ(got, 0u);
  // REQUEST SENSE returns (and clears) the second.
  const auto rs = sg_in(f.fd, {0x03, 0, 0, 0, 252, 0}, 252);
  EXPECT_EQ(rs.hdr.status, 0);
  EXPECT_EQ(decode(rs.data), (kcq{6, 0x2A, 9}));
  EXPECT_EQ(rs.hdr.resid, 252 - 18);
  // Nothing left.
  const auto t = sg_none(f.fd, tur);
  EXPECT_EQ(t.hdr.status, 0);
  EXPECT_TRUE(t.sense.empty());
  const auto rs2 = sg_in(f.fd, {0x03, 1, 0, 0, 252, 0}, 252);  // DESC: descriptor format
  EXPECT_EQ(rs2.data[0], 0x72);
  EXPECT_EQ(decode(rs2.data), (kcq{0, 0, 0}));
}

TEST(ScsiTarget, SenseIsCappedAtMxSbLenAndDataPhaseMismatchIsAHostError) {
  load(scsi_fixture());
  fd_guard f(open_dev("/dev/sg0"));
  std::uint8_t cdb[6] = {0x12, 1, 0xB0, 0, 96, 0};
  std::uint8_t sense[32];
  std::memset(sense, 0xAA, sizeof sense);
  std::uint8_t buf[96];
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.cmd_len = 6;
  h.cmdp = cdb;
  h.dxferp = buf;
  h.dxfer_len = 96;
  h.mx_sb_len = 8;
  h.sbp = sense;
  ASSERT_EQ(ioctl(f.fd, SG_IO, &h), 0);
  EXPECT_EQ(h.sb_len_wr, 8);
  EXPECT_EQ(sense[8], 0xAA);
  // INQUIRY with a data-out buffer.
  const auto res = sg(f.fd, inquiry_cdb(0, 0, 96), SG_DXFER_TO_DEV, 96, bytes(96, 0));
  EXPECT_EQ(res.rc, 0);
  EXPECT_EQ(res.hdr.host_status, 0x07);
  EXPECT_EQ(res.hdr.status, 0);
  EXPECT_TRUE(res.sense.empty());
  // No data buffer at all: GOOD, nothing moved.
  const auto none = sg_none(f.fd, inquiry_cdb(0, 0, 96));
  EXPECT_EQ(none.hdr.status, 0);
  EXPECT_EQ(none.hdr.resid, 0);
}

}  // namespace

namespace {

using namespace simtest;
using nlohmann::json;

// An MMC drive without a disc: INQUIRY answers (RMB set), TEST UNIT READY,
// WRITE BUFFER and A1h (BLANK) are NOT READY, MEDIUM NOT PRESENT, and every
// BLANK is logged; ATA PASS-THROUGH(16) is an unknown operation code to a
// SCSI CD drive.
TEST(MmcDrive, NoDiscAndBlankLogged) {
  load({{"drives", {{{"path", "/dev/sg0"}, {"device_type", 5}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  take_log();
  const auto inq = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
  EXPECT_EQ(inq.data[0], 0x05);
  EXPECT_EQ(inq.data[1], 0x80);
  EXPECT_EQ(text(inq.data, 16, 16), "SIMULATED DVD   ");
  const kcq no_disc{0x02, 0x3A, 0x00};
  EXPECT_EQ(decode(sg_none(f.fd, tur).sense), no_disc);
  EXPECT_EQ(decode(sg_out(f.fd, write_buffer_cdb(5, 0, 512), bytes(512, 1)).sense), no_disc);
  EXPECT_TRUE(take_log("blank").empty());
  EXPECT_EQ(decode(sg_in(f.fd, identify12_ck, 512).sense), no_disc);
  const std::vector<json> blank = take_log("blank");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].value("dev", ""), "/dev/sg0");
  EXPECT_EQ(blank[0].value("blanking_type", -1), 0);  // byte 1 = 08h: type 0, IMMED clear
  EXPECT_EQ(blank[0].value("immed", true), false);
  EXPECT_EQ(decode(sg_in(f.fd, identify16, 512).sense), (kcq{0x05, 0x20, 0x00}));
}

// An ATAPI drive behind libata: ATA PASS-THROUGH(16) is libata's, and the
// device aborts IDENTIFY DEVICE; Linux 6.1 answers CHECK CONDITION, 6.12
// GOOD with the abort's registers in SAT's fixed layout. Nothing comes, and
// no residual count is reported.
TEST(MmcDrive, AtapiBehindLibata) {
  load({{"drives",
         {{{"path", "/dev/sg0"}, {"kind", "atapi"}, {"sat", {{"style", "libata-6.1"}}}},
          {{"path", "/dev/sg1"}, {"kind", "atapi"}, {"sat", {{"style", "libata-6.10"}}}}}}});
  fd_guard old_kernel(open_dev("/dev/sg0"));
  const auto a = sg_in(old_kernel.fd, identify16, 512);
  EXPECT_EQ(a.hdr.status, 0x02);
  ASSERT_EQ(a.sense.size(), 18u);
  EXPECT_EQ(a.sense[0], 0xF0);
  EXPECT_EQ(a.sense[2], 0x05);
  EXPECT_EQ(a.sense[12], 0x24);
  EXPECT_EQ(a.sense[4], 0x00);  // no registers
  EXPECT_EQ(a.hdr.resid, 0);
  fd_guard new_kernel(open_dev("/dev/sg1"));
  const auto b = sg_in(new_kernel.fd, identify16, 512);
  EXPECT_EQ(b.hdr.status, 0x00);
  ASSERT_EQ(b.sense.size(), 18u);
  EXPECT_EQ(hex_bytes(bytes(b.sense.begin(), b.sense.begin() + 13)),
            "f0 00 05 04 41 00 01 0a 00 01 14 eb 24");
  EXPECT_EQ(b.hdr.resid, 0);
  EXPECT_EQ(b.data, bytes(512, 0xEE));  // nothing transferred
  EXPECT_EQ(sg_in(new_kernel.fd, inquiry_cdb(0, 0, 96), 96).data[0], 0x05);
}

// The sg driver's reserve buffer: a data-in command gets the whole requested
// length back, the bytes the device did not send being those of an earlier
// command on the descriptor (zero on a fresh one).
TEST(ScsiTarget, StaleReserveBuffer) {
  load({{"drives",
         {{{"path", "/dev/sg0"},
           {"accept", json::array()},
           {"vpd_pages", {0}},
           {"stale_reserve_buffer", true}},
          {{"path", "/dev/sg1"}, {"accept", json::array()}, {"vpd_pages", {0}}}}}});
  fd_guard stale(open_dev("/dev/sg0"));
  const auto first = sg_in(stale.fd, inquiry_cdb(1, 0x80, 96), 96);
  EXPECT_EQ(decode(first.sense).key, 0x05);
  EXPECT_EQ(first.data, bytes(96, 0));  // a fresh reserve buffer is zeroed
  const auto inq = sg_in(stale.fd, inquiry_cdb(0, 0, 96), 96);
  const auto refused = sg_in(stale.fd, inquiry_cdb(1, 0x80, 96), 96);
  EXPECT_EQ(decode(refused.sense).key, 0x05);
  EXPECT_EQ(refused.data, inq.data);
  fd_guard plain(open_dev("/dev/sg1"));
  sg_in(plain.fd, inquiry_cdb(0, 0, 96), 96);
  EXPECT_EQ(sg_in(plain.fd, inquiry_cdb(1, 0x80, 96), 96).data, bytes(96, 0xEE));
}

// A fault that only delays: the command is carried out, late.
TEST(Faults, DelayOnlyFaultCarriesTheCommandOut) {
  load(
      {{"drives",
        {{{"path", "/dev/sg0"},
          {"accept", json::array()},
          {"faults", json::array({{{"opcode", "0x12"}, {"occurrence", 2}, {"delay_ms", 50}}})}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  const auto first = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
  const auto start = std::chrono::steady_clock::now();
  const auto second = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(second.hdr.status, 0);
  EXPECT_EQ(second.data, first.data);
  const std::vector<json> log = take_log();
  ASSERT_EQ(log.size(), 4u);  // open, the first INQUIRY, the delay, the second INQUIRY
  EXPECT_EQ(log[1]["event"], "sg_io");
  EXPECT_EQ(log[1]["seq"], 1);
  // The wait is logged as it begins, while the second command is in flight.
  const json& delay = log[2];
  EXPECT_EQ(delay["event"], "delay");
  EXPECT_EQ(delay["dev"], "/dev/sg0");
  EXPECT_EQ(delay["seq"], 2);
  EXPECT_EQ(delay["cdb"], "12 00 00 00 60 00");
  EXPECT_EQ(delay["delay_ms"], 50);
  const json& late = log[3];
  EXPECT_EQ(late["event"], "sg_io");
  EXPECT_EQ(late["seq"], 2);
  EXPECT_FALSE(late.contains("fault"));
  const auto called = late["start_us"].get<std::uint64_t>();
  const auto done = late["time_us"].get<std::uint64_t>();
  EXPECT_GE(delay["time_us"].get<std::uint64_t>(), called);
  EXPECT_LE(delay["time_us"].get<std::uint64_t>(), done);
  EXPECT_GE(done - called, 50000u) << "the log's times show the wait";
  EXPECT_LE(log[1]["time_us"].get<std::uint64_t>(), called);
}

// UCSIM_NODE_DIR: one node file per drive, so flock contends as on the real
// node between two opens (of one process or of two); without it every open
// has a node of its own.
TEST(Interception, DeviceNodesShareTheirLocks) {
  load({{"drives",
         {{{"path", "/dev/sg0"}, {"accept", json::array()}},
          {{"path", "/dev/sg1"}, {"accept", json::array()}}}}});
  const auto try_lock = [](int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; };
  {
    fd_guard a(open_dev("/dev/sg0"));
    fd_guard b(open_dev("/dev/sg0"));
    EXPECT_TRUE(try_lock(a.fd));
    EXPECT_TRUE(try_lock(b.fd));  // private nodes
  }
  const std::string dir = testing::TempDir() + "/ucsim-nodes";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(setenv("UCSIM_NODE_DIR", dir.c_str(), 1), 0);
  {
    fd_guard a(open_dev("/dev/sg0"));
    fd_guard b(open_dev("/dev/sg0"));
    fd_guard other(open_dev("/dev/sg1"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/sg0.node"));
    EXPECT_TRUE(try_lock(a.fd));
    EXPECT_FALSE(try_lock(b.fd));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(try_lock(other.fd));
  }
  fd_guard again(open_dev("/dev/sg0"));
  EXPECT_TRUE(try_lock(again.fd)) << "the lock went with the last descriptor";
  unsetenv("UCSIM_NODE_DIR");
}

}  // namespace
