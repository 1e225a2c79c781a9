// The command line: options into run_settings, the combination checks and
// the warnings for repeated options.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "driver/driver.h"

namespace {

constexpr const char* SHORT_OPTIONS = "c:d:e:f:ik:lm:ps:tvwu";

// Long option values are the option's index in LONG_OPTIONS, OPT_LAST or
// less, and every short option value is greater than OPT_LAST; the argument
// check below relies on that.
enum long_option : int {
  OPT_ENUM = 0,
  OPT_ENUMP,
  OPT_DEBUG,
  OPT_TMC,
  OPT_REPORT,
  OPT_DRY_RUN,
  OPT_DEFER,
  OPT_ACTIVATE,
  OPT_LAST = OPT_ACTIVATE,
};

// The fleet options came after the others. getopt_long takes any unique
// prefix of a name, and "--d" and "--de" were --debug before --dry-run and
// --defer existed; the two entries behind the terminator's place keep them
// so (an exact match is never ambiguous). The argument check does not count
// them as option names, as it never did.
const option LONG_OPTIONS[] = {
    {"enum", no_argument, nullptr, OPT_ENUM},
    {"enump", no_argument, nullptr, OPT_ENUMP},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"tmc", required_argument, nullptr, OPT_TMC},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {"defer", no_argument, nullptr, OPT_DEFER},
    {"activate", no_argument, nullptr, OPT_ACTIVATE},
    {"d", no_argument, nullptr, OPT_DEBUG},
    {"de", no_argument, nullptr, OPT_DEBUG},
    {nullptr, 0, nullptr, 0},
};
constexpr std::size_t NAMED_OPTIONS = OPT_LAST + 1;  // the entries that are option names

// atoi as the C library defines it, without its undefined overflow.
int c_atoi(const char* s) {
  return static_cast<int>(std::strtol(s, nullptr, 10));
}

// An option argument that is itself an option means the user left the
// argument out ("-f -d /dev/sg0").
bool argument_is_option(const char* arg) {
  const std::size_t len = std::strlen(arg);
  if (len > 2 && arg[0] == '-' && arg[1] == '-') {
    for (std::size_t i = 0; i < NAMED_OPTIONS; ++i) {
      if (std::strcmp(arg + 2, LONG_OPTIONS[i].name) == 0) return true;
    }
  }
  return len > 1 && arg[0] == '-' && std::strchr(SHORT_OPTIONS, arg[1]) != nullptr;
}

void set_repeatable(std::optional<std::string>& field, bool& repeated, std::string value) {
  if (field) repeated = true;
  field = std::move(value);
}

void warn_repeated(const char* option_name, const char* value) {
  std::printf("WARNING: Multiple values given for %s. Using last value: %s\n", option_name, value);
}

void warn_repeated_number(const char* option_name, int value) {
  char text[12];
  std::snprintf(text, sizeof text, "%d", value);
  warn_repeated(option_name, text);
}

// The checks of the fleet options, after every other one.
int check_fleet_options(run_settings& s) {
  if (s.activate && (s.fw_file || s.cfs_file || s.defer)) {
    std::puts("Error: --activate sends no image; it cannot be used with -f, -c, -k or --defer");
    return EXIT_USAGE;
  }
  if (s.activate && s.devices.empty() && !s.model_number) {
    std::puts("Error: --activate needs drives named by -d or chosen by -m");
    return EXIT_USAGE;
  }
  if (s.defer && s.unsegmented) {
    std::puts("Error: --defer cannot be used with -u (a deferred download is segmented)");
    return EXIT_USAGE;
  }
  // A deferred download is DOWNLOAD MICROCODE subcommand 0Eh, as -e asks.
  if (s.defer) s.dl_mode = ATA_DL_OFFSETS_DEFER;
  return -1;
}

}  // namespace

int read_options(int argc, char** argv, run_settings& s) {
  for (;;) {
    const int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
    if (c == -1) return -1;
    if (c == '?' || c == ':') {
      usage();
      return EXIT_USAGE;
    }
    // getopt_long sets optarg for every option that takes an argument;
    // options without one see an empty text.
    const char* const arg = optarg != nullptr ? optarg : "";
    if (argument_is_option(arg)) {
      const char letter[2] = {static_cast<char>(c), '\0'};
      const char* name = c <= OPT_LAST ? LONG_OPTIONS[c].name : letter;
      std::fprintf(stderr, "%s: option requires an argument -- '%s'\n", argv[0], name);
      usage();
      return EXIT_USAGE;
    }
    switch (c) {
      case 'c':
        set_repeatable(s.cfs_file, s.c_repeated, arg);
        break;
      case 'k':
        set_repeatable(s.cfs_file, s.c_repeated, arg);
        s.report_only = true;
        break;
      case 'd':
        if (add_device(s, arg) < 0) return EXIT_USAGE;
        break;
      case 'e':
        ++s.size_count;
        s.unsegmented = false;  // the last of -e, -s and -u decides
        s.dl_mode = ATA_DL_OFFSETS_DEFER;
        s.segment_size = static_cast<std::uint8_t>(c_atoi(arg));
        break;
      case 's':
        ++s.size_count;
        s.unsegmented = false;
        s.dl_mode = ATA_DL_OFFSETS_SAVE;
        s.segment_size = static_cast<std::uint8_t>(c_atoi(arg));
        break;
      case 'u':
        s.unsegmented = true;
        s.dl_mode = ATA_DL_WHOLE_SAVE;
        s.segment_size = 0;
        break;
      case 'f':
        set_repeatable(s.fw_file, s.f_repeated, arg);
        break;
      case 'm':
        set_repeatable(s.model_number, s.m_repeated, upper_ascii(arg));
        break;
      case 'i':
        s.list_flags |= LIST_IDENT;
        break;
      case OPT_ENUM:
        s.list_flags |= LIST_ENUM;
        break;
      case OPT_ENUMP:
        s.list_flags |= LIST_ENUMP;
        break;
      case OPT_DEBUG:
        break;
      case OPT_TMC:
        ++s.tmc_count;
        s.tmc_value = c_atoi(arg);
        break;
      case OPT_REPORT:
        s.report_file = arg;
        break;
      case OPT_DRY_RUN:
        s.dry_run = true;
        break;
      case OPT_DEFER:
        s.defer = true;
        break;
      case OPT_ACTIVATE:
        s.activate = true;
        break;
      case 'l':
        s.show_license = true;
        break;
      case 'p':
        s.force_ata = FORCE_ATA;
        break;
      case 'w':
        s.force_wb = FORCE_WRITE_BUFFER;
        break;
      case 't':
        s.trusted_only = true;
        break;
      case 'v':
        print_banner();
        return EXIT_OK;
      default:
        usage();
        return EXIT_USAGE;
    }
  }
}

int check_combination(run_settings& s) {
  // An activation sends no image: the file check is not for it.
  if (s.list_flags == 0 && !s.fw_file && !s.cfs_file && !s.activate) {
    std::printf("\nMust specify a firmware file or configuration file.\n");
    usage();
    return EXIT_USAGE;
  }
  if (s.model_number && s.cfs_file) {
    std::puts("\nConfiguration File and Model Number modes cannot be used together");
    usage();
    return EXIT_USAGE;
  }
  if (s.force_wb != 0 && s.force_ata != 0) {
    // Written as shipped, the blank before ")" too: scripts match it.
    std::printf("\nCannot force two modes (e.g: -p -w ) on a single device\n");
    usage();
    return EXIT_USAGE;
  }
  if (s.fw_file && s.cfs_file) {
    std::puts("\nConfiguration file provided, ignoring firmware file option");
    s.fw_file.reset();
    s.f_repeated = false;
  }
  if (s.fw_file && !s.model_number && s.devices.empty()) {
    std::puts("\nA device path or model number must be specified to load a specific firmware file");
    return EXIT_USAGE;
  }
  return check_fleet_options(s);
}

void report_repeated_options(const run_settings& s) {
  if (s.c_repeated) warn_repeated("-c", s.cfs_file->c_str());
  if (s.f_repeated) warn_repeated("-f", s.fw_file->c_str());
  if (s.m_repeated) warn_repeated("-m", s.model_number->c_str());
  if (s.size_count > 1) warn_repeated_number("-s", s.segment_size);
  if (s.tmc_count > 1) warn_repeated_number("--tmc", s.tmc_value);
}

std::string upper_ascii(const char* s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_iterating_run(const run_settings& s) {
  return s.list_flags != 0 || s.cfs_file.has_value() || s.model_number.has_value();
}
