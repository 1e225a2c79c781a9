// Persistence between runs: with UCSIM_STATE_DIR set, a drive's revisions
// after an activation live in <dir>/<name>.state.json and the bytes of its
// last download in <dir>/<name>.img, so a second run sees the updated drive.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sim.h"

namespace ucsim {
namespace {

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string state_path(const drive_state& d, const char* suffix) {
  const char* dir = env("UCSIM_STATE_DIR");
  std::string p = dir != nullptr ? dir : ".";
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p + base_name(d.fx.path) + suffix;
}

}  // namespace

// With UCSIM_NODE_DIR set, each of the drive's device nodes is a file of
// that folder: every process of the machine opens the same file, as every
// process opens the one inode of /dev/sgN. Another node of the drive (its
// block device, a copy made with mknod) is another inode, another file.
int open_node(const drive_state& d, std::size_t node, bool cloexec) {
  const std::string name =
      base_name(d.fx.path) + (node == 0 ? std::string() : "." + std::to_string(node));
  if (const char* dir = env("UCSIM_NODE_DIR")) {
    std::string p = dir;
    if (p.back() != '/') p.push_back('/');
    p += name + ".node";
    return sys_open(p.c_str(), O_RDWR | O_CREAT | (cloexec ? O_CLOEXEC : 0), 0600);
  }
  // No machine to share: a node of this open alone.
  return memfd_create(("ucsim-" + name).c_str(), cloexec ? MFD_CLOEXEC : 0U);
}

void load_saved_state(drive_state& d) {
  std::string text;
  if (!read_file(state_path(d, ".state.json"), text)) return;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  auto take = [&](const char* key, std::string& into) {
    if (j.contains(key) && j[key].is_string()) into = j[key].get<std::string>();
  };
  take("inquiry_revision", d.inquiry_revision);
  take("firmware", d.firmware);
  take("long_revision", d.long_revision);
  if (j.contains("unit_attentions") && j["unit_attentions"].is_array()) {
    // The drive's own pending attentions outlive the process that caused them.
    d.pending_ua.clear();
    for (const auto& u : j["unit_attentions"]) {
      if (u.is_array() && u.size() == 2 && u[0].is_number_unsigned() && u[1].is_number_unsigned())
        d.pending_ua.push_back({u[0].get<std::uint8_t>(), u[1].get<std::uint8_t>()});
    }
  }
  if (j.contains("staged") && j["staged"].is_number_unsigned()) {
    const auto s = j["staged"].get<std::size_t>();
    if (s < d.fx.accept.size()) d.staged = s;
  }
  d.state_changed = true;
}

bool save_drive_state(const drive_state& d) {
  bool ok = true;
  {
    if (d.dl.any) {
      ok = write_file(state_path(d, ".img"), d.dl.data) && ok;
    }
    if (d.state_changed) {
      nlohmann::ordered_json j = {{"path", d.fx.path},
                                  {"inquiry_revision", d.inquiry_revision},
                                  {"firmware", d.firmware},
                                  {"long_revision", d.long_revision}};
      if (d.staged) j["staged"] = *d.staged;
      nlohmann::ordered_json ua = nlohmann::ordered_json::array();
      for (const auto& u : d.pending_ua) ua.push_back({u.asc, u.ascq});
      j["unit_attentions"] = ua;
      const std::string text = j.dump(2) + "\n";
      ok = write_file(state_path(d, ".state.json"),
                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) &&
           ok;
    }
  }
  return ok;
}

bool save_state() {
  bool ok = true;
  for (const auto& d : world().drives) ok = save_drive_state(d) && ok;
  return ok;
}

}  // namespace ucsim
