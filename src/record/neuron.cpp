#include "record/neuron.h"

#include <utility>

#include "binding/convert.h"

neuron::neuron(int id_num, std::string recording_name, std::string type,
               std::string genotype, std::string sex, std::string hemi,
               std::string region, std::string age, bool sim,
               std::string unit_time, std::string unit_sample_rate,
               std::string unit_data, double t_per_bin, double sample_rate)
    : id_num(id_num),
      recording_name(std::move(recording_name)),
      type(std::move(type)),
      genotype(std::move(genotype)),
      sex(std::move(sex)),
      hemi(std::move(hemi)),
      region(std::move(region)),
      age(std::move(age)),
      sim(sim),
      unit_time(std::move(unit_time)),
      unit_sample_rate(std::move(unit_sample_rate)),
      unit_data(std::move(unit_data)),
      t_per_bin(t_per_bin),
      sample_rate(sample_rate) {}

neuron::neuron(const neuron& other) = default;

neuron::~neuron() = default;

void neuron::set_edf_initials(double A0, double tau0) {
  this->A0 = A0;
  this->tau0 = tau0;
}

void neuron::set_edf_termination(double edf_ftol_rel, int edf_maxeval) {
  this->edf_ftol_rel = edf_ftol_rel;
  this->edf_maxeval = edf_maxeval;
}

Eigen::MatrixXd neuron::fetch_trial_data() const { return trial_data; }
Eigen::MatrixXd neuron::fetch_spike_raster() const { return spike_raster; }
Eigen::VectorXd neuron::fetch_autocorr() const { return autocorr; }

namespace {

// Rcpp's rule for naming one dimension: an empty name vector removes the
// whole dimnames attribute; otherwise its length must match the extent.
void set_dim_names(Rcpp::NumericMatrix& m, int which,
                   const Rcpp::CharacterVector& names) {
  if (which == 0)
    Rcpp::rownames(m) = names;
  else
    Rcpp::colnames(m) = names;
}

}  // namespace

Rcpp::NumericMatrix neuron::fetch_trial_data_R() const {
  Rcpp::NumericMatrix out = to_NumMat(trial_data);
  set_dim_names(out, 1, enum_prefix("trial", out.ncol()));
  set_dim_names(out, 0, enum_prefix("time", out.nrow()));
  return out;
}

Rcpp::NumericMatrix neuron::fetch_spike_raster_R() const {
  Rcpp::NumericMatrix out = to_NumMat(spike_raster);
  set_dim_names(out, 1, Rcpp::CharacterVector::create("time", "trial"));
  return out;
}

Rcpp::NumericVector neuron::fetch_autocorr_R() const {
  return to_NumVec(autocorr);
}

Rcpp::NumericVector neuron::fetch_autocorr_edf_R() const {
  return to_NumVec(autocorr_edf);
}

Rcpp::NumericVector neuron::fetch_sigma_gauss_R() const {
  return to_NumVec(sigma_gauss);
}

Rcpp::NumericVector neuron::fetch_EDF_parameters() const {
  return Rcpp::NumericVector::create(Rcpp::Named("A") = A,
                                     Rcpp::Named("tau") = tau,
                                     Rcpp::Named("bias_term") = bias_term);
}

Rcpp::NumericVector neuron::fetch_lambda() const {
  return Rcpp::NumericVector::create(Rcpp::Named("lambda") = lambda,
                                     Rcpp::Named("lambda_bin") = lambda_bin);
}

Rcpp::List neuron::fetch_id_data() const {
  // Rcpp's create() takes at most 20 elements; build names explicitly so the
  // order is the record's.
  Rcpp::List out(14);
  out[0] = Rcpp::IntegerVector::create(id_num);
  out[1] = recording_name;
  out[2] = type;
  out[3] = genotype;
  out[4] = sex;
  out[5] = hemi;
  out[6] = region;
  out[7] = age;
  out[8] = Rcpp::LogicalVector::create(sim);
  out[9] = unit_time;
  out[10] = unit_sample_rate;
  out[11] = unit_data;
  out[12] = Rcpp::NumericVector::create(t_per_bin);
  out[13] = Rcpp::NumericVector::create(sample_rate);
  out.names() = Rcpp::CharacterVector::create(
      "id_num", "recording_name", "type", "genotype", "sex", "hemi", "region",
      "age", "sim", "unit_time", "unit_sample_rate", "unit_data", "t_per_bin",
      "sample_rate");
  return out;
}
