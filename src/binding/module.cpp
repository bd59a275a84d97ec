// The Rcpp module "neuron": the class, its 14-argument constructor and its
// methods, registered in a fixed order that R code (and users) rely on. Each
// method is a shell over the record: convert R values, call the record under
// in_r() so that its errors become R errors, convert the result.
#include <Rcpp.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/report.h"
#include "binding/convert.h"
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
    return tessaly::in_r([&] {
      const double t_per_bin = as<double>(args[12]);
      const double sample_rate = as<double>(args[13]);
      // A bin of negative time or of no number at all would only show up
      // later as NaN or infinite results. (Bins shorter than one time unit
      // are refused by the analysis steps that need whole time units.)
      if (!(std::isfinite(t_per_bin) && t_per_bin >= 0.0))
        tessaly::stopf("t_per_bin must be a finite number, 0 or more (got %g)",
                       t_per_bin);
      // R's NA stands for a sample rate that is not known.
      if (!(R_IsNA(sample_rate) ||
            (std::isfinite(sample_rate) && sample_rate >= 0.0)))
        tessaly::stopf("sample_rate must be a finite number, 0 or more, or NA "
                       "(got %g)",
                       sample_rate);
      return new neuron(
          int_arg(args[0], "id_num"), as<std::string>(args[1]),
          as<std::string>(args[2]), as<std::string>(args[3]),
          as<std::string>(args[4]), as<std::string>(args[5]),
          as<std::string>(args[6]), as<std::string>(args[7]),
          flag_arg(args[8], "sim"), as<std::string>(args[9]),
          as<std::string>(args[10]), as<std::string>(args[11]), t_per_bin,
          sample_rate);
    });
  }
  // Reported as taking no arguments although it takes 14 (its validator
  // accepts exactly 14): Rcpp sends `new(neuron)` without arguments to the
  // constructor only when the class seems to have a default constructor;
  // otherwise it makes an object without a record, whose first method call
  // aborts R. This way such a call fails like any other wrong argument count.
  int nargs() override { return 0; }
  void signature(std::string& s, const std::string& class_name) override {
    s.assign(class_name);
    s += "(int, std::string, std::string, std::string, std::string, "
         "std::string, std::string, std::string, bool, std::string, "
         "std::string, std::string, double, double)";
  }
};

// --- Options of the exponential decay fit ---------------------------------

void set_edf_initials(neuron* self, double A0, double tau0) {
  self->set_edf_initials(A0, tau0);
}

void set_edf_termination(neuron* self, double edf_ftol_rel, SEXP edf_maxeval) {
  tessaly::in_r([&] {
    self->set_edf_termination(edf_ftol_rel, int_arg(edf_maxeval, "edf_maxeval"));
  });
}

// --- Loading --------------------------------------------------------------

Eigen::Map<const Eigen::MatrixXd> view(const Rcpp::NumericMatrix& m) {
  return Eigen::Map<const Eigen::MatrixXd>(m.begin(), m.nrow(), m.ncol());
}

void load_trial_data_R(neuron* self, const Rcpp::NumericMatrix& data) {
  tessaly::in_r([&] {
    // the record takes an Eigen matrix: copied here in pieces (so that an
    // interrupt is seen) rather than by an implicit conversion
    Eigen::MatrixXd copy(data.nrow(), data.ncol());
    tessaly::copy_polling(data.begin(), copy.size(), copy.data());
    self->load_trial_data(copy);
  });
}

// Column names of a host matrix, compared without reading a name that is not
// there: no dimnames, or fewer than two column names, is a wrong name.
bool has_time_trial_names(const Rcpp::NumericMatrix& raster) {
  SEXP dimnames = Rf_getAttrib(raster, R_DimNamesSymbol);
  if (TYPEOF(dimnames) != VECSXP || Rf_xlength(dimnames) < 2) return false;
  SEXP names = VECTOR_ELT(dimnames, 1);
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) < 2) return false;
  return std::strcmp(CHAR(STRING_ELT(names, 0)), "time") == 0 &&
         std::strcmp(CHAR(STRING_ELT(names, 1)), "trial") == 0;
}

void load_spike_raster_R(neuron* self, const Rcpp::NumericMatrix& raster,
                         SEXP min_trial_length_, SEXP trial_start_) {
  tessaly::in_r([&] {
    const int min_trial_length = int_arg(min_trial_length_, "min_trial_length");
    const int trial_start = int_arg(trial_start_, "trial_start");
    self->check_raster_columns(raster.ncol());
    if (!has_time_trial_names(raster))
      tessaly::stop("Spike raster must have columns named 'time' and 'trial'");
    self->load_spike_raster(view(raster), min_trial_length, trial_start);
  });
}

// --- Accessors ------------------------------------------------------------

// Rcpp's rule for naming one dimension: an empty name vector removes the
// whole dimnames attribute; otherwise its length must match the extent.
void set_dim_names(Rcpp::NumericMatrix& m, int which,
                   const Rcpp::CharacterVector& names) {
  if (which == 0)
    Rcpp::rownames(m) = names;
  else
    Rcpp::colnames(m) = names;
}

Rcpp::NumericMatrix fetch_trial_data_R(neuron* self) {
  Rcpp::NumericMatrix out = to_NumMat(self->trial_data);
  set_dim_names(out, 1, enum_prefix("trial", out.ncol()));
  set_dim_names(out, 0, enum_prefix("time", out.nrow()));
  return out;
}

Rcpp::NumericMatrix fetch_spike_raster_R(neuron* self) {
  Rcpp::NumericMatrix out = to_NumMat(self->spike_raster);
  set_dim_names(out, 1, Rcpp::CharacterVector::create("time", "trial"));
  return out;
}

Rcpp::NumericVector fetch_autocorr_R(neuron* self) {
  return to_NumVec(self->autocorr);
}

Rcpp::NumericVector fetch_autocorr_edf_R(neuron* self) {
  return to_NumVec(self->autocorr_edf);
}

Rcpp::NumericVector fetch_sigma_gauss_R(neuron* self) {
  return to_NumVec(self->sigma_gauss);
}

Rcpp::NumericVector fetch_EDF_parameters(neuron* self) {
  return Rcpp::NumericVector::create(Rcpp::Named("A") = self->A,
                                     Rcpp::Named("tau") = self->tau,
                                     Rcpp::Named("bias_term") = self->bias_term);
}

Rcpp::List fetch_id_data(neuron* self) {
  // Rcpp's create() takes at most 20 elements; build names explicitly so the
  // order is the record's.
  Rcpp::List out(14);
  out[0] = Rcpp::IntegerVector::create(self->id_num);
  out[1] = self->recording_name;
  out[2] = self->type;
  out[3] = self->genotype;
  out[4] = self->sex;
  out[5] = self->hemi;
  out[6] = self->region;
  out[7] = self->age;
  out[8] = Rcpp::LogicalVector::create(self->sim);
  out[9] = self->unit_time;
  out[10] = self->unit_sample_rate;
  out[11] = self->unit_data;
  out[12] = Rcpp::NumericVector::create(self->t_per_bin);
  out[13] = Rcpp::NumericVector::create(self->sample_rate);
  out.names() = Rcpp::CharacterVector::create(
      "id_num", "recording_name", "type", "genotype", "sex", "hemi", "region",
      "age", "sim", "unit_time", "unit_sample_rate", "unit_data", "t_per_bin",
      "sample_rate");
  return out;
}

Rcpp::NumericVector fetch_lambda(neuron* self) {
  return Rcpp::NumericVector::create(Rcpp::Named("lambda") = self->lambda,
                                     Rcpp::Named("lambda_bin") = self->lambda_bin);
}

// --- Analysis -------------------------------------------------------------

void compute_autocorrelation(neuron* self, const std::string& bin_count_action,
                             SEXP max_lag, SEXP raw) {
  tessaly::in_r([&] {
    self->compute_autocorrelation(bin_count_action, int_arg(max_lag, "max_lag"),
                                  flag_arg(raw, "raw"));
  });
}

Rcpp::NumericVector compute_crosscorrelation_R(
    neuron* self, SEXP comparison, const std::string& bin_count_action,
    SEXP max_lag, SEXP raw, SEXP verbose);

void fit_autocorrelation(neuron* self) {
  tessaly::in_r([&] { self->fit_autocorrelation(); });
}

void dg_parameters(neuron* self, SEXP raw, SEXP verbose) {
  tessaly::in_r([&] {
    self->dg_parameters(flag_arg(raw, "raw"), flag_arg(verbose, "verbose"));
  });
}

Rcpp::NumericMatrix estimate_autocorr_params(
    neuron* self, SEXP n_trials, SEXP n_sims, SEXP max_lag,
    const std::string& bin_count_action, const double& A0, const double& tau0,
    const double& edf_ftol_rel, SEXP edf_maxeval, SEXP raw, SEXP verbose,
    SEXP seed) {
  return tessaly::in_r([&] {
    return to_NumMat(self->estimate_autocorr_params(
        int_arg(n_trials, "n_trials"), int_arg(n_sims, "n_sims"),
        int_arg(max_lag, "max_lag"), bin_count_action, A0, tau0, edf_ftol_rel,
        int_arg(edf_maxeval, "edf_maxeval"), flag_arg(raw, "raw"),
        flag_arg(verbose, "verbose"), seed_arg(seed)));
  });
}

}  // namespace

RCPP_MODULE(neuron) {
  Rcpp::class_<neuron>("neuron")
      .AddConstructor(new neuron_constructor, &Rcpp::yes_arity<14>)
      .method("set_edf_initials", &set_edf_initials)
      .method("set_edf_termination", &set_edf_termination)
      .method("load_trial_data_R", &load_trial_data_R)
      .method("load_spike_raster_R", &load_spike_raster_R)
      .method("fetch_trial_data_R", &fetch_trial_data_R)
      .method("fetch_spike_raster_R", &fetch_spike_raster_R)
      .method("fetch_autocorr_R", &fetch_autocorr_R)
      .method("fetch_autocorr_edf_R", &fetch_autocorr_edf_R)
      .method("fetch_sigma_gauss_R", &fetch_sigma_gauss_R)
      .method("fetch_EDF_parameters", &fetch_EDF_parameters)
      .method("fetch_id_data", &fetch_id_data)
      .method("fetch_lambda", &fetch_lambda)
      .method("compute_autocorrelation", &compute_autocorrelation)
      .method("compute_crosscorrelation_R", &compute_crosscorrelation_R)
      .method("fit_autocorrelation", &fit_autocorrelation)
      .method("dg_parameters", &dg_parameters)
      .method("estimate_autocorr_params", &estimate_autocorr_params);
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
Rcpp::NumericVector compute_crosscorrelation_R(
    neuron* self, SEXP comparison, const std::string& bin_count_action,
    SEXP max_lag_, SEXP raw_, SEXP verbose_) {
  SEXP frame = module_object_frame(comparison);
  if (frame == R_NilValue) Rcpp::stop(kNotANeuron);
  SEXP pointer = frame_pointer(frame, ".pointer");
  if (pointer == R_NilValue) Rcpp::stop(kNotANeuron);
  neuron* other = static_cast<neuron*>(R_ExternalPtrAddr(pointer));
  if (other == nullptr) Rcpp::stop("external pointer is not valid");
  // A class of the same name from another module would have another class
  // description.
  SEXP cppclass = frame_pointer(frame, ".cppclass");
  if (cppclass == R_NilValue ||
      R_ExternalPtrAddr(cppclass) !=
          static_cast<void*>(_rcpp_module_neuron.get_class_pointer("neuron")))
    Rcpp::stop(kNotANeuron);
  return tessaly::in_r([&] {
    const int max_lag = int_arg(max_lag_, "max_lag");
    const bool raw = flag_arg(raw_, "raw");
    const bool verbose = flag_arg(verbose_, "verbose");
    return to_NumVec(self->compute_crosscorrelation(
        *other, bin_count_action, max_lag, raw, verbose));
  });
}

}  // namespace
