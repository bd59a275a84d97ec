/*
 * Builds a neuron record and serves its plain state. Identity and units come in through the
 * constructor, while the data matrices start empty and the results keep their header defaults. The
 * setters store options that a later fit reads, and the raster is derived from the trial matrix on
 * request.
 */
#include "record/neuron.h"

#include <ostream>
#include <utility>

#include "base/report.h"
#include "ingest/counts.h"

// Inside each pair of parentheses the name means the parameter, not the member it hides, so the
// strings are moved out of the by-value arguments.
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

// Replaces the whole raster from the current trial_data, so it has to run again after trial_data
// changes.
void neuron::infer_raster() { spike_raster = raster_from_counts(trial_data); }

void neuron::progress_line(const char* doing) const {
  tessaly::console() << doing << id_num << ", " << recording_name << " ..."
                     << std::endl;
}
