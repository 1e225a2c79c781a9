// What a drive does with the microcode it receives: reassembly in offset
// order with the checks a drive makes, recognition of the images it takes,
// activation or staging, and the new revisions it then reports.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "sim.h"

namespace ucsim {
namespace {

// A drive with no list of images still has a buffer of finite size.
constexpr std::size_t MAX_IMAGE = 64u << 20;

bool sha256_equals(std::span<const std::uint8_t> data, const bytes& want) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return false;
  return n == want.size() && std::equal(want.begin(), want.end(), md);
}

std::optional<std::size_t> find_image(const drive_state& d, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < d.fx.accept.size(); ++i) {
    const accept_image& a = d.fx.accept[i];
    if (a.size != data.size()) continue;
    if (a.crc32 && *a.crc32 != crc32_of(data)) continue;
    if (a.sha256 && !sha256_equals(data, *a.sha256)) continue;
    return i;
  }
  return std::nullopt;
}

// A SCSI disk whose fixture lists no image and no size takes none: it
// refuses a download at its first transfer, as a drive refuses microcode
// whose header is not its own.
bool takes_no_image(const drive_state& d) {
  return d.fx.kind == drive_kind::scsi && d.fx.accept.empty() && !d.fx.expected_size;
}

std::size_t largest_image(const drive_state& d) {
  if (d.fx.expected_size) return *d.fx.expected_size;
  std::size_t m = 0;
  for (const auto& a : d.fx.accept) m = std::max<std::size_t>(m, a.size);
  return m == 0 ? MAX_IMAGE : m;
}

// An activation is saved at once, in case the process ends abruptly; the
// other drives are saved at exit.
void persist_now(const drive_state& d) {
  if (env("UCSIM_STATE_DIR") != nullptr) (void)save_drive_state(d);
}

}  // namespace

void activate(drive_state& d, std::size_t accept_index) {
  const accept_image& a = d.fx.accept[accept_index];
  if (a.new_inquiry_revision) d.inquiry_revision = *a.new_inquiry_revision;
  if (a.new_firmware) d.firmware = *a.new_firmware;
  if (a.new_long_revision) d.long_revision = *a.new_long_revision;
  d.staged.reset();
  d.state_changed = true;
  persist_now(d);
}

bool activate_staged(drive_state& d) {
  if (!d.staged) return false;
  activate(d, *d.staged);
  return true;
}

dl_result download_whole(drive_state& d, std::span<const std::uint8_t> data) {
  d.dl.any = true;
  d.dl.active = false;
  d.dl.data.assign(data.begin(), data.end());
  if (takes_no_image(d)) return dl_result::bad_image;
  const auto idx = find_image(d, data);
  if (!idx) return dl_result::bad_image;
  activate(d, *idx);
  return dl_result::activated;
}

dl_result download_segment(drive_state& d, std::uint64_t offset, std::span<const std::uint8_t> data,
                           bool defer) {
  if (offset == 0) {
    // A transfer at offset 0 starts a new download.
    d.dl.data.clear();
    d.dl.active = true;
  } else if (!d.dl.active || offset != d.dl.data.size()) {
    d.dl.active = false;  // a gap or an overlap ends the download
    return dl_result::bad_offset;
  }
  if (takes_no_image(d) || d.dl.data.size() + data.size() > largest_image(d)) {
    d.dl.active = false;
    return dl_result::bad_image;
  }
  d.dl.any = true;
  d.dl.data.insert(d.dl.data.end(), data.begin(), data.end());
  const auto idx = find_image(d, d.dl.data);
  if (idx) {
    d.dl.active = false;
    if (defer) {
      d.staged = *idx;
      d.state_changed = true;
      persist_now(d);
      return dl_result::staged;
    }
    activate(d, *idx);
    return dl_result::activated;
  }
  // The drive learns the image length from the image itself; modelled as
  // expected_size (default: the largest accepted size). Reaching it with no
  // known image fails the transfer that reached it.
  if (d.dl.data.size() >= largest_image(d) && largest_image(d) != MAX_IMAGE) {
    d.dl.active = false;
    return dl_result::bad_image;
  }
  return dl_result::more;
}

}  // namespace ucsim
