// The SAT layer and the ATA drive: both pass-through forms parsed field by
// field, the checks libata makes, CK_COND answers, ATA errors in every
// style, IDENTIFY data and its vendor form.
#include "build_config.h"
#include "sg_test_util.h"
#include "support/drives.h"
#include "support/harness.h"
#include "support/vendor_form.h"

namespace {

using namespace simtest;
using nlohmann::json;

// The KV2000 drive with Trusted Computing and both capacities, which the
// IDENTIFY layout checks read.
json ata_drive(const std::string& path) {
  // 268435455 is 0FFFFFFFh, the largest value 28 bits can hold, while 3907029168 needs 32. The two
  // capacities therefore differ, and a check that reads the wrong field fails.
  return with(sata_drive(path, {.model = "KV2000 SIMULATED",
                                .serial = "S1234567",
                                .firmware = "KV010203",
                                .trusted = true}),
              {{"identify", {{"sectors48", 3907029168ull}, {"sectors28", 268435455}}}});
}

void load_one(const json& drive) {
  load(sim_fixture({drive}));
}

TEST(SatLayer, IdentifyDataHasTheStandardLayout) {
  json d = ata_drive("/dev/sg0");
  // A marker of true puts UCODEPUSH_VENDOR_MARKER at byte 275; the next test gives a string
  // instead and gets that byte value.
  d["identify"]["marker"] = true;
  load_one(d);
  fd_guard f(open_dev("/dev/sg0"));
  const auto r = sg_in(f.fd, identify16, 512);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.hdr.status, 0);
  const bytes& id = r.data;
  EXPECT_EQ(id[0] | id[1] << 8, 0x0040);
  // Offsets are in bytes, so word 10 is byte 20, word 23 is byte 46 and word 27 is byte 54. The
  // texts are padded with spaces to the field width: 8 characters of serial and 12 spaces make 20.
  EXPECT_EQ(ata_text(id, 20, 20), "S1234567            ");
  EXPECT_EQ(ata_text(id, 46, 8), "KV010203");
  EXPECT_EQ(ata_text(id, 54, 40), "KV2000 SIMULATED                        ");
  EXPECT_EQ(id[96] & 1, 1);                              // word 48 bit 0: Trusted Computing
  EXPECT_EQ((id[166] | id[167] << 8) & 0x0400, 0x0400);  // word 83 bit 10: 48-bit
  std::uint64_t s48 = 0;
  // Words 100-103 hold the 48-bit capacity, low byte first, so the loop goes down from byte 207 to
  // byte 200. The test i-- > 0 compares before it decrements, which lets an unsigned index reach 0
  // and stop.
  for (std::size_t i = 8; i-- > 0;) s48 = s48 << 8 | id[200 + i];
  EXPECT_EQ(s48, 3907029168ull);
  // Words 60-61, low byte first. The top byte is 0Fh here, so the shift by 24 stays within a
  // signed int; a capacity of 80000000h or more would need an unsigned type.
  EXPECT_EQ(id[120] | id[121] << 8 | id[122] << 16 | id[123] << 24, 268435455);
  EXPECT_EQ(id[275], UCODEPUSH_VENDOR_MARKER);
  // Word 255: signature and checksum (ACS: the byte sum is zero).
  EXPECT_EQ(id[510], 0xA5);
  // The 8-bit sum wraps modulo 256. It takes in the signature at byte 510 and the checksum at byte
  // 511, so it comes to zero only if the checksum is the negated sum of the 511 bytes before it.
  std::uint8_t sum = 0;
  for (auto b : id) sum = static_cast<std::uint8_t>(sum + b);
  EXPECT_EQ(sum, 0);
  // The 12-byte form returns the same data.
  EXPECT_EQ(sg_in(f.fd, identify12, 512).data, id);
}

TEST(SatLayer, IdentifyRawOverridesAndFlags) {
  json d = ata_drive("/dev/sg0");
  d["identify"]["trusted"] = false;
  d["identify"]["lba48"] = false;
  d["identify"]["marker"] = "0x12";
  // The keys are decimal byte offsets, not word numbers: "54" covers bytes 54-59, the start of the
  // model text, and "0" covers both bytes of word 0. The bytes land in the order written, without
  // the swap that ATA text has.
  d["identify"]["raw"] = {{"54", "20 20 0c 41 00 42"}, {"0", "7a 04"}};
  load_one(d);
  fd_guard f(open_dev("/dev/sg0"));
  const bytes id = sg_in(f.fd, identify16, 512).data;
  EXPECT_EQ(hex_bytes(bytes(id.begin() + 54, id.begin() + 60)), "20 20 0c 41 00 42");
  EXPECT_EQ(id[0], 0x7A);
  EXPECT_EQ(id[1], 0x04);
  EXPECT_EQ(id[96] & 1, 0);
  EXPECT_EQ((id[166] | id[167] << 8) & 0x0400, 0);
  EXPECT_EQ(id[275], 0x12);
  std::uint8_t sum = 0;
  for (auto b : id) sum = static_cast<std::uint8_t>(sum + b);
  EXPECT_EQ(sum, 0);  // recomputed after the overrides
}

// One pass-through command and the answer it must get. The device is kept beside it in the table,
// since the same CDB is expected to pass on one drive and fail on another.
struct pt_case {
  const char* name;
  bytes cdb;
  int dir;
  std::size_t len;
  int status;      // SCSI status expected
  kcq sense;       // when CHECK CONDITION
  // Last and with a default, so that a row can leave it out. The mark for "not checked" is -1
  // because 0 is a real pointer: the short ATA_16 CDB is reported at byte 0.
  int field = -1;  // sense-key specific field pointer, -1: not checked
};

TEST(SatLayer, PassThroughFieldsAreCheckedAsLibataChecksThem) {
  json d = ata_drive("/dev/sg0");
  json strict = ata_drive("/dev/sg1");
  // Strict mode compares the length the CDB gives with the buffer. identify12 has count 1 with
  // BYT_BLOK 0, which is 1 byte against 512 and is refused here, though sg0 takes it; identify16
  // asks for 1 block, so 512 passes and 1024 does not.
  strict["sat"] = {{"length_check", "strict"}};
  json no16 = ata_drive("/dev/sg2");
  // Switching off one form must leave the other working; the ATA_12 row for sg2 checks that.
  no16["sat"] = {{"pt16", false}};
  json no12 = ata_drive("/dev/sg3");
  no12["sat"] = {{"pt12", false}};
  load({{"drives", {d, strict, no16, no12}}});
  const kcq invalid{5, 0x24, 0};
  const kcq opcode{5, 0x20, 0};
  const bytes pio_in_16 = identify16;
  // Byte 1 holds the protocol in bits 4-1: 08h is 4 (PIO Data-In), 06h is 3 (non-data), 18h is 12,
  // and 28h is 4 with MULTIPLE_COUNT 1 above it. In byte 2, 0Eh is T_DIR in (08h), BYT_BLOK (04h)
  // and T_LENGTH 2; 0Ch thus has T_LENGTH 0 and 06h has T_DIR out. The last number in a refused
  // row is the CDB byte at fault, such as 9 for the command in the 12-byte form.
  const std::vector<std::pair<const char*, pt_case>> rows = {
      {"/dev/sg0", {"identify 16", pio_in_16, SG_DXFER_FROM_DEV, 512, 0, {}}},
      {"/dev/sg0",
       {"identify 12, BYT_BLOK 0 (libata ignores the count)",
        identify12,
        SG_DXFER_FROM_DEV,
        512,
        0,
        {}}},
      {"/dev/sg0",
       {"protocol 0 (hard reset)",
        {0x85, 0x00, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0},
        SG_DXFER_FROM_DEV,
        512,
        2,
        invalid,
        1}},
      {"/dev/sg0",
       {"protocol 12 (NCQ)",
        {0xA1, 0x18, 0x0E, 0, 1, 0, 0, 0, 0x40, 0xEC, 0, 0},
        SG_DXFER_FROM_DEV,
        512,
        2,
        invalid,
        1}},
      {"/dev/sg0",
       {"T_LENGTH 0 with data",
        {0xA1, 0x08, 0x0C, 0, 1, 0, 0, 0, 0x40, 0xEC, 0, 0},
        SG_DXFER_FROM_DEV,
        512,
        2,
        invalid,
        2}},
      {"/dev/sg0",
       {"T_DIR out for PIO Data-In",
        {0xA1, 0x08, 0x06, 0, 1, 0, 0, 0, 0x40, 0xEC, 0, 0},
        SG_DXFER_FROM_DEV,
        512,
        2,
        invalid,
        2}},
      {"/dev/sg0",
       {"host buffer out for PIO Data-In", identify12, SG_DXFER_TO_DEV, 512, 2, invalid, 2}},
      {"/dev/sg0",
       {"MULTIPLE_COUNT on IDENTIFY",
        {0xA1, 0x28, 0x0E, 0, 1, 0, 0, 0, 0x40, 0xEC, 0, 0},
        SG_DXFER_FROM_DEV,
        512,
        2,
        invalid,
        1}},
      {"/dev/sg0",
       {"SET FEATURES XFER",
        {0xA1, 0x06, 0x00, 0x03, 0x46, 0, 0, 0, 0x40, 0xEF, 0, 0},
        SG_DXFER_NONE,
        0,
        2,
        invalid,
        3}},
      {"/dev/sg0",
       {"TPM command",
        {0xA1, 0x06, 0x00, 0, 0, 0, 0, 0, 0x40, 0x5C, 0, 0},
        SG_DXFER_NONE,
        0,
        2,
        invalid,
        9}},
      {"/dev/sg0",
       {"PIO Data-In IDENTIFY with no buffer", identify12, SG_DXFER_NONE, 0, 2, invalid, 2}},
      {"/dev/sg0",
       {"cdb too short for ATA_16", bytes(identify16.begin(), identify16.begin() + 12),
        SG_DXFER_FROM_DEV, 512, 2, invalid, 0}},
      {"/dev/sg1",
       {"strict: BYT_BLOK 0 count 1 vs 512", identify12, SG_DXFER_FROM_DEV, 512, 2, invalid, 2}},
      {"/dev/sg1", {"strict: 1 block", identify16, SG_DXFER_FROM_DEV, 512, 0, {}}},
      {"/dev/sg1", {"strict: 1 block vs 1024", identify16, SG_DXFER_FROM_DEV, 1024, 2, invalid, 2}},
      {"/dev/sg2", {"no ATA_16", identify16, SG_DXFER_FROM_DEV, 512, 2, opcode}},
      {"/dev/sg2", {"ATA_12 still works", identify12, SG_DXFER_FROM_DEV, 512, 0, {}}},
      {"/dev/sg3", {"no ATA_12", identify12, SG_DXFER_FROM_DEV, 512, 2, opcode}},
      {"/dev/sg0",
       {"unknown ATA command is aborted",
        {0xA1, 0x06, 0x00, 0, 0, 0, 0, 0, 0x40, 0xB0, 0, 0},
        SG_DXFER_NONE,
        0,
        2,
        {0x0B, 0, 0}}},
  };
  for (const auto& [dev, c] : rows) {
    SCOPED_TRACE(std::string(dev) + ": " + c.name);
    fd_guard f(open_dev(dev));
    // Only a data-out row hands over bytes to send, c.len zeros; the other directions pass an
    // empty vector.
    const auto r =
        sg(f.fd, c.cdb, c.dir, c.len, c.dir == SG_DXFER_TO_DEV ? bytes(c.len, 0) : bytes());
    // A refused command still gives rc 0. The refusal shows in the SCSI status and the sense data.
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.status, c.status);
    // The rows that expect GOOD are IDENTIFY commands, so the model text proves that data arrived.
    // A new GOOD row with another command would fail here.
    if (c.status == 0) {
      EXPECT_TRUE(r.sense.empty());
      EXPECT_EQ(ata_text(r.data, 54, 16), "KV2000 SIMULATED");
      continue;
    }
    EXPECT_EQ(decode(r.sense), c.sense);
    if (c.field >= 0) {
      // The size must be settled before bytes 15-17 are read. This is the fixed format; descriptor
      // sense keeps the field pointer elsewhere.
      ASSERT_EQ(r.sense.size(), 18u);
      // C0h is SKSV (80h), which makes the pointer valid, plus C/D (40h), which says it points
      // into the CDB. The pointer follows in two bytes, high byte first.
      EXPECT_EQ(r.sense[15], 0xC0);
      EXPECT_EQ(r.sense[16] << 8 | r.sense[17], c.field);
    }
  }
}

TEST(SatLayer, CkCondSuccessReturnsTheRegistersInDescriptorSense) {
  json d = ata_drive("/dev/sg0");
  json fixed610 = ata_drive("/dev/sg1");
  fixed610["sat"] = {{"style", "libata-6.10"}};
  load({{"drives", {d, fixed610}}});
  struct row {
    const char* dev;
    bytes cdb;
    std::size_t len;
    std::string sense;
  };
  // The descriptor begins at byte 8 with 09 0c; then come EXTEND at byte 10, ERROR at 11, COUNT at
  // 12-13, the LBA at 14-19, DEVICE at 20 and STATUS at 21. In the power mode row the LBA bytes 11
  // to 66 come back in the order they have in the CDB.
  const row rows[] = {
      // IDENTIFY, 12-byte, CK_COND: ERROR 0, COUNT 1, DEVICE 40, STATUS 50.
      {"/dev/sg0", identify12_ck, 512,
       "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 01 00 00 00 00 00 00 40 50"},
      // CHECK POWER MODE, 16-byte with EXTEND and CK_COND: COUNT FFh, LBA echoed.
      {"/dev/sg0",
       {0x85, 0x07, 0x20, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x40, 0xE5, 0},
       0,
       "72 01 00 1d 00 00 00 0e 09 0c 01 00 00 ff 11 22 33 44 55 66 40 50"},
      // Linux 6.10 with D_SENSE clear: fixed format, VALID, registers in 3-6.
      {"/dev/sg1", identify12_ck, 512, "f0 00 01 00 50 40 01 0a 00 00 00 00 00 1d 00 00 00 00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.dev) + " " + hex_bytes(r.cdb));
    fd_guard f(open_dev(r.dev));
    // Length 0 marks a non-data command, which is sent with no buffer.
    const auto res = r.len > 0 ? sg_in(f.fd, r.cdb, r.len) : sg_none(f.fd, r.cdb);
    ASSERT_EQ(res.rc, 0);
    // CHECK CONDITION does not mean failure here: the sense key is 1 (RECOVERED ERROR) with
    // 00h/1Dh, and the sense data is what carries the registers.
    EXPECT_EQ(res.hdr.status, 0x02);
    EXPECT_EQ(res.hdr.driver_status, 0x08);
    EXPECT_EQ(hex_bytes(res.sense), r.sense);
    if (r.len > 0) {
      EXPECT_EQ(ata_text(res.data, 46, 8), "KV010203");  // data came too
    }
  }
}

// One rejected command goes to five drives that differ only in style and sense format. The arrays
// styles and expected are matched by index, and the index is also the sg number, so a new style
// needs an entry in both at the same place.
TEST(SatLayer, AtaErrorsInEveryStyle) {
  std::vector<json> drives;
  const std::pair<const char*, const char*> styles[] = {{"libata-6.1", "fixed"},
                                                        {"libata-new", "fixed"},
                                                        {"libata-6.10", "fixed"},
                                                        {"sat-descriptor", "fixed"},
                                                        {"libata-new", "descriptor"}};
  // Counts up as the paths are made, so the drives become sg0 to sg4 and n is left at 5, the bound
  // of the loop below.
  int n = 0;
  for (const auto& [style, format] : styles) {
    json d = ata_drive("/dev/sg" + std::to_string(n++));
    d["sat"] = {{"style", style}};
    d["sense_format"] = format;
    d["vendor_form"] = "reject";
    drives.push_back(d);
  }
  load({{"drives", drives}});
  // Fixed sense has the three low LBA bytes side by side. The descriptor puts a high-order byte
  // before each of them, zero for this 12-byte command, hence the 00 between the signature bytes
  // in desc_sig.
  const std::string sig = hex_bytes(bytes{
      UCODEPUSH_VENDOR_SIGNATURE[0], UCODEPUSH_VENDOR_SIGNATURE[1], UCODEPUSH_VENDOR_SIGNATURE[2]});
  const std::string desc_sig = hex_bytes(bytes{UCODEPUSH_VENDOR_SIGNATURE[0]}) + " 00 " +
                               hex_bytes(bytes{UCODEPUSH_VENDOR_SIGNATURE[1]}) + " 00 " +
                               hex_bytes(bytes{UCODEPUSH_VENDOR_SIGNATURE[2]});
  // The registers are ERROR 04h (aborted), STATUS 51h, DEVICE 40h and COUNT 1. libata-6.1 has the
  // first four at bytes 8-11 with VALID clear (70h) and no LBA; the next two have them at bytes
  // 3-6 with VALID set (F0h). The fourth drive answers in descriptor format although its
  // sense_format is "fixed".
  const std::string expected[] = {
      "70 00 0b 00 00 00 00 0a 04 51 40 01 00 00 00 00 00 00",
      "f0 00 0b 04 51 40 01 0a 00 " + sig + " 00 00 00 00 00 00",
      "f0 00 0b 04 51 40 01 0a 00 " + sig + " 00 00 00 00 00 00",
      "72 0b 00 00 00 00 00 0e 09 0c 00 04 00 01 00 " + desc_sig + " 40 51",
      "72 0b 00 00 00 00 00 0e 09 0c 00 04 00 01 00 " + desc_sig + " 40 51",
  };
  // The vendor form of IDENTIFY (signature in LBA LOW/MID/HIGH), rejected.
  const bytes vendor = {0xA1,
                        0x08,
                        0x2A,
                        0,
                        1,
                        UCODEPUSH_VENDOR_SIGNATURE[0],
                        UCODEPUSH_VENDOR_SIGNATURE[1],
                        UCODEPUSH_VENDOR_SIGNATURE[2],
                        0x40,
                        0xEC,
                        0,
                        0};
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(std::string(styles[i].first) + " " + styles[i].second);
    fd_guard f(open_dev(("/dev/sg" + std::to_string(i)).c_str()));
    const auto r = sg_in(f.fd, vendor, 512);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.status, 0x02);
    EXPECT_EQ(hex_bytes(r.sense), expected[i]);
    // EEh is what the buffer holds before the command, so finding it still there shows that
    // nothing was written.
    EXPECT_EQ(r.data[0], 0xEE);  // no data transferred
    // libata reports no residual; another SAT layer does.
    EXPECT_EQ(r.hdr.resid, i == 3 ? 512 : 0);
  }
}

TEST(SatLayer, VendorFormOfIdentify) {
  json lng = ata_drive("/dev/sg0");
  lng["identify"]["marker"] = true;
  lng["vendor_form"] = "long";
  lng["long_revision"] = "1.2.3.4.5";
  lng["suffix"] = "ABCD";
  json full = ata_drive("/dev/sg1");
  full["vendor_form"] = "long";
  // 40 characters fill the revision field, which leaves no room for the zero byte that ends the
  // shorter revision on sg0.
  full["long_revision"] = std::string(40, 'R');
  full["suffix_hex"] = "00 00 00 00";
  json ign = ata_drive("/dev/sg2");
  ign["vendor_form"] = "ignore";
  json other = ata_drive("/dev/sg3");
  other["vendor_form"] = "other";
  other["other_text"] = "VND 9.8.7";
  load({{"drives", {lng, full, ign, other}}});

  fd_guard f0(open_dev("/dev/sg0"));
  // The standard answer of the same drive, kept for the comparison with the vendor form sent
  // without its feature code.
  const bytes std_id = sg_in(f0.fd, identify12_ck, 512).data;
  auto r = sg_in(f0.fd, vendor_identify_cdb(UCODEPUSH_VENDOR_FEATURE), 512);
  // The explicit length 10 keeps the zero byte in the expected string: nine characters and the
  // terminator are compared.
  EXPECT_EQ(text(r.data, 0, 10), std::string("1.2.3.4.5\0", 10));
  EXPECT_EQ(text(r.data, 464, 4), "ABCD");
  // Without the feature code a marked drive answers the standard data.
  EXPECT_EQ(sg_in(f0.fd, vendor_identify_cdb(0), 512).data, std_id);

  fd_guard f1(open_dev("/dev/sg1"));
  r = sg_in(f1.fd, vendor_identify_cdb(UCODEPUSH_VENDOR_FEATURE), 512);
  EXPECT_EQ(text(r.data, 0, 40), std::string(40, 'R'));  // full, no terminator
  EXPECT_EQ(hex_bytes(bytes(r.data.begin() + 464, r.data.begin() + 468)), "00 00 00 00");

  fd_guard f2(open_dev("/dev/sg2"));
  // A drive that ignores the vendor form answers as if the signature were not there, so the two
  // answers must match byte for byte, checksum included.
  EXPECT_EQ(sg_in(f2.fd, vendor_identify_cdb(0), 512).data, sg_in(f2.fd, identify12_ck, 512).data);

  fd_guard f3(open_dev("/dev/sg3"));
  const bytes first = sg_in(f3.fd, identify12_ck, 512).data;
  // Feature code 0 is enough for this drive to answer with its own text, whereas the marked drive
  // on sg0 gives standard data for the same CDB.
  r = sg_in(f3.fd, vendor_identify_cdb(0), 512);
  EXPECT_EQ(text(r.data, 0, 10), std::string("VND 9.8.7\0", 10));
  EXPECT_NE(r.data[0] | r.data[1] << 8, first[0] | first[1] << 8);  // word 0 differs
}

}  // namespace

namespace {

using namespace simtest;

// libata on AHCI: a CK_COND IDENTIFY that succeeded comes back as ABORTED
// COMMAND with STATUS 58h (from the PIO Setup FIS) in each kernel's layout,
// the data all there.
TEST(SatLayer, AhciPioDataInStatus) {
  // The drives differ only in style, so a difference between the two answers comes from the kernel
  // layout and not from the device.
  load({{"drives",
         {{{"path", "/dev/sg0"},
           {"kind", "ata"},
           {"sat", {{"ahci", true}, {"style", "libata-6.1"}}},
           {"identify", {{"model", "KVS-2000"}}}},
          {{"path", "/dev/sg1"},
           {"kind", "ata"},
           {"sat", {{"ahci", true}, {"style", "libata-6.10"}}},
           {"identify", {{"model", "KVS-2000"}}}}}}});
  fd_guard old_kernel(open_dev("/dev/sg0"));
  const auto a = sg_in(old_kernel.fd, identify12_ck, 512);
  EXPECT_EQ(a.hdr.status, 0x02);
  // ERROR is 00h and STATUS 58h, which is 50h plus DRQ (08h) with the ERR bit (01h) clear. A real
  // abort in this style reads 04 51 at the same place, so the registers tell the two apart where
  // the sense key 0Bh cannot.
  EXPECT_EQ(hex_bytes(bytes(a.sense.begin(), a.sense.begin() + 12)),
            "70 00 0b 00 00 00 00 0a 00 58 40 01");
  EXPECT_EQ(ata_text(a.data, 54, 8), "KVS-2000");
  fd_guard new_kernel(open_dev("/dev/sg1"));
  const auto b = sg_in(new_kernel.fd, identify12_ck, 512);
  // The same four registers, now at bytes 3-6 and with VALID set, as in the libata-6.10 row of the
  // error test.
  EXPECT_EQ(hex_bytes(bytes(b.sense.begin(), b.sense.begin() + 8)), "f0 00 0b 00 58 40 01 0a");
  EXPECT_EQ(ata_text(b.data, 54, 8), "KVS-2000");
  // Without CK_COND the answer is GOOD.
  EXPECT_EQ(sg_in(new_kernel.fd, identify16, 512).hdr.status, 0x00);
}

}  // namespace
