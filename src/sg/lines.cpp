// The lines the program prints and also keeps: a refusal's or a failure's
// line, which the driver's report records as the drive's message.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "sg/sg.h"

std::string print_line(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  std::puts(line.c_str());
  return line;
}
