#include "binding/test_routines.h"

#include <boost/random/mersenne_twister.hpp>

#include "binding/convert.h"
#include "binding/facade.h"
#include "dg/positive_definite.h"
#include "dg/simulation.h"

// --- Positive-definite repair -------------------------------------------

Rcpp::NumericMatrix makePositiveDefinite_test(const Rcpp::NumericMatrix& x,
                                              bool corr, bool keep_diag,
                                              bool posd_floor) {
  return to_NumMat(tessaly::in_r([&] {
    return makePositiveDefinite(to_eMat(x), corr, keep_diag, posd_floor,
                                latent_repair::use_dykstra,
                                latent_repair::max_iter, latent_repair::eig_tol,
                                latent_repair::conv_tol,
                                latent_repair::posd_tol);
  }));
}

// --- Correlated Gaussian draws ------------------------------------------

Rcpp::NumericMatrix dg_mvn_draw_cholesky_test(const Rcpp::NumericMatrix& L,
                                              int n, unsigned int seed) {
  return to_NumMat(tessaly::in_r([&] {
    boost::random::mt19937 rng(seed);
    return dg_mvn_draw_cholesky(to_eMat(L), n, rng);
  }));
}
