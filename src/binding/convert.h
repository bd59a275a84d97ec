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

// Scalar arguments of the module's methods. Each converts as Rcpp::as does
// (with Rcpp's messages for a value of the wrong length or type) and then
// refuses what Rcpp would pass on silently: NA taken as TRUE for a flag, NA
// or a number outside int's range for an integer (a cast out of range is
// undefined behaviour). `name` is the argument's name in the message.
bool flag_arg(SEXP x, const char* name);
int int_arg(SEXP x, const char* name);
// A random seed: a whole number from 0 to 2^32 - 1 (not NA).
unsigned int seed_arg(SEXP x);

// prefix1, prefix2, ..., prefixn
Rcpp::CharacterVector enum_prefix(std::string prefix, int n);

#endif
