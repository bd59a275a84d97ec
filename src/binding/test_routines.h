// .Call entry points that give R's tests direct access to numerical
// functions, written in the form of Rcpp's generated wrappers.
#ifndef TESSALY_BINDING_TEST_ROUTINES_H
#define TESSALY_BINDING_TEST_ROUTINES_H

#include <Rcpp.h>

extern "C" SEXP _tessaly_bvn_cdf_uppertail_test(SEXP hSEXP, SEXP kSEXP,
                                                SEXP rhoSEXP);

#endif
