// The SCSI target model: INQUIRY data and VPD pages as SPC lays them out,
// unknown operation codes, unit attentions, sense formats.
#include "sg_test_util.h"

namespace {

using namespace simtest;
using nlohmann::json;

json scsi_fixture() {
  return {{"drives",
           {{{"path", "/dev/sg0"},
             {"inquiry", {{"vendor", "ACME"}, {"product", "KV4000"}, {"revision", "A1"}}},
             {"serial", "ZA1B2C3D4E5F6G7H8I9J0K"}},
            {{"path", "/dev/sg1"},
             {"kind", "ata"},
             {"identify",
              {{"model", "KV2000 SIMULATED SATA DISK"},
               {"serial", "S1234567"},
               {"firmware", "KV010203"}}}},
            {{"path", "/dev/sg2"}, {"kind", "ata"}, {"identify", {{"firmware", "AB12"}}}}}}};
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
  fx["drives"].push_back({{"path", "/dev/sg3"}, {"serial", "ABCDEFGH"}, {"serial_length", 0}});
  fx["drives"].push_back({{"path", "/dev/sg4"}, {"serial", "ABC"}, {"serial_length", 30}});
  fx["drives"].push_back({{"path", "/dev/sg5"}, {"vpd_pages", {0, 0x83}}});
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
  fx["drives"].push_back(
      {{"path", "/dev/sg6"}, {"sense_format", "descriptor"}, {"vpd_pages", {0, 0x80}}});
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
