// Interception: open/close/ioctl/scandir on fixture paths, pass-through of
// everything else, the sg driver's own checks and the command log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sg_test_util.h"

// These are the checked entry points that glibc's fortified headers call in place of the plain
// ones. The headers do not offer them for direct use, so they are declared here. They have no mode
// argument, so the flags passed must not ask for creation.
extern "C" int __open_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
extern "C" int __open64_2(const char*, int);
extern "C" int __openat64_2(int, const char*, int);

namespace {

using namespace simtest;
using nlohmann::json;

// The error_code overload keeps this from throwing. A number that is not open has no entry under
// /proc/self/fd, so the result is an empty string, and the tests use that to tell a closed
// descriptor from an open one.
std::string fd_target(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Runs one cycle of open, version ioctl and close per C library entry. Lambdas without captures
// convert to plain function pointers, which lets all the entries share one table although their
// signatures differ.
TEST(Interception, EveryOpenEntryGivesARealDescriptorMappedToTheDrive) {
  load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}, {"sg_version", 30000}}}}});
  struct variant {
    const char* name;
    int (*open_it)(const char*);
  };
  const variant variants[] = {
      {"open", [](const char* p) { return ::open(p, O_RDWR | O_NONBLOCK); }},
      {"open64", [](const char* p) { return ::open64(p, O_RDWR); }},
      {"openat", [](const char* p) { return ::openat(AT_FDCWD, p, O_RDWR); }},
      {"openat64", [](const char* p) { return ::openat64(AT_FDCWD, p, O_RDWR); }},
      {"__open_2", [](const char* p) { return __open_2(p, O_RDWR); }},
      {"__openat_2", [](const char* p) { return __openat_2(AT_FDCWD, p, O_RDWR); }},
      {"__open64_2", [](const char* p) { return __open64_2(p, O_RDWR); }},
      {"__openat64_2", [](const char* p) { return __openat64_2(AT_FDCWD, p, O_RDWR); }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const int fd = v.open_it("/dev/sg0");
    ASSERT_GE(fd, 0);
    // A genuine descriptor, visible in /proc: without UCSIM_NODE_DIR a node
    // of this open alone.
    EXPECT_EQ(fd_target(fd), "/memfd:ucsim-sg0 (deleted)");
    int version = 0;
    EXPECT_EQ(ioctl(fd, SG_GET_VERSION_NUM, &version), 0);
    EXPECT_EQ(version, 30000);
    // Nothing may open a file between this close and the EBADF check. The kernel hands out the
    // lowest free number, so a new open would revive this one and the ioctl would reach another
    // file.
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(fd_target(fd), "");  // closed for real
    // The number is no longer the drive's: the ioctl goes to the kernel.
    errno = 0;
    EXPECT_EQ(ioctl(fd, SG_GET_VERSION_NUM, &version), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

// Each drive carries one deviation, so a failure points to one fixture key. An errno may be given
// by name, as for sg1, or by number: the 5 of sg2 comes back as EIO.
TEST(Interception, OpenAndVersionFaultsAndOtherIoctls) {
  load({{"drives",
         {{{"path", "/dev/sg1"}, {"accept", json::array()}, {"open_errno", "EACCES"}},
          {{"path", "/dev/sg2"}, {"accept", json::array()}, {"version_errno", 5}},
          {{"path", "/dev/sg3"}, {"accept", json::array()}, {"sg_version", 29999}}}}});
  errno = 0;
  EXPECT_EQ(open_dev("/dev/sg1"), -1);
  EXPECT_EQ(errno, EACCES);

  fd_guard f2(open_dev("/dev/sg2"));
  ASSERT_GE(f2.fd, 0);
  // 77 is a marker: it must survive the failed ioctl, which shows that the error path leaves the
  // caller's variable alone.
  int version = 77;
  errno = 0;
  EXPECT_EQ(ioctl(f2.fd, SG_GET_VERSION_NUM, &version), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(version, 77);

  fd_guard f3(open_dev("/dev/sg3"));
  EXPECT_EQ(ioctl(f3.fd, SG_GET_VERSION_NUM, &version), 0);
  EXPECT_EQ(version, 29999);
  int timeout = 0;
  errno = 0;
  // A request the simulated drive does not take is answered with ENOTTY, and not passed over as a
  // success.
  EXPECT_EQ(ioctl(f3.fd, SG_GET_TIMEOUT, &timeout), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST(Interception, PathsAndDescriptorsOutsideTheFixturePassThrough) {
  load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}}}}});
  const std::string file = testing::TempDir() + "/ucsim-pass-through.txt";
  { std::ofstream(file) << "hello"; }
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Eight zero bytes for a read of five, so the text is still terminated when it is compared as a
  // C string.
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  int v = 0;
  errno = 0;
  EXPECT_EQ(ioctl(fd, SG_GET_VERSION_NUM, &v), -1);  // the kernel's answer for a file
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(::close(fd), 0);
  // A path the fixture does not name is opened for real (and fails here).
  errno = 0;
  // This counts on the machine having no /dev/sg9 of its own, since the open really reaches the
  // file system.
  EXPECT_EQ(open_dev("/dev/sg9"), -1);
  EXPECT_EQ(errno, ENOENT);
  std::remove(file.c_str());
  EXPECT_TRUE(take_log().empty());  // nothing of the simulator ran
}

// Each row spoils one field of a header that would otherwise succeed, so the errno can only come
// from that field. The length limit is tested with 8192 bytes against a max_transfer of 4096.
TEST(Interception, SgDriverChecksComeBeforeTheDrive) {
  load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}, {"max_transfer", 4096}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  struct row {
    const char* name;
    void (*mutate)(sg_io_hdr_t&);
    int err;
  };
  static std::uint8_t cdb[16] = {0x12, 0, 0, 0, 96, 0};
  // As large as the longest transfer in the table, so the row above the limit still describes a
  // buffer that really exists.
  static std::uint8_t buf[8192];
  static std::uint8_t sense[32];
  const row rows[] = {
      {"interface id", [](sg_io_hdr_t& h) { h.interface_id = 'Q'; }, ENOSYS},
      {"cdb length 5", [](sg_io_hdr_t& h) { h.cmd_len = 5; }, EMSGSIZE},
      {"no cdb", [](sg_io_hdr_t& h) { h.cmdp = nullptr; }, EMSGSIZE},
      {"no data buffer", [](sg_io_hdr_t& h) { h.dxferp = nullptr; }, EFAULT},
      {"scatter gather", [](sg_io_hdr_t& h) { h.iovec_count = 1; }, EINVAL},
      {"above max transfer", [](sg_io_hdr_t& h) { h.dxfer_len = 8192; }, EINVAL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    // Six is the shortest command the sg driver takes, which is why the row with length 5 is the
    // nearest one to be refused.
    h.cmd_len = 6;
    h.cmdp = cdb;
    h.dxferp = buf;
    h.dxfer_len = 96;
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    r.mutate(h);
    // Set after the mutation and to a value no reply here would carry. A zero would not show the
    // difference between an untouched header and one with a good status written into it.
    h.status = 0x55;
    errno = 0;
    EXPECT_EQ(ioctl(f.fd, SG_IO, &h), -1);
    EXPECT_EQ(errno, r.err);
    EXPECT_EQ(h.status, 0x55);  // nothing written back
  }
  // The same header unchanged succeeds.
  const auto ok = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
  // The same descriptor is used after all the refusals, so this also shows that a refused header
  // leaves the open drive usable.
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.hdr.status, 0);
}

TEST(Interception, LogLinesForEveryEventAndCommand) {
  // The accepted size matches the 512-byte image sent below. The drive has to take that image for
  // the unit attention of the last command to arise.
  load({{"drives", {{{"path", "/dev/sg0"}, {"accept", {{{"size", 512}}}}}}}});
  // Empties the log, so that the lines counted below begin with the open.
  ucsim_take_log();
  const int fd = ::open("/dev/sg0", O_RDWR | O_NONBLOCK);
  int v = 0;
  ioctl(fd, SG_GET_VERSION_NUM, &v);
  sg_in(fd, inquiry_cdb(0, 0, 96), 96);
  const bytes image = test_image(512, 3);
  sg_out(fd, write_buffer_cdb(5, 0, 512), image);
  sg_none(fd, tur);
  ::close(fd);
  const auto log = take_log();
  // One open, one version query, three commands and one close. It has to be an ASSERT because the
  // checks below index up to log[5].
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["event"], "open");
  EXPECT_EQ(log[0]["dev"], "/dev/sg0");
  EXPECT_EQ(log[0]["access"], "rdwr");
  EXPECT_EQ(log[0]["nonblock"], true);
  EXPECT_EQ(log[0]["result"], fd);
  EXPECT_EQ(log[1]["event"], "version");
  // The fixture names no sg_version, so this is the default.
  EXPECT_EQ(log[1]["version"], 30536);

  const json& inq = log[2];
  EXPECT_EQ(inq["event"], "sg_io");
  // The allocation length is the fifth byte: 0x60 is 96, the same number as the len field.
  EXPECT_EQ(inq["cdb"], "12 00 00 00 60 00");
  EXPECT_EQ(inq["dir"], "from_dev");
  EXPECT_EQ(inq["len"], 96);
  EXPECT_EQ(inq["timeout"], 5000);
  // The checksum covers data sent to the drive, so a command that reads has no such key.
  EXPECT_FALSE(inq.contains("data_crc32"));
  EXPECT_EQ(inq["status"], 0);
  EXPECT_EQ(inq["sense"], "");
  // The sequence number does not follow the line's place in the log: the inquiry is the third line
  // and still has number 1.
  EXPECT_EQ(inq["seq"], 1);

  const json& wb = log[3];
  // Mode 5 is the second byte. The offset in bytes 3 to 5 is zero, and bytes 6 to 8 hold the
  // length, 00 02 00, which is 512.
  EXPECT_EQ(wb["cdb"], "3b 05 00 00 00 00 00 02 00 00");
  EXPECT_EQ(wb["dir"], "to_dev");
  // Eight hex digits and the terminator. The zero padding in the format matters: a checksum with
  // leading zeros would otherwise come out shorter than the logged one.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08lx", crc32(crc32(0L, Z_NULL, 0), image.data(), 512));
  EXPECT_EQ(wb["data_crc32"], crc);

  const json& t = log[4];  // the activation's unit attention
  EXPECT_EQ(t["cdb"], "00 00 00 00 00 00");
  EXPECT_EQ(t["dir"], "none");
  // Status 2 is CHECK CONDITION, and driver status 8 says that sense data came with it.
  EXPECT_EQ(t["status"], 2);
  EXPECT_EQ(t["driver_status"], 8);
  // Fixed format sense with key 6, unit attention, and code 3f 01, microcode has been changed. The
  // additional length 0a counts the bytes after the eighth, so there are 8 + 10 = 18 in all.
  EXPECT_EQ(t["sense"], "70 00 06 00 00 00 00 0a 00 00 00 00 3f 01 00 00 00 00");
  EXPECT_EQ(log[5]["event"], "close");
  EXPECT_EQ(log[5]["fd"], fd);

  // Every line carries the monotonic time it was written, in order; an
  // SG_IO line also the time its call came in, before the reply.
  std::uint64_t before = 0;
  for (const json& line : log) {
    // The presence test has to come first and has to stop the test: operator[] on a const json
    // object is undefined for a key that is not there.
    ASSERT_TRUE(line.contains("time_us") && line["time_us"].is_number_unsigned()) << line.dump();
    const auto written = line["time_us"].get<std::uint64_t>();
    EXPECT_GE(written, before) << line.dump();
    if (line["event"] == "sg_io") {
      ASSERT_TRUE(line.contains("start_us")) << line.dump();
      // Holds because the calls are made one after another: a command cannot come in before the
      // line of the previous call was written. With that line at 100, a command might start at 120
      // and be written at 150.
      EXPECT_GE(line["start_us"].get<std::uint64_t>(), before) << line.dump();
      EXPECT_LE(line["start_us"].get<std::uint64_t>(), written) << line.dump();
    } else {
      EXPECT_FALSE(line.contains("start_us")) << line.dump();
    }
    before = written;
  }
}

TEST(Interception, LogFileGetsTheSameLines) {
  const std::string path = testing::TempDir() + "/ucsim-log-file.jsonl";
  // Lines left by an earlier run would break both the comparison and the count.
  std::remove(path.c_str());
  // Set before the load and removed only after the close, so the variable is in place for the
  // whole life of the drive.
  ASSERT_EQ(setenv("UCSIM_LOG", path.c_str(), 1), 0);
  load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}}}}});
  // The comparison below works only if this call drops no line that also went to the file, so it
  // must stay ahead of the open.
  ucsim_take_log();
  const int fd = open_dev("/dev/sg0");
  sg_none(fd, tur);
  ::close(fd);
  unsetenv("UCSIM_LOG");
  const std::string mem = ucsim_take_log();
  std::ifstream in(path);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, mem);
  // Open, one command and close. Counting newlines also shows that the last line is terminated.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
  std::remove(path.c_str());
}

// The filter and comparator are the caller's: record how they are called.
std::vector<std::string> g_filtered;
// The name is stored before the decision, so rejected entries are recorded too. scandir passes no
// context to its callbacks, hence the global. It keeps growing until a test clears it.
int record_filter(const dirent* e) {
  g_filtered.emplace_back(e->d_name);
  return std::strncmp(e->d_name, "sg", 2) == 0;
}
// The operands are swapped, which gives descending byte order. An order alphasort cannot produce
// proves that the caller's comparator was used.
int reverse_compare(const dirent** a, const dirent** b) {
  return std::strcmp((*b)->d_name, (*a)->d_name);
}

// Takes over the result of scandir: it copies the names, then frees each entry and the array. The
// list must not be used afterwards, and n must come from a successful scan, since the array is
// freed whatever n is.
std::vector<std::string> names_of(dirent** list, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    v.emplace_back(list[i]->d_name);
    std::free(list[i]);
  }
  std::free(list);
  return v;
}

TEST(Interception, ScandirRunsTheCallersFilterAndComparator) {
  load({{"dev_entries", {"sg2", "sda", "sg10", "sgx", "sg", "sg0"}},
        {"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}}}}});
  dirent** list = nullptr;
  g_filtered.clear();
  int n = scandir("/dev", &list, record_filter, alphasort);
  // Eight entries are offered, and the filter drops ".", ".." and "sda".
  ASSERT_EQ(n, 5);
  // The filter runs before the sort, so it sees the entries in the order of the fixture, after the
  // two dot entries.
  EXPECT_EQ(g_filtered,
            (std::vector<std::string>{".", "..", "sg2", "sda", "sg10", "sgx", "sg", "sg0"}));
  // Names are compared character by character and not by number, so sg10 comes before sg2.
  EXPECT_EQ(names_of(list, n), (std::vector<std::string>{"sg", "sg0", "sg10", "sg2", "sgx"}));

  // The trailing slash must not turn this into another directory. The old list was freed by
  // names_of, so the pointer can be reused.
  n = scandir("/dev/", &list, record_filter, reverse_compare);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(names_of(list, n), (std::vector<std::string>{"sgx", "sg2", "sg10", "sg0", "sg"}));

  // The 64-bit entry point behaves the same.
  dirent64** list64 = nullptr;
  n = scandir64(
      "/dev", &list64, [](const dirent64* e) { return e->d_name[0] == 's' ? 1 : 0; }, alphasort64);
  // This filter keeps every name that starts with 's', so "sda" stays and only the two dot entries
  // go.
  ASSERT_EQ(n, 6);
  EXPECT_STREQ(list64[0]->d_name, "sda");
  EXPECT_STREQ(list64[5]->d_name, "sgx");
  for (int i = 0; i < n; ++i) std::free(list64[i]);
  std::free(list64);

  // No filter, no comparator: every entry in directory order.
  n = scandir("/dev", &list, nullptr, nullptr);
  ASSERT_EQ(n, 8);
  // Indexes 0 and 1 are the dot entries, so index 2 is the first name of the fixture, still
  // unsorted.
  EXPECT_EQ(names_of(list, n)[2], "sg2");
}

TEST(Interception, ScandirDefaultsFailuresAndOtherDirectories) {
  // Without dev_entries the listing is made from the drive paths. The drive in /tmp has a matching
  // name but lies in another directory, so it must not show up.
  load({{"drives",
         {{{"path", "/dev/sg1"}, {"accept", json::array()}},
          {{"path", "/dev/sg0"}, {"accept", json::array()}},
          {{"path", "/tmp/sg7"}, {"accept", json::array()}}}}});
  dirent** list = nullptr;
  int n = scandir("/dev", &list, record_filter, alphasort);
  EXPECT_EQ(names_of(list, n), (std::vector<std::string>{"sg0", "sg1"}));

  load({{"dev_entries", json::array()}, {"drives", json::array()}});
  // A pointer that is neither null nor valid. Only a call that stores null itself passes the check
  // below, and the value is never followed.
  list = reinterpret_cast<dirent**>(0x1);
  n = scandir("/dev", &list, record_filter, alphasort);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(list, nullptr);

  load({{"scandir_errno", "EACCES"}, {"drives", json::array()}});
  errno = 0;
  // After a failure the list must not go to names_of, which would free whatever the pointer holds.
  EXPECT_EQ(scandir("/dev", &list, record_filter, alphasort), -1);
  EXPECT_EQ(errno, EACCES);

  // Another directory is the real one.
  const std::string dir = testing::TempDir() + "/ucsim-scan";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/sgreal").put('x');
  n = scandir(dir.c_str(), &list, record_filter, alphasort);
  EXPECT_EQ(names_of(list, n), (std::vector<std::string>{"sgreal"}));
  std::filesystem::remove_all(dir);
}

TEST(Interception, BadFixturesAreRefusedWithAReason) {
  // Each row pairs a fixture with a fragment its error must contain. Where several drives are
  // listed, the index in the message is checked as well: the CD drive and the ATA disk pass
  // without "accept", so the error has to name drives[2]. The firmware row is nine characters, one
  // over the limit.
  const std::pair<const char*, const char*> rows[] = {
      {"not json", "not JSON"},
      {R"({"drives":[{"kind":"scsi"}]})", "needs \"path\""},
      {R"({"drives":[{"path":"/dev/sg0","knd":"scsi"}]})", "unknown key \"knd\""},
      {R"({"drives":[{"path":"/dev/sg0","kind":"nvme"}]})", "kind"},
      {R"({"drives":[{"path":"/dev/sg0","accept":[]},{"path":"/dev/sg0","accept":[]}]})", "twice"},
      // A SCSI disk says which images it takes; a CD drive and an ATA disk need not.
      {R"({"drives":[{"path":"/dev/sg0","kind":"scsi"}]})",
       "fixture.drives[0].accept: is required"},
      {R"({"drives":[{"path":"/dev/sg0","device_type":5},{"path":"/dev/sg1","kind":"ata"},{"path":"/dev/sg2"}]})",
       "fixture.drives[2].accept: is required for a SCSI disk"},
      {R"({"drives":[{"path":"/dev/sg0","faults":[{"opcode":18}]}]})", "needs an answer"},
      {R"({"drives":[{"path":"/dev/sg0","accept":[{"size":10,"crc32":"12"}]}]})", "8 hex"},
      {R"({"drives":[{"path":"/dev/sg0","kind":"ata","identify":{"firmware":"123456789"}}]})",
       "at most 8"},
  };
  for (const auto& [text, reason] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ucsim_load_fixture_text(text), -1);
    // The reason is read right after the load, before another call into the simulator could
    // replace it.
    EXPECT_NE(std::string(ucsim_last_error()).find(reason), std::string::npos)
        << ucsim_last_error();
    // The failed load leaves no drives behind.
    errno = 0;
    EXPECT_EQ(open_dev("/dev/sg0"), -1);
  }
}

}  // namespace

namespace {

// The machine around the drives: each node of a drive is a device of its
// driver's number, sysfs links the number to the drive's SCSI device (a
// partition through its disk), and a line of a node other than the drive's
// path names that node.
TEST(Machine, NodesAreDevicesThatSysfsLinksToTheDrive) {
  // The second drive has its own address and a node of each class, the first relies on the default
  // address, and the third has a null address, which leaves it without a device link.
  load({{"drives",
         {{{"path", "/dev/sg0"}, {"accept", json::array()}},
          {{"path", "/dev/sg1"},
           {"accept", json::array()},
           {"scsi_address", "3:0:1:2"},
           {"nodes",
            {{{"path", "/dev/sdb"}, {"class", "sd"}},
             {{"path", "/dev/sdb1"}, {"class", "part"}},
             {{"path", "/dev/sr0"}, {"class", "sr"}},
             {{"path", "/dev/bsg/3:0:1:2"}, {"class", "bsg"}},
             {{"path", "/srv/sg1-copy"}, {"class", "sg"}}}}},
          {{"path", "/dev/sg2"}, {"accept", json::array()}, {"scsi_address", nullptr}}}}});
  // A disk has 16 minors, so sdb, the second disk, starts at 16 and its first partition is 17. The
  // name does not settle the number: /dev/sr0 has minor 1 here.
  const struct {
    const char* path;
    bool block;
    unsigned major, minor;
    const char* link;  // the device link's text, null: none
  } cases[] = {
      {"/dev/sg0", false, 21, 0, "../../../0:0:0:0"},
      {"/dev/sg1", false, 21, 1, "../../../3:0:1:2"},
      {"/srv/sg1-copy", false, 21, 1, "../../../3:0:1:2"},
      {"/dev/sdb", true, 8, 16, "../../../3:0:1:2"},
      {"/dev/sdb1", true, 8, 17, nullptr},
      {"/dev/sr0", true, 11, 1, "../../../3:0:1:2"},
      {"/dev/bsg/3:0:1:2", false, 247, 1, "../../../3:0:1:2"},
      {"/dev/sg2", false, 21, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fd_guard f(open_dev(c.path));
    ASSERT_GE(f.fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(f.fd, &st), 0);
    EXPECT_EQ(S_ISBLK(st.st_mode), c.block);
    EXPECT_EQ(S_ISCHR(st.st_mode), !c.block);
    EXPECT_EQ(major(st.st_rdev), c.major);
    EXPECT_EQ(minor(st.st_rdev), c.minor);
    // Built from the numbers and not from the path, as in /sys/dev/block/8:16 for /dev/sdb.
    const std::string dir = std::string("/sys/dev/") + (c.block ? "block/" : "char/") +
                            std::to_string(c.major) + ":" + std::to_string(c.minor);
    char buf[64] = {};
    errno = 0;
    const ssize_t n = ::readlink((dir + "/device").c_str(), buf, sizeof buf);
    if (c.link != nullptr) {
      // readlink does not terminate the text, so the length comes from its result. A failure, -1,
      // becomes an empty string and not a huge length.
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), c.link);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ENOENT);
    }
    // The log is taken in each round, so it holds just the open of this case.
    const std::vector<json> log = take_log("open");
    ASSERT_EQ(log.size(), 1u);
    // The prefix is enough because the table's paths under /dev/sg are the drives' own. The copy
    // under /srv has the class sg but is an extra node, so its line must name it.
    const bool own_path = std::string(c.path).rfind("/dev/sg", 0) == 0;
    EXPECT_EQ(log[0].value("node", ""), own_path ? "" : c.path);
  }
  char buf[64] = {};
  // The ".." has to be resolved through the link: the partition's directory lies inside that of
  // its disk, so its parent is the disk. Shortening the path as text would give
  // /sys/dev/block/device instead.
  const ssize_t n = ::readlink("/sys/dev/block/8:17/../device", buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "../../../3:0:1:2")
      << "a partition's disk links to the drive";
}

// Without UCSIM_LOCK_DIR the lock folder is the process's own: two opens of
// one name are one file (their flocks contend), and a file lives no longer
// than its last descriptor, so nothing stays open behind the program.
TEST(Machine, PrivateLockFolder) {
  load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}}}}});
  const char* name = "/run/lock/ucsim-test.lock";
  // The folder is there from the start, so a program that creates it first gets the usual EEXIST.
  EXPECT_EQ(::mkdir("/run/lock", 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::open(name, O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  {
    fd_guard a(::open(name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    // There is no O_EXCL, so the second open has to find the file the first one made.
    fd_guard b(::open(name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    EXPECT_EQ(::flock(a.fd, LOCK_EX | LOCK_NB), 0);
    // A flock belongs to the open and not to the process, so two opens contend even within one
    // program, provided that both reach the same file.
    EXPECT_EQ(::flock(b.fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(fd_target(a.fd), fd_target(b.fd));
  }
  // Both guards have gone out of scope here, and without O_CREAT the open cannot make the file
  // anew.
  EXPECT_EQ(::open(name, O_RDONLY), -1) << "the file outlived its descriptors";
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
