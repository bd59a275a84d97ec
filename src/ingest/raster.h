// Spike raster in, trial data out: a raster (one row per spike: time, trial)
// becomes a matrix of spike counts with one row per time unit and one column
// per trial.
#ifndef TESSALY_INGEST_RASTER_H
#define TESSALY_INGEST_RASTER_H

#include <Eigen/Dense>

#include <string>

// Refuses data that is not spike data: a raster is a list of spikes.
void check_spike_unit(const std::string& unit_data);
void check_two_columns(Eigen::Index columns);

// Checks everything a raster must satisfy before a loader stores it: two
// columns, at least one spike, finite times, whole trial numbers from 1, and
// a layout that fits a matrix and the memory limit (check_size; unit_time
// names the unit of the times in the message). The one refusal the layout
// implies, a duration of zero rows, is left to trial_data_from_raster.
void check_raster(const Eigen::MatrixXd& raster, int min_trial_length,
                  int trial_start, const std::string& unit_time = "ms");

// The trial data of a raster: rows from the rounded time origin (the earlier
// of the first spike and trial_start), at least the span rounded up to a
// multiple of 10 or min_trial_length rows, one column per trial number.
Eigen::MatrixXd trial_data_from_raster(const Eigen::MatrixXd& raster,
                                       int min_trial_length, int trial_start,
                                       const std::string& unit_time = "ms");

#endif
