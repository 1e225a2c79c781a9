// The vendor form of IDENTIFY DEVICE as the product sends it, for the tests
// that look for it in the simulator's command log.
#pragma once

#include <cstdint>
#include <vector>

#include "build_config.h"

// ATA PASS-THROUGH(12), PIO data-in with CK_COND, one block: the maker's
// signature in LBA LOW/MID/HIGH, FEATURES as given (the marker, or 0).
inline std::vector<std::uint8_t> vendor_identify_cdb(std::uint8_t features) {
  const std::uint8_t* s = UCODEPUSH_VENDOR_SIGNATURE;
  return {0xA1, 0x08, 0x2A, features, 0x01, s[0], s[1], s[2], 0x40, 0xEC, 0x00, 0x00};
}
