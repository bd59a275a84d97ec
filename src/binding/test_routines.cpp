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
  // Repaired in the converted copy itself, so that the repair's working
  // set is that copy and its two working matrices.
  return to_NumMat(tessaly::in_r([&] {
    Eigen::MatrixXd X = to_eMat(x);
    make_positive_definite_in_place(
        X, corr, keep_diag, posd_floor, latent_repair::use_dykstra,
        latent_repair::max_iter, latent_repair::eig_tol,
        latent_repair::conv_tol, latent_repair::posd_tol);
    return X;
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
