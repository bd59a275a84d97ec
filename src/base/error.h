// The library's one error type and the ways to raise it. Numerical code
// throws tessaly::error with the exact text a user will read; the binding
// turns it into an R condition at the boundary, so nothing here needs R.
#ifndef TESSALY_BASE_ERROR_H
#define TESSALY_BASE_ERROR_H

#include <stdexcept>
#include <string>

namespace tessaly {

class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws tessaly::error with `message` as its text.
[[noreturn]] void stop(const std::string& message);

// printf-style variant of stop() for the texts that carry placeholders.
[[noreturn]] void stopf(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// printf-style formatting into a string, cut at 8191 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessaly

#endif
