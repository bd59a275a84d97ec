/*
 * Carries values across the R boundary: results are copied into newly allocated R vectors, and
 * arguments are checked before numerical code uses them. Numeric results share one allocation
 * helper that turns R's allocation errors into C++ exceptions. The scalar readers combine Rcpp's
 * conversion with NA and range tests, and their refusals leave as tessaly::error.
 */
#include "binding/convert.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/report.h"

namespace {

// R's allocation failure is a long jump; run through unwindProtect it
// becomes a C++ exception, so the C++ values that hold the result (and
// anything else on the native stack) are destroyed before R reports the
// error.
SEXP alloc_protected(SEXPTYPE type, R_xlen_t rows, R_xlen_t cols, bool matrix) {
  // Rf_allocMatrix takes int extents, so this must precede the casts below; plain vectors may be
  // longer.
  if (matrix && (rows > std::numeric_limits<int>::max() ||
                 cols > std::numeric_limits<int>::max()))
    tessaly::stop("array dimensions cannot exceed INT_MAX");
  return Rcpp::unwindProtect([&]() -> SEXP {
    return matrix ? Rf_allocMatrix(type, static_cast<int>(rows),
                                   static_cast<int>(cols))
                  : Rf_allocVector(type, rows);
  });
}

Rcpp::NumericVector numeric_copy(const double* begin, R_xlen_t n) {
  // The new SEXP goes straight into an Rcpp vector, which shields it from R's garbage collector.
  Rcpp::NumericVector out(alloc_protected(REALSXP, n, 0, false));
  std::copy(begin, begin + n, out.begin());
  return out;
}

// Reads element 0 without a length test, so callers must first establish that there is one. For
// doubles, NaN counts as NA.
bool is_na_scalar(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: return LOGICAL(x)[0] == NA_LOGICAL;
    case INTSXP: return INTEGER(x)[0] == NA_INTEGER;
    case REALSXP: return std::isnan(REAL(x)[0]);
    case STRSXP: return STRING_ELT(x, 0) == NA_STRING;
    default: return false;
  }
}

}  // namespace

Rcpp::NumericVector to_NumVec(const std::vector<double>& x) {
  return numeric_copy(x.data(), static_cast<R_xlen_t>(x.size()));
}

Rcpp::NumericVector to_NumVec(const Eigen::VectorXd& x) {
  return numeric_copy(x.data(), static_cast<R_xlen_t>(x.size()));
}

Rcpp::NumericMatrix to_NumMat(const Eigen::MatrixXd& x) {
  Rcpp::NumericMatrix out(alloc_protected(REALSXP, x.rows(), x.cols(), true));
  tessaly::copy_polling(x.data(), x.size(), out.begin());
  return out;
}

bool flag_arg(SEXP x, const char* name) {
  // Converted first because Rcpp::as rejects any length but one, which makes the element read in
  // is_na_scalar() valid.
  const bool value = Rcpp::as<bool>(x);
  if (is_na_scalar(x)) tessaly::stopf("%s must be TRUE or FALSE, not NA", name);
  return value;
}

int int_arg(SEXP x, const char* name) {
  if (Rf_length(x) == 1 && !is_na_scalar(x) && TYPEOF(x) == REALSXP) {
    const double v = REAL(x)[0];
    // Tested before the cast in Rcpp::as. The bound is exclusive on both sides: -2147483648 is
    // refused, being R's NA_integer_, while 2147483647.5 passes and truncates to 2147483647.
    if (!(std::fabs(v) < 2147483648.0))
      tessaly::stopf("%s must be a whole number within +/- 2147483647 (got %g)",
                     name, v);
  }
  const int value = Rcpp::as<int>(x);
  if (is_na_scalar(x)) tessaly::stopf("%s must be a whole number, not NA", name);
  return value;
}

unsigned int seed_arg(SEXP x) {
  const double v = Rcpp::as<double>(x);
  if (is_na_scalar(x)) tessaly::stop("seed must be a whole number, not NA");
  // 1.5 fails the trunc() comparison and infinity the upper bound, so the cast below is exact.
  if (!(v >= 0.0 && v <= 4294967295.0 && v == std::trunc(v)))
    tessaly::stopf("seed must be a whole number from 0 to 4294967295 (got %.17g)",
                   v);
  return static_cast<unsigned int>(v);
}

Eigen::MatrixXd to_eMat(SEXP x) {
  if (!Rf_isMatrix(x)) tessaly::stop("Not a matrix.");
  Rcpp::NumericMatrix m(x);  // integer and logical matrices are coerced
  // The map only views m's storage; converting it to the return type makes the copy before m is
  // released.
  return Eigen::Map<const Eigen::MatrixXd>(m.begin(), m.nrow(), m.ncol());
}

Rcpp::CharacterVector enum_prefix(std::string prefix, int n) {
  if (n < 0) tessaly::stop("enum_prefix(): n must be 0 or more");
  Rcpp::CharacterVector out(n);
  for (int i = 0; i < n; ++i) out[i] = prefix + std::to_string(i + 1);
  return out;
}
