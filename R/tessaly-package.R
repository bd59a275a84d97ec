#' tessaly: intrinsic timescales of single neurons
#'
#' Builds a neuron from its spikes, computes its trial-averaged
#' autocorrelation, fits an exponential decay (EDF) whose decay constant is
#' the neuron's intrinsic timescale, and fits surrogate neurons simulated from
#' the neuron's own dichotomized Gaussian model to show how the estimate
#' spreads on such data.
#'
#' The steps, each a function that returns the neuron so that they chain:
#' [neuron_from_spikes()] or [neuron_from_trials()], [autocorrelation()],
#' [fit_edf()] (starting values from [edf_start_values()]), [dg_model()],
#' and [estimate_timescale()], which returns a `tessaly_timescale` result
#' with `print`, `summary`, `plot` and `as.data.frame` methods.
#' [analyse_neuron()] runs them all on one spike table; [analyse_neurons()]
#' runs them on many neurons through the `future` framework and returns one
#' row per neuron. [simulate_ou_neuron()] makes neurons with a known
#' timescale; [cross_correlation()] correlates two neurons.
#'
#' @section Memory limit:
#' `options(tessaly.max_bytes = )` sets the most memory, in bytes, that one
#' result may ask for (2 GiB, `2^31`, by default): trial data built from a
#' spike table, a raster built from trial data, the surrogates' result, the
#' draws of a simulation. Larger requests are refused before anything is
#' allocated, with the size in the message and its likely cause (times not
#' relative to the trial start, trials not numbered from 1, an n_sims far too
#' large).
#'
#' @keywords internal
#' @useDynLib tessaly, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom nloptr nloptr
#' @import methods
"_PACKAGE"
