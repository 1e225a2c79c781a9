// The driver's decisions, in process and without a drive: the download plan
// for every kind of drive, device type, forced method, segment option and
// size limit, and how the run folds the drives' outcomes into its code.
#include <gtest/gtest.h>

#include <climits>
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
