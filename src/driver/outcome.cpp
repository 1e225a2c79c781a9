// The table of outcomes, and how the run folds them into its exit code.
#include <algorithm>
#include <array>

#include "driver/driver.h"

namespace {

// One row per outcome, in the order of drive_outcome. Rows that share a
// report name share its severity.
constexpr std::array<outcome_info, OUTCOME_COUNT> OUTCOMES = {{
    {OUTCOME_LISTED, "listed", 2, EXIT_OK, RESULT_KEPT},
    {OUTCOME_UPDATED, "updated", 0, EXIT_OK, RESULT_SET},
    {OUTCOME_UP_TO_DATE, "up-to-date", 4, EXIT_UP_TO_DATE, RESULT_SET},
    {OUTCOME_NO_RULE, "no-rule", 8, EXIT_NO_RULE, RESULT_SET},
    {OUTCOME_MODEL_NOT_IN_RULES, "model-not-in-rules", 9, EXIT_MODEL_MISMATCH, RESULT_SET},
    {OUTCOME_REVISION_NOT_IN_RULES, "revision-not-in-rules", 10, EXIT_FW_MISMATCH, RESULT_SET},
    {OUTCOME_SKIPPED, "skipped", 3, EXIT_OK, RESULT_KEPT},
    {OUTCOME_FAILED, "failed", 13, EXIT_DOWNLOAD_FAILED, RESULT_SET},
    {OUTCOME_NO_FILE, "failed", 13, EXIT_DOWNLOAD_FAILED, RESULT_SET_IF_OK},
    {OUTCOME_UNREACHED, "failed", 13, EXIT_INVALID_DEVICE, RESULT_KEPT},
    {OUTCOME_DEFERRED, "deferred", 5, EXIT_OK, RESULT_SET},
    {OUTCOME_ACTIVATED, "activated", 1, EXIT_OK, RESULT_SET},
    {OUTCOME_PLANNED, "planned", 6, EXIT_OK, RESULT_SET},
    {OUTCOME_NOTHING_DEFERRED, "nothing-deferred", 12, EXIT_DOWNLOAD_FAILED, RESULT_SET},
    {OUTCOME_NEEDS_UPDATE, "needs-update", 7, EXIT_OK, RESULT_KEPT},
    {OUTCOME_UNCHANGED, "unchanged", 11, EXIT_DOWNLOAD_FAILED, RESULT_SET},
}};

// Every outcome has its row, in its place: an outcome added to the enum
// without one does not build.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < OUTCOMES.size(); ++i) {
    if (OUTCOMES[i].outcome != static_cast<drive_outcome>(i) ||
        OUTCOMES[i].report_name == nullptr) {
      return false;
    }
  }
  return true;
}
static_assert(rows_in_order(), "one row per drive_outcome, in enum order");

}  // namespace

const outcome_info& outcome_row(drive_outcome o) {
  return OUTCOMES[o];
}

int fold_outcome(const run_settings& s, run_state& st, drive_outcome o) {
  const outcome_info& row = outcome_row(o);
  if (row.effect == RESULT_SET || (row.effect == RESULT_SET_IF_OK && st.run_result == EXIT_OK)) {
    st.run_result = row.exit_code;
  }
  if (o != OUTCOME_UNREACHED) return -1;
  ++st.unreached;
  return is_iterating_run(s) ? -1 : EXIT_INVALID_DEVICE;
}

int run_exit_code(const run_settings& s, const run_state& st, std::size_t drives) {
  // Every drive failed to open or to answer INQUIRY: the run did nothing.
  if (drives > 0 && st.unreached == drives) return EXIT_INVALID_DEVICE;
  if (st.run_result == EXIT_OK && s.list_flags != 0) {
    return std::min(EXIT_LISTING_BASE + st.kv_count, EXIT_LISTING_MAX);
  }
  return st.run_result;
}
