// What an ATA drive says of DOWNLOAD MICROCODE: the IDENTIFY DEVICE words
// already read, and the Supported Capabilities page of the IDENTIFY DEVICE
// data log, read with READ LOG EXT through the door.
#include "ata/ata.h"
#include "ata/sat.h"
#include "sg/bytes.h"

namespace {

// ACS-4 IDENTIFY DEVICE data words the download is judged by.
constexpr unsigned ID_FEATURES_SUPPORTED_WORD = 84;  // bit 5: GPL feature set
constexpr unsigned ID_FEATURES_ENABLED_WORD =
    86;                                           // bit 15: words 119-120 valid; bit 0 copy of 83:0
constexpr unsigned ID_MORE_SUPPORTED_WORD = 119;  // bit 4: DOWNLOAD MICROCODE with offsets
constexpr unsigned ID_MORE_ENABLED_WORD = 120;    // bit 4: the same, enabled
constexpr unsigned ID_DM_MIN_WORD = 234;  // least 512-byte blocks per DOWNLOAD MICROCODE 03h
constexpr unsigned ID_DM_MAX_WORD = 235;  // most

constexpr std::uint16_t WORD_VALID_MASK = 0xC000;  // bits 15:14 = 01b: the word holds values
constexpr std::uint16_t WORD_VALID = 0x4000;
constexpr std::uint16_t DOWNLOAD_MICROCODE_BIT = 0x0001;  // words 83 and 86, bit 0
constexpr std::uint16_t GPL_BIT = 0x0020;                 // word 84 bit 5
constexpr std::uint16_t WORDS_119_120_VALID = 0x8000;     // word 86 bit 15
constexpr std::uint16_t DM_OFFSETS_BIT = 0x0010;          // words 119 and 120, bit 4

bool valid(std::uint16_t w) {
  return (w & WORD_VALID_MASK) == WORD_VALID;
}

// Words 234-235: 0000h and FFFFh mean not reported.
std::uint16_t reported_blocks(std::uint16_t w) {
  return w == 0xFFFF ? 0 : w;
}

// ACS-4 READ LOG EXT (2Fh): the log address in LBA 7:0, the page in LBA
// 15:8, the page count in COUNT.
constexpr std::uint8_t ATA_READ_LOG_EXT = 0x2F;
constexpr std::uint8_t LOG_IDENTIFY_DEVICE_DATA = 0x30;
constexpr std::uint8_t PAGE_SUPPORTED_CAPABILITIES = 0x03;

// ACS-4 IDENTIFY DEVICE data log, Supported Capabilities page: the page
// number in header byte 2; DOWNLOAD MICROCODE CAPABILITIES is the qword at
// byte 16, bit 63 its CONTENTS VALID, bit 33 DM OFFSETS DEFERRED SUPPORTED.
constexpr std::size_t PAGE_NUMBER_BYTE = 2;
constexpr std::size_t DM_CAPABILITIES_QWORD = 16;
constexpr std::uint64_t QWORD_VALID = std::uint64_t{1} << 63;
constexpr std::uint64_t DM_OFFSETS_DEFERRED_SUPPORTED = std::uint64_t{1} << 33;

}  // namespace

identify_download_caps identify_download_capabilities(const std::uint8_t* identify) {
  identify_download_caps c{};
  const std::uint16_t w83 = ata_word(identify, sat::ID_COMMAND_SET_WORD);
  const std::uint16_t w84 = ata_word(identify, ID_FEATURES_SUPPORTED_WORD);
  const std::uint16_t w86 = ata_word(identify, ID_FEATURES_ENABLED_WORD);
  const std::uint16_t w119 = ata_word(identify, ID_MORE_SUPPORTED_WORD);
  const std::uint16_t w120 = ata_word(identify, ID_MORE_ENABLED_WORD);
  // Word 83 bit 0 (supported) and its copy in word 86 bit 0.
  c.microcode_reported = valid(w83);
  c.microcode = c.microcode_reported && ((w83 | w86) & DOWNLOAD_MICROCODE_BIT) != 0;
  // Words 119-120 hold values when word 86 bit 15 says so and word 119 is
  // marked valid; bit 4 of either says the offsets method is there.
  c.offsets_reported = c.microcode_reported && (w86 & WORDS_119_120_VALID) != 0 && valid(w119);
  c.offsets = c.offsets_reported && ((w119 | w120) & DM_OFFSETS_BIT) != 0;
  c.min_blocks = reported_blocks(ata_word(identify, ID_DM_MIN_WORD));
  c.max_blocks = reported_blocks(ata_word(identify, ID_DM_MAX_WORD));
  c.general_logging = valid(w84) && (w84 & GPL_BIT) != 0;
  return c;
}

identify_log_caps decode_supported_capabilities(const std::uint8_t* page) {
  identify_log_caps c{};
  if (page == nullptr || page[PAGE_NUMBER_BYTE] != PAGE_SUPPORTED_CAPABILITIES) return c;
  const std::uint64_t dm = get_le64(page + DM_CAPABILITIES_QWORD);
  if ((dm & QWORD_VALID) == 0) return c;
  c.reported = true;
  c.offsets_deferred = (dm & DM_OFFSETS_DEFERRED_SUPPORTED) != 0;
  return c;
}

identify_log_caps ata_read_supported_capabilities(const ata_device& dev,
                                                  const identify_download_caps& caps) {
  if (!caps.general_logging) return {};
  std::uint8_t page[ATA_IDENTIFY_LEN] = {};
  ata_command c{};
  c.tf.count = 1;
  c.tf.lba = LOG_IDENTIFY_DEVICE_DATA | std::uint64_t{PAGE_SUPPORTED_CAPABILITIES} << 8;
  c.tf.device = sat::ATA_DEVICE_LBA;
  c.tf.command = ATA_READ_LOG_EXT;
  c.protocol = ATA_PROTOCOL_PIO_DATA_IN;
  c.cdb16 = true;
  c.extend = true;  // a 48-bit command
  c.byt_blok = true;
  c.data = std::span<std::uint8_t>(page, sizeof page);
  const ata_reply r = ata_pass_through(dev, c);
  // Answered as any PIO data-in command is: the data arrived and the
  // command did not fail.
  if (!identify_answered(r)) return {};
  return decode_supported_capabilities(page);
}
