#' tessaly: intrinsic timescales of single neurons
#'
#' Estimates a neuron's intrinsic timescale from its spikes, trial by trial.
#' [analyse_neuron()] bins the spikes, fits an exponential decay to the
#' autocovariance of the binned counts, gives the timescale `tau` with a
#' trial-bootstrap interval and flags that say whether to trust it
#' (`usable`), and checks it on surrogates simulated from the neuron's own
#' dichotomized Gaussian model; its settings come from [tessaly_control()].
#' The result answers `coef()`, `confint()`, `as.data.frame()`, `summary()`
#' and `plot()`. [analyse_neurons()] analyses many neurons through the
#' `future` framework and returns one row per neuron;
#' [validate_timescales()] measures the estimate on simulated neurons with
#' known timescales ([simulate_ou_neuron()]).
#'
#' The compiled pipeline remains available step by step:
#' [neuron_from_spikes()] or [neuron_from_trials()], [autocorrelation()]
#' (a smoothed, zero-filled mean of lagged products), [fit_edf()],
#' [dg_model()] and [estimate_timescale()], which fits surrogates as long as
#' the lag window and returns a `tessaly_timescale` result. It is kept for
#' comparison and for the model's inner steps; its fit is biased low on
#' typical data (see the validation vignette). [cross_correlation()]
#' correlates two neurons.
#'
#' @keywords internal
#' @useDynLib tessaly, .registration = TRUE
#' @importFrom Rcpp loadModule
#' @importFrom nloptr nloptr
#' @import methods
"_PACKAGE"
