// Where the library's warnings, progress lines and interrupt checks go. The
// numerical code talks to the current reporter; the binding installs one
// that speaks to R (warnings through R's warning facility, lines on R's
// console, user interrupts). Without it warnings and lines are dropped, so
// the kernels run as plain C++; a test installs its own reporter to see them.
#ifndef TESSALY_BASE_REPORT_H
#define TESSALY_BASE_REPORT_H

#include <cstddef>
#include <ostream>
#include <string>

namespace tessaly {

class reporter {
 public:
  virtual ~reporter() = default;
  // A non-fatal problem; the computation continues unless the reporter
  // throws (R does so when warnings are turned into errors).
  virtual void warning(const std::string& message) = 0;
  // The stream for progress lines; std::endl ends a line and flushes.
  virtual std::ostream& console() = 0;
  // Called between long steps; may throw to stop the computation.
  virtual void check_interrupt() = 0;
  // The most memory, in bytes, one result of the library may ask for.
  virtual double max_bytes() { return kDefaultMaxBytes; }
  static constexpr double kDefaultMaxBytes = 2147483648.0;  // 2 GiB
};

// Installs `r` (nullptr: the plain C++ reporter) and returns the previous one.
reporter* set_reporter(reporter* r);

// A warning through the current reporter.
void warn(const std::string& message);

std::ostream& console();
void check_interrupt();
// check_interrupt() at most every 50 ms: cheap enough for the loop of a
// long kernel, often enough for Ctrl-C to stop it within a second.
void poll_interrupt();
// Copies n doubles in pieces of 2^20, polling for interrupts in between:
// copying (and first touching) hundreds of megabytes takes seconds.
void copy_polling(const double* from, std::ptrdiff_t n, double* to);

// Refuses, before anything is allocated, a result of `bytes` bytes above the
// reporter's limit: "<what> needs <size>, more than the limit of <size> set
// by options(tessaly.max_bytes)", then `hint` (the likely cause) if any.
void check_size(double bytes, const std::string& what,
                const std::string& hint = "");
// A byte count for people: "4.8 GB".
std::string format_bytes(double bytes);

}  // namespace tessaly

#endif
