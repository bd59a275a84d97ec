# The module "neuron" exposes the native record; loadModule() makes the class
# generator `neuron` available in the namespace when the package loads.
loadModule("neuron", TRUE)

#' The native neuron record
#'
#' `neuron` is the class generator of the package's native record (an Rcpp
#' module class). `new(neuron, id_num, recording_name, type, genotype, sex,
#' hemi, region, age, sim, unit_time, unit_sample_rate, unit_data, t_per_bin,
#' sample_rate)` makes a record; its methods load data
#' (`load_spike_raster_R`, `load_trial_data_R`), run the analysis steps
#' (`compute_autocorrelation`, `fit_autocorrelation`, `dg_parameters`,
#' `estimate_autocorr_params`, `compute_crosscorrelation_R`), set the fit's
#' options (`set_edf_initials`, `set_edf_termination`) and return stored
#' values (`fetch_*`). A record lives in the R session that made it: it cannot
#' be saved, reloaded or sent to another process.
#'
#' Most users build neurons with [neuron_from_spikes()] or
#' [neuron_from_trials()] and run the steps through [autocorrelation()],
#' [fit_edf()], [dg_model()] and [estimate_timescale()], which check their
#' arguments and choose sound starting values.
#'
#' @name neuron
#' @rawNamespace export(neuron)
#' @examples
#' n <- new(neuron, 1L, "rec", "pyr", "wt", "f", "left", "ca1", "p30", FALSE,
#'          "ms", "Hz", "spike", 5, 20000)
#' str(n$fetch_id_data())
NULL
