// The driver's decisions, in process and without a drive: the download plan
// for every kind of drive, device type, forced method, segment option and
// size limit, and how the run folds the drives' outcomes into its code.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

// One drive and the options of its run, and the plan it must get.
struct plan_row {
  const char* name;
  // the drive
  drive_type kind = DRIVE_SCSI;
  peripheral device{true, PERIPHERAL_DIRECT_ACCESS};
  // the run: -w/-p, the segment of -s/-e/-u, the subcommand they leave, --defer,
  // and the model-mode switch an earlier matching SCSI drive made
  int force = FORCE_NONE;
  std::uint8_t segment = 64;
  std::uint8_t dl_mode = ATA_DL_OFFSETS_SAVE;
  bool defer = false;
  bool whole_image_ata = false;
  std::uint64_t len = 100000;
  // the plan
  plan_stop stop = STOP_NONE;
  bool write_buffer = true;
  forced_notice notice = NOTICE_NONE;
  plan_refusal refusal = PLAN_OK;
  std::uint8_t mode = WB_MODE_DOWNLOAD_OFFSETS_SAVE;
  std::uint32_t transfer_bytes = 32768;
  std::uint32_t transfers = 4;
  bool whole_image = false;
};

void PrintTo(const plan_row& r, std::ostream* os) {
  *os << r.name;
}

constexpr std::uint64_t ATA_LEN = 3 * 32768 + 1024;  // whole 512-byte blocks
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr peripheral CD_DRIVE{true, 0x05};
constexpr peripheral NOT_ANSWERED{false, 0x00};

const plan_row PLANS[] = {
    // SCSI drives: WRITE BUFFER by the segment options.
    {.name = "scsi_segmented"},
    {.name = "scsi_s0_whole_image",
     .segment = 0,
     .mode = WB_MODE_DOWNLOAD_SAVE,
     .transfer_bytes = 100000,
     .transfers = 1,
     .whole_image = true},
    {.name = "scsi_u_whole_image",
     .segment = 0,
     .dl_mode = ATA_DL_WHOLE_SAVE,
     .mode = WB_MODE_DOWNLOAD_SAVE,
     .transfer_bytes = 100000,
     .transfers = 1,
     .whole_image = true},
    {.name = "scsi_s1_smallest_segment",
     .segment = 1,
     .len = 1536,
     .transfer_bytes = 512,
     .transfers = 3},
    {.name = "scsi_defer_segmented",
     .dl_mode = ATA_DL_OFFSETS_DEFER,
     .defer = true,
     .mode = WB_MODE_DOWNLOAD_OFFSETS_DEFER},
    {.name = "scsi_defer_s0_in_pieces",
     .segment = 0,
     .dl_mode = ATA_DL_OFFSETS_DEFER,
     .defer = true,
     .mode = WB_MODE_DOWNLOAD_OFFSETS_DEFER,
     .transfer_bytes = 100000,
     .transfers = 1},
    {.name = "scsi_w_notice", .force = FORCE_WRITE_BUFFER, .notice = NOTICE_WRITE_BUFFER},
    // ATA drives: DOWNLOAD MICROCODE by the subcommand.
    {.name = "ata_segmented",
     .kind = DRIVE_ATA,
     .len = ATA_LEN,
     .write_buffer = false,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "ata_vendor_segmented",
     .kind = DRIVE_ATA_VENDOR,
     .len = ATA_LEN,
     .write_buffer = false,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "ata_e_deferred",
     .kind = DRIVE_ATA,
     .dl_mode = ATA_DL_OFFSETS_DEFER,
     .len = ATA_LEN,
     .write_buffer = false,
     .mode = ATA_DL_OFFSETS_DEFER},
    {.name = "ata_u_whole_image",
     .kind = DRIVE_ATA,
     .segment = 0,
     .dl_mode = ATA_DL_WHOLE_SAVE,
     .len = ATA_LEN,
     .write_buffer = false,
     .mode = ATA_DL_WHOLE_SAVE,
     .transfer_bytes = ATA_LEN,
     .transfers = 1,
     .whole_image = true},
    {.name = "ata_s0_in_pieces",
     .kind = DRIVE_ATA,
     .segment = 0,
     .len = ATA_LEN,
     .write_buffer = false,
     .mode = ATA_DL_OFFSETS_SAVE,
     .transfer_bytes = ATA_LEN,
     .transfers = 1},
    {.name = "ata_after_model_switch_whole_image",
     .kind = DRIVE_ATA,
     .whole_image_ata = true,
     .len = ATA_LEN,
     .write_buffer = false,
     .mode = ATA_DL_WHOLE_SAVE,
     .transfer_bytes = ATA_LEN,
     .transfers = 1,
     .whole_image = true},
    {.name = "scsi_after_model_switch_stays_segmented", .whole_image_ata = true},
    // Forced methods.
    {.name = "ata_w_write_buffer_with_warning",
     .kind = DRIVE_ATA,
     .force = FORCE_WRITE_BUFFER,
     .notice = NOTICE_WRITE_BUFFER_ON_ATA},
    {.name = "ata_p_notice",
     .kind = DRIVE_ATA,
     .force = FORCE_ATA,
     .len = ATA_LEN,
     .write_buffer = false,
     .notice = NOTICE_ATA,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "scsi_p_pass_through_with_warning",
     .force = FORCE_ATA,
     .len = ATA_LEN,
     .write_buffer = false,
     .notice = NOTICE_ATA_ON_SCSI,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "scsi_p_after_model_switch_whole_image",
     .force = FORCE_ATA,
     .whole_image_ata = true,
     .len = ATA_LEN,
     .write_buffer = false,
     .notice = NOTICE_ATA_ON_SCSI,
     .mode = ATA_DL_WHOLE_SAVE,
     .transfer_bytes = ATA_LEN,
     .transfers = 1,
     .whole_image = true},
    // No ATA PASS-THROUGH to a device that is not a disk, or whose type is
    // not known; WRITE BUFFER may still go to it.
    {.name = "cd_p_refused",
     .device = CD_DRIVE,
     .force = FORCE_ATA,
     .stop = STOP_NOT_A_DISK,
     .write_buffer = false,
     .notice = NOTICE_ATA_ON_SCSI,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "unknown_type_p_refused",
     .device = NOT_ANSWERED,
     .force = FORCE_ATA,
     .stop = STOP_NOT_A_DISK,
     .write_buffer = false,
     .notice = NOTICE_ATA_ON_SCSI,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "cd_write_buffer_planned", .device = CD_DRIVE},
    {.name = "zoned_disk_p_pass_through",
     .device = {true, PERIPHERAL_HOST_MANAGED_ZONED},
     .force = FORCE_ATA,
     .len = ATA_LEN,
     .write_buffer = false,
     .notice = NOTICE_ATA_ON_SCSI,
     .mode = ATA_DL_OFFSETS_SAVE},
    // Size limits.
    {.name = "file_of_2_GiB",
     .len = std::uint64_t{INT32_MAX} + 1,
     .stop = STOP_FILE_TOO_LARGE,
     .write_buffer = false,
     .mode = 0},
    {.name = "scsi_largest_file_refused_by_offsets",
     .len = INT32_MAX,
     .stop = STOP_TRANSFERS,
     .refusal = PLAN_OFFSETS_TOO_LARGE},
    {.name = "scsi_empty", .len = 0, .stop = STOP_TRANSFERS, .refusal = PLAN_EMPTY_IMAGE},
    {.name = "ata_empty",
     .kind = DRIVE_ATA,
     .len = 0,
     .stop = STOP_TRANSFERS,
     .write_buffer = false,
     .refusal = PLAN_EMPTY_IMAGE,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "scsi_s0_8_MiB_whole",
     .segment = 0,
     .len = 8 * MIB,
     .mode = WB_MODE_DOWNLOAD_SAVE,
     .transfer_bytes = 8 * MIB,
     .transfers = 1,
     .whole_image = true},
    {.name = "scsi_s0_over_8_MiB",
     .segment = 0,
     .len = 8 * MIB + 1,
     .stop = STOP_TRANSFERS,
     .refusal = PLAN_WHOLE_IMAGE_TOO_LARGE,
     .mode = WB_MODE_DOWNLOAD_SAVE},
    {.name = "scsi_offsets_reach_16_MiB",
     .len = 16 * MIB + 1,
     .stop = STOP_TRANSFERS,
     .refusal = PLAN_OFFSETS_TOO_LARGE},
    {.name = "scsi_last_offset_below_16_MiB", .len = 16 * MIB, .transfers = 512},
    {.name = "ata_not_whole_blocks",
     .kind = DRIVE_ATA,
     .len = ATA_LEN + 1,
     .stop = STOP_TRANSFERS,
     .write_buffer = false,
     .refusal = PLAN_NOT_WHOLE_BLOCKS,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "ata_u_over_8_MiB",
     .kind = DRIVE_ATA,
     .segment = 0,
     .dl_mode = ATA_DL_WHOLE_SAVE,
     .len = 8 * MIB + 512,
     .stop = STOP_TRANSFERS,
     .write_buffer = false,
     .refusal = PLAN_WHOLE_IMAGE_TOO_LARGE,
     .mode = ATA_DL_WHOLE_SAVE},
    {.name = "ata_block_offsets_beyond_65535",
     .kind = DRIVE_ATA,
     .len = 65536 * 512 + 512,
     .stop = STOP_TRANSFERS,
     .write_buffer = false,
     .refusal = PLAN_OFFSETS_TOO_LARGE,
     .mode = ATA_DL_OFFSETS_SAVE},
    {.name = "ata_last_block_offset_65535",
     .kind = DRIVE_ATA,
     .segment = 1,
     .len = 65536 * 512,
     .write_buffer = false,
     .mode = ATA_DL_OFFSETS_SAVE,
     .transfer_bytes = 512,
     .transfers = 65536},
};

class DownloadPlan : public testing::TestWithParam<plan_row> {};

TEST_P(DownloadPlan, DecidesMethodModeAndTransfers) {
  const plan_row& row = GetParam();
  run_settings s;
  s.force_wb = row.force == FORCE_WRITE_BUFFER ? FORCE_WRITE_BUFFER : 0;
  s.force_ata = row.force == FORCE_ATA ? FORCE_ATA : 0;
  s.segment_size = row.segment;
  s.dl_mode = row.dl_mode;
  s.defer = row.defer;
  drive_identity id{};
  id.drive_type = row.kind;
  id.device = row.device;
  run_state st;
  st.whole_image_ata = row.whole_image_ata;

  const download_plan p = plan_download(s, id, st, row.len);
  EXPECT_EQ(p.stop, row.stop);
  EXPECT_EQ(p.refusal, row.refusal);
  EXPECT_EQ(p.method_known, row.stop != STOP_FILE_TOO_LARGE);
  if (!p.method_known) return;
  EXPECT_EQ(p.write_buffer, row.write_buffer);
  EXPECT_EQ(p.notice, row.notice);
  EXPECT_EQ(p.transfers.mode, row.mode);
  if (p.stop != STOP_NONE) return;
  EXPECT_EQ(p.transfers.len, row.len);
  EXPECT_EQ(p.transfers.transfer_bytes, row.transfer_bytes);
  EXPECT_EQ(p.transfers.transfers, row.transfers);
  EXPECT_EQ(p.transfers.whole_image, row.whole_image);
}

INSTANTIATE_TEST_SUITE_P(Rows, DownloadPlan, testing::ValuesIn(PLANS),
                         [](const testing::TestParamInfo<plan_row>& i) { return i.param.name; });

// ---- the limits the drive and the host path reported ---------------------------

// One drive with what it reported, the run's options, and what the plan
// makes of them.
struct limit_row {
  const char* name;
  drive_type kind = DRIVE_SCSI;
  drive_limits limits{};
  // the run: a segment given with -s (0: none given), -u, --defer, the override
  int segment = -1;
  bool unsegmented = false;
  bool defer = false;
  std::uint8_t dl_mode = ATA_DL_OFFSETS_SAVE;
  bool ignore = false;
  std::uint64_t len = 100000;
  // the plan
  plan_stop stop = STOP_NONE;
  limit_kind breach = LIMIT_NO_DOWNLOAD_MICROCODE;  // with STOP_LIMIT
  limit_source source = SOURCE_NOT_REPORTED;        // with STOP_LIMIT
  std::uint32_t transfer_bytes = 32768;
  std::optional<limit_kind> fitted = std::nullopt;
  std::size_t ignored = 0;
  std::uint32_t timeout_ms = SG_DOWNLOAD_TIMEOUT_MS;
};

void PrintTo(const limit_row& r, std::ostream* os) {
  *os << r.name;
}

template <typename T>
reported<T> said(T v, limit_source s) {
  return {v, s};
}

drive_limits host(std::uint32_t bytes) {
  drive_limits l{};
  l.host_max_bytes = said(bytes, SOURCE_HOST);
  return l;
}

drive_limits ata_identify(bool microcode, bool offsets, std::uint16_t least = 0,
                          std::uint16_t most = 0) {
  drive_limits l{};
  l.download_microcode = said(microcode, SOURCE_IDENTIFY);
  l.offsets_method = said(offsets, SOURCE_IDENTIFY);
  if (least != 0) l.min_blocks = said(least, SOURCE_IDENTIFY);
  if (most != 0) l.max_blocks = said(most, SOURCE_IDENTIFY);
  return l;
}

drive_limits with_deferred(drive_limits l, bool deferred) {
  l.deferred_download = said(deferred, SOURCE_IDENTIFY_LOG);
  return l;
}

drive_limits scsi(std::optional<bool> wb, std::optional<std::uint8_t> boundary = {},
                  std::optional<std::uint32_t> capacity = {},
                  std::optional<std::uint32_t> timeout = {}) {
  drive_limits l{};
  if (wb) l.write_buffer = said(*wb, SOURCE_RSOC);
  if (timeout) l.timeout_s = said(*timeout, SOURCE_RSOC);
  if (boundary) l.offset_boundary = said(*boundary, SOURCE_READ_BUFFER);
  if (capacity) l.buffer_capacity = said(*capacity, SOURCE_READ_BUFFER);
  return l;
}

drive_limits plus_host(drive_limits l, std::uint32_t bytes) {
  l.host_max_bytes = said(bytes, SOURCE_HOST);
  return l;
}

constexpr std::uint64_t ATA_IMAGE = 131072;  // 4 segments of 64 blocks

const limit_row LIMITS[] = {
    // Nothing reported: the plan of old.
    {.name = "nothing_reported"},
    {.name = "scsi_everything_fits",
     .limits = plus_host(scsi(true, 9, 1048576, 60), 65536),
     .transfer_bytes = 32768},
    // Commands the drive lacks.
    {.name = "ata_without_download_microcode",
     .kind = DRIVE_ATA,
     .limits = ata_identify(false, false),
     .len = ATA_IMAGE,
     .stop = STOP_LIMIT,
     .breach = LIMIT_NO_DOWNLOAD_MICROCODE,
     .source = SOURCE_IDENTIFY},
    {.name = "ata_without_offsets_method",
     .kind = DRIVE_ATA,
     .limits = ata_identify(true, false),
     .len = ATA_IMAGE,
     .stop = STOP_LIMIT,
     .breach = LIMIT_NO_OFFSETS_METHOD,
     .source = SOURCE_IDENTIFY},
    {.name = "ata_whole_image_needs_no_offsets_method",
     .kind = DRIVE_ATA,
     .limits = ata_identify(true, false),
     .segment = 0,
     .unsegmented = true,
     .dl_mode = ATA_DL_WHOLE_SAVE,
     .len = ATA_IMAGE,
     .transfer_bytes = ATA_IMAGE},
    {.name = "ata_deferred_without_deferred_download",
     .kind = DRIVE_ATA,
     .limits = with_deferred(ata_identify(true, true), false),
     .dl_mode = ATA_DL_OFFSETS_DEFER,
     .len = ATA_IMAGE,
     .stop = STOP_LIMIT,
     .breach = LIMIT_NO_DEFERRED,
     .source = SOURCE_IDENTIFY_LOG},
    {.name = "ata_deferred_with_deferred_download",
     .kind = DRIVE_ATA,
     .limits = with_deferred(ata_identify(true, true), true),
     .dl_mode = ATA_DL_OFFSETS_DEFER,
     .len = ATA_IMAGE},
    {.name = "scsi_without_write_buffer",
     .limits = scsi(false),
     .stop = STOP_LIMIT,
     .breach = LIMIT_NO_WRITE_BUFFER,
     .source = SOURCE_RSOC},
    // The host path.
    {.name = "host_default_segment_fitted",
     .limits = host(16384),
     .transfer_bytes = 16384,
     .fitted = LIMIT_HOST_TRANSFER},
    {.name = "host_given_segment_refused",
     .limits = host(16384),
     .segment = 64,
     .stop = STOP_LIMIT,
     .breach = LIMIT_HOST_TRANSFER,
     .source = SOURCE_HOST},
    {.name = "host_whole_image_refused",
     .limits = host(65536),
     .segment = 0,
     .unsegmented = true,
     .stop = STOP_LIMIT,
     .breach = LIMIT_HOST_TRANSFER,
     .source = SOURCE_HOST},
    {.name = "host_image_shorter_than_a_segment_fits",
     .limits = host(16384),
     .len = 10000,
     .transfer_bytes = 32768},
    {.name = "host_fitted_for_ata_too",
     .kind = DRIVE_ATA,
     .limits = plus_host(ata_identify(true, true), 20000),
     .len = ATA_IMAGE,
     .transfer_bytes = 39 * 512,
     .fitted = LIMIT_HOST_TRANSFER},
    {.name = "host_kept_with_the_override",
     .limits = plus_host(scsi(false), 16384),
     .segment = 64,
     .ignore = true,
     .stop = STOP_LIMIT,
     .breach = LIMIT_HOST_TRANSFER,
     .source = SOURCE_HOST},
    // The segment range of the offsets method.
    {.name = "ata_default_below_least_fitted_to_most",
     .kind = DRIVE_ATA,
     .limits = ata_identify(true, true, 128, 256),
     .len = ATA_IMAGE,
     .transfer_bytes = 256 * 512,
     .fitted = LIMIT_SEGMENT_RANGE},
    {.name = "ata_default_above_most_fitted",
     .kind = DRIVE_ATA,
     .limits = ata_identify(true, true, 8, 16),
     .len = ATA_IMAGE,
     .transfer_bytes = 16 * 512,
     .fitted = LIMIT_SEGMENT_RANGE},
    {.name = "ata_least_only_fitted_to_the_setting_range",
     .kind = DRIVE_ATA,
     .limits = ata_identify(true, true, 128),
     .len = ATA_IMAGE,
     .transfer_bytes = 255 * 512,
     .fitted = LIMIT_SEGMENT_RANGE},
    {.name = "ata_fitted_to_range_and_host",
     .kind = DRIVE_ATA,
     .limits = plus_host(ata_identify(true, true, 128, 1024), 98304),
     .len = ATA_IMAGE,
     .transfer_bytes = 192 * 512,
     .fitted = LIMIT_SEGMENT_RANGE},
    {.name = "ata_given_segment_below_least_refused",
     .kind = DRIVE_ATA,
     .limits = ata_identify(true, true, 128, 256),
     .segment = 64,
     .len = ATA_IMAGE,
     .stop = STOP_LIMIT,
     .breach = LIMIT_SEGMENT_RANGE,
     .source = SOURCE_IDENTIFY},
    {.name = "ata_e_segment_above_most_refused",
     .kind = DRIVE_ATA,
     .limits = with_deferred(ata_identify(true, true, 1, 32), true),
     .segment = 64,
     .dl_mode = ATA_DL_OFFSETS_DEFER,
     .len = ATA_IMAGE,
     .stop = STOP_LIMIT,
     .breach = LIMIT_SEGMENT_RANGE,
     .source = SOURCE_IDENTIFY},
    {.name = "ata_range_that_nothing_fits_refused",
     .kind = DRIVE_ATA,
     .limits = plus_host(ata_identify(true, true, 128, 256), 16384),
     .len = ATA_IMAGE,
     .stop = STOP_LIMIT,
     .breach = LIMIT_HOST_TRANSFER,
     .source = SOURCE_HOST},
    {.name = "ata_range_within",
     .kind = DRIVE_ATA,
     .limits = ata_identify(true, true, 1, 128),
     .len = ATA_IMAGE},
    // The buffer and its offset boundary.
    {.name = "scsi_image_over_the_buffer_refused",
     .limits = scsi(true, 0, 65536),
     .stop = STOP_LIMIT,
     .breach = LIMIT_BUFFER_CAPACITY,
     .source = SOURCE_READ_BUFFER},
    {.name = "scsi_image_over_the_buffer_even_whole",
     .limits = scsi(true, 0, 65536),
     .segment = 0,
     .unsegmented = true,
     .stop = STOP_LIMIT,
     .breach = LIMIT_BUFFER_CAPACITY,
     .source = SOURCE_READ_BUFFER},
    {.name = "scsi_offset_boundary_fitted_upward",
     .limits = scsi(true, 16),
     .len = 300000,
     .transfer_bytes = 65536,
     .fitted = LIMIT_OFFSET_BOUNDARY},
    {.name = "scsi_given_segment_off_the_boundary_refused",
     .limits = scsi(true, 16),
     .segment = 64,
     .stop = STOP_LIMIT,
     .breach = LIMIT_OFFSET_BOUNDARY,
     .source = SOURCE_READ_BUFFER},
    {.name = "scsi_offset_zero_only_fitted_to_one_transfer",
     .limits = scsi(true, 0xFF),
     .len = 100000,
     .transfer_bytes = 255 * 512,
     .fitted = LIMIT_OFFSET_BOUNDARY},
    {.name = "scsi_offset_zero_only_image_over_one_segment_refused",
     .limits = scsi(true, 0xFF),
     .len = 200000,
     .stop = STOP_LIMIT,
     .breach = LIMIT_OFFSET_BOUNDARY,
     .source = SOURCE_READ_BUFFER},
    {.name = "scsi_offset_zero_only_one_transfer_fits",
     .limits = scsi(true, 0xFF),
     .len = 30000,
     .transfer_bytes = 32768},
    {.name = "scsi_offset_zero_only_whole_image_fits",
     .limits = scsi(true, 0xFF),
     .segment = 0,
     .unsegmented = true,
     .transfer_bytes = 100000},
    // The timeout.
    {.name = "scsi_longer_recommended_timeout_used",
     .limits = scsi(true, {}, {}, 600),
     .timeout_ms = 600000},
    {.name = "scsi_shorter_recommended_timeout_ignored",
     .limits = scsi(true, {}, {}, 30),
     .timeout_ms = SG_DOWNLOAD_TIMEOUT_MS},
    // The override: the drive's limits are noted and sent past.
    {.name = "override_sends_past_missing_download_microcode",
     .kind = DRIVE_ATA,
     .limits = ata_identify(false, false, 128, 256),
     .ignore = true,
     .len = ATA_IMAGE,
     .ignored = 3},
    {.name = "override_sends_past_the_buffer",
     .limits = scsi(false, 16, 65536),
     .segment = 64,
     .ignore = true,
     .ignored = 3},
};

class Limits : public testing::TestWithParam<limit_row> {};

TEST_P(Limits, JudgedBeforeAnythingIsSent) {
  const limit_row& row = GetParam();
  run_settings s;
  if (row.segment >= 0) {
    s.segment_size = static_cast<std::uint8_t>(row.segment);
    ++s.size_count;
  }
  if (row.unsegmented) {
    s.unsegmented = true;
    s.segment_size = 0;
  }
  s.dl_mode = row.dl_mode;
  s.defer = row.defer;
  s.ignore_drive_limits = row.ignore;
  drive_identity id{};
  id.drive_type = row.kind;
  id.device = {true, PERIPHERAL_DIRECT_ACCESS};
  const download_plan p = plan_download(s, id, run_state{}, row.len, row.limits);
  EXPECT_EQ(p.stop, row.stop);
  if (row.stop == STOP_LIMIT) {
    EXPECT_EQ(p.breach.kind, row.breach);
    EXPECT_EQ(p.breach.source, row.source);
    return;
  }
  ASSERT_EQ(p.stop, STOP_NONE);
  EXPECT_EQ(p.transfers.transfer_bytes, row.transfer_bytes);
  EXPECT_EQ(p.fitted.has_value(), row.fitted.has_value());
  if (row.fitted && p.fitted) {
    EXPECT_EQ(p.fitted->kind, *row.fitted);
  }
  EXPECT_EQ(p.ignored.size(), row.ignored);
  EXPECT_EQ(p.transfers.timeout_ms, row.timeout_ms);
  // What the plan sends breaks no limit in force.
  if (!row.ignore) {
    EXPECT_TRUE(judge_limits(row.limits, p.write_buffer, p.transfers.mode, &p.transfers).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Limits, testing::ValuesIn(LIMITS),
                         [](const testing::TestParamInfo<limit_row>& i) { return i.param.name; });

// The activation is judged by the same limits: the command's support, and
// the timeout.
TEST(ActivationLimits, RefusedWhereTheDriveLacksTheCommand) {
  struct row {
    const char* name;
    drive_type kind;
    drive_limits limits;
    bool ignore;
    std::optional<limit_kind> breach;
    std::uint32_t timeout_ms;
  };
  const row rows[] = {
      {"nothing_reported", DRIVE_ATA, {}, false, {}, SG_DOWNLOAD_TIMEOUT_MS},
      {"ata_without_download_microcode", DRIVE_ATA, ata_identify(false, false), false,
       LIMIT_NO_DOWNLOAD_MICROCODE, SG_DOWNLOAD_TIMEOUT_MS},
      {"ata_log_says_no_deferred", DRIVE_ATA, with_deferred(ata_identify(true, true), false), false,
       LIMIT_NO_DEFERRED, SG_DOWNLOAD_TIMEOUT_MS},
      {"ata_overridden", DRIVE_ATA, ata_identify(false, false), true, {}, SG_DOWNLOAD_TIMEOUT_MS},
      {"scsi_without_write_buffer", DRIVE_SCSI, scsi(false), false, LIMIT_NO_WRITE_BUFFER,
       SG_DOWNLOAD_TIMEOUT_MS},
      {"scsi_host_limit_does_not_apply",
       DRIVE_SCSI,
       plus_host(scsi(true, 0xFF, 1), 512),
       false,
       {},
       SG_DOWNLOAD_TIMEOUT_MS},
      {"scsi_recommended_timeout", DRIVE_SCSI, scsi(true, {}, {}, 900), false, {}, 900000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_settings s;
    s.activate = true;
    s.ignore_drive_limits = r.ignore;
    drive_identity id{};
    id.drive_type = r.kind;
    id.device = {true, PERIPHERAL_DIRECT_ACCESS};
    const activation_plan a = plan_activation(s, id, r.limits);
    EXPECT_EQ(a.breach.has_value(), r.breach.has_value());
    if (a.breach && r.breach) {
      EXPECT_EQ(a.breach->kind, *r.breach);
    }
    EXPECT_EQ(a.ignored.empty(), !r.ignore);
    EXPECT_EQ(a.timeout_ms, r.timeout_ms);
  }
}

// The model-mode switch: a matching SCSI drive turns the ATA drives after it
// to whole-image downloads, unless the run defers; the settings never change.
TEST(ModelSwitch, SetByAMatchingScsiDriveUnlessDeferred) {
  struct row {
    drive_type kind;
    bool defer;
    bool switched;
  };
  for (const row r : {row{DRIVE_SCSI, false, true}, row{DRIVE_SCSI, true, false},
                      row{DRIVE_ATA, false, false}, row{DRIVE_ATA_VENDOR, false, false}}) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << (r.defer ? " deferred" : ""));
    run_settings s;
    s.model_number = "KV4000";
    s.defer = r.defer;
    drive_identity id{};
    std::snprintf(id.full_model, sizeof id.full_model, "kv4000");
    id.drive_type = r.kind;
    run_state st;
    EXPECT_TRUE(model_selects(s, st, "/dev/sg0", id));
    EXPECT_EQ(st.whole_image_ata, r.switched);
    EXPECT_EQ(s.dl_mode, ATA_DL_OFFSETS_SAVE);
  }
}

// The run's code over the outcomes of its drives, in order.
struct fold_row {
  const char* name;
  std::vector<drive_outcome> outcomes;
  bool iterating = true;
  bool listing = false;
  int kv_count = 0;
  int code = 0;       // the run's code
  int ended_at = -1;  // the index of the drive that ended the run at once, or -1
};

TEST(RunFold, TheLastDriveWithAnOutcomeDecides) {
  const fold_row rows[] = {
      {.name = "no_drives", .outcomes = {}, .code = 0},
      {.name = "success_after_failure",
       .outcomes = {OUTCOME_FAILED, OUTCOME_UPDATED},
       .code = EXIT_OK},
      {.name = "failure_after_success",
       .outcomes = {OUTCOME_UPDATED, OUTCOME_FAILED},
       .code = EXIT_DOWNLOAD_FAILED},
      {.name = "skipped_drives_do_not_count",
       .outcomes = {OUTCOME_FAILED, OUTCOME_SKIPPED, OUTCOME_LISTED, OUTCOME_NEEDS_UPDATE},
       .code = EXIT_DOWNLOAD_FAILED},
      {.name = "missing_file_keeps_an_earlier_code",
       .outcomes = {OUTCOME_UP_TO_DATE, OUTCOME_NO_FILE},
       .code = EXIT_UP_TO_DATE},
      {.name = "missing_file_after_success", .outcomes = {OUTCOME_NO_FILE}, .code = 2},
      {.name = "rules_outcomes",
       .outcomes = {OUTCOME_NO_RULE, OUTCOME_MODEL_NOT_IN_RULES, OUTCOME_REVISION_NOT_IN_RULES},
       .code = EXIT_FW_MISMATCH},
      {.name = "nothing_deferred_is_a_failure",
       .outcomes = {OUTCOME_ACTIVATED, OUTCOME_NOTHING_DEFERRED},
       .code = 2},
      {.name = "deferred_and_planned_succeed",
       .outcomes = {OUTCOME_FAILED, OUTCOME_DEFERRED, OUTCOME_FAILED, OUTCOME_PLANNED},
       .code = 0},
      {.name = "unreached_drive_keeps_the_result",
       .outcomes = {OUTCOME_FAILED, OUTCOME_UNREACHED},
       .code = 2},
      {.name = "every_drive_unreached",
       .outcomes = {OUTCOME_UNREACHED, OUTCOME_UNREACHED},
       .code = EXIT_INVALID_DEVICE},
      {.name = "unreached_outside_an_iterating_run_ends_it",
       .outcomes = {OUTCOME_UPDATED, OUTCOME_UNREACHED, OUTCOME_UPDATED},
       .iterating = false,
       .code = EXIT_INVALID_DEVICE,
       .ended_at = 1},
      {.name = "listing",
       .outcomes = {OUTCOME_LISTED, OUTCOME_UNREACHED, OUTCOME_LISTED},
       .listing = true,
       .kv_count = 2,
       .code = 66},
      {.name = "listing_with_a_failure",
       .outcomes = {OUTCOME_LISTED, OUTCOME_FAILED},
       .listing = true,
       .kv_count = 1,
       .code = 2},
      {.name = "listing_count_stops_at_255",
       .outcomes = {OUTCOME_LISTED},
       .listing = true,
       .kv_count = 300,
       .code = 255},
  };
  for (const fold_row& r : rows) {
    SCOPED_TRACE(r.name);
    run_settings s;
    if (r.iterating) s.list_flags = r.listing ? LIST_IDENT : 0;
    if (r.iterating && !r.listing) s.model_number = "KV";
    run_state st;
    st.kv_count = r.kv_count;
    int code = -1;
    int ended_at = -1;
    for (std::size_t i = 0; i < r.outcomes.size() && code < 0; ++i) {
      code = fold_outcome(s, st, r.outcomes[i]);
      if (code >= 0) ended_at = static_cast<int>(i);
    }
    if (code < 0) code = run_exit_code(s, st, r.outcomes.size());
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(ended_at, r.ended_at);
  }
}

}  // namespace
