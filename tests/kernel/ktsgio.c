// ktsgio.so: the guest's record of every SG_IO reply, loaded into the
// program with LD_PRELOAD. It passes each ioctl on to the C library
// unchanged and, for SG_IO, appends one line to the file that KTSGIO_LOG
// names, in the drive simulator's command-log form (sim/FIXTURE.md): the
// node, the CDB, the direction and length, then what the kernel wrote back
// (status, masked_status, host_status, driver_status, the sb_len_wr sense
// bytes, resid, duration) or the ioctl's errno. The fault table's kernel
// runner compares these lines with the simulator's log for the same run,
// field by field: how the kernel delivers an answer, not only what the
// program makes of it.
//
// KTSGIO_INJECT="NODE OPCODE N RULE" arms a scsi_debug error-injection rule
// for one command in the middle of a run: just before the program's
// (N+1)-th SG_IO with OPCODE to /dev/NODE, RULE is written to that drive's
// /sys/kernel/debug/scsi_debug/H:C:T:L/error. scsi_debug answers INQUIRY,
// TEST UNIT READY, unit attentions and injected answers at once, so nothing
// that watches from outside the program can place a rule between two of
// its commands.
//
// run-kernel-test builds this file for the guest.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static void hex(char* out, const unsigned char* b, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    if (i != 0) *out++ = ' ';
    *out++ = digits[b[i] >> 4];
    *out++ = digits[b[i] & 0x0F];
  }
  *out = '\0';
}

static const char* dir_text(int d) {
  switch (d) {
    case SG_DXFER_NONE:
      return "none";
    case SG_DXFER_TO_DEV:
      return "to_dev";
    case SG_DXFER_FROM_DEV:
      return "from_dev";
    case SG_DXFER_TO_FROM_DEV:
      return "to_from_dev";
    default:
      return "other";
  }
}

static void record(int fd, const sg_io_hdr_t* h, int result, int error) {
  const char* path = getenv("KTSGIO_LOG");
  if (path == NULL || *path == '\0') return;
  char node[PATH_MAX] = "?";
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, node, sizeof node - 1);
  node[n > 0 ? n : 1] = '\0';
  char cdb[3 * 256] = "", sense[3 * 256] = "";
  hex(cdb, h->cmdp, h->cmd_len);
  char line[2048];
  int len;
  if (result < 0) {
    len = snprintf(line, sizeof line,
                   "{\"event\":\"sg_io\",\"dev\":\"%s\",\"cdb\":\"%s\",\"dir\":\"%s\",\"len\":%u,"
                   "\"result\":-1,\"errno\":%d}\n",
                   node, cdb, dir_text(h->dxfer_direction), h->dxfer_len, error);
  } else {
    const unsigned sb = h->sb_len_wr < h->mx_sb_len ? h->sb_len_wr : h->mx_sb_len;
    hex(sense, h->sbp, sb);
    len =
        snprintf(line, sizeof line,
                 "{\"event\":\"sg_io\",\"dev\":\"%s\",\"cdb\":\"%s\",\"dir\":\"%s\",\"len\":%u,"
                 "\"result\":0,\"status\":%u,\"masked_status\":%u,\"host_status\":%u,"
                 "\"driver_status\":%u,\"sense\":\"%s\",\"resid\":%d,\"duration\":%u,"
                 "\"info\":%u}\n",
                 node, cdb, dir_text(h->dxfer_direction), h->dxfer_len, h->status, h->masked_status,
                 h->host_status, h->driver_status, sense, h->resid, h->duration, h->info);
  }
  const int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  if (len > 0) (void)!write(out, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  close(out);
}

static char inject_node[64];
static unsigned inject_opcode, inject_after, inject_seen;
static char inject_rule[256];
static int inject_state;  // 0: not read yet, 1: armed, 2: done or none

static void arm(void) {
  inject_state = 2;
  const char* given = getenv("KTSGIO_INJECT");
  int used = 0;
  if (given == NULL ||
      sscanf(given, "%63s %x %u %n", inject_node, &inject_opcode, &inject_after, &used) != 3 ||
      used == 0) {
    return;
  }
  snprintf(inject_rule, sizeof inject_rule, "%s\n", given + used);
  inject_state = 1;
}

static void inject_before(int fd, const sg_io_hdr_t* h) {
  if (inject_state == 0) arm();
  if (inject_state != 1 || h->cmdp == NULL || h->cmd_len == 0 || h->cmdp[0] != inject_opcode)
    return;
  char link[64], node[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, node, sizeof node - 1);
  if (n <= 0) return;
  node[n] = '\0';
  if (strcmp(node, inject_node) != 0 || inject_seen++ != inject_after) return;
  inject_state = 2;
  // The drive's SCSI address, the name of its debugfs folder.
  char dev[PATH_MAX], addr[PATH_MAX], path[PATH_MAX + 64];
  snprintf(dev, sizeof dev, "/sys/class/scsi_generic/%s/device", strrchr(inject_node, '/') + 1);
  const ssize_t m = readlink(dev, addr, sizeof addr - 1);
  if (m <= 0) return;
  addr[m] = '\0';
  snprintf(path, sizeof path, "/sys/kernel/debug/scsi_debug/%s/error", strrchr(addr, '/') + 1);
  const int out = open(path, O_WRONLY | O_CLOEXEC);
  if (out < 0) return;
  (void)!write(out, inject_rule, strlen(inject_rule));
  close(out);
}

int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn next;
  if (next == NULL) next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == SG_IO && arg != NULL) {
    const int saved = errno;
    inject_before(fd, (const sg_io_hdr_t*)arg);
    errno = saved;
  }
  const int rc = next(fd, request, arg);
  if (request == SG_IO && arg != NULL) {
    const int saved = errno;
    record(fd, (const sg_io_hdr_t*)arg, rc, saved);
    errno = saved;
  }
  return rc;
}
