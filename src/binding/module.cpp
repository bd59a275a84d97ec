// The Rcpp module "neuron": the class, its 14-argument constructor and its
// methods, registered in a fixed order that R code (and users) rely on.
#include <Rcpp.h>

#include <string>

#include "binding/facade.h"
#include "record/neuron.h"

namespace {

// Rcpp's .constructor<...> template stops at seven argument types, so the
// 14-argument constructor is a constructor class of its own. It converts each
// argument with Rcpp::as, exactly as the generated classes do, so the
// conversion messages ("Expecting a single value: ...") are Rcpp's own.
class neuron_constructor : public Rcpp::Constructor_Base<neuron> {
 public:
  neuron* get_new(SEXP* args, int /*nargs*/) override {
    using Rcpp::as;
    return new neuron(
        as<int>(args[0]), as<std::string>(args[1]), as<std::string>(args[2]),
        as<std::string>(args[3]), as<std::string>(args[4]),
        as<std::string>(args[5]), as<std::string>(args[6]),
        as<std::string>(args[7]), as<bool>(args[8]), as<std::string>(args[9]),
        as<std::string>(args[10]), as<std::string>(args[11]),
        as<double>(args[12]), as<double>(args[13]));
  }
  int nargs() override { return 14; }
  void signature(std::string& s, const std::string& class_name) override {
    s.assign(class_name);
    s += "(int, std::string, std::string, std::string, std::string, "
         "std::string, std::string, std::string, bool, std::string, "
         "std::string, std::string, double, double)";
  }
};

Rcpp::NumericVector compute_crosscorrelation_binding(
    neuron* self, SEXP comparison, const std::string& bin_count_action,
    const int& max_lag, const bool& raw, const bool& verbose);

}  // namespace

RCPP_MODULE(neuron) {
  Rcpp::class_<neuron>("neuron")
      .AddConstructor(new neuron_constructor, &Rcpp::yes_arity<14>)
      .method("set_edf_initials", &neuron::set_edf_initials)
      .method("set_edf_termination", &neuron::set_edf_termination)
      .method("load_trial_data_R", &neuron::load_trial_data_R)
      .method("load_spike_raster_R", &neuron::load_spike_raster_R)
      .method("fetch_trial_data_R", &neuron::fetch_trial_data_R)
      .method("fetch_spike_raster_R", &neuron::fetch_spike_raster_R)
      .method("fetch_autocorr_R", &neuron::fetch_autocorr_R)
      .method("fetch_autocorr_edf_R", &neuron::fetch_autocorr_edf_R)
      .method("fetch_sigma_gauss_R", &neuron::fetch_sigma_gauss_R)
      .method("fetch_EDF_parameters", &neuron::fetch_EDF_parameters)
      .method("fetch_id_data", &neuron::fetch_id_data)
      .method("fetch_lambda", &neuron::fetch_lambda)
      .method("compute_autocorrelation", &neuron::compute_autocorrelation)
      .method("compute_crosscorrelation_R", &compute_crosscorrelation_binding)
      .method("fit_autocorrelation", &neuron::fit_autocorrelation)
      .method("dg_parameters", &neuron::dg_parameters)
      .method("estimate_autocorr_params", &neuron::estimate_autocorr_params);
}

namespace {

const char* const kNotANeuron =
    "comparison must be a neuron object created by this package";

// A binding of a module object, or R_NilValue when `x` is not one: the
// environment of an S4 object of class Rcpp_neuron, looked up without
// evaluating anything.
SEXP module_object_frame(SEXP x) {
  if (!Rf_isS4(x) || !Rf_inherits(x, "Rcpp_neuron")) return R_NilValue;
  SEXP frame = x;
  if (TYPEOF(frame) != ENVSXP) {
    SEXP slot = Rf_install(".xData");
    if (!R_has_slot(frame, slot)) return R_NilValue;
    frame = R_do_slot(frame, slot);
  }
  return TYPEOF(frame) == ENVSXP ? frame : R_NilValue;
}

SEXP frame_pointer(SEXP frame, const char* name) {
  SEXP value = Rf_findVarInFrame(frame, Rf_install(name));
  return TYPEOF(value) == EXTPTRSXP ? value : R_NilValue;
}

// Rcpp's own conversion of a module object to `const neuron&` checks neither
// the object's class nor its record pointer, so the comparison neuron arrives
// untyped and is checked here: it must be an object of this module's class
// neuron, and its record must still exist (an object restored from a saved
// session holds a null pointer).
Rcpp::NumericVector compute_crosscorrelation_binding(
    neuron* self, SEXP comparison, const std::string& bin_count_action,
    const int& max_lag, const bool& raw, const bool& verbose) {
  SEXP frame = module_object_frame(comparison);
  if (frame == R_NilValue) tessaly::stop(kNotANeuron);
  SEXP pointer = frame_pointer(frame, ".pointer");
  if (pointer == R_NilValue) tessaly::stop(kNotANeuron);
  neuron* other = static_cast<neuron*>(R_ExternalPtrAddr(pointer));
  if (other == nullptr) tessaly::stop("external pointer is not valid");
  // A class of the same name from another module would have another class
  // description.
  SEXP cppclass = frame_pointer(frame, ".cppclass");
  if (cppclass == R_NilValue ||
      R_ExternalPtrAddr(cppclass) !=
          static_cast<void*>(_rcpp_module_neuron.get_class_pointer("neuron")))
    tessaly::stop(kNotANeuron);
  return self->compute_crosscorrelation_R(*other, bin_count_action, max_lag,
                                          raw, verbose);
}

}  // namespace
