// Everything R can reach in this library, in one place: the .Call table and
// the library's initialisation routine. Dynamic symbol lookup is turned off,
// so no other symbol can be found by name.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "binding/convert.h"
#include "binding/test_routines.h"

// Rcpp's module macro defines this function elsewhere; C linkage makes the name here match that
// definition.
extern "C" SEXP _rcpp_module_boot_neuron();

// bvn_cdf_uppertail_test
RcppExport SEXP _tessaly_bvn_cdf_uppertail_test(SEXP hSEXP, SEXP kSEXP,
                                                SEXP rhoSEXP) {
// BEGIN_RCPP and END_RCPP turn C++ exceptions into R errors, since none may cross the C boundary
// of .Call.
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // Loads R's random state and stores it back on leaving. Being declared after the result, it is
    // destroyed first, so the result is still protected if storing the state allocates.
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< double >::type h(hSEXP);
    Rcpp::traits::input_parameter< double >::type k(kSEXP);
    Rcpp::traits::input_parameter< double >::type rho(rhoSEXP);
    rcpp_result_gen = Rcpp::wrap(bvn_cdf_uppertail_test(h, k, rho));
    return rcpp_result_gen;
END_RCPP
}

// makePositiveDefinite_test
RcppExport SEXP _tessaly_makePositiveDefinite_test(SEXP xSEXP, SEXP corrSEXP,
                                                   SEXP keep_diagSEXP,
                                                   SEXP posd_floorSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type x(xSEXP);
    // The flags go through flag_arg with their argument names, not through Rcpp's input_parameter,
    // and all are converted before the routine runs.
    const bool corr = flag_arg(corrSEXP, "corr");
    const bool keep_diag = flag_arg(keep_diagSEXP, "keep_diag");
    const bool posd_floor = flag_arg(posd_floorSEXP, "posd_floor");
    rcpp_result_gen = Rcpp::wrap(makePositiveDefinite_test(x, corr, keep_diag, posd_floor));
    return rcpp_result_gen;
END_RCPP
}

// dg_mvn_draw_cholesky_test
RcppExport SEXP _tessaly_dg_mvn_draw_cholesky_test(SEXP LSEXP, SEXP nSEXP,
                                                   SEXP seedSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter< const Rcpp::NumericMatrix& >::type L(LSEXP);
    const int n = int_arg(nSEXP, "n");
    const unsigned int seed = seed_arg(seedSEXP);
    rcpp_result_gen = Rcpp::wrap(dg_mvn_draw_cholesky_test(L, n, seed));
    return rcpp_result_gen;
END_RCPP
}

// Each number is the count of SEXP parameters of its function, which R checks on a registered
// .Call: a changed signature needs a changed entry. The row of nulls ends the table.
static const R_CallMethodDef call_entries[] = {
    {"_tessaly_bvn_cdf_uppertail_test", (DL_FUNC)&_tessaly_bvn_cdf_uppertail_test, 3},
    {"_tessaly_makePositiveDefinite_test", (DL_FUNC)&_tessaly_makePositiveDefinite_test, 4},
    {"_tessaly_dg_mvn_draw_cholesky_test", (DL_FUNC)&_tessaly_dg_mvn_draw_cholesky_test, 3},
    {"_rcpp_module_boot_neuron", (DL_FUNC)&_rcpp_module_boot_neuron, 0},
    {NULL, NULL, 0}};

// R finds this routine by its name, R_init_ followed by the library's name, when it loads the
// library, so it must stay visible even when other symbols are hidden.
extern "C" attribute_visible void R_init_tessaly(DllInfo* dll) {
  // The null tables stand for the .C, .Fortran and .External interfaces, which have no routines
  // here.
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
