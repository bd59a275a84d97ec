# The compiled pipeline's estimation with surrogates, estimate_timescale(),
# and its result object, class "tessaly_timescale", with its methods.

surrogate_columns <- c("lambda", "lambda_bin", "A", "tau", "bias_term",
                       "autocorr_edf_lag0", "autocorr_edf_max",
                       "autocorr_edf_mean", "autocorr_edf_min")

#' Estimate a neuron's intrinsic timescale, with surrogates
#'
#' Runs what is still missing of the analysis of one neuron (the
#' autocorrelation, the EDF fit with starting values from the data), then
#' builds the neuron's dichotomized Gaussian (DG) model and fits `n_sims`
#' surrogate neurons simulated from it. Returns a `tessaly_timescale` result.
#'
#' An autocorrelation or fit already stored by [autocorrelation()] and
#' [fit_edf()] is reused when it was made with the settings asked for here
#' (arguments left NULL accept what is stored); otherwise it is made again.
#' Steps run directly through the native methods are not known to this layer
#' and are redone.
#'
#' **What the surrogates measure.** Each surrogate is a neuron simulated from
#' the neuron's own fitted DG model: `surrogate_trials` trials, each exactly as long
#' as the lag window (`max_lag`), analysed in bins (one surrogate time unit is
#' one bin, so the autocorrelation is not smoothed over `t_per_bin` lags as
#' the neuron's own is) and fitted from the same starting values. The rows
#' show how much the fitted `tau` spreads on data of that kind. They are not
#' a bias correction of the neuron's own estimate: the surrogate data are
#' shorter and analysed differently, so their mean is not the neuron's
#' expected estimate. On trials that short, the zero-filled ends of the
#' shifted trials pull the mean products down across the whole window, and
#' most surrogate fits end below one bin; the flags count them.
#'
#' @param n A neuron, from [neuron_from_spikes()] or [neuron_from_trials()].
#' @param n_sims Number of surrogate neurons (0 or more).
#' @param surrogate_trials Trials per surrogate; NULL takes the neuron's own
#'   number of trials.
#' @param seed Seed of the native random engine (a whole number from 0 to
#'   2^31 - 1); the same seed gives the same surrogates.
#' @param max_lag,bin_count_action,raw Settings of the autocorrelation (see
#'   [autocorrelation()]); NULL keeps those of the stored autocorrelation, or
#'   takes the defaults (a tenth of the trial length, "sum", TRUE).
#' @param A0,tau0,edf_ftol_rel,edf_maxeval Settings of the EDF fit (see
#'   [fit_edf()]), used for the neuron's fit and every surrogate fit; NULL
#'   keeps those of the stored fit, or chooses the starting values from the
#'   data and takes the default tolerance (1e-7) and evaluation limit (500).
#'   `tau0` is in `unit_time`, as for [fit_edf()].
#' @param verbose Print the native progress line.
#' @param n_trials Deprecated name of `surrogate_trials` (it warns).
#' @return An object of class `tessaly_timescale`: a list with
#'   \describe{
#'     \item{`neuron`}{the record's identity and units (a list).}
#'     \item{`data`}{`n_trials`, `trial_length` (in `unit_time`), `n_spikes`.}
#'     \item{`lambda`, `rate`}{spikes per time unit and per bin; spikes per
#'       second (NA for `unit_time` "bin").}
#'     \item{`edf`}{fitted `A`, `tau` (in `unit_time`) and `bias_term`;
#'       `tau_bins` is `tau` in bins.}
#'     \item{`autocorr`, `autocorr_edf`}{the autocorrelation and the fitted
#'       curve, one value per lag in bins, lag 0 first.}
#'     \item{`settings`}{`max_lag`, `max_lag_bins`, `bin_count_action`, `raw`,
#'       `n_sims`, `surrogate_trials`, `edf_ftol_rel`, `edf_maxeval`, `seed`.}
#'     \item{`start`}{starting values `A0`, `tau0` (bins) and the source of
#'       each value ("data", "user" or a fallback).}
#'     \item{`surrogates`}{a data frame, one row per surrogate, columns
#'       `lambda`, `lambda_bin`, `A`, `tau` (in `unit_time`), `bias_term`,
#'       `autocorr_edf_lag0`, and the max, mean and min of the surrogate's
#'       fitted curve without lag 0 (`autocorr_edf_max`, `autocorr_edf_mean`,
#'       `autocorr_edf_min`).}
#'     \item{`warnings`}{optimiser warnings of the neuron's fit (`fit`) and of
#'       the surrogate fits (`surrogates`).}
#'     \item{`flags`}{see [timescale_flags()].}
#'     \item{`record`}{the native neuron (valid only in this R session).}
#'   }
#' @seealso [analyse_neuron()] for the whole analysis from a spike table;
#'   [summary.tessaly_timescale()], [plot.tessaly_timescale()].
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' n <- neuron_from_spikes(raster, t_per_bin = 5)
#' res <- estimate_timescale(n, n_sims = 5, max_lag = 200, seed = 1)
#' res
#' res$surrogates
#' @export
estimate_timescale <- function(n, n_sims = 100L, surrogate_trials = NULL, seed = 1L,
                               max_lag = NULL, bin_count_action = NULL,
                               raw = NULL, A0 = NULL, tau0 = NULL,
                               edf_ftol_rel = NULL, edf_maxeval = NULL,
                               verbose = FALSE, n_trials = NULL) {
  call <- sys.call()
  check_neuron(n, call = call)
  n_sims <- check_count(n_sims, "n_sims", lower = 0, call = call)
  dims <- trial_dims(n)
  surrogate_trials <- surrogate_trials_arg(surrogate_trials, n_trials, dims[2], call)
  seed <- check_seed(seed, call = call)
  verbose <- check_flag(verbose, "verbose", call = call)
  ac <- stored_autocorrelation(n, max_lag, bin_count_action, raw)
  if (!is.null(tau0)) tau0 <- check_number(tau0, "tau0", lower = 0, lower_open = TRUE, call = call)
  fit <- stored_fit(n, ac, A0, tau0, edf_ftol_rel, edf_maxeval)
  sur <- run_surrogates(n, ac, fit, surrogate_trials, n_sims, verbose, seed)
  set_neuron_state(n, dg = list(raw = ac$raw))

  id <- n$fetch_id_data()
  max_lag_bins <- if (id$unit_time == "bin") ac$max_lag else trunc(ac$max_lag / id$t_per_bin)
  new_tessaly_timescale(
    neuron = id,
    data = list(n_trials = dims[2], trial_length = dims[1],
                n_spikes = neuron_state(n)$n_spikes %||% NA_real_),
    lambda = n$fetch_lambda(),
    edf = n$fetch_EDF_parameters(),
    autocorr = n$fetch_autocorr_R(),
    autocorr_edf = n$fetch_autocorr_edf_R(),
    settings = list(max_lag = ac$max_lag, max_lag_bins = max_lag_bins,
                    bin_count_action = ac$bin_count_action, raw = ac$raw,
                    n_sims = n_sims, surrogate_trials = surrogate_trials,
                    edf_ftol_rel = fit$edf_ftol_rel,
                    edf_maxeval = fit$edf_maxeval, seed = seed),
    start = list(A0 = fit$A0, tau0 = fit$tau0, source = fit$source),
    surrogates = sur$table,
    warnings = list(fit = fit$warnings, surrogates = sur$warnings),
    record = n)
}

# The checked number of trials of each surrogate: `surrogate_trials`, its
# old name `n_trials` (deprecated), or the data's own `data_trials`.
surrogate_trials_arg <- function(surrogate_trials, n_trials, data_trials, call) {
  trials_arg <- "surrogate_trials"
  if (!is.null(n_trials)) {
    # The old name read like the data's own trial count.
    if (!is.null(surrogate_trials)) {
      abort_arg("n_trials", "is the old name of `surrogate_trials`; give only `surrogate_trials`", call)
    }
    warning(structure(class = c("tessaly_deprecated", "warning", "condition"), list(
      message = "`n_trials` of estimate_timescale() is deprecated: it sets the trials of each surrogate, not of the data; use `surrogate_trials`",
      call = call)))
    surrogate_trials <- n_trials
    trials_arg <- "n_trials"
  }
  check_count(surrogate_trials %||% data_trials, trials_arg, lower = 1, call = call)
}

# The neuron's autocorrelation settings: the stored ones when they match the
# settings asked for (NULL: as stored), otherwise a new autocorrelation.
# `remade` tells whether it was computed again.
stored_autocorrelation <- function(n, max_lag, bin_count_action, raw) {
  ac <- neuron_state(n)$autocorr
  if (!is.null(ac) && length(n$fetch_autocorr_R()) &&
      (is.null(max_lag) || identical(as.double(max_lag), as.double(ac$max_lag))) &&
      (is.null(bin_count_action) || identical(bin_count_action, ac$bin_count_action)) &&
      (is.null(raw) || identical(raw, ac$raw))) {
    return(c(ac, list(remade = FALSE)))
  }
  autocorrelation(n, max_lag = max_lag %||% ac$max_lag,
                  bin_count_action = bin_count_action %||% ac$bin_count_action %||% "sum",
                  raw = raw %||% ac$raw %||% TRUE)
  c(neuron_state(n)$autocorr, list(remade = TRUE))
}

# The neuron's decay fit: the stored one when it belongs to the
# autocorrelation `ac` and was made with the settings asked for (its tau0 is
# kept in bins), otherwise a new fit.
stored_fit <- function(n, ac, A0, tau0, edf_ftol_rel, edf_maxeval) {
  tau0_bins <- if (!is.null(tau0)) tau0 / n$fetch_id_data()$t_per_bin
  fit <- neuron_state(n)$fit
  same <- function(given, stored) is.null(given) || isTRUE(all.equal(given, stored))
  if (ac$remade || is.null(fit) || !identical(fit$autocorr_version, ac$version) ||
      !length(n$fetch_autocorr_edf_R()) ||
      !same(A0, fit$A0) || !same(tau0_bins, fit$tau0) ||
      !same(edf_ftol_rel, fit$edf_ftol_rel) || !same(edf_maxeval, fit$edf_maxeval)) {
    fit_edf(n, A0 = A0, tau0 = tau0,
            edf_ftol_rel = edf_ftol_rel %||% default_edf_ftol_rel,
            edf_maxeval = edf_maxeval %||% default_edf_maxeval)
    fit <- neuron_state(n)$fit
  }
  fit
}

# The surrogates' table from the record, with the optimiser warnings of
# their fits collected instead of raised.
run_surrogates <- function(n, ac, fit, surrogate_trials, n_sims, verbose, seed) {
  sur_warnings <- character()
  m <- withCallingHandlers(
    n$estimate_autocorr_params(surrogate_trials, n_sims, ac$max_lag, ac$bin_count_action,
                               fit$A0, fit$tau0, fit$edf_ftol_rel,
                               fit$edf_maxeval, ac$raw, verbose, seed),
    warning = function(w) {
      sur_warnings <<- c(sur_warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(table = m, warnings = sur_warnings)
}

# Assembles the result from plain values, so that it can also be built (and
# printed, summarised, plotted) without a native record.
new_tessaly_timescale <- function(neuron, data, lambda, edf, autocorr,
                                  autocorr_edf, settings, start, surrogates,
                                  warnings, record = NULL) {
  surrogates <- as.data.frame(matrix(as.double(surrogates), ncol = 9L,
                                     dimnames = list(NULL, surrogate_columns)))
  lambda <- c(lambda = unname(lambda[1]), lambda_bin = unname(lambda[2]))
  edf <- c(A = unname(edf[1]), tau = unname(edf[2]), bias_term = unname(edf[3]))
  x <- structure(list(
    neuron = neuron, data = data, lambda = lambda,
    rate = rate_per_second(lambda[["lambda"]], neuron$unit_time),
    edf = edf, tau_bins = edf[["tau"]] / neuron$t_per_bin,
    autocorr = autocorr, autocorr_edf = autocorr_edf, settings = settings,
    start = start, surrogates = surrogates, warnings = warnings,
    flags = NULL, record = record), class = "tessaly_timescale")
  x$flags <- timescale_flags(x)
  x
}

surrogate_tau_summary <- function(x) {
  tau <- x$surrogates$tau
  ok <- tau[is.finite(tau)]
  q <- if (length(ok)) stats::quantile(ok, c(0.05, 0.95), names = FALSE) else c(NA_real_, NA_real_)
  c(n = length(ok), mean = if (length(ok)) mean(ok) else NA_real_,
    sd = if (length(ok) > 1L) stats::sd(ok) else NA_real_,
    q05 = q[1], q95 = q[2])
}

surrogate_note <- function(x) {
  s <- x$settings
  w <- trunc(x$neuron$t_per_bin)
  analysed <- if (w > 1) {
    sprintf("analysed in bins without the smoothing over %d lags", w)
  } else {
    "analysed in bins"
  }
  sprintf(paste0(
    "Surrogates are fits of the neuron's own dichotomized Gaussian model on %d simulated ",
    "neurons of %d trials, each trial as long as the lag window (%d bins), %s. They show ",
    "the spread of the fitted tau on such data; they are not a bias correction of the ",
    "neuron's estimate."),
    s$n_sims, s$surrogate_trials, s$max_lag_bins, analysed)
}

#' @export
print.tessaly_timescale <- function(x, ...) {
  id <- x$neuron
  u <- id$unit_time
  s <- x$settings
  rate <- print_heading(x, "tessaly_timescale")
  cat(sprintf("  data        %d trials of %s %s, %s\n", x$data$n_trials,
              format(x$data$trial_length), u, rate))
  window <- if (u == "bin") {
    sprintf("lags below %s bins", format(s$max_lag))
  } else {
    sprintf("bins of %s %s, lags below %s %s (%d bins)", format(id$t_per_bin), u,
            format(s$max_lag), u, s$max_lag_bins)
  }
  cat(sprintf("  analysis    %s, \"%s\", %s\n", window, s$bin_count_action,
              if (s$raw) "raw products" else "correlations"))
  src <- unique(x$start$source)
  cat(sprintf("  start       A0 = %s, tau0 = %s bins (%s %s), %s\n",
              fmt(x$start$A0), fmt(x$start$tau0),
              fmt(x$start$tau0 * id$t_per_bin), u,
              if (identical(src, "data")) "from the data" else paste(unique(x$start$source), collapse = "; ")))
  cat(sprintf("  fit         tau = %s %s (%s bins), A = %s, bias_term = %s\n",
              fmt(x$edf[["tau"]]), u, fmt(x$tau_bins), fmt(x$edf[["A"]]),
              fmt(x$edf[["bias_term"]])))
  st <- surrogate_tau_summary(x)
  if (s$n_sims > 0L) {
    cat(sprintf("  surrogates  %d (seed %d): tau mean %s, sd %s, 5%%-95%% %s to %s %s\n",
                s$n_sims, s$seed, fmt(st[["mean"]]), fmt(st[["sd"]]),
                fmt(st[["q05"]]), fmt(st[["q95"]]), u))
  } else {
    cat("  surrogates  none\n")
  }
  flags <- raised_flags(x$flags, s$n_sims)
  cat(sprintf("  flags       %s\n", if (length(flags)) paste(flags, collapse = "; ") else "none"))
  if (s$n_sims > 0L) {
    cat(strwrap(surrogate_note(x), prefix = "  ", initial = "  "), sep = "\n")
  }
  invisible(x)
}

#' Summary of a timescale estimate
#'
#' The fitted EDF parameters beside the surrogates' mean, standard deviation
#' and 5 % / 95 % quantiles, the starting values and settings, and the flags.
#'
#' @param object A `tessaly_timescale` result.
#' @param x A `summary.tessaly_timescale` object.
#' @param ... Not used.
#' @return `summary()` returns an object of class `summary.tessaly_timescale`:
#'   a list with `parameters` (a data frame with rows `A`, `tau`, `bias_term`
#'   and columns `fitted`, `surrogate_mean`, `surrogate_sd`, `surrogate_q05`,
#'   `surrogate_q95`; `tau` in `unit_time`), `start`, `settings`, `flags`,
#'   `raised` (the raised flags in words), `warnings` and `note` (what the
#'   surrogates measure). `print()` shows it.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- estimate_timescale(neuron_from_spikes(raster, t_per_bin = 5),
#'                           max_lag = 200, n_sims = 5)
#' summary(res)
#' @export
summary.tessaly_timescale <- function(object, ...) {
  s <- object$surrogates
  stat <- function(v) {
    v <- v[is.finite(v)]
    if (!length(v)) return(c(NA_real_, NA_real_, NA_real_, NA_real_))
    c(mean(v), if (length(v) > 1L) stats::sd(v) else NA_real_,
      stats::quantile(v, c(0.05, 0.95), names = FALSE))
  }
  rows <- c("A", "tau", "bias_term")
  st <- t(vapply(rows, function(p) stat(s[[p]]), numeric(4)))
  parameters <- data.frame(fitted = unname(object$edf[rows]),
                           surrogate_mean = st[, 1], surrogate_sd = st[, 2],
                           surrogate_q05 = st[, 3], surrogate_q95 = st[, 4],
                           row.names = rows)
  structure(list(
    neuron = object$neuron, parameters = parameters,
    n_surrogates = nrow(s), n_finite = sum(is.finite(s$tau)),
    start = object$start, settings = object$settings, flags = object$flags,
    raised = raised_flags(object$flags, object$settings$n_sims),
    warnings = object$warnings,
    note = surrogate_note(object)), class = "summary.tessaly_timescale")
}

#' @rdname summary.tessaly_timescale
#' @export
print.summary.tessaly_timescale <- function(x, ...) {
  id <- x$neuron
  u <- id$unit_time
  cat(sprintf("Timescale of neuron %d%s: tau in %s, bins of %s %s\n\n",
              id$id_num,
              if (nzchar(id$recording_name)) sprintf(" (%s)", id$recording_name) else "",
              u, format(id$t_per_bin), u))
  cat(sprintf("Fitted parameters and %d surrogates (%d with a finite tau):\n",
              x$n_surrogates, x$n_finite))
  print(signif(as.matrix(x$parameters), 4))
  cat(sprintf("\nStarting values: A0 = %s, tau0 = %s bins (%s)\n",
              fmt(x$start$A0), fmt(x$start$tau0),
              paste(sprintf("%s: %s", names(x$start$source), x$start$source), collapse = ", ")))
  s <- x$settings
  cat(sprintf("Settings: max_lag %s %s (%d bins), bin_count_action \"%s\", raw %s, edf_ftol_rel %g, edf_maxeval %d, seed %d\n",
              format(s$max_lag), u, s$max_lag_bins, s$bin_count_action, s$raw,
              s$edf_ftol_rel, s$edf_maxeval, s$seed))
  cat("\nFlags: ")
  if (length(x$raised)) cat("\n", paste0("  - ", x$raised, "\n"), sep = "") else cat("none\n")
  if (length(x$warnings$fit)) {
    cat("\nWarnings of the neuron's fit:\n", paste0("  ", x$warnings$fit, "\n"), sep = "")
  }
  cat("\n", paste(strwrap(x$note), collapse = "\n"), "\n", sep = "")
  invisible(x)
}

#' One row per result
#'
#' Turns a `tessaly_timescale` result into the one-row data frame that
#' [analyse_neurons()] returns for each neuron.
#'
#' @param x A `tessaly_timescale` result.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return A data frame with one row; see [analyse_neurons()] for the columns.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- estimate_timescale(neuron_from_spikes(raster, t_per_bin = 5),
#'                           max_lag = 200, n_sims = 3)
#' as.data.frame(res)
#' @export
as.data.frame.tessaly_timescale <- function(x, row.names = NULL, optional = FALSE, ...) {
  st <- surrogate_tau_summary(x)
  s <- x$settings
  f <- x$flags
  row <- c(neuron_columns(x, x$neuron$t_per_bin), list(
    max_lag = as.double(s$max_lag), max_lag_bins = as.integer(s$max_lag_bins),
    bin_count_action = s$bin_count_action, raw = s$raw,
    edf_ftol_rel = s$edf_ftol_rel, edf_maxeval = as.integer(s$edf_maxeval),
    A0 = x$start$A0, tau0_bins = x$start$tau0,
    start_source = paste(unique(x$start$source), collapse = "; "),
    A = x$edf[["A"]], tau = x$edf[["tau"]], tau_bins = x$tau_bins,
    bias_term = x$edf[["bias_term"]],
    n_sims = as.integer(s$n_sims), surrogate_trials = as.integer(s$surrogate_trials),
    seed = as.integer(s$seed),
    surrogate_tau_n = as.integer(st[["n"]]), surrogate_tau_mean = st[["mean"]],
    surrogate_tau_sd = st[["sd"]], surrogate_tau_q05 = st[["q05"]], surrogate_tau_q95 = st[["q95"]],
    flag_fit_warning = f$fit_warning, flag_fit_not_finite = f$fit_not_finite,
    flag_tau_below_bin = f$tau_below_bin,
    flag_tau_beyond_window = f$tau_beyond_window,
    flag_tau_at_one_bin = f$tau_at_one_bin, flag_tau_at_window_edge = f$tau_at_window_edge,
    flag_A_not_positive = f$A_not_positive, flag_tau_at_start = f$tau_at_start,
    flag_start_fallback = f$start_fallback,
    surrogate_fit_warnings = as.integer(f$surrogate_fit_warnings),
    surrogate_nan_rows = as.integer(f$surrogate_nan_rows),
    surrogate_tau_below_bin = as.integer(f$surrogate_tau_below_bin),
    surrogate_tau_beyond_window = as.integer(f$surrogate_tau_beyond_window),
    surrogate_A_not_positive = as.integer(f$surrogate_A_not_positive),
    warnings = if (length(x$warnings$fit)) paste(x$warnings$fit, collapse = " | ") else NA_character_,
    flag_error = FALSE, error = NA_character_))
  as.data.frame(row, stringsAsFactors = FALSE)
}
