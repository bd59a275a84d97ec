#include "binding/test_routines.h"

#include <Rcpp.h>

#include "dg/probability.h"

extern "C" SEXP _tessaly_bvn_cdf_uppertail_test(SEXP hSEXP, SEXP kSEXP,
                                                SEXP rhoSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<double>::type h(hSEXP);
  Rcpp::traits::input_parameter<double>::type k(kSEXP);
  Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
  rcpp_result_gen = Rcpp::wrap(bvn_cdf_uppertail_test(h, k, rho));
  return rcpp_result_gen;
  END_RCPP
}
