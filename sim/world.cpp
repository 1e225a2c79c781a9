// The simulator's one state, its lazy start from UCSIM_FIXTURE, the C
// interface of ucsim.h and the work done when the library is unloaded.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim.h"
#include "ucsim.h"

#define UCSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace ucsim {
namespace {

// Never freed: the state must outlive every atexit handler of the program
// (the product closes its handle from one), so it is not a static object.
sim_world* g_world = nullptr;

[[noreturn]] void fatal(const std::string& why) {
  const std::string msg = "ucsim: " + why + "\n";
  (void)!::write(2, msg.data(), msg.size());
  _exit(125);
}

drive_state make_state(const drive_fixture& f) {
  drive_state d;
  d.fx = f;
  d.inquiry_revision = f.inquiry.revision.value_or("0001");
  d.firmware = f.identify.firmware;
  d.long_revision = f.long_revision;
  d.pending_ua.assign(f.unit_attentions.begin(), f.unit_attentions.end());
  d.fault_matches.assign(f.faults.size(), 0);
  return d;
}

}  // namespace

sim_world& world() {
  if (g_world == nullptr) {
    g_world = new sim_world();
    const char* path = env("UCSIM_FIXTURE");
    if (path != nullptr && *path != '\0') {
      std::string text;
      if (!read_file(path, text)) fatal(std::string("cannot read fixture ") + path);
      try {
        load_world(text);
      } catch (const std::exception& e) {
        fatal(std::string(path) + ": " + e.what());
      }
    }
  }
  return *g_world;
}

void load_world(const std::string& text) {
  sim_world& w = *g_world;
  w.loaded = false;
  w.drives.clear();
  w.fds.clear();
  w.log_mem.clear();
  w.fx = fixture{};
  fixture fx = parse_fixture(text);
  std::vector<drive_state> drives;
  drives.reserve(fx.drives.size());
  for (const auto& df : fx.drives) drives.push_back(make_state(df));
  if (env("UCSIM_STATE_DIR") != nullptr) {
    for (auto& d : drives) load_saved_state(d);
  }
  w.fx = std::move(fx);
  w.drives = std::move(drives);
  w.loaded = true;
}

drive_state* drive_by_path(const char* path) {
  if (g_world == nullptr || path == nullptr) return nullptr;
  for (auto& d : g_world->drives) {
    if (d.fx.path == path) return &d;
  }
  return nullptr;
}

drive_state* drive_by_node(const char* path, std::size_t* node) {
  if (g_world == nullptr || path == nullptr) return nullptr;
  for (auto& d : g_world->drives) {
    for (std::size_t k = 0; k <= d.fx.nodes.size(); ++k) {
      if (node_path(d, k) == path) {
        *node = k;
        return &d;
      }
    }
  }
  return nullptr;
}

}  // namespace ucsim

using ucsim::world;

UCSIM_EXPORT int ucsim_load_fixture_text(const char* json) {
  ucsim::sim_world& w = world();
  try {
    ucsim::load_world(json != nullptr ? json : "");
    w.last_error.clear();
    return 0;
  } catch (const std::exception& e) {
    w.last_error = e.what();
    return -1;
  }
}

UCSIM_EXPORT int ucsim_load_fixture_file(const char* path) {
  ucsim::sim_world& w = world();
  std::string text;
  if (path == nullptr || !ucsim::read_file(path, text)) {
    w.loaded = false;
    w.drives.clear();
    w.fds.clear();
    w.last_error = std::string("cannot read fixture ") + (path != nullptr ? path : "(null)");
    return -1;
  }
  return ucsim_load_fixture_text(text.c_str());
}

UCSIM_EXPORT const char* ucsim_last_error(void) {
  return world().last_error.c_str();
}

UCSIM_EXPORT const char* ucsim_log_text(void) {
  ucsim::sim_world& w = world();
  w.log_view = w.log_mem;
  return w.log_view.c_str();
}

UCSIM_EXPORT const char* ucsim_take_log(void) {
  ucsim::sim_world& w = world();
  w.log_taken.swap(w.log_mem);
  w.log_mem.clear();
  return w.log_taken.c_str();
}

UCSIM_EXPORT const unsigned char* ucsim_received(const char* path, size_t* len) {
  world();
  ucsim::drive_state* d = ucsim::drive_by_path(path);
  if (d == nullptr) {
    if (len != nullptr) *len = 0;
    return nullptr;
  }
  if (len != nullptr) *len = d->dl.data.size();
  static const unsigned char empty = 0;
  return d->dl.data.empty() ? &empty : d->dl.data.data();
}

UCSIM_EXPORT int ucsim_flush_state(void) {
  world();
  if (ucsim::env("UCSIM_STATE_DIR") == nullptr) return -1;
  return ucsim::save_state() ? 0 : -1;
}

namespace ucsim {
namespace {
// Runs after every atexit handler of the program (ELF destructors of shared
// objects come last), so handles the program closes at exit are seen first.
__attribute__((destructor)) void at_unload() {
  if (g_world != nullptr && g_world->loaded && env("UCSIM_STATE_DIR") != nullptr)
    (void)save_state();
}
}  // namespace
}  // namespace ucsim
