# The analysis steps on one neuron. Each checks its arguments, calls one
# native method, records the settings it used and returns the neuron
# (invisibly), so that steps chain with |>.

# Defaults of the EDF fit (written out in fit_edf()'s signature as well).
default_edf_ftol_rel <- 1e-7

default_edf_maxeval <- 500L

#' Starting values of the EDF fit, chosen from the autocorrelation
#'
#' The exponential decay fit of [fit_edf()] minimises a penalised squared
#' error whose penalty weight is set from the error at the starting point.
#' From the record's fixed starting point (`A0` 0.1, `tau0` 10 bins) the fit
#' collapses on typical spiking data, so this layer starts it from values
#' read off the autocorrelation itself.
#'
#' The fit models the autocorrelation as `A * exp(-lag / tau) + offset` with
#' the fixed offset `(lambda * t_per_bin)^2 = lambda_bin^2`, lags in bins.
#' The *excess* of the autocorrelation over that offset gives the starting
#' values:
#'
#' * `tau0` (in bins) is the distance from lag 1 to the first lag where the
#'   excess falls below 1/e of its value at lag 1 (interpolated linearly
#'   between lags), at least 1 bin;
#' * `A0` is the excess at lag 1, extrapolated to lag 0 with `tau0`.
#'
#' With fine bins each lag is noisy and the excess can cross 1/e early by
#' chance, so the excess of lags 1 and up is first averaged over a centred
#' window of `smooth` lags (shorter at the ends; lag 0 never enters).
#' [fit_edf()] uses `smooth = max(1, 11 - 2 * trunc(t_per_bin))`: 9 lags for
#' bins of one time unit, none from bins of 5 units on, whose
#' autocorrelation is already a trailing mean over `t_per_bin` lags.
#'
#' Fallbacks: when the excess at lag 1 is not positive (no correlation above
#' the offset), `A0` is its absolute value (or `lambda_bin^2 / 10`, or 0.1)
#' and `tau0` is 1 bin; when the excess never falls below 1/e inside the lag
#' window, `tau0` is the window length in bins. The `source` element says
#' which rule gave each value.
#'
#' @param autocorr Autocorrelation, one value per lag in bins, lag 0 first
#'   (as `n$fetch_autocorr_R()` returns it); at least 2 values.
#' @param lambda_bin Expected spike count per bin (`n$fetch_lambda()[2]`).
#' @param smooth Width, in lags, of the centred mean applied to the excess (a
#'   positive odd number; 1 for none).
#' @return A list with `A0`, `tau0` (in bins) and `source`, a named character
#'   vector ("data" or a short reason for a fallback) for `A0` and `tau0`.
#' @examples
#' # an exact exponential decay on top of the offset gives back its parameters
#' lags <- 0:59
#' ac <- 0.01 * exp(-lags / 8) + 0.15^2
#' str(edf_start_values(ac, lambda_bin = 0.15))
#' @export
edf_start_values <- function(autocorr, lambda_bin, smooth = 1L) {
  call <- sys.call()
  if (!is.numeric(autocorr) || length(autocorr) < 2L) {
    abort_arg("autocorr", sprintf("must be a numeric vector of at least 2 lags, not %s",
                                  describe_value(autocorr)), call)
  }
  if (!is.numeric(lambda_bin) || length(lambda_bin) != 1L) {
    abort_arg("lambda_bin", sprintf("must be a single number, not %s",
                                    describe_value(lambda_bin)), call)
  }
  smooth <- check_count(smooth, "smooth", lower = 1, call = call)
  if (smooth %% 2L == 0L) abort_arg("smooth", sprintf("must be odd, not %d", smooth), call)
  n_lags <- length(autocorr)
  offset <- lambda_bin^2
  excess <- as.double(autocorr) - offset     # excess[k + 1] belongs to lag k
  if (smooth > 1L && n_lags > 2L) {
    h <- smooth %/% 2L
    after0 <- excess[-1L]
    m <- length(after0)
    excess[-1L] <- vapply(seq_len(m), function(k) {
      mean(after0[max(1L, k - h):min(m, k + h)])
    }, numeric(1))
  }
  e1 <- excess[2L]
  source <- c(A0 = "data", tau0 = "data")

  if (!is.finite(e1) || e1 <= 0) {
    A0 <- if (is.finite(e1) && e1 != 0) abs(e1)
          else if (is.finite(offset) && offset > 0) offset / 10
          else 0.1
    source[] <- "fallback: no excess over the offset at lag 1"
    return(list(A0 = A0, tau0 = 1, source = source))
  }

  threshold <- e1 / exp(1)
  later <- if (n_lags > 2L) seq.int(2L, n_lags - 1L) else integer()
  below <- which(excess[later + 1L] < threshold)
  if (length(below)) {
    k <- later[below[1]]                       # first lag below 1/e
    e_prev <- excess[k]                        # lag k - 1, not below
    crossing <- (k - 1) + (e_prev - threshold) / (e_prev - excess[k + 1L])
    tau0 <- max(1, crossing - 1)
  } else {
    tau0 <- n_lags - 1
    source[["tau0"]] <- "fallback: the excess stays above 1/e in the whole lag window"
  }
  list(A0 = e1 * exp(1 / tau0), tau0 = tau0, source = source)
}

# Width of the centred mean over lags that edf_start_values() applies: wide
# for fine (noisy) bins, none once the autocorrelation's own trailing mean
# spans 5 lags or more.
start_smoothing <- function(t_per_bin) {
  as.integer(max(1, 11 - 2 * trunc(t_per_bin)))
}

# max_lag in unit_time: by default a tenth of the trial length, a whole
# number of bins; at least 2 bins and at most the trial length.
check_max_lag <- function(max_lag, trial_length, unit_time, t_per_bin,
                          call = sys.call(-1)) {
  to_bins <- function(x) if (unit_time == "bin") x else trunc(x / t_per_bin)
  if (is.null(max_lag)) {
    max_lag <- trunc(trial_length / 10 / t_per_bin) * t_per_bin
    if (to_bins(max_lag) < 2) max_lag <- 2 * t_per_bin
  }
  max_lag <- check_count(max_lag, "max_lag", lower = 1, call = call)
  if (to_bins(max_lag) < 2) {
    abort_arg("max_lag", sprintf("must span at least 2 bins (%s %s), not %s",
                                 format(2 * t_per_bin), unit_time, format(max_lag)), call)
  }
  if (max_lag > trial_length) {
    abort_arg("max_lag", sprintf("(%s %s) must not exceed the trial length (%s %s)",
                                 format(max_lag), unit_time, format(trial_length),
                                 unit_time), call)
  }
  max_lag
}

#' Autocorrelation of a neuron
#'
#' Bins the neuron's trial data into bins of `t_per_bin` time units, computes
#' the autocorrelation across lags averaged over trials, and stores it in the
#' neuron (`n$fetch_autocorr_R()`, one value per lag in bins, lag 0 first).
#' The stored curve is smoothed with a trailing mean over `t_per_bin` lags.
#'
#' `raw = TRUE` (the default) gives mean products of the binned counts. Their
#' level at long lags is `(lambda * t_per_bin)^2`, the fixed offset that
#' [fit_edf()] subtracts. With `raw = FALSE` the values are Pearson
#' correlations, which settle near 0, so the same offset is wrong for them and
#' the fit is markedly worse; use it only for comparisons.
#'
#' Each trial's products at lag `k` are averaged over the whole trial of `n`
#' bins with the shifted copy filled with zeros past the trial's end, so they
#' sink by a fraction of about `k / n` below the offset. The longer the lag
#' window, the more this tail pulls the fitted timescale down; the default
#' window of a tenth of the trial keeps that small while still covering
#' decays of a few hundred ms in trials of seconds.
#'
#' Computing a new autocorrelation makes an earlier fit of the neuron stale:
#' run [fit_edf()] again (the later steps of this package do so themselves).
#'
#' @param n A neuron, from [neuron_from_spikes()] or [neuron_from_trials()].
#' @param max_lag Largest lag, in `unit_time` (a whole number; lags up to but
#'   not including it are computed). NULL takes a tenth of the trial length
#'   (see Details). It must cover at least 2 bins and at most the trial
#'   length.
#' @param bin_count_action How the counts in one bin become one value: "sum"
#'   (the count), "boolean" (1 when the bin holds a spike) or "mean" (the
#'   count divided by `t_per_bin`). Only "sum" matches the fit's offset for
#'   spike counts.
#' @param raw TRUE for mean products, FALSE for correlations (see Details).
#' @return The neuron, invisibly.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' n <- neuron_from_spikes(raster, t_per_bin = 5)
#' autocorrelation(n, max_lag = 200)
#' head(n$fetch_autocorr_R())
#' @export
autocorrelation <- function(n, max_lag = NULL, bin_count_action = "sum",
                            raw = TRUE) {
  call <- sys.call()
  check_neuron(n, call = call)
  id <- n$fetch_id_data()
  dims <- trial_dims(n)
  max_lag <- check_max_lag(max_lag, dims[1], id$unit_time, id$t_per_bin, call)
  bin_count_action <- check_choice(bin_count_action, "bin_count_action",
                                   c("sum", "boolean", "mean"), call = call)
  raw <- check_flag(raw, "raw", call = call)
  n$compute_autocorrelation(bin_count_action, max_lag, raw)
  version <- (neuron_state(n)$version %||% 0L) + 1L
  set_neuron_state(n, version = version, fit = NULL, dg = NULL,
                   autocorr = list(max_lag = max_lag,
                                   bin_count_action = bin_count_action,
                                   raw = raw, version = version))
  invisible(n)
}

#' Fit the exponential decay to a neuron's autocorrelation
#'
#' Fits `A * exp(-lag / tau) + bias_term` to the neuron's autocorrelation
#' (lags 1 and up) with NLopt's L-BFGS, where `bias_term` is fixed at
#' `(lambda * t_per_bin)^2`. Stores `A`, `tau` (in `unit_time`), `bias_term`
#' and the fitted curve in the neuron (`n$fetch_EDF_parameters()`,
#' `n$fetch_autocorr_edf_R()`).
#'
#' By default the starting values come from the data ([edf_start_values()]);
#' give `A0` or `tau0` to override them. The fit can warn that the optimiser
#' failed or threw; the warnings are passed on and recorded, and
#' [estimate_timescale()] reports them as flags.
#'
#' @param n A neuron with an autocorrelation ([autocorrelation()]).
#' @param A0 Starting amplitude (positive); NULL chooses it from the data.
#' @param tau0 Starting decay constant in `unit_time` (positive), like the
#'   fitted `tau`; NULL chooses it from the data. The fit starts from
#'   `tau0 / t_per_bin` bins.
#' @param edf_ftol_rel Relative tolerance on the objective that ends the fit.
#' @param edf_maxeval Largest number of objective evaluations.
#' @return The neuron, invisibly.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' n <- neuron_from_spikes(raster, t_per_bin = 5)
#' n |> autocorrelation(max_lag = 500) |> fit_edf()
#' n$fetch_EDF_parameters()
#' @export
fit_edf <- function(n, A0 = NULL, tau0 = NULL, edf_ftol_rel = 1e-7,
                    edf_maxeval = 500L) {
  call <- sys.call()
  check_neuron(n, call = call)
  ac <- n$fetch_autocorr_R()
  if (length(ac) < 2L) {
    abort_arg("n", "has no autocorrelation to fit; run autocorrelation(n) first", call)
  }
  id <- n$fetch_id_data()
  start <- edf_start_values(ac, n$fetch_lambda()[["lambda_bin"]],
                            smooth = start_smoothing(id$t_per_bin))
  if (!is.null(A0)) {
    start$A0 <- check_number(A0, "A0", lower = 0, lower_open = TRUE, call = call)
    start$source[["A0"]] <- "user"
  }
  if (!is.null(tau0)) {
    # The native fit works in bins.
    start$tau0 <- check_number(tau0, "tau0", lower = 0, lower_open = TRUE, call = call) /
      id$t_per_bin
    start$source[["tau0"]] <- "user"
  }
  edf_ftol_rel <- check_number(edf_ftol_rel, "edf_ftol_rel", lower = 0,
                               lower_open = TRUE, call = call)
  edf_maxeval <- check_count(edf_maxeval, "edf_maxeval", lower = 1, call = call)
  n$set_edf_initials(start$A0, start$tau0)
  n$set_edf_termination(edf_ftol_rel, edf_maxeval)
  warnings <- character()
  withCallingHandlers(
    n$fit_autocorrelation(),
    warning = function(w) warnings <<- c(warnings, conditionMessage(w)))
  set_neuron_state(n, dg = NULL, fit = list(
    A0 = start$A0, tau0 = start$tau0, source = start$source, edf_ftol_rel = edf_ftol_rel,
    edf_maxeval = edf_maxeval, warnings = warnings,
    autocorr_version = neuron_state(n)$autocorr$version))
  invisible(n)
}

#' Dichotomized Gaussian parameters of a fitted neuron
#'
#' Turns the neuron's firing probability per bin and its fitted
#' autocorrelation into the parameters of a dichotomized Gaussian (DG)
#' model: a latent threshold and one latent Gaussian correlation per lag
#' (`n$fetch_sigma_gauss_R()`). [estimate_timescale()] runs this step itself;
#' call it to inspect the model.
#'
#' @param n A fitted neuron ([fit_edf()]).
#' @param raw How to read the fitted curve: TRUE for mean products, FALSE for
#'   correlations. It must match the autocorrelation; NULL takes the
#'   autocorrelation's setting (TRUE when unknown).
#' @return The neuron, invisibly.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' n <- neuron_from_spikes(raster, t_per_bin = 5)
#' n |> autocorrelation(max_lag = 200) |> fit_edf() |> dg_model()
#' head(n$fetch_sigma_gauss_R())
#' @export
dg_model <- function(n, raw = NULL) {
  call <- sys.call()
  check_neuron(n, call = call)
  if (!length(n$fetch_autocorr_edf_R())) {
    abort_arg("n", "has no EDF fit yet; run fit_edf(n) first", call)
  }
  used <- neuron_state(n)$autocorr$raw
  if (is.null(raw)) {
    raw <- used %||% TRUE
  } else {
    raw <- check_flag(raw, "raw", call = call)
    if (!is.null(used) && raw != used) {
      abort_arg("raw", sprintf("(%s) must match the autocorrelation's setting (%s): the model reads the fitted curve the way it was computed",
                               raw, used), call)
    }
  }
  n$dg_parameters(raw, FALSE)
  set_neuron_state(n, dg = list(raw = raw))
  invisible(n)
}

#' Cross-correlation of two neurons
#'
#' Correlates the reference neuron `a` with the comparison neuron `b` over
#' windows as long as the lag window that slide along the trials, averages
#' over trials and windows, and smooths the result over `t_per_bin` lags as
#' the autocorrelation is. Nothing is stored in either neuron.
#'
#' @param a,b Neurons with the same `unit_time` and `t_per_bin`; `b`'s trials
#'   at least as long as `a`'s.
#' @param verbose Print the native progress lines.
#' @inheritParams autocorrelation
#' @return A data frame with `lag` (in `unit_time`), `lag_bins` and `value`.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' a <- neuron_from_spikes(raster, id = 1, t_per_bin = 5)
#' b <- neuron_from_spikes(simulate_ou_neuron(tau = 50, trials = 100, seed = 2),
#'                         id = 2, t_per_bin = 5)
#' head(cross_correlation(a, b, max_lag = 100))
#' @export
cross_correlation <- function(a, b, max_lag = NULL, bin_count_action = "sum",
                              raw = TRUE, verbose = FALSE) {
  call <- sys.call()
  check_neuron(a, "a", call = call)
  check_neuron(b, "b", call = call)
  id <- a$fetch_id_data()
  max_lag <- check_max_lag(max_lag, trial_dims(a)[1], id$unit_time,
                           id$t_per_bin, call)
  bin_count_action <- check_choice(bin_count_action, "bin_count_action",
                                   c("sum", "boolean", "mean"), call = call)
  raw <- check_flag(raw, "raw", call = call)
  verbose <- check_flag(verbose, "verbose", call = call)
  value <- a$compute_crosscorrelation_R(b, bin_count_action, max_lag, raw, verbose)
  lag_bins <- seq_along(value) - 1L
  data.frame(lag = lag_bins * id$t_per_bin, lag_bins = lag_bins, value = value)
}
