// A simulated drive as the ATA door sees it: the handle of a disk whose
// INQUIRY was answered, for tests that call the ATA commands directly.
#pragma once

#include "ata/ata.h"

inline ata_device test_disk(int fd) {
  return {fd, {true, PERIPHERAL_DIRECT_ACCESS}};
}
