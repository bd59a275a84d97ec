// Numerical routines exposed to R for testing, reached through the .Call
// table in init.cpp.
#ifndef TESSALY_BINDING_TEST_ROUTINES_H
#define TESSALY_BINDING_TEST_ROUTINES_H

#include <RcppEigen.h>

// --- Bivariate normal probabilities -------------------------------------
// bvn_cdf_uppertail_test takes and returns plain doubles, so it lives with
// the probabilities themselves.
#include "dg/probability.h"

// --- Positive-definite repair -------------------------------------------
// makePositiveDefinite with the settings of the analysis (latent_repair).
Rcpp::NumericMatrix makePositiveDefinite_test(const Rcpp::NumericMatrix& x,
                                              bool corr, bool keep_diag,
                                              bool posd_floor);

// --- Correlated Gaussian draws ------------------------------------------
// n draws from a fresh mt19937 seeded with `seed`.
Rcpp::NumericMatrix dg_mvn_draw_cholesky_test(const Rcpp::NumericMatrix& L,
                                              int n, unsigned int seed);

#endif
