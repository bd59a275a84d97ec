// Conversions between R's vector types (as wrapped by Rcpp) and the dense
// Eigen / std types of the numerical code that the module and the test
// routines use. Every converter copies: no result shares storage with its
// input.
#ifndef TESSALY_BINDING_CONVERT_H
#define TESSALY_BINDING_CONVERT_H

#include <RcppEigen.h>

#include <string>
#include <vector>

Rcpp::NumericVector to_NumVec(const std::vector<double>& x);
Rcpp::NumericVector to_NumVec(const Eigen::VectorXd& x);
Rcpp::NumericMatrix to_NumMat(const Eigen::MatrixXd& x);
// Refuse anything that is not a matrix with "Not a matrix.".
Eigen::MatrixXd to_eMat(SEXP x);

// prefix1, prefix2, ..., prefixn
Rcpp::CharacterVector enum_prefix(std::string prefix, int n);

#endif
