/*
 * Routes warnings, progress lines and interrupt checks through one process-wide pointer. It starts
 * at a silent built-in reporter and set_reporter() never leaves it null, so the other functions
 * call through it unchecked. The copy loop asks for interrupts by way of poll_interrupt(), which
 * limits how often the reporter is reached, and check_size() takes its memory limit from the same
 * reporter.
 */
#include "base/report.h"

#include <algorithm>
#include <chrono>
#include <streambuf>

#include "base/error.h"

namespace tessaly {

namespace {

// A stream buffer that accepts and forgets every character.
class discard_buffer : public std::streambuf {
 protected:
  // With no put area set, characters written end up here; not_eof() reports success even for EOF,
  // so the stream never goes bad.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

class plain_reporter : public reporter {
 public:
  plain_reporter() : discard_(&buffer_) {}
  void warning(const std::string&) override {}
  std::ostream& console() override { return discard_; }
  void check_interrupt() override {}

 private:
  // Declared before discard_, so the buffer outlives the stream pointing to it.
  discard_buffer buffer_;
  std::ostream discard_;
};

plain_reporter plain;
// A constant address, so it is set before dynamic initialisation; another file's static
// initialiser can install a reporter without being overwritten later.
reporter* current = &plain;

}  // namespace

reporter* set_reporter(reporter* r) {
  reporter* previous = current;
  current = r != nullptr ? r : &plain;
  return previous;
}

void warn(const std::string& message) { current->warning(message); }

std::ostream& console() { return current->console(); }

void check_interrupt() { current->check_interrupt(); }

void poll_interrupt() {
  using clock = std::chrono::steady_clock;
  static clock::time_point last;
  const clock::time_point now = clock::now();
  if (now - last < std::chrono::milliseconds(50)) return;
  // Updated before the check, so a check that throws also starts a new 50 ms interval.
  last = now;
  current->check_interrupt();
}

void copy_polling(const double* from, std::ptrdiff_t n, double* to) {
  const std::ptrdiff_t piece = std::ptrdiff_t(1) << 20;
  // For n = 2500000 the pieces are 1048576, 1048576 and 402848; n = 0 neither polls nor copies.
  for (std::ptrdiff_t done = 0; done < n; done += piece) {
    poll_interrupt();
    const std::ptrdiff_t k = std::min(piece, n - done);
    std::copy(from + done, from + done + k, to + done);
  }
}

std::string format_bytes(double bytes) {
  if (bytes >= 1e9) return format("%.1f GB", bytes / 1e9);
  if (bytes >= 1e6) return format("%.1f MB", bytes / 1e6);
  return format("%.0f bytes", bytes);
}

void check_size(double bytes, const std::string& what,
                const std::string& hint) {
  const double limit = current->max_bytes();
  // Negated so that a NaN size is refused too; a size equal to the limit passes.
  if (!(bytes <= limit))
    stopf("%s needs %s, more than the limit of %s set by "
          "options(tessaly.max_bytes)%s%s",
          what.c_str(), format_bytes(bytes).c_str(),
          format_bytes(limit).c_str(), hint.empty() ? "" : ": ", hint.c_str());
}

}  // namespace tessaly
