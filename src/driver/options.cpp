// The command line: options into run_settings, the combination checks and
// the warnings for repeated options.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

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
  OPT_HELP,
  OPT_VERSION,
  OPT_TRACE,
  OPT_SYSLOG,
  OPT_IGNORE_DRIVE_LIMITS,
  OPT_LAST = OPT_IGNORE_DRIVE_LIMITS,
  // An abbreviated extension option: unrecognised.
  OPT_ABBREVIATED = 0x100,
};

// The options the program first shipped with, whose names getopt_long
// takes abbreviated ("--enu" is ambiguous, "--t 5" is --tmc 5, "--d" and
// "--de" are --debug): scripts written for it keep working. Then the
// extension options, in the order of their values: they are taken by
// their whole names only, since an option that changes a drive must be
// spelled out. A new extension option goes into this table and the enum
// above, nowhere else.
constexpr std::size_t ORIGINAL_OPTIONS = OPT_TMC + 1;
const option LONG_OPTIONS[] = {
    {"enum", no_argument, nullptr, OPT_ENUM},
    {"enump", no_argument, nullptr, OPT_ENUMP},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"tmc", required_argument, nullptr, OPT_TMC},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {"defer", no_argument, nullptr, OPT_DEFER},
    {"activate", no_argument, nullptr, OPT_ACTIVATE},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"trace", no_argument, nullptr, OPT_TRACE},
    {"syslog", no_argument, nullptr, OPT_SYSLOG},
    {"ignore-drive-limits", no_argument, nullptr, OPT_IGNORE_DRIVE_LIMITS},
};
constexpr std::size_t NAMED_OPTIONS = std::size(LONG_OPTIONS);
static_assert(NAMED_OPTIONS == OPT_LAST + 1, "one entry per option value, in value order");

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The table getopt_long reads. getopt_long takes an exact name first and
// else any abbreviation that one entry alone begins with, so every proper
// prefix of an extension's name gets an entry of its own: the original
// option it abbreviated before the extension existed (so "--d" stays
// --debug beside --dry-run and --defer), or OPT_ABBREVIATED where it
// abbreviated none. A prefix that abbreviates several original options
// stays ambiguous, as it was.
struct option_table {
  std::vector<std::string> names;  // the prefixes' names, which the entries point into
  std::vector<option> entries;     // ends with the zero entry
};

// The original option whose names begin with `prefix`, when exactly one
// does; else null.
const option* original_abbreviated(std::string_view prefix) {
  const option* found = nullptr;
  for (std::size_t i = 0; i < ORIGINAL_OPTIONS; ++i) {
    if (!starts_with(LONG_OPTIONS[i].name, prefix)) continue;
    if (found != nullptr) return nullptr;
    found = &LONG_OPTIONS[i];
  }
  return found;
}

bool is_option_name(std::string_view name) {
  return std::any_of(std::begin(LONG_OPTIONS), std::end(LONG_OPTIONS),
                     [&](const option& o) { return name == o.name; });
}

bool ambiguous_among_originals(std::string_view prefix) {
  return std::count_if(LONG_OPTIONS, LONG_OPTIONS + ORIGINAL_OPTIONS,
                       [&](const option& o) { return starts_with(o.name, prefix); }) > 1;
}

option_table build_option_table() {
  option_table t;
  for (std::size_t i = ORIGINAL_OPTIONS; i < NAMED_OPTIONS; ++i) {
    const std::string_view name = LONG_OPTIONS[i].name;
    for (std::size_t len = 1; len < name.size(); ++len) {
      const std::string_view prefix = name.substr(0, len);
      if (is_option_name(prefix) || ambiguous_among_originals(prefix) ||
          std::find(t.names.begin(), t.names.end(), prefix) != t.names.end()) {
        continue;
      }
      t.names.emplace_back(prefix);
    }
  }
  t.entries.assign(std::begin(LONG_OPTIONS), std::end(LONG_OPTIONS));
  for (const std::string& prefix : t.names) {
    const option* original = original_abbreviated(prefix);
    t.entries.push_back(original != nullptr
                            ? option{prefix.c_str(), original->has_arg, nullptr, original->val}
                            // An argument after "=" belongs to the option as typed.
                            : option{prefix.c_str(), optional_argument, nullptr, OPT_ABBREVIATED});
  }
  t.entries.push_back({nullptr, 0, nullptr, 0});
  return t;
}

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
  option_table table;
  try {
    table = build_option_table();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    std::perror("malloc");
    return EXIT_USAGE;
  }
  for (;;) {
    int index = 0;
    const int c = getopt_long(argc, argv, SHORT_OPTIONS, table.entries.data(), &index);
    if (c == -1) return -1;
    if (c == OPT_ABBREVIATED) {
      // Worded as getopt_long words an option it does not know.
      std::fprintf(stderr, "%s: unrecognized option '--%s%s%s'\n", argv[0],
                   table.entries[static_cast<std::size_t>(index)].name,
                   optarg != nullptr ? "=" : "", optarg != nullptr ? optarg : "");
    }
    if (c == '?' || c == ':' || c == OPT_ABBREVIATED) {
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
      case OPT_HELP:
        print_help();
        return EXIT_OK;
      case OPT_VERSION:
        print_version();
        return EXIT_OK;
      case OPT_TRACE:
        s.trace = true;
        break;
      case OPT_SYSLOG:
        s.syslog = true;
        break;
      case OPT_IGNORE_DRIVE_LIMITS:
        s.ignore_drive_limits = true;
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
