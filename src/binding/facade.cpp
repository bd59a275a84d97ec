#include "binding/facade.h"

#include "base/report.h"

namespace tessaly {

namespace {

class r_reporter : public reporter {
 public:
  void warning(const std::string& message) override {
    // Under options(warn = 2) R turns the warning into an error and jumps;
    // unwindProtect converts that jump into a C++ exception so that the
    // native stack unwinds cleanly before R resumes the error.
    Rcpp::unwindProtect([&message]() -> SEXP {
      Rf_warning("%s", message.c_str());
      return R_NilValue;
    });
  }
  // Prints through Rprintf and flushes R's console at std::endl.
  std::ostream& console() override { return Rcpp::Rcout; }
  void check_interrupt() override { Rcpp::checkUserInterrupt(); }
};

r_reporter to_r;
// Installed when the library is loaded, before R can call into it.
reporter* const installed = set_reporter(&to_r);

}  // namespace

}  // namespace tessaly
