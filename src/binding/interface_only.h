// Conversions and small vector utilities of the library's published
// interface that neither the module nor the analysis calls. Every converter
// copies: no result shares storage with its input.
#ifndef TESSALY_BINDING_INTERFACE_ONLY_H
#define TESSALY_BINDING_INTERFACE_ONLY_H

#include <RcppEigen.h>

#include <string>
#include <vector>

#include "binding/convert.h"
#include "record/interface_only.h"

std::vector<double> to_dVec(const Eigen::VectorXd& x);
std::vector<double> to_dVec(const Rcpp::NumericVector& x);
Eigen::VectorXd to_eVec(const std::vector<double>& x);
Eigen::VectorXd to_eVec(const Rcpp::NumericVector& x);
Rcpp::NumericMatrix to_NumMat(const Eigen::MatrixXi& x);
Rcpp::IntegerMatrix to_IntMat(const Eigen::MatrixXi& x);
Eigen::MatrixXi to_eiMat(SEXP x);

Rcpp::NumericVector roll_mean(const Rcpp::NumericVector& x, int window);

// Matrix with first column `c` and first row c[0], r[1], r[2], ...
Rcpp::NumericMatrix toeplitz(const std::vector<double>& c,
                             const std::vector<double>& r);

Rcpp::LogicalVector eq_left_broadcast(const Eigen::VectorXi& v, int x);
Rcpp::LogicalVector eq_left_broadcast(const std::vector<int>& v, int x);
Rcpp::LogicalVector eq_left_broadcast(const Rcpp::CharacterVector& v,
                                      const Rcpp::String& x);

bool any_true(const Rcpp::LogicalVector& v);
bool all_true(const Rcpp::LogicalVector& v);
// 0-based positions of the true (or NA) elements; errors when there is none.
Rcpp::IntegerVector Rwhich(const Rcpp::LogicalVector& v);

// Gaussian random walk of length n from 0 with step sd, drawn from R's
// generator; m is accepted for interface compatibility and not used.
Rcpp::NumericVector random_walk(int& n, double& sd, unsigned int& m);

#endif
