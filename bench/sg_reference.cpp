// The download traffic of a plan, and nothing else: one 64-block buffer sent
// again and again with the WRITE BUFFER (mode 7) or ATA DOWNLOAD MICROCODE
// (subcommand 3, through ATA PASS-THROUGH(12)) CDBs that a download of an
// image of LEN bytes sends. Run under the drive simulator beside ucodepush,
// its resource use is what the simulator itself costs for that plan, which
// the download benchmark takes off ucodepush's figures.
//
// Usage: bench_sg_reference DEVICE scsi|ata LEN    sends the plan
//        bench_sg_reference DEVICE idle             opens and closes only
// Exit 0 when every command went through with GOOD status.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sg/bytes.h"

namespace {

constexpr std::uint32_t SEGMENT_BLOCKS = 64;
constexpr std::uint32_t SEGMENT_BYTES = SEGMENT_BLOCKS * 512;

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

bool send(int fd, std::uint8_t* cdb, unsigned char cdb_len, std::uint8_t* data, std::uint32_t len) {
  std::uint8_t sense[64] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmd_len = cdb_len;
  h.cmdp = cdb;
  h.dxfer_direction = SG_DXFER_TO_DEV;
  h.dxferp = data;
  h.dxfer_len = len;
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  h.timeout = 5000;
  if (ioctl(fd, SG_IO, &h) < 0) {
    std::perror("SG_IO");
    return false;
  }
  // ATA PASS-THROUGH with CK_COND answers CHECK CONDITION with the ATA
  // registers (SAT): a success unless the returned ERROR register is set.
  if (h.host_status != 0 || h.driver_status > 0x08) return false;
  if (h.masked_status == 0) return true;
  return cdb[0] == 0xA1 && h.sb_len_wr >= 8 && sense[0] == 0x72 && sense[8] == 0x09 &&
         sense[11] == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_sg_reference DEVICE scsi|ata LEN | DEVICE idle\n");
    return 2;
  }
  const fd_closer dev{open(argv[1], O_RDWR | O_NONBLOCK)};
  if (dev.fd < 0) {
    std::perror("open");
    return 1;
  }
  const std::string_view kind = argv[2];
  if (kind == "idle") return 0;
  if (argc != 4 || (kind != "scsi" && kind != "ata")) return 2;
  const auto len = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));

  static std::uint8_t segment[SEGMENT_BYTES];
  for (std::uint32_t off = 0; off < len; off += SEGMENT_BYTES) {
    const std::uint32_t n = len - off < SEGMENT_BYTES ? len - off : SEGMENT_BYTES;
    bool ok = false;
    if (kind == "scsi") {
      // WRITE BUFFER(10), SPC: 3B, MODE 7, BUFFER ID 0, BUFFER OFFSET (3
      // bytes), PARAMETER LIST LENGTH (3 bytes), CONTROL.
      std::uint8_t cdb[10] = {0x3B, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0x00};
      put_be24(cdb + 3, off);
      put_be24(cdb + 6, n);
      ok = send(dev.fd, cdb, sizeof cdb, segment, n);
    } else {
      // ATA PASS-THROUGH(12), SAT: A1; PIO Data-Out (0x0A); CK_COND,
      // BYT_BLOK, T_LENGTH in SECTOR COUNT (0x26); FEATURES = subcommand 3;
      // block count in SECTOR COUNT and LBA LOW; block offset in LBA MID and
      // LBA HIGH; DEVICE 0x40; DOWNLOAD MICROCODE (0x92), ACS.
      const std::uint32_t blocks = n / 512;
      const std::uint32_t at = off / 512;
      std::uint8_t cdb[12] = {0xA1,
                              0x0A,
                              0x26,
                              0x03,
                              static_cast<std::uint8_t>(blocks & 0xFF),
                              static_cast<std::uint8_t>(blocks >> 8),
                              static_cast<std::uint8_t>(at & 0xFF),
                              static_cast<std::uint8_t>(at >> 8),
                              0x40,
                              0x92,
                              0x00,
                              0x00};
      ok = send(dev.fd, cdb, sizeof cdb, segment, n);
    }
    if (!ok) {
      std::fprintf(stderr, "bench_sg_reference: the transfer at offset %u failed\n", off);
      return 1;
    }
  }
  return 0;
}
