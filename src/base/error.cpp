#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace tessaly {

namespace {
// Formatted texts are copied into a fixed buffer: longer texts are cut at
// 8191 characters plus the terminating NUL.
constexpr std::size_t kMessageBuffer = 8192;

std::string vformat(const char* fmt, va_list args) {
  char buffer[kMessageBuffer];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  return std::string(buffer);
}
}  // namespace

void stop(const std::string& message) { throw error(message); }

void stopf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  throw error(message);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  return message;
}

}  // namespace tessaly
