// One run per drive, against the drive simulator: the lock get_sg_fd takes
// belongs to the drive, whatever node names it, and its lock file is opened
// safely.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sg/sg.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/sim_inprocess.h"

namespace {

namespace fs = std::filesystem;
using sim_inprocess::json;
using sim_inprocess::load;
using sim_inprocess::take_log;

// Sets a simulator variable for the holder's life: UCSIM_NODE_DIR, where
// the machine's device nodes are (unset: each open has a node of its own),
// or UCSIM_LOCK_DIR, its /run/lock (unset: a lock folder of this process
// alone).
struct env_var {
  const char* name;
  env_var(const char* n, const std::string& value) : name(n) { setenv(name, value.c_str(), 1); }
  env_var(const env_var&) = delete;
  env_var& operator=(const env_var&) = delete;
  ~env_var() { unsetenv(name); }
};

struct handle {
  int fd = -1;
  explicit handle(int f) : fd(f) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (fd >= 0) release_sg_fd(fd);
  }
};

const std::string kCopy = "/srv/nodes/sg0-copy";  // a node made with mknod, outside /dev

// Drives and every kind of node that reaches them. sg0 is a disk with its
// block device, a partition, its bsg node and a copy of its sg node; sg1
// another disk; sg2 a CD/DVD drive; sg3 a device sysfs gives no SCSI
// device for, sg4 one whose device is no SCSI device (a SAS end device's
// bsg node links so): both are locked by their node.
json machine() {
  return {
      {"drives",
       {{{"path", "/dev/sg0"},
         {"accept", json::array()},
         {"nodes",
          {{{"path", "/dev/sda"}, {"class", "sd"}},
           {{"path", "/dev/sda1"}, {"class", "part"}},
           {{"path", "/dev/bsg/0:0:0:0"}, {"class", "bsg"}},
           {{"path", kCopy}, {"class", "sg"}}}},
         {"scsi_address", "0:0:0:0"}},
        {{"path", "/dev/sg1"},
         {"accept", json::array()},
         {"nodes", {{{"path", "/dev/sdb"}, {"class", "sd"}}}},
         {"scsi_address", "0:0:1:0"}},
        {{"path", "/dev/sg2"},
         {"device_type", 5},
         {"nodes", {{{"path", "/dev/sr0"}, {"class", "sr"}}}},
         {"scsi_address", "1:0:0:0"}},
        {{"path", "/dev/sg3"}, {"accept", json::array()}, {"scsi_address", nullptr}},
        {{"path", "/dev/sg4"}, {"accept", json::array()}, {"scsi_address", "end_device-0:0"}}}}};
}

struct lock_case {
  const char* name;
  const char* holder;     // the node the first handle is open on
  std::string contender;  // the node a second open names
  bool busy;
};

void PrintTo(const lock_case& c, std::ostream* os) {
  *os << c.name;
}

class DriveLock : public ::testing::TestWithParam<lock_case> {};

// While one handle is open, every node of its drive is busy: the second
// open prints the busy line, sends nothing and closes what it opened. The
// lock goes with the handle.
TEST_P(DriveLock, EveryNodeOfTheDriveIsBusy) {
  const lock_case& c = GetParam();
  const scratch_dir nodes;
  const env_var node_dir("UCSIM_NODE_DIR", nodes.path.string());
  ASSERT_TRUE(load(machine()));
  handle first(get_sg_fd(c.holder));
  ASSERT_GE(first.fd, 0);
  take_log();

  int second = -1;
  int second_errno = 0;
  const auto out = test_capture::capture([&] {
    second = get_sg_fd(c.contender.c_str());
    second_errno = errno;
  });
  const std::vector<json> log = take_log();
  if (!c.busy) {
    EXPECT_GE(second, 0);
    EXPECT_EQ(out.err, "");
    if (second >= 0) release_sg_fd(second);
    return;
  }
  if (second >= 0) release_sg_fd(second);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(second_errno, EWOULDBLOCK);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "get_sg_fd: " + c.contender + " is busy with another run of this program\n");
  std::vector<std::string> events;
  for (const json& j : log) events.push_back(j.value("event", ""));
  EXPECT_EQ(events, (std::vector<std::string>{"open", "version", "close"}));

  release_sg_fd(first.fd);
  first.fd = -1;
  handle again(get_sg_fd(c.contender.c_str()));
  EXPECT_GE(again.fd, 0) << "the lock outlived the handle";
}

INSTANTIATE_TEST_SUITE_P(
    NodeKinds, DriveLock,
    ::testing::Values(lock_case{"SameSgNode", "/dev/sg0", "/dev/sg0", true},
                      lock_case{"SgThenDisk", "/dev/sg0", "/dev/sda", true},
                      lock_case{"DiskThenSg", "/dev/sda", "/dev/sg0", true},
                      lock_case{"SgThenPartition", "/dev/sg0", "/dev/sda1", true},
                      lock_case{"PartitionThenDisk", "/dev/sda1", "/dev/sda", true},
                      lock_case{"SgThenBsg", "/dev/sg0", "/dev/bsg/0:0:0:0", true},
                      lock_case{"BsgThenSg", "/dev/bsg/0:0:0:0", "/dev/sg0", true},
                      lock_case{"SgThenCopy", "/dev/sg0", kCopy, true},
                      lock_case{"CopyThenDisk", kCopy.c_str(), "/dev/sda", true},
                      lock_case{"CdSgThenSr", "/dev/sg2", "/dev/sr0", true},
                      lock_case{"CdSrThenSg", "/dev/sr0", "/dev/sg2", true},
                      lock_case{"NoAddressSameNode", "/dev/sg3", "/dev/sg3", true},
                      lock_case{"NoScsiDeviceSameNode", "/dev/sg4", "/dev/sg4", true},
                      lock_case{"OtherDrive", "/dev/sg0", "/dev/sg1", false},
                      lock_case{"OtherDrivesDisk", "/dev/sda", "/dev/sdb", false},
                      lock_case{"OtherDriveWithoutAddress", "/dev/sg3", "/dev/sg4", false}),
    [](const ::testing::TestParamInfo<lock_case>& p) { return std::string(p.param.name); });

// ---- the lock file -------------------------------------------------------------

const char* const kLockName = "ucodepush-0:0:0:0.lock";

// The descriptors of this process open on `path`.
std::vector<int> descriptors_on(const std::string& path) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) == path) {
      found.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return found;
}

// The open flags /proc gives for a descriptor (octal "flags:" of fdinfo).
long fd_flags(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  std::string value;
  while (info >> key >> value) {
    if (key == "flags:") return std::strtol(value.c_str(), nullptr, 8);
  }
  return -1;
}

bool can_lock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

class LockFile : public ::testing::Test {
 protected:
  scratch_dir dir;
  std::string file() const { return dir.file(kLockName); }
  void SetUp() override { ASSERT_TRUE(load(machine())); }
};

// The handle holds the drive's lock file under the lock folder, an empty
// file of mode 0644 that no program this one starts inherits; closing the
// handle closes it.
TEST_F(LockFile, HeldWithTheHandle) {
  const env_var env("UCSIM_LOCK_DIR", dir.path.string());
  const mode_t old_mask = ::umask(022);
  handle h(get_sg_fd("/dev/sda"));
  ::umask(old_mask);
  ASSERT_GE(h.fd, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(can_lock(file())) << "the lock file is not locked";
  const std::vector<int> fds = descriptors_on(file());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(fd_flags(fds[0]) & O_CLOEXEC, 0) << "a started program would inherit the lock";

  release_sg_fd(h.fd);
  h.fd = -1;
  EXPECT_TRUE(descriptors_on(file()).empty());
  EXPECT_TRUE(can_lock(file()));
}

// A lock file that is there is used as it is, never truncated.
TEST_F(LockFile, ExistingFileKeepsItsContent) {
  const env_var env("UCSIM_LOCK_DIR", dir.path.string());
  write_file(file(), "left by an earlier run\n");
  handle h(get_sg_fd("/dev/sg0"));
  ASSERT_GE(h.fd, 0);
  EXPECT_FALSE(can_lock(file()));
  EXPECT_EQ(read_file(file()), "left by an earlier run\n");
}

// A missing lock folder is made, mode 0755.
TEST_F(LockFile, MissingFolderIsMade) {
  const std::string folder = dir.file("lock");
  const env_var env("UCSIM_LOCK_DIR", folder);
  const mode_t old_mask = ::umask(022);
  handle h(get_sg_fd("/dev/sg0"));
  ::umask(old_mask);
  ASSERT_GE(h.fd, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(can_lock(folder + "/" + kLockName));
}

// The lock file cannot be had: the drive is not opened, nothing is sent,
// the handle is closed, and the line names what failed. A symbolic link
// planted where the lock file goes is never followed: its target is left
// as it was.
TEST_F(LockFile, RefusedWhenTheLockCannotBeHad) {
  const std::string target = dir.file("target");
  write_file(target, "not a lock file\n");
  fs::create_symlink(target, file());
  const struct {
    const char* name;
    std::string folder;
    std::string err;
    int error;
  } cases[] = {
      {"planted_symlink", dir.path.string(),
       "get_sg_fd: /run/lock/ucodepush-0:0:0:0.lock: Too many levels of symbolic links\n", ELOOP},
      {"no_folder", dir.file("no/such"), "get_sg_fd: /run/lock: No such file or directory\n",
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const env_var env("UCSIM_LOCK_DIR", c.folder);
    take_log();
    int fd = 0;
    int error = 0;
    const auto out = test_capture::capture([&] {
      fd = get_sg_fd("/dev/sg0");
      error = errno;
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.err);
    std::vector<std::string> events;
    for (const json& j : take_log()) events.push_back(j.value("event", ""));
    EXPECT_EQ(events, (std::vector<std::string>{"open", "version", "close"}));
  }
  EXPECT_EQ(read_file(target), "not a lock file\n");
  EXPECT_TRUE(can_lock(target));
  EXPECT_TRUE(fs::is_symlink(file()));
}

// Where sysfs gives no SCSI address (no device link, or a device that is no
// SCSI device) the node itself is locked, and no lock file is made.
TEST_F(LockFile, NodeWithoutAddressLocksTheNode) {
  for (const char* node : {"sg3", "sg4"}) {
    SCOPED_TRACE(node);
    const scratch_dir nodes;
    const env_var node_dir("UCSIM_NODE_DIR", nodes.path.string());
    const env_var env("UCSIM_LOCK_DIR", dir.path.string());
    handle h(get_sg_fd(("/dev/" + std::string(node)).c_str()));
    ASSERT_GE(h.fd, 0);
    EXPECT_FALSE(can_lock(nodes.file(std::string(node) + ".node")));
    EXPECT_TRUE(fs::is_empty(dir.path)) << "a lock file without an address";
  }
}

}  // namespace
