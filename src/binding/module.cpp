// The Rcpp module "neuron": the class, its 14-argument constructor and its
// methods, registered in a fixed order that R code (and users) rely on.
#include <Rcpp.h>

#include <string>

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

}  // namespace

RCPP_MODULE(neuron) {
  Rcpp::class_<neuron>("neuron")
      .AddConstructor(new neuron_constructor, &Rcpp::yes_arity<14>)
      .method("set_edf_initials", &neuron::set_edf_initials)
      .method("set_edf_termination", &neuron::set_edf_termination)
      .method("fetch_trial_data_R", &neuron::fetch_trial_data_R)
      .method("fetch_spike_raster_R", &neuron::fetch_spike_raster_R)
      .method("fetch_autocorr_R", &neuron::fetch_autocorr_R)
      .method("fetch_autocorr_edf_R", &neuron::fetch_autocorr_edf_R)
      .method("fetch_sigma_gauss_R", &neuron::fetch_sigma_gauss_R)
      .method("fetch_EDF_parameters", &neuron::fetch_EDF_parameters)
      .method("fetch_id_data", &neuron::fetch_id_data)
      .method("fetch_lambda", &neuron::fetch_lambda)
      .method("fit_autocorrelation", &neuron::fit_autocorrelation)
      .method("dg_parameters", &neuron::dg_parameters);
}
