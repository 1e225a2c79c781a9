// Internal records and functions of the drive simulator. Nothing here is
// exported from libucsim.so except the C interface of ucsim.h and the
// interposed libc entries.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ucsim {

using bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- fixture

// scsi: a SCSI/SAS target; ata: an ATA disk behind a SAT layer; atapi: an
// ATAPI device (a CD/DVD drive) behind libata.
enum class drive_kind { scsi, ata, atapi };
enum class sense_fmt { fixed, descriptor };

// How the SAT layer reports an ATA error (and, for libata_610, also the
// CK_COND success answer) when the drive's sense format is fixed.
enum class sat_style { libata_61, libata_new, libata_610, sat_descriptor, sat_fixed };
// When an ATA drive runs microcode downloaded with offsets (ACS DOWNLOAD
// MICROCODE): as the subcommand asks (03h at once, 0Eh at the activation),
// always at once, or always at a later activation.
enum class ata_activation { as_asked, immediate, deferred };

enum class vendor_form { ignore, long_form, other, reject };

struct sense_code {
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
};

struct accept_image {
  std::uint32_t size = 0;
  std::optional<std::uint32_t> crc32;  // zlib crc32 of the whole image
  std::optional<bytes> sha256;         // 32 bytes
  std::optional<std::string> new_inquiry_revision;
  std::optional<std::string> new_firmware;       // IDENTIFY words 23-26
  std::optional<std::string> new_long_revision;  // vendor form bytes 0-39
};

struct fault {
  // Match (every given criterion must hold).
  std::optional<std::uint64_t> nth;  // 1-based SG_IO index on this drive
  std::optional<std::uint8_t> opcode;
  std::optional<std::uint8_t> ata_command;
  std::optional<std::uint8_t> ata_features;
  std::uint32_t occurrence = 1;  // fire from the k-th match on
  std::uint32_t count = 1;       // this many times; 0 = every match from then on
  // Answer.
  int ioctl_errno = 0;
  std::optional<std::uint8_t> host_status;
  std::optional<std::uint8_t> driver_status;
  std::optional<std::uint8_t> status;
  bool has_sense = false;
  std::uint8_t sense_key = 0;
  sense_code sense_asc;
  std::optional<sense_fmt> sense_format;
  std::optional<bytes> sense_raw;
  std::optional<sense_code> unit_attention;
  std::optional<std::uint8_t> ata_error;  // ATA ERROR register of an ATA failure
  std::uint8_t ata_status = 0x51;         // ATA STATUS register of that failure
  std::uint32_t delay_ms = 0;             // the answer comes this late (a slow drive)
  std::optional<std::uint32_t> resid;     // the residual count the answer reports
  bool answers = true;                    // false: only delay_ms, the command is carried out
};

struct inquiry_ids {
  std::optional<std::string> vendor, product, revision;
};

struct identify_fixture {
  std::string model = "SIMULATED ATA DISK";
  std::string serial = "SIM0000000001";
  std::string firmware = "SIM00001";
  std::uint16_t word0 = 0x0040;
  bool trusted = false;
  bool lba48 = true;
  bool download_microcode = true;  // word 83 bit 0
  std::uint64_t sectors48 = 1953525168;
  std::uint32_t sectors28 = 268435455;
  std::optional<std::uint8_t> marker;  // byte 275; absent = not marked
  std::map<std::size_t, bytes> raw;    // byte offset -> bytes, applied last
};

// A device node of a drive, of the kind a kernel driver makes: sg (the
// SCSI generic node; one besides the drive's own `path` is a copy made
// with mknod: same device number, another inode), sd (the disk's block
// device), part (a partition of it), sr (a CD/DVD drive's block device),
// bsg (the block layer's SCSI generic node).
enum class node_class { sg, sd, part, sr, bsg };

struct node_fixture {
  std::string path;
  node_class cls = node_class::sg;
};

struct drive_fixture {
  std::string path;                         // the drive's sg node
  std::vector<node_fixture> nodes;          // its other nodes
  std::optional<std::string> scsi_address;  // what sysfs names the device; none: no link
  drive_kind kind = drive_kind::scsi;
  int sg_version = 30536;
  int open_errno = 0;
  int version_errno = 0;
  std::uint32_t max_transfer = 0;  // bytes; 0 = no limit
  sense_fmt sense_format = sense_fmt::fixed;
  inquiry_ids inquiry;
  std::uint8_t device_type = 0;       // PERIPHERAL DEVICE TYPE; 5 = an MMC (CD/DVD) drive
  bool stale_reserve_buffer = false;  // the sg reserve buffer's old bytes fill short reads
  std::optional<std::string> serial;  // page 0x80 text
  std::optional<std::uint16_t> serial_length;
  std::optional<std::vector<std::uint8_t>> vpd_pages;
  std::vector<sense_code> unit_attentions;  // pending at start
  bool scsi_debug_ua = false;
  // SAT layer (ata drives).
  bool pt16 = true;
  bool pt12 = true;
  sat_style style = sat_style::libata_new;
  bool strict_length = false;  // SAT transfer length checked against dxfer_len
  bool ahci = false;           // libata on AHCI: PIO data-in STATUS from the PIO Setup FIS
  identify_fixture identify;
  vendor_form vform = vendor_form::ignore;
  std::string long_revision;
  bytes suffix = {' ', ' ', ' ', ' '};
  std::string other_text;
  bool abort_download = false;
  ata_activation activation = ata_activation::as_asked;
  bool check_block_count = true;  // dxfer_len must equal block count x 512
  // Firmware download.
  std::vector<accept_image> accept;
  std::optional<std::uint32_t> expected_size;
  std::vector<fault> faults;
};

struct fixture {
  std::optional<std::vector<std::string>> dev_entries;
  int scandir_errno = 0;
  std::vector<drive_fixture> drives;
};

// Parses and checks a fixture; throws std::runtime_error with a reason.
fixture parse_fixture(const std::string& text);

// ---------------------------------------------------------------- state

struct download {
  bytes data;           // bytes received so far, in offset order
  bool active = false;  // a segmented download is in progress
  bool any = false;     // the drive received download data in this process
};

struct drive_state {
  drive_fixture fx;
  std::string inquiry_revision;  // current INQUIRY revision (scsi or explicit)
  std::string firmware;          // current IDENTIFY firmware revision
  std::string long_revision;     // current vendor long revision
  std::deque<sense_code> pending_ua;
  std::uint64_t sg_count = 0;
  std::vector<std::uint32_t> fault_matches;
  download dl;
  std::optional<std::size_t> staged;  // accept index staged for deferred activation
  bool state_changed = false;         // revisions differ from the fixture's
};

// An open descriptor of a drive's node: the drive's index and the node's
// (0 the drive's path, k its nodes[k - 1]).
struct sim_fd {
  std::size_t drive = 0;
  std::size_t node = 0;
};

struct sim_world {
  bool loaded = false;  // a fixture is in force
  fixture fx;
  std::vector<drive_state> drives;
  std::map<int, sim_fd> fds;     // open sim fd -> drive and node
  std::map<int, bytes> reserve;  // open sim fd -> the sg driver's reserve buffer
  std::string log_mem;           // lines since the last take
  std::string log_taken;         // storage for ucsim_take_log's result
  std::string log_view;          // storage for ucsim_log_text's result
  std::string last_error;
  // The lock folder of this process alone (UCSIM_LOCK_DIR unset): file
  // name -> the program's open descriptors of its anonymous file.
  std::map<std::string, std::vector<int>> private_locks;
};

// The one simulator state; the first call loads UCSIM_FIXTURE (if set).
sim_world& world();
// Replaces the fixture; throws std::runtime_error on a bad fixture.
void load_world(const std::string& text);
drive_state* drive_by_path(const char* path);
// The drive that has a node at `path`, with the node's index; null when no
// drive has.
drive_state* drive_by_node(const char* path, std::size_t* node);

// ---------------------------------------------------------------- machine

// A node's device number, as its driver numbers it.
struct device_number {
  bool block = false;  // a block device; else a character device
  unsigned major = 0;
  unsigned minor = 0;
};
device_number node_number(std::size_t drive, node_class c);
node_class class_of_node(const drive_state& d, std::size_t node);
const std::string& node_path(const drive_state& d, std::size_t node);

// The sysfs links of the simulated nodes' device numbers:
// /sys/dev/{char,block}/MAJ:MIN/device and, for a block device,
// /sys/dev/block/MAJ:MIN/../device. Returns false for any other path (the
// machine's own sysfs answers it); else true with `result` as readlink(2)
// gives it (the link's length, or -1 with errno set).
bool sysfs_readlink(const char* path, char* buf, std::size_t size, long& result);

// /run/lock of the simulated machine: the folder UCSIM_LOCK_DIR names, or
// without it a folder of this process alone. Each returns false for a path
// outside /run/lock; else true with the call's result (errno set on -1).
bool lock_folder_open(const char* path, int flags, unsigned mode, int& result);
bool lock_folder_mkdir(const char* path, unsigned mode, int& result);
// A descriptor of the private folder's files is closed (or its number
// reused).
void forget_private_lock(int fd);

// ---------------------------------------------------------------- libc

// An environment variable, or null when it is unset or empty.
const char* env(const char* name);

// The real libc functions, resolved lazily with dlsym(RTLD_NEXT).
int sys_open(const char* path, int flags, unsigned mode);
int sys_close(int fd);
int sys_mkdir(const char* path, unsigned mode);

// Whole-file helpers on the real functions (no interception).
bool read_file(const std::string& path, std::string& out);
bool write_file(const std::string& path, std::span<const std::uint8_t> data);

// ---------------------------------------------------------------- commands

struct reply {
  int ioctl_errno = 0;  // SG_IO itself fails
  std::uint8_t status = 0;
  std::uint8_t host_status = 0;
  std::uint8_t driver_status = 0;
  bytes sense;
  bytes data_in;                      // what the device sends (data-in commands)
  std::uint32_t consumed = 0;         // data-out bytes the device took
  std::optional<std::int32_t> resid;  // a fault's residual count, in place of the computed one
  bool report_resid = true;           // false: the SAT layer leaves resid at 0 (libata)
  int fault_index = -1;
};

// The command as the target sees it.
struct command {
  std::span<const std::uint8_t> cdb;
  int dxfer_direction = SG_DXFER_NONE;
  std::span<const std::uint8_t> data_out;  // empty unless the host sends data
  std::uint32_t dxfer_len = 0;
};

// Runs one SG_IO on a drive: faults, unit attentions, the command model.
reply run_command(drive_state& d, const command& c);

// SCSI target model (every kind: libata answers INQUIRY/TUR too), for the
// operation codes run_command has found known: INQUIRY, REQUEST SENSE, TEST
// UNIT READY, WRITE BUFFER and, on an MMC drive, BLANK.
reply scsi_command(drive_state& d, const command& c);
// ATA PASS-THROUGH (12) and (16) through the drive's SAT layer.
reply sat_command(drive_state& d, const command& c);
// An MMC (CD/DVD) drive without a disc, for what scsi_command leaves to it:
// TEST UNIT READY, WRITE BUFFER and A1h, which MMC defines as BLANK.
reply mmc_command(drive_state& d, const command& c);
// The SAT layer's answer to an ATA command that failed with these ERROR and
// STATUS registers (c is an ATA PASS-THROUGH command).
reply sat_error(const drive_state& d, const command& c, std::uint8_t error, std::uint8_t status);
// ATA PASS-THROUGH(16) to an ATAPI device, which libata translates itself
// (every other CDB it relays to the device).
reply atapi_pass_through(const drive_state& d, const command& c);

// Sense data in the drive's format.
bytes make_sense(sense_fmt f, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
// ILLEGAL REQUEST, INVALID FIELD IN CDB with the field pointer (SPC sense-key
// specific bytes).
bytes make_invalid_field(sense_fmt f, std::uint16_t field_byte);
reply check_condition(bytes sense);

// The 512 bytes of IDENTIFY DEVICE data of an ATA drive, current revisions.
std::array<std::uint8_t, 512> build_identify(const drive_state& d);
// Padded INQUIRY identification fields (8/16/4 bytes).
std::string inquiry_vendor(const drive_state& d);
std::string inquiry_product(const drive_state& d);
std::string inquiry_revision(const drive_state& d);
std::string unit_serial(const drive_state& d);

// Firmware reassembly, shared by WRITE BUFFER and DOWNLOAD MICROCODE.
enum class dl_result {
  more,        // accepted, more data expected
  activated,   // an accepted image is complete and now running
  staged,      // an accepted image is complete and saved for later activation
  bad_offset,  // gap or overlap
  bad_image,   // grows beyond what the drive takes, or completes no known image
};
// Whole-image transfer (WRITE BUFFER 4/5, ATA subcommand 7).
dl_result download_whole(drive_state& d, std::span<const std::uint8_t> data);
// Segmented transfer at a byte offset; defer = save without activating.
dl_result download_segment(drive_state& d, std::uint64_t offset, std::span<const std::uint8_t> data,
                           bool defer);
// Activates the staged image; false when none is staged.
bool activate_staged(drive_state& d);
void activate(drive_state& d, std::size_t accept_index);

// ---------------------------------------------------------------- log

// Microseconds of CLOCK_MONOTONIC: one clock for every process of the
// machine, so lines of two runs compare.
std::uint64_t now_us();
// Appends one line: the object with "time_us" (now_us()) added last.
void log_line(nlohmann::ordered_json line);
std::string hex(std::span<const std::uint8_t> b);
std::uint32_t crc32_of(std::span<const std::uint8_t> b);

// ---------------------------------------------------------------- persistence

// A descriptor for one of the drive's device nodes: <UCSIM_NODE_DIR>/<name>.node
// for its sg node, <name>.<k>.node for nodes[k - 1], shared by every
// process of the machine like the inode of /dev/sgN (so flock on it behaves
// as on the real node), or without a node directory a node of this open
// alone. Returns -1 with errno set on failure.
int open_node(const drive_state& d, std::size_t node, bool cloexec);

void load_saved_state(drive_state& d);
// Writes the files of every drive that changed; returns false on a failure.
bool save_state();
// The same for one drive (at its activation).
bool save_drive_state(const drive_state& d);

// ---------------------------------------------------------------- bytes

inline std::uint32_t get_be24(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}
inline std::uint16_t get_be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace ucsim
