// fault_sweep_export: writes the fault sweep's rows (fault_sweep_rows.cpp)
// as one JSON array on standard output, for the real-kernel tier's fault
// table (tests/kernel/fault-table), which runs every row whose failure is a
// SCSI answer against Linux and the simulator and compares the two.
#include <cstdio>
#include <exception>

#include "fault_sweep_rows.h"

int main() {
  try {
    nlohmann::json all = nlohmann::json::array();
    for (const sweep_row& r : sweep_rows()) all.push_back(sweep_row_json(r));
    const std::string text = all.dump(1) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      std::perror("fault_sweep_export");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fault_sweep_export: %s\n", e.what());
    return 1;
  }
}
