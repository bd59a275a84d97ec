#include "binding/test_routines.h"

#include <boost/random/mersenne_twister.hpp>

#include "binding/convert.h"

// --- Positive-definite repair -------------------------------------------
#include "dg/positive_definite.h"

Rcpp::NumericMatrix makePositiveDefinite_test(const Rcpp::NumericMatrix& x,
                                              bool corr, bool keep_diag,
                                              bool posd_floor) {
  return to_NumMat(makePositiveDefinite(to_eMat(x), corr, keep_diag,
                                        posd_floor, true, 100, 1e-6, 1e-7,
                                        1e-8));
}

// --- Correlated Gaussian draws ------------------------------------------
#include "dg/simulation.h"

Rcpp::NumericMatrix dg_mvn_draw_cholesky_test(const Rcpp::NumericMatrix& L,
                                              int n, unsigned int seed) {
  boost::random::mt19937 rng(seed);
  return to_NumMat(dg_mvn_draw_cholesky(to_eMat(L), n, rng));
}
