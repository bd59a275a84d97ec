// Everything R can reach in this library, in one place: the .Call table and
// the library's initialisation routine. Dynamic symbol lookup is turned off,
// so no other symbol can be found by name.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "binding/test_routines.h"

extern "C" SEXP _rcpp_module_boot_neuron();

static const R_CallMethodDef call_entries[] = {
    {"_tessaly_bvn_cdf_uppertail_test",
     (DL_FUNC)&_tessaly_bvn_cdf_uppertail_test, 3},
    {"_rcpp_module_boot_neuron", (DL_FUNC)&_rcpp_module_boot_neuron, 0},
    {NULL, NULL, 0}};

extern "C" attribute_visible void R_init_tessaly(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
