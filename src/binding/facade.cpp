#include "binding/facade.h"

#include <Rcpp.h>

#include <cstdarg>
#include <cstdio>

namespace tessaly {

namespace {
// Warnings and formatted errors are copied into a fixed buffer: longer texts
// are cut at 8191 characters plus the terminating NUL.
constexpr std::size_t kMessageBuffer = 8192;

std::string vformat(const char* fmt, va_list args) {
  char buffer[kMessageBuffer];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  return std::string(buffer);
}
}  // namespace

void stop(const std::string& message) { Rcpp::stop(message); }

void stopf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  Rcpp::stop(message);
}

void warningf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  // Under options(warn = 2) R turns the warning into an error and jumps;
  // unwindProtect converts that jump into a C++ exception so that the native
  // stack unwinds cleanly before R resumes the error.
  Rcpp::unwindProtect([&message]() -> SEXP {
    Rf_warning("%s", message.c_str());
    return R_NilValue;
  });
}

std::ostream& console() { return Rcpp::Rcout; }

}  // namespace tessaly
