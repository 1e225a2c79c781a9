// find_cfs_entry on arbitrary rule text, model and revision, against a model
// of the lookup written here: the same outcome code, and on a find the same
// file name and new-revision pattern, both taken from the one deciding line.
// The caller's new-revision buffer is exactly 47 bytes on the heap, so a
// write past it is caught by AddressSanitizer.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "fuzz_check.h"
#include "fuzz_targets.h"
#include "input_split.h"

namespace {

struct model_result {
  int code = CFS_NO_MATCH;
  std::string file;    // field 3 of the deciding line (code 0)
  std::string new_fw;  // field 4 of the deciding line (code 0)
};

bool is_between_lines(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\n';
}
bool is_line_end(char c) {
  return c == '\r' || c == '\n';
}
bool is_field_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string trimmed(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_field_blank(s[b])) ++b;
  while (e > b && is_field_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Splits one rule line into its four trimmed fields; nullopt when the line
// is malformed (a field of 1 to 3 ends at '#' or at no ';', or field 4 is
// longer than the 46 characters its buffer holds).
std::optional<std::vector<std::string>> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::string cur;
  std::size_t i = 0;
  while (fields.size() < 3) {
    if (i == line.size() || line[i] == '#') return std::nullopt;
    if (line[i] == ';') {
      fields.push_back(trimmed(cur));
      cur.clear();
    } else {
      cur.push_back(line[i]);
    }
    ++i;
  }
  // Field 4: up to a ';' met before any '#', else the whole rest.
  std::string rest = line.substr(i);
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] == '#') break;
    if (rest[k] == ';') {
      rest.resize(k);
      break;
    }
  }
  fields.push_back(trimmed(rest));
  if (fields[3].size() > CFS_NEW_FW_SIZE - 1) return std::nullopt;
  return fields;
}

model_result lookup_model(const std::string& text, const char* model, const char* fw) {
  model_result r;
  bool model_seen = false;
  bool any7 = false;
  bool any8 = false;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && is_between_lines(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !is_line_end(text[end])) ++end;
    const std::string line = text.substr(i, end - i);
    i = end;
    if (line[0] == '#') continue;

    const auto f = fields_of(line);
    if (!f) {
      r.code = CFS_ERR_SYNTAX;
      return r;
    }
    const std::string& m = (*f)[0];
    const std::string& cur = (*f)[1];
    const std::string& file = (*f)[2];
    const std::string& nfw = (*f)[3];
    const bool m_ok = !m.empty() && cfs_match(m.c_str(), model) == 1;
    const bool c_ok = !cur.empty() && cfs_match(cur.c_str(), fw) == 1;
    model_seen = model_seen || m_ok;
    if (!m.empty() && !cur.empty() && !file.empty() && m_ok) {
      if (!nfw.empty() && cfs_match(nfw.c_str(), fw) == 1) {
        r.code = CFS_UP_TO_DATE;
        return r;
      }
      if (c_ok) {
        r.code = CFS_OK;
        r.file = file;
        r.new_fw = nfw;
        return r;
      }
      any8 = true;
    } else if (!m.empty() && !m_ok) {
      any7 = true;
    }
  }
  if (any8) {
    r.code = CFS_FW_MISMATCH;
  } else if (any7 && !model_seen) {
    r.code = CFS_MODEL_MISMATCH;
  }
  return r;
}

}  // namespace

int fuzz_cfs_lookup(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> parts = fuzz::split_input(data, size, 3);
  const std::string& model = parts[0];
  const std::string& fw = parts[1];
  const std::string& text = parts[2];

  constexpr char UNTOUCHED = '\x5a';
  std::unique_ptr<char[]> new_fw(new char[CFS_NEW_FW_SIZE]);
  std::memset(new_fw.get(), UNTOUCHED, CFS_NEW_FW_SIZE);

  cfs_error = -1;
  c_string found = find_cfs_entry(text.c_str(), model.c_str(), fw.c_str(), new_fw.get());
  const int code = cfs_last_error();
  const model_result want = lookup_model(text, model.c_str(), fw.c_str());

  FUZZ_CHECK(code == want.code);
  FUZZ_CHECK((found != nullptr) == (code == CFS_OK));
  if (found) {
    FUZZ_CHECK(want.file == found.get());
    FUZZ_CHECK(std::memchr(new_fw.get(), '\0', CFS_NEW_FW_SIZE) != nullptr);
    FUZZ_CHECK(want.new_fw == new_fw.get());
  }

  // A null text finds nothing and leaves the code alone.
  cfs_error = CFS_FW_MISMATCH;
  FUZZ_CHECK(find_cfs_entry(nullptr, model.c_str(), fw.c_str(), new_fw.get()) == nullptr);
  FUZZ_CHECK(cfs_last_error() == CFS_FW_MISMATCH);
  return 0;
}

UCP_FUZZ_ENTRY(fuzz_cfs_lookup)
