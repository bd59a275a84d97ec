/*
 * Copies between R, std and Eigen containers and adds small helpers for vectors and logicals.
 * Matrix copies run in plain storage order, which works because R and Eigen's default both store
 * column by column. The logical helpers test R's underlying ints against zero, so NA, a nonzero
 * value, counts as true.
 */
#include "binding/interface_only.h"

#include "base/error.h"

namespace {

// Rcpp allocates R vectors with Rf_allocVector, which reports a bad length
// (for example a negative one) with an R error; run it under unwind
// protection so the native stack unwinds cleanly.
SEXP alloc_real(int n) {
  return Rcpp::unwindProtect(
      [n]() -> SEXP { return Rf_allocVector(REALSXP, n); });
}

}  // namespace

Rcpp::NumericVector roll_mean(const Rcpp::NumericVector& x, int window) {
  // The inner call receives an Eigen vector and so resolves to another overload, not back to this
  // function.
  return to_NumVec(roll_mean(to_eVec(x), window));
}

std::vector<double> to_dVec(const Eigen::VectorXd& x) {
  return std::vector<double>(x.data(), x.data() + x.size());
}

std::vector<double> to_dVec(const Rcpp::NumericVector& x) {
  return std::vector<double>(x.begin(), x.end());
}

Eigen::VectorXd to_eVec(const std::vector<double>& x) {
  return Eigen::Map<const Eigen::VectorXd>(x.data(),
                                           static_cast<Eigen::Index>(x.size()));
}

Eigen::VectorXd to_eVec(const Rcpp::NumericVector& x) {
  return Eigen::Map<const Eigen::VectorXd>(x.begin(), x.size());
}

Rcpp::NumericMatrix to_NumMat(const Eigen::MatrixXi& x) {
  Rcpp::NumericMatrix out(static_cast<int>(x.rows()),
                          static_cast<int>(x.cols()));
  // Plain int-to-double conversion: the int minimum stays -2147483648.
  for (Eigen::Index i = 0; i < x.size(); ++i)
    out[i] = static_cast<double>(x.data()[i]);
  return out;
}

Rcpp::IntegerMatrix to_IntMat(const Eigen::MatrixXi& x) {
  Rcpp::IntegerMatrix out(static_cast<int>(x.rows()),
                          static_cast<int>(x.cols()));
  // Bits are kept, so the int minimum shows up in R as NA, unlike in the numeric conversion above.
  std::copy(x.data(), x.data() + x.size(), out.begin());
  return out;
}

Eigen::MatrixXi to_eiMat(SEXP x) {
  if (!Rf_isMatrix(x)) tessaly::stop("Not a matrix.");
  // A double matrix is coerced to integer here, which drops fractions.
  Rcpp::IntegerMatrix m(x);
  return Eigen::Map<const Eigen::MatrixXi>(m.begin(), m.nrow(), m.ncol());
}

Rcpp::NumericMatrix toeplitz(const std::vector<double>& c,
                             const std::vector<double>& r) {
  const int rows = static_cast<int>(c.size());
  const int cols = static_cast<int>(r.size());
  Rcpp::NumericMatrix out(rows, cols);
  // Entries depend only on j - k. With c = {1, 2, 3} and r = {9, 4, 5} the rows are 1 4 5, 2 1 4
  // and 3 2 1; r[0] is never read, as the diagonal comes from c[0].
  for (int j = 0; j < cols; ++j)
    for (int k = 0; k < rows; ++k)
      out(k, j) = k < j ? r[j - k] : c[k - j];
  return out;
}

Rcpp::LogicalVector eq_left_broadcast(const Eigen::VectorXi& v, int x) {
  Rcpp::LogicalVector out(v.size());
  // A plain int comparison: an NA_integer_ element equals an NA_integer_ x and gives TRUE, and the
  // result never holds NA.
  for (Eigen::Index i = 0; i < v.size(); ++i) out[i] = v[i] == x;
  return out;
}

Rcpp::LogicalVector eq_left_broadcast(const std::vector<int>& v, int x) {
  Rcpp::LogicalVector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] == x;
  return out;
}

Rcpp::LogicalVector eq_left_broadcast(const Rcpp::CharacterVector& v,
                                      const Rcpp::String& x) {
  // R keeps one cached CHARSXP per text and declared encoding, and NA_STRING
  // is unique, so pointer identity is "same text in the same encoding" and an
  // NA element matches only an NA x.
  SEXP target = x.get_sexp();
  Rcpp::LogicalVector out(v.size());
  for (R_xlen_t i = 0; i < v.size(); ++i)
    out[i] = STRING_ELT(v, i) == target;
  return out;
}

// False for an empty vector; a lone NA gives true.
bool any_true(const Rcpp::LogicalVector& v) {
  for (R_xlen_t i = 0; i < v.size(); ++i)
    if (v[i] != 0) return true;
  return false;
}

// True for an empty vector; NA does not make it false.
bool all_true(const Rcpp::LogicalVector& v) {
  for (R_xlen_t i = 0; i < v.size(); ++i)
    if (v[i] == 0) return false;
  return true;
}

Rcpp::IntegerVector Rwhich(const Rcpp::LogicalVector& v) {
  // For {FALSE, TRUE, NA} this collects 1 and 2, so R code must add 1 before indexing with them.
  std::vector<int> positions;
  for (R_xlen_t i = 0; i < v.size(); ++i)
    if (v[i] != 0) positions.push_back(static_cast<int>(i));
  if (positions.empty())
    tessaly::stop("No true values found in logical vector for Rwhich function.");
  return Rcpp::IntegerVector(positions.begin(), positions.end());
}

// A negative n fails in alloc_real() with R's own error, and n = 0 is refused before the first
// element is written.
Rcpp::NumericVector random_walk(int& n, double& sd, unsigned int& /*m*/) {
  Rcpp::NumericVector out(alloc_real(n));
  std::fill(out.begin(), out.end(), 0.0);
  if (out.size() == 0)
    tessaly::stopf("Index out of bounds: [index=%i; extent=%i].", 0, 0);
  // Loads R's generator state and stores it back on exit, so set.seed() governs the walk and later
  // draws continue from it.
  Rcpp::RNGScope rng_scope;
  out[0] = 0.0;
  // The previous value is the mean of the next draw, which makes the steps independent with
  // deviation sd; n = 1 draws nothing.
  for (R_xlen_t i = 1; i < out.size(); ++i) out[i] = R::rnorm(out[i - 1], sd);
  return out;
}
