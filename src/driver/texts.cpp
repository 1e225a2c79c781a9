// Banner, usage text and licence texts.
#include <cstdio>
#include <ctime>
#include <string>

#include "build_config.h"
#include "driver/driver.h"

// Writes the program's fixed texts to standard output: a banner, a short usage summary, a version
// line, a full help text and the licences. The printing functions don't call one another and can
// run in any order; the banner and the licence output share the helper that draws a row of equals
// signs. Version numbers and the build date come from macros in the build configuration, while the
// licence texts are arrays defined elsewhere. The functions return nothing and never exit, so the
// caller picks the exit status and learns of a failed write only from the state of stdout.
extern const char eula_text[];
// A const object at namespace scope has internal linkage by default, so the definition needs
// extern or a visible extern declaration to link with this one. It must also stay an array:
// defining it as a pointer would not match this declaration.
extern const char lgpl3_text[];

namespace {

// Only usage() takes the name from here; print_version and print_help spell out "ucodepush" in
// their own strings, so a change here does not reach them.
constexpr const char* PROGRAM_NAME = "ucodepush_x86_64";
constexpr const char* COPYRIGHT =
    "Copyright (C) 2014-2026 Corvane Corporation. All rights reserved.";

// A width of 0 or less prints just the newline.
void rule_line(int width) {
  for (int i = 0; i < width; ++i) std::putchar('=');
  std::putchar('\n');
}

}  // namespace

void print_banner() {
  // sizeof counts the terminating null, so an empty string literal gives 1 and any longer one
  // gives more. This works only while the macro expands to a literal; for a pointer, sizeof would
  // give the pointer's size.
  constexpr bool has_suffix = sizeof(UCODEPUSH_VERSION_SUFFIX) > 1;
  rule_line(80);
  // The suffix changes the shape of the number. With major 1, minor 2 and build 5, no suffix gives
  // "v1.2.5", while the suffix "rc1" gives "v1.2.0-rc1-5".
  std::printf(" Corvane Firmware Download Utility v%d.%d.%s%s%s%d Build Date: %s\n",
              UCODEPUSH_VERSION_MAJOR, UCODEPUSH_VERSION_MINOR, has_suffix ? "0-" : "",
              UCODEPUSH_VERSION_SUFFIX, has_suffix ? "-" : "", UCODEPUSH_VERSION_BUILD,
              UCODEPUSH_BUILD_DATE);
  // The space after the newline indents the time that the fputs below puts on the next line.
  std::printf(" %s\n ", COPYRIGHT);
  const std::time_t now = std::time(nullptr);
  // ctime gives local time and ends its text with a newline, so none is added here; puts would
  // leave a blank line before the closing rule.
  std::fputs(std::ctime(&now), stdout);
  rule_line(80);
}

void usage() {
  std::printf("%s:\n", "usage");
  std::printf("%s {-m <model_number> -f <fw_file> | -c <cfs_file>} [-d <sg_device>]\n",
              PROGRAM_NAME);
  // The second newline leaves a blank line before the options.
  std::printf("%s -f <fw_file> -d <sg_device>\n\n", PROGRAM_NAME);
  // The adjacent literals join into one string, so the space before each split must stay. puts
  // adds the last newline itself.
  std::puts(
      "Options:\n\t-i\tPRINT IDENT INFO\n\t-v\tPRINT VERSION AND EXIT (overrides all other "
      "arguments)\n\t-l\tSHOW LICENSE");
  std::puts(
      "Modes supported:\n\t-e\tDEFERRED SIZE (ATA ONLY)\n\t-s\tSEGMENT SIZE (1 segment = 512 "
      "bytes)\n\t-p\tFORCE ATA PASSTHROUGH\n\t-w\tFORCE WRITE BUFFER CMD\n\t-u\tNON-SEGMENTED");
  // In this example -s 64 asks for transfers of 64 x 512 = 32768 bytes.
  std::printf("e.g:\n\t%s -s 64 -f test.lod -d /dev/sg0\n", PROGRAM_NAME);
  std::puts("returns:\n\t0\t No error found");
  std::puts("\t1\t Fatal error in command line options");
  std::puts("\t2\t FW Download Failed");
  std::puts("\t3\t Invalid device");
}

void print_version() {
  // Same test and number format as in print_banner; change both together or the two outputs will
  // show different versions.
  constexpr bool has_suffix = sizeof(UCODEPUSH_VERSION_SUFFIX) > 1;
  std::printf("ucodepush %d.%d.%s%s%s%d\n", UCODEPUSH_VERSION_MAJOR, UCODEPUSH_VERSION_MINOR,
              has_suffix ? "0-" : "", UCODEPUSH_VERSION_SUFFIX, has_suffix ? "-" : "",
              UCODEPUSH_VERSION_BUILD);
}

void print_help() {
  // fputs copies the text as it stands, so a percent sign needs no doubling, and the final newline
  // has to be in the text. As examples of the computed statuses, a clean listing with 3 KV drives
  // gives 64 + 3 = 67, and a download stopped by SIGINT (2) gives 128 + 2 = 130.
  std::fputs(
      "ucodepush puts new firmware (microcode) into disk drives through the Linux SCSI\n"
      "generic driver (/dev/sg*): SCSI and SAS drives get it by WRITE BUFFER, SATA drives\n"
      "behind a SCSI/ATA Translation layer by ATA DOWNLOAD MICROCODE inside ATA\n"
      "PASS-THROUGH. It also lists the drives it finds, and it can choose each drive's\n"
      "image from a rules file (CFS) and verify the revision afterwards. It needs root.\n"
      "\n"
      "Usage:\n"
      "  ucodepush -f FILE -d DEVICE [-d DEVICE]...    download FILE to the named drives\n"
      "  ucodepush -m MODEL -f FILE [-d DEVICE]...     download FILE to every drive of MODEL\n"
      "  ucodepush -c RULES [-d DEVICE]...             download by the rules, and verify\n"
      "  ucodepush -k RULES [-d DEVICE]...             report what the rules would download\n"
      "  ucodepush -i|--enum|--enump [-d DEVICE]...    list the drives\n"
      "  ucodepush --activate -d DEVICE... | -m MODEL  run microcode saved by --defer\n"
      "Without -d every /dev/sg* node is tried, in name order.\n"
      "\n"
      "Modes:\n"
      "  -f FILE        the firmware image to download\n"
      "  -d DEVICE      an sg node (/dev/sgN) to work on; may be given several times\n"
      "  -m MODEL       only the drives of this model number (compared in capitals)\n"
      "  -c RULES       rules-file mode: the rules choose each drive's image, relative to\n"
      "                 the current directory, and the new revision is checked\n"
      "  -k RULES       as -c, but only report the image each drive would get\n"
      "  -i             list the drives as the translation layer reports them\n"
      "  --enum         list the drives, ATA identity from IDENTIFY DEVICE\n"
      "  --enump        as --enum, with the long firmware revision when --tmc gives\n"
      "                 the build's service code\n"
      "  --tmc CODE     the listing's service code\n"
      "  -t             only drives with the Trusted Computing feature set\n"
      "\n"
      "Download:\n"
      "  -s N           transfers of N 512-byte segments (default 64; 0: one piece)\n"
      "  -e N           deferred activation, N segments a transfer (ATA drives only)\n"
      "  -u             the whole image in one command (not segmented)\n"
      "  -p             force ATA PASS-THROUGH (DOWNLOAD MICROCODE)\n"
      "  -w             force WRITE BUFFER\n"
      "  --defer        download for a later --activate; the drive keeps its firmware\n"
      "  --activate     activate the microcode a --defer download saved\n"
      "  --dry-run      decide and check everything, send no download\n"
      "  --report FILE  write one JSON record per drive, and a run record, to FILE\n"
      "  --ignore-drive-limits\n"
      "                 send although the drive says it cannot take the download\n"
      "                 (dangerous: for drives known to misreport)\n"
      "\n"
      "Diagnostics and information:\n"
      "  --trace        every command sent, on standard error: device, CDB, direction\n"
      "                 and length, time, status, sense data\n"
      "  --syslog       each download, deferral and activation to the system log\n"
      "  --debug        accepted and ignored\n"
      "  -v             the banner (version, build date) and exit\n"
      "  --version      the version and exit\n"
      "  -l             the licence texts and exit\n"
      "  --help         this text and exit\n"
      "\n"
      "Exit status:\n"
      "  0       no error\n"
      "  1       a command-line error, an unusable rules file, or lost output\n"
      "  2       a download, its verification or an activation failed\n"
      "  3       a device could not be opened or identified\n"
      "  4       rules: no rule applies to the drive\n"
      "  5       rules: the drive's firmware is up to date\n"
      "  6       rules: the drive's model matches no rule\n"
      "  7       rules: the drive's firmware revision matches no rule\n"
      "  64+N    a listing without failures; N drives have KV in their model\n"
      "  128+N   the run was stopped by signal N during a download\n"
      "With several drives, the last drive with an outcome decides the status.\n"
      "\n"
      "The manual page ucodepush(8) describes every option, message and status.\n",
      stdout);
}

void print_license() {
  // fputs adds no newline, so the rule starts on its own line only if this text ends with one.
  std::fputs(eula_text, stdout);
  rule_line(69);
  std::putchar('\n');
  std::fputs(lgpl3_text, stdout);
}
