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
  // Rcpp checks under R_ToplevelExec, so a pending interrupt arrives as a C++
  // exception that unwinds the native stack; Rcpp's handler at the entry
  // point then hands the interrupt back to R.
  void check_interrupt() override { Rcpp::checkUserInterrupt(); }
  // options(tessaly.max_bytes): a positive number, or the default.
  double max_bytes() override {
    SEXP option = Rf_GetOption1(Rf_install("tessaly.max_bytes"));
    if ((TYPEOF(option) == REALSXP || TYPEOF(option) == INTSXP) &&
        Rf_length(option) == 1) {
      const double value = Rf_asReal(option);
      if (value > 0) return value;
    }
    return kDefaultMaxBytes;
  }
};

r_reporter to_r;
// Installed when the library is loaded, before R can call into it.
reporter* const installed = set_reporter(&to_r);

}  // namespace

}  // namespace tessaly
