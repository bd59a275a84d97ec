#include "binding/convert.h"

#include "base/error.h"

Rcpp::NumericVector to_NumVec(const std::vector<double>& x) {
  return Rcpp::NumericVector(x.begin(), x.end());
}

Rcpp::NumericVector to_NumVec(const Eigen::VectorXd& x) {
  return Rcpp::NumericVector(x.data(), x.data() + x.size());
}

Rcpp::NumericMatrix to_NumMat(const Eigen::MatrixXd& x) {
  Rcpp::NumericMatrix out(static_cast<int>(x.rows()),
                          static_cast<int>(x.cols()));
  std::copy(x.data(), x.data() + x.size(), out.begin());
  return out;
}

Eigen::MatrixXd to_eMat(SEXP x) {
  if (!Rf_isMatrix(x)) tessaly::stop("Not a matrix.");
  Rcpp::NumericMatrix m(x);  // integer and logical matrices are coerced
  return Eigen::Map<const Eigen::MatrixXd>(m.begin(), m.nrow(), m.ncol());
}

Rcpp::CharacterVector enum_prefix(std::string prefix, int n) {
  if (n < 0) tessaly::stop("enum_prefix(): n must be 0 or more");
  Rcpp::CharacterVector out(n);
  for (int i = 0; i < n; ++i) out[i] = prefix + std::to_string(i + 1);
  return out;
}
