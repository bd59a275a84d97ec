// Where the library's warnings, progress lines and interrupt checks go. The
// numerical code talks to the current reporter; the binding installs one
// that speaks to R (warnings through R's warning facility, lines on R's
// console, user interrupts). Without it warnings and lines are dropped, so
// the kernels run as plain C++; a test installs its own reporter to see them.
#ifndef TESSALY_BASE_REPORT_H
#define TESSALY_BASE_REPORT_H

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
};

// Installs `r` (nullptr: the plain C++ reporter) and returns the previous one.
reporter* set_reporter(reporter* r);

// A warning through the current reporter.
void warn(const std::string& message);

std::ostream& console();
void check_interrupt();

}  // namespace tessaly

#endif
