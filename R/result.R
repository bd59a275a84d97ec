# The default analysis of one neuron and its result, class "tessaly_estimate":
# binned data -> estimate with bootstrap -> flags -> surrogate check. Each
# step returns the values the next one needs.

# Step 1: the neuron's binned counts (see R/data.R) with its lag window.
with_window <- function(data, control, call = sys.call(-1)) {
  data$max_lag <- data_window(data, control, call)
  data
}

# The bootstrap replicates of each timescale of the chosen model (bins):
# `tau` for one timescale, `tau_fast` and `tau_slow` for two.
term_replicates <- function(est) {
  b <- est$boot
  if (is.null(b)) return(NULL)
  if (identical(est$model, "two") && !is.null(b$tau2)) {
    list(tau_fast = b$tau2[, 1], tau_slow = b$tau2[, 2])
  } else {
    list(tau = b$tau)
  }
}

# The chosen model's timescales as named values (bins).
term_estimates <- function(est) {
  if (identical(est$model, "two")) c(tau_fast = est$two$tau[1], tau_slow = est$two$tau[2])
  else c(tau = est$tau)
}

# The standard deviation of each column of the resamples `b`.
column_sd <- function(b) sqrt(pmax(colMeans(b^2) - colMeans(b)^2, 0))

# Products at the first fitted lags well below the offset, each lag tested:
# in the resamples' spread, and as a count of coincidences far below the
# number that independent bins would give (which sparse data, whose first
# lags are empty by chance, do not reach). `y` is the excess at lags 1..K.
refractory_flag <- function(data, est, y, K, control) {
  # (the first fitted lags: shorter ones are left out of the fit)
  from <- est$first_lag %||% 1L
  first <- from - 1L + seq_len(min(control$refractory_lags, K - from + 1L))
  alpha <- control$refractory_alpha / length(first)
  z_first <- y[first] / column_sd(est$boot$excess[, first, drop = FALSE])
  count_mean <- est$count_mean %||% est$mean
  expected <- count_mean^2 * (est$n_pairs %||% (data$n_trials * (data$n_bins - 0:K)))[first + 1L]
  count_pairs <- est$count_pairs %||% est$pairs[first + 1L]
  rare <- stats::ppois(count_pairs, expected) < alpha
  any(z_first < -stats::qnorm(1 - alpha / 2) & rare, na.rm = TRUE)
}

# Sign changes of the excess `y` (lags 1..K) summed in blocks of lags,
# counting only blocks clearly away from zero: repeated changes mean
# oscillation.
oscillation_flag <- function(y, b_excess, K, control) {
  width <- max(1L, K %/% control$oscillation_blocks)
  block <- (seq_len(K) - 1L) %/% width
  keep <- block < K %/% width
  blocks <- rowsum(y[keep], block[keep])[, 1]
  b_blocks <- t(rowsum(t(b_excess[, keep, drop = FALSE]), block[keep]))
  z <- blocks / column_sd(b_blocks)
  crit <- stats::qnorm(1 - control$oscillation_alpha / (2 * length(blocks)))
  signs <- sign(z[is.finite(z) & abs(z) > crit])
  sum(diff(signs) != 0) >= control$oscillation_changes
}

# The shape flags from the bootstrap spread of the excess: refractory dip,
# no excess, oscillation.
shape_flags <- function(data, est, control) {
  tau <- est$tau
  boot <- est$boot
  # (a block bootstrap's segments may hold fewer lags than the trial)
  K <- min(est$max_lag, ncol(boot$excess))
  y <- est$excess[seq_len(K)]
  no_excess <- !is.finite(tau)
  # Excess summed over about three timescales: clearly above zero?
  if (is.finite(tau)) {
    L <- seq_len(min(K, max(1L, round(3 * tau))))
    s <- sum(y[L]); sb <- rowSums(boot$excess[, L, drop = FALSE])
    no_excess <- !(s / sqrt(max(stats::var(sb), 0)) > control$excess_z)
  }
  list(no_excess = no_excess,
       refractory = refractory_flag(data, est, y, K, control),
       oscillation = oscillation_flag(y, boot$excess, K, control))
}

# The interval and the resamples of each timescale of the model: an
# interval that reaches the search bound or spans more than a factor
# `max_interval_ratio` on either side of the estimate (wide_interval);
# resamples far from the estimate (unstable_bootstrap: spread, or a second
# mode).
spread_flags <- function(est, control) {
  reps <- term_replicates(est)
  ests <- term_estimates(est)
  r <- control$max_interval_ratio
  method <- est$interval_method %||% "percentile"
  list(
    wide_interval = any(vapply(names(reps), function(nm) {
      iv <- tau_interval(reps[[nm]], ests[[nm]], control$level, method)
      iv[2] >= est$upper * (1 - 1e-6) || iv[2] > r * ests[[nm]] || iv[1] < ests[[nm]] / r
    }, logical(1))),
    unstable_bootstrap = any(vapply(names(reps), function(nm) {
      off <- abs(log(reps[[nm]] / ests[[nm]])) > log(control$boot_factor)
      mean(off, na.rm = TRUE) > control$max_boot_off
    }, logical(1))))
}

# Step 3: flags on the estimate's data, fit, interval, bootstrap and model
# check. Shape tests use the bootstrap spread of the excess; without
# resamples they are NA, and so are the check's flags without a check. The
# rate tests' p-values are `tests`.
estimate_flags <- function(data, est, control, tests = NULL, check = NULL) {
  tau <- est$tau
  shape <- list(no_excess = !is.finite(tau), refractory = NA, oscillation = NA)
  spread <- list(wide_interval = NA, unstable_bootstrap = NA)
  if (!is.null(est$boot)) {
    shape <- shape_flags(data, est, control)
    if (is.finite(tau)) spread <- spread_flags(est, control)
  }
  verdict <- check_verdict(check, control)
  p <- control$diagnostic_p %||% 0.001
  below <- function(v) if (is.null(tests) || is.na(tests[[v]])) NA else tests[[v]] < p
  list(
    few_spikes = data$n_spikes < control$min_spikes,
    few_trials = data$n_trials > 1L && data$n_trials < control$min_trials,
    single_trial = data$n_trials == 1L && is.null(est$blocks),
    no_excess = shape$no_excess,
    refractory = shape$refractory,
    oscillation = shape$oscillation,
    tau_below_bin = isTRUE(tau < 1),
    # beyond the window, or a slow term of two at its bound (the window)
    tau_beyond_window = isTRUE(tau > control$max_tau_window * est$max_lag) ||
      (identical(est$model, "two") && isTRUE(tau >= (est$upper2 %||% Inf) * (1 - 1e-6))),
    locked_profile = below("profile"),
    rate_variance = below("variance"),
    trial_trend = below("trend"),
    short_lags = est$short_lags %||% NA,
    wide_interval = spread$wide_interval,
    unstable_bootstrap = spread$unstable_bootstrap,
    poor_fit = verdict$poor_fit,
    no_model_fits = verdict$no_model_fits)
}

# The model check's verdict: the chosen model rejected at `check_alpha`
# (poor_fit), and rejected with no better model (no_model_fits: two
# timescales chosen, or one chosen and two rejected too). NA without a check.
check_verdict <- function(check, control) {
  p <- check$p_value %||% NA_real_
  if (is.null(check) || !is.na(check$error %||% NA_character_) || !is.finite(p)) {
    return(list(poor_fit = NA, no_model_fits = NA))
  }
  poor <- p < control$check_alpha
  other <- check$p_value_two %||% NA_real_
  list(poor_fit = poor,
       no_model_fits = poor && (identical(check$model_name, "two") ||
                                  (is.finite(other) && other < control$check_alpha)))
}

# Flags that a remedy answers: raised, they describe the data but do not
# make the estimate unusable.
remedied_flags <- function(remedy) {
  c(if (remedy$profile) "locked_profile",
    if (remedy$offset) c("rate_variance", "trial_trend"))
}

estimate_flag_text <- c(
  few_spikes = "too few spikes for a reliable timescale",
  few_trials = "too few trials for a reliable interval",
  single_trial = "a single trial: no trial bootstrap, so no interval",
  no_excess = "no clear excess of the autocovariance over the squared mean (no timescale to measure)",
  refractory = "the autocovariance is below the offset at the first lags (refractoriness): not an exponential decay",
  oscillation = "the autocovariance changes sign repeatedly (oscillation or regular firing): not an exponential decay",
  tau_below_bin = "tau is shorter than one bin",
  tau_beyond_window = "tau is longer than the lag window: the window does not resolve its decay",
  wide_interval = "the interval is too wide to trust the estimate (it reaches the search bound or spans more than the allowed factor around tau)",
  unstable_bootstrap = "the bootstrap is unstable: many resampled timescales lie far from the estimate (wide spread or a second mode)",
  poor_fit = "the model check rejects the fitted model: the autocovariance's shape is not the model's",
  no_model_fits = "neither one nor two timescales fit the autocovariance's shape",
  locked_profile = "the rate follows a profile locked to the trial start (task-locked rate): remove it with remove_profile",
  rate_variance = "the rate varies from trial to trial beyond chance (gain or drift): fit an offset with offset = TRUE",
  trial_trend = "the rate drifts across trials: fit an offset with offset = TRUE",
  short_lags = "the shortest fitted lags depart from the decay (bursts or refractoriness): fit from a later first_lag",
  check_failed = "the surrogate check failed")

# Step 4: the model check. Surrogates are simulated from the fitted model
# (the neuron's spike probability per bin and its one or two exponential
# terms), with the neuron's trial length and number of trials, and analysed
# like the neuron: the same lags (first lag to the neuron's window), the same
# model refitted. The discrepancy of a fit is its residual sum of squares;
# the p-value is the share of surrogates (counting the neuron) whose
# discrepancy reaches the neuron's. A model the data do not follow leaves
# the neuron's residuals larger than the surrogates'. When the single model
# is rejected, the two-timescale fit is checked too, to tell a poor choice
# from a shape neither model has. A failure never costs the estimate: it is
# returned as the check's error.
surrogate_step <- function(data, est, control, seed) {
  if (control$n_sims == 0L || !is.finite(est$tau)) return(NULL)
  # the model's spike probability: the counts' own rate (also when the
  # analysis removed a rate profile from them)
  p <- est$count_mean %||% est$mean
  tryCatch({
    if (p >= 1) {
      stop(sprintf("the model needs a spike probability per bin below 1, and the neuron fires %s spikes per bin; use narrower bins",
                   format(signif(p, 3))), call. = FALSE)
    }
    has_two <- !is.null(est$two) && is.finite(est$two$tau[1])
    auto <- identical(control$model, "auto") && has_two
    # the first run's surrogates are the analysis's progress steps
    out <- model_check(data, est, if (auto) "one" else est$model, control, seed, test_two = auto,
                       tick = control$progress)
    if (auto && is.finite(out$choice_p) && out$choice_p < control$two_alpha) {
      # two timescales chosen: the check is of that model
      two <- model_check(data, est, "two", control, seed)
      two$choice_p <- out$choice_p
      two$p_value_one <- out$p_value
      out <- two
    } else if (out$model_name == "one" && is.finite(out$p_value) &&
               out$p_value < control$check_alpha && has_two) {
      out$p_value_two <- model_check(data, est, "two", control, seed)$p_value
    }
    c(out, list(error = NA_character_))
  }, error = function(e) list(error = conditionMessage(e)))
}

# The shape discrepancy of a fit: its residuals summed in blocks of lags
# that double in length from the first lag (1, 2, 4, ... lags), each block's
# squared sum divided by its length. Summing neighbouring lags averages
# their noise while keeping a misfit of the curve's shape, which lies on
# consecutive lags; the doubling blocks give the short lags, where a fast
# component or a burst shows, as much weight as the long tail.
shape_discrepancy <- function(resid, first_lag) {
  k <- seq_along(resid)
  used <- k >= first_lag
  block <- floor(log2(k[used] - first_lag + 1))
  sums <- rowsum(resid[used], block)[, 1]
  sum(sums^2 / as.vector(table(block)))
}

# The check of one model ("one" or "two") of the estimate: the neuron's
# shape discrepancy against that of surrogates of the model. With
# `test_two`, each analysis also fits two timescales and reports how much
# they lower the residual sum of squares: on surrogates of the single model
# that is the null distribution of the gain, against which the neuron's own
# gain chooses the model (`choice_p`).
model_check <- function(data, est, model_name, control, seed, test_two = FALSE,
                        tick = NULL) {
  tick <- tick %||% function(...) NULL
  w <- est$window[1]
  fit_stat <- function(y) {
    one <- fit_decay(y, est$lower, est$upper, first_lag = est$first_lag, offset = est$fit_offset)
    two <- if (model_name == "two" || test_two) {
      fit_decay2(y, est$lower, est$upper2 %||% est$upper, min_ratio = control$min_tau_ratio,
                 first_lag = est$first_lag, offset = est$fit_offset)
    }
    f <- if (model_name == "two") list(tau = two$tau, A = two$A, offset = two$offset) else one
    resid <- y[1, ] - model_curves(ncol(y), f$tau, f$A, f$offset)[1, ]
    c(tau = if (model_name == "two") f$tau[1, 2] else f$tau,
      discrepancy = shape_discrepancy(resid, est$first_lag),
      gain = if (test_two) one$rss - two$rss else NA_real_)
  }
  size <- surrogate_size(data, w, control$check_bins %||% Inf)
  analyse <- function(counts) {
    # each surrogate trial is observed where the neuron's trial was, and
    # analysed with the neuron's remedies
    dd <- lag_input(counts, w, size$mask, size$condition, control, pooled = TRUE)
    p <- lag_products(dd, unit_weights(dd))
    on.exit(tick("surrogate"))
    out <- fit_stat(p$product[, -1L, drop = FALSE] - p$mean^2)
    # a smaller surrogate's residuals are noisier: scaled to the neuron's size
    out[c("discrepancy", "gain")] <- out[c("discrepancy", "gain")] * size$scale
    out
  }
  observed <- fit_stat(matrix(est$excess[seq_len(w)], 1L))
  terms <- if (model_name == "two") est$two else est$one
  model <- list(p = est$count_mean %||% est$mean, A = terms$A, tau = terms$tau)
  match <- control$match && model_name == "one"
  out <- surrogate_check(model, n_bins = size$n_bins, n_trials = size$n_trials,
                         analyse = analyse, n_sims = control$n_sims, seed = seed,
                         match = match, grid = if (match) match_grid(est, control$level),
                         level = control$level, observed = est$one$tau)
  tail_p <- function(col) {
    sims <- if (is.null(out$values)) numeric() else out$values[, col]
    sims <- sims[is.finite(sims)]
    obs <- observed[[col]]
    if (!length(sims) || !is.finite(obs)) return(NA_real_)
    (1 + sum(sims >= obs)) / (1 + length(sims))
  }
  out$statistic <- observed[["discrepancy"]]
  out$scale <- size$scale
  out$p_value <- tail_p("discrepancy")
  out$choice_p <- if (test_two) tail_p("gain") else NA_real_
  out$model_name <- model_name
  out
}

# The shape of the model check's surrogates: the neuron's own, or, when it
# holds more than `max_bins` bins, fewer trials spread evenly over its
# trials (at least two where it has two, so that a rate profile can still
# be removed) and, if that is not enough, the first bins of each, at least
# 50 fit windows `w`. `mask` and `condition` are those of the trials kept;
# `scale` is the surrogate's observed bins over the neuron's, the factor by
# which the variance of the lagged products (and so the residuals' sums of
# squares) of the smaller surrogate exceeds the neuron's.
surrogate_size <- function(data, w, max_bins) {
  N <- data$n_trials
  n <- data$n_bins
  same <- list(n_bins = n, n_trials = N, mask = data$mask, condition = data$condition,
               scale = 1, trials = seq_len(N))
  if (as.numeric(N) * n <= max_bins) return(same)
  N2 <- as.integer(min(N, max(min(N, 2L), floor(max_bins / n))))
  n2 <- as.integer(min(n, max(ceiling(max_bins / N2), 50 * w)))
  trials <- unique(round(seq(1, N, length.out = N2)))
  N2 <- length(trials)
  mask <- if (!is.null(data$mask)) data$mask[seq_len(n2), trials, drop = FALSE]
  observed <- if (is.null(mask)) as.numeric(n2) * N2 else sum(mask)
  total <- sum(observed_bins(data))
  list(n_bins = n2, n_trials = N2, mask = mask,
       condition = if (!is.null(data$condition)) data$condition[trials],
       scale = observed / total, trials = trials)
}

# Model timescales (bins) for matching: 13 steps, even in log tau, from half
# the bootstrap interval's lower end to twice its upper end, so that the
# matched interval's ends fall inside the grid; NULL (the check's own grid)
# without resamples.
match_grid <- function(est, level) {
  if (is.null(est$boot)) return(NULL)
  iv <- boot_interval(est$boot$tau, level)
  lo <- min(iv[1], est$tau) / 2
  hi <- max(iv[2], est$tau) * 2
  exp(seq(log(max(lo, est$lower)), log(min(hi, est$upper)), length.out = 13L))
}

#' Analyse one neuron: from spikes to its timescale
#'
#' Builds the neuron from a spike table (or takes a neuron), bins its counts
#' into bins of `t_per_bin` time units and estimates its intrinsic timescale
#' `tau` with an interval, flags that say whether the estimate can be
#' trusted, and a check on surrogates simulated from the neuron's own
#' dichotomized Gaussian model.
#'
#' **The estimate.** With counts `x[t, j]` in bin `t` of trial `j` (`N`
#' trials of `n` bins), the mean lagged product at lag `k` is averaged over
#' the pairs of bins that exist, `P(k) = sum x[t, j] x[t + k, j] / (N (n -
#' k))` (see [autocovariance()]). Its excess over the squared mean count `m^2`
#' is fitted by least squares, lags from 1 bin to the window, with one
#' exponential `A exp(-k / tau)` and with two, `A1 exp(-k / tau1) + A2
#' exp(-k / tau2)`; for given timescales the amplitudes are exact, so each
#' fit is a search over the timescales alone, from 0.1 bins to ten times the
#' longest window (the search bound). The window is about five timescales of
#' a first fit on the longest window (half the trial, at most 10 s, by
#' default), at least 10 lags (see [tessaly_control()]). Lags are not
#' smoothed, so the estimate does not depend on the bin width beyond the
#' resolution it gives.
#'
#' **One timescale or two.** With surrogates (`n_sims` > 0), two timescales
#' are chosen when they improve the fit on the neuron more than on all but 5
#' % of surrogates simulated from the single-timescale fit (a parametric
#' bootstrap test, so a neuron with one timescale gets two about 5 % of the
#' time); without surrogates one timescale is fitted. With
#' two, `tau` is the slower one, and `coef()`, `confint()` and the result's
#' row give both (`tau_fast`, `tau_slow`); the row's `model` says which
#' model was chosen.
#'
#' **The interval.** Trials are resampled with replacement (`n_boot`
#' resamples drawn from `seed`) and each resample is fitted with the chosen
#' model. With at least `min_spikes` spikes every resample is fitted on the
#' estimate's window and the interval is the estimate times and divided by
#' `exp(z s)`, `s` the spread of the resampled log timescales read off their
#' quartiles and `z` the normal quantile of `level`: it is about as tight as
#' the data allow, and a few resamples whose fit fails far out do not widen
#' it. With fewer spikes each resample places its own window and the
#' interval is the central `level` range of the resampled timescales (see
#' `interval` in [tessaly_control()]). A resample without any excess counts
#' as a timescale below the shortest one searched. A neuron without an
#' estimate has no interval.
#'
#' **Recordings as they really are.** Each trial counts only its observed
#' bins: give `trial_length` one value per trial, or `trials` a trial table
#' (columns `trial`, `start`, `stop` in `unit_time` on the clock of the spike
#' times, several rows per trial for observed pieces, optionally
#' `condition`); the attribute "trials" of the spike table (as
#' [read_nwb_units()] sets it) is used when neither is given. The lag
#' products are normalised, lag by lag, by the pairs of observed bins, and
#' the rate by the observed time. Remedies, all in [tessaly_control()]:
#' `remove_profile` removes the trial-locked rate profile, each trial less
#' the mean of the other trials at the same time (of its condition): for
#' stimulus-aligned windows, rate ramps and locked oscillations ("auto", the
#' default, when the data show such a profile); `offset` fits `A exp(-k / tau) + c`, for trial-to-trial
#' gain and drift across the session ("auto", the default, when the data
#' show either); `first_lag` leaves out the shortest lags, where bursts and
#' refractoriness at fine bins distort the decay (by default chosen by the
#' data); a single long trial gets its interval from a block bootstrap over
#' segments of `block_taus` timescales. The remedies applied are printed and
#' kept in `remedy`.
#'
#' **Flags and `usable`.** Each flag says why `tau` may mislead: too few
#' spikes or trials, a single trial without an interval, no clear excess, an
#' autocovariance that is not an exponential decay (below the offset at the
#' first fitted lags, or changing sign repeatedly), `tau` shorter than one
#' bin or longer than the window, a trial-locked rate profile,
#' trial-to-trial rate variance or a trend across trials beyond chance
#' (tests at `diagnostic_p`), short lags departing from the decay, an
#' interval that reaches the search bound or spans more than a factor
#' `max_interval_ratio` around the estimate, a bootstrap whose resamples
#' often lie far from the estimate (spread or a second mode), a fitted model
#' the model check rejects, and a shape that neither model fits. `usable` is
#' FALSE when any of them is raised or `tau` is missing, except the flags
#' that an applied remedy answers (the profile flag with `remove_profile`,
#' the variance and trend flags with an offset). Every threshold is a
#' setting of [tessaly_control()]. A failure of the surrogate check is
#' reported (`check_failed` and its message) but leaves the estimate and
#' `usable` as they are.
#'
#' **The model check.** `n_sims` neurons are simulated from the fitted model
#' (the neuron's spike probability per bin and its one or two exponential
#' terms), with the neuron's own number of trials and trial length, and
#' analysed like the neuron: the same lags, the same model refitted. The
#' discrepancy of a fit is the sum, over blocks of lags doubling in length
#' from the first lag, of the squared summed residuals over the block length;
#' the p-value is the share of surrogates (with the neuron) whose discrepancy
#' reaches the neuron's, and the model is rejected (`poor_fit`) below
#' `check_alpha`. A neuron of more than `check_bins` bins is checked on
#' smaller surrogates (fewer trials, or a shorter single trial) whose
#' discrepancies are scaled to its size (see [tessaly_control()]). The surrogates come from the fitted model, so their
#' timescales say nothing about the neuron's and are not shown as an
#' interval. With `tessaly_control(match = TRUE)` surrogates are also
#' simulated for 13 model timescales from half the bootstrap interval's lower
#' end to twice its upper end; the matched `tau` is the model timescale whose
#' surrogates' median estimate equals the neuron's (see [surrogate_check()]).
#'
#' **Progress.** The estimate, the bootstrap and each surrogate analysis
#' report a step through `progressr`: wrap the call in
#' `progressr::with_progress()` to see how far a long analysis has come.
#'
#' The compiled pipeline of the package (the steps [autocorrelation()],
#' [fit_edf()] and [estimate_timescale()]) remains available; it fits a
#' smoothed, zero-filled autocorrelation and is kept for comparison.
#'
#' @param spikes A spike table (see [neuron_from_spikes()]), a list of
#'   numeric vectors of spike times (one per trial, trial `i` the list's
#'   element `i`; empty vectors are trials without spikes), or a neuron.
#'   Spikes with a missing time or trial are dropped with a warning giving
#'   their count.
#' @param ... Arguments of [neuron_from_spikes()]: column names (`time`,
#'   `trial`), identity and metadata (`id`, `recording`, `genotype`, ...),
#'   units (`unit_time`, `t_per_bin`), `min_trial_length`, `trial_start`,
#'   `trials` (a count or a trial table), `trial_length` (one value or one
#'   per trial). Not allowed when `spikes` is a neuron.
#' @param seed Seed of the bootstrap and the surrogates (a whole number); the
#'   same seed gives the same result. R's random stream is left as it was.
#' @param control Settings, from [tessaly_control()].
#' @return An object of class `tessaly_estimate`; use [coef()],
#'   [confint()], [as.data.frame()], [summary()] and [plot()] on it. It is a
#'   list with `neuron` (identity and units), `data` (`n_trials`,
#'   `trial_length` in `unit_time` (the mean observed length), `n_bins` per
#'   trial, `n_spikes`), `lambda`, `rate`, `estimate` (`tau` in `unit_time`,
#'   `tau_bins`, `A`, `mean`, `window_bins`, `max_lag_bins`, `offset`,
#'   `first_lag_bins`), `interval` (`level`, `lower`, `upper` in
#'   `unit_time`), `boot` (resampled `tau_bins` and `A`), `curve` (lags in
#'   bins, mean products, excess and fitted excess), `flags`, `usable`,
#'   `remedy` (`profile`, `offset`, `first_lag` in bins, `blocks` of a block
#'   bootstrap), `tests` (p-values of the rate tests: `profile`, `variance`,
#'   `trend`), `check` (the surrogate check, or NULL) and `settings`.
#' @seealso [tessaly_columns] for the columns of [as.data.frame()] and the flags.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- analyse_neuron(raster, recording = "example", t_per_bin = 5,
#'                       control = tessaly_control(n_sims = 0))
#' res
#' coef(res)
#' confint(res, level = 0.95)
#' @export
analyse_neuron <- function(spikes, ..., seed = 1L, control = tessaly_control()) {
  call <- sys.call()
  control <- check_control(control, call = call)
  seed <- check_seed(seed, call = call)
  if (methods::is(spikes, "Rcpp_neuron")) {
    if (...length()) {
      abort_arg("...", "is only used to build a neuron from a spike table; `spikes` is already a neuron", call)
    }
    n <- check_neuron(spikes, "spikes", call = call)
    data <- record_data(n)
  } else {
    data <- spike_data(spikes, ..., call = call)
  }
  analyse_data(with_window(data, control, call), control, seed, progress = TRUE)
}

# Steps 2-5 on the binned data. With `progress` TRUE the estimate, the
# bootstrap and every surrogate analysis report a step through `progressr`
# (a batch reports its neurons instead).
analyse_data <- function(data, control, seed, progress = FALSE) {
  lags <- fit_lags(data, control)
  steps_control <- control
  if (progress) {
    boot_steps <- if (control$n_boot > 0L && data$n_trials > 1L) 1L else 0L
    sim_steps <- control$n_sims * (1L + if (control$match) 13L else 0L)
    p <- progressr::progressor(steps = 1L + boot_steps + sim_steps)
    steps_control$progress <- p
  }
  # Remedies set to "auto" are off for a first estimate, whose timescale
  # places the blocks of the rate tests; the tests then say which to apply.
  first <- utils::modifyList(steps_control, list(remove_profile = isTRUE(control$remove_profile),
                                                 offset = isTRUE(control$offset)))
  est <- estimate_decay(lag_input(data$counts, data$max_lag, data$mask, data$condition, first),
                        first, seed, lags)
  # The timescale that sizes the blocks: the shorter of that estimate and a
  # fit with both remedies (a gain across trials or a locked profile
  # lengthens the first, not the second)
  both <- utils::modifyList(first, list(n_boot = 0L, offset = TRUE, remove_profile = TRUE,
                                        model = "one", progress = NULL))
  with_offset <- estimate_decay(lag_input(data$counts, data$max_lag, data$mask, data$condition, both),
                                both, seed, list(first = est$first_lag, max_first = est$first_lag))
  tests <- data_tests(data, suppressWarnings(min(est$tau, with_offset$tau, na.rm = TRUE)))
  p <- control$diagnostic_p
  profile <- data$n_trials > 1L && (isTRUE(control$remove_profile) ||
    (identical(control$remove_profile, "auto") && isTRUE(tests[["profile"]] < p)))
  offset <- isTRUE(control$offset) || (identical(control$offset, "auto") &&
    any(c(tests[["variance"]], tests[["trend"]]) < p, na.rm = TRUE))
  chosen <- utils::modifyList(steps_control, list(remove_profile = profile, offset = offset))
  if (profile != first$remove_profile || offset != first$offset) {
    # the fit again with the remedies the data call for
    chosen$progress <- NULL
    est <- estimate_decay(lag_input(data$counts, data$max_lag, data$mask, data$condition, chosen),
                          chosen, seed, lags)
    chosen$progress <- steps_control$progress
  }
  est <- with_blocks(est, data, chosen, seed)
  if (profile) {
    # the rate and the coincidences of the counts themselves, for the model
    # of the surrogates and the refractoriness test
    est$count_mean <- sum(data$counts) / sum(observed_bins(data))
    est$count_pairs <- count_lag_sums(data$counts, est$first_lag - 1L + seq_len(min(3L, est$max_lag - est$first_lag + 1L)))
  }
  check <- surrogate_step(data, est, chosen, seed)
  # with surrogates the model is chosen by their test (see surrogate_step())
  if (!is.null(check$model_name) && !identical(check$model_name, est$model)) {
    est <- use_model(est, check$model_name)
  }
  remedy <- list(profile = profile, offset = offset,
                 first_lag = est$first_lag, blocks = est$blocks)
  new_tessaly_estimate(data, est, check, control, seed, tests, remedy)
}

# The tests of the rates across trials (see rate_tests()), in blocks of
# about one timescale `tau` (bins) for the locked profile and ten for the
# trials. Trials shorter than two blocks of ten timescales get no trial
# tests: their blocks would share the neuron's own slow fluctuations, which
# the tests would take for a rate changing from trial to trial.
data_tests <- function(data, tau) {
  n <- data$n_bins
  profile_block <- if (is.finite(tau)) max(1L, min(round(tau), n %/% 8L)) else max(1L, n %/% 20L)
  trial_block <- if (is.finite(tau)) ceiling(10 * tau) else n + 1L
  out <- rate_tests(data$counts, data$mask, data$condition, profile_block,
                    if (trial_block <= n %/% 2L) trial_block else n + 1L)
  out
}

# The first fitted lag in bins (NA: chosen from the data) and the longest
# the data may choose.
fit_lags <- function(data, control, call = sys.call(-1)) {
  w <- data$width
  K <- data$max_lag
  cap <- max(1L, K %/% 4L)
  max_first <- as.integer(min(cap, max(1, floor(control$max_first_lag / w + 1e-9))))
  if (is.null(control$first_lag)) return(list(first = NA_integer_, max_first = max_first))
  first <- as.integer(max(1, ceiling(control$first_lag / w - 1e-9)))
  if (first > cap) {
    abort_arg("control", sprintf("sets `first_lag` to %s %s, beyond a quarter of the lag window (%s %s)",
                                 format(control$first_lag), data$id$unit_time,
                                 format(cap * w), data$id$unit_time), call)
  }
  list(first = first, max_first = first)
}

# A single long trial: the interval from a block bootstrap over segments of
# the trial, analysed as trials with the neuron's first lag.
with_blocks <- function(est, data, control, seed) {
  seg <- trial_segments(data, est$tau, est$window[1], control)
  if (is.null(seg) || control$n_boot == 0L) return(est)
  K <- min(est$max_lag, seg$length %/% 2L)
  d <- lag_data(seg$counts, K, mask = seg$mask)
  quiet <- utils::modifyList(control, list(progress = NULL), keep.null = TRUE)
  b <- estimate_decay(d, quiet, seed, list(first = est$first_lag, max_first = est$first_lag))
  est$boot <- b$boot
  est$blocks <- c(length = seg$length, n = seg$n)
  est
}

new_tessaly_estimate <- function(data, est, check, control, seed, tests = NULL,
                                 remedy = list(profile = FALSE, offset = FALSE, first_lag = 1L, blocks = NULL)) {
  w <- data$width
  flags <- estimate_flags(data, est, control, tests, check)
  window <- est$window[1]
  first <- est$first_lag %||% 1L
  k <- seq_along(est$excess)
  terms <- model_terms(est)
  fitted <- if (is.finite(est$tau)) model_curve(length(k), terms$tau, terms$A, est$offset[1])
            else rep(NA_real_, length(k))
  fitted[k > window | k < first] <- NA_real_
  feeding <- setdiff(names(flags), remedied_flags(remedy))
  reps <- term_replicates(est)
  ests <- if (is.finite(est$tau)) term_estimates(est)
  method <- est$interval_method %||% "percentile"
  iv <- function(nm) {
    if (!is.finite(est$tau) || is.null(reps[[nm]])) c(NA_real_, NA_real_)
    else tau_interval(reps[[nm]], ests[[nm]], control$level, method) * w
  }
  two <- identical(est$model, "two")
  interval <- if (two) iv("tau_slow") else iv("tau")
  x <- structure(list(
    neuron = data$id,
    data = list(n_trials = data$n_trials, trial_length = data$trial_length,
                n_bins = data$n_bins, n_spikes = data$n_spikes),
    lambda = data$lambda,
    rate = rate_per_second(data$lambda[["lambda"]], data$id$unit_time),
    estimate = list(model = est$model %||% "one", tau = est$tau * w, tau_bins = est$tau,
                    A = est$A, mean = est$mean,
                    tau_fast = if (two) est$two$tau[1] * w else NA_real_,
                    A_fast = if (two) est$two$A[1] else NA_real_,
                    tau_slow = if (two) est$two$tau[2] * w else NA_real_,
                    A_slow = if (two) est$two$A[2] else NA_real_,
                    offset = est$offset[1] %||% 0, first_lag_bins = first,
                    window_bins = window, max_lag_bins = est$max_lag,
                    bound = est$upper * w),
    interval = list(level = control$level, lower = interval[1], upper = interval[2],
                    method = method,
                    fast = if (two) iv("tau_fast") else c(NA_real_, NA_real_),
                    slow = if (two) iv("tau_slow") else c(NA_real_, NA_real_)),
    boot = if (is.null(est$boot)) NULL
           else list(tau_bins = est$boot$tau, A = est$boot$A,
                     tau2_bins = est$boot$tau2, A2 = est$boot$A2),
    curve = data.frame(lag_bins = c(0L, k), product = est$product,
                       excess = c(est$product[1] - est$mean^2, est$excess),
                       fitted = c(NA_real_, fitted)),
    flags = flags,
    usable = is.finite(est$tau) && !any(unlist(flags[feeding]), na.rm = TRUE),
    remedy = remedy,
    tests = tests,
    check = check,
    settings = c(unclass(control), list(seed = seed, t_per_bin = w))),
    class = "tessaly_estimate")
  x
}

#' Results of the default analysis in R's usual forms
#'
#' `coef()` gives the timescale `tau` (in the neuron's `unit_time`) and the
#' amplitude `A` of the autocovariance (squared counts per bin), or with
#' two timescales `tau_fast`, `A_fast`, `tau_slow` and `A_slow`;
#' `confint()` their bootstrap percentile intervals at any `level`;
#' `as.data.frame()` the one-row table that [analyse_neurons()] returns per
#' neuron.
#'
#' @param object,x A `tessaly_estimate` result of [analyse_neuron()].
#' @param parm Names of the parameters (those of `coef()`); NULL for all.
#' @param level Level of the interval; by default the one of the analysis.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return `coef()`: a named numeric vector. `confint()`: a matrix with one
#'   row per parameter and the lower and upper limits in columns named by
#'   their percentages. `as.data.frame()`: a data frame with one row; see
#'   [analyse_neurons()] for its columns.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- analyse_neuron(raster, t_per_bin = 5,
#'                       control = tessaly_control(n_sims = 0))
#' coef(res)
#' confint(res, "tau", level = 0.8)
#' as.data.frame(res)[, c("tau", "tau_lower", "tau_upper", "usable")]
#' @name tessaly_estimate
NULL

#' @rdname tessaly_estimate
#' @export
coef.tessaly_estimate <- function(object, ...) {
  e <- object$estimate
  if (identical(e$model, "two")) {
    c(tau_fast = e$tau_fast, A_fast = e$A_fast, tau_slow = e$tau_slow, A_slow = e$A_slow)
  } else {
    c(tau = e$tau, A = e$A)
  }
}

#' @rdname tessaly_estimate
#' @export
confint.tessaly_estimate <- function(object, parm = NULL, level = NULL, ...) {
  call <- sys.call()
  level <- if (is.null(level)) object$interval$level else check_level(level, call = call)
  boot <- object$boot
  w <- object$settings$t_per_bin
  two <- identical(object$estimate$model, "two")
  reps <- if (two) {
    list(tau_fast = boot$tau2_bins[, 1] * w, A_fast = boot$A2[, 1],
         tau_slow = boot$tau2_bins[, 2] * w, A_slow = boot$A2[, 2])
  } else {
    list(tau = boot$tau_bins * w, A = boot$A)
  }
  known <- names(coef(object))
  if (is.null(parm)) parm <- known
  if (!is.character(parm) || !length(parm) || !all(parm %in% known)) {
    abort_arg("parm", sprintf("must name parameters among %s, not %s",
                              paste0("\"", known, "\"", collapse = " and "),
                              describe_value(parm)), call)
  }
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  has_estimate <- is.finite(object$estimate$tau)
  est <- coef(object)
  method <- object$interval$method %||% "percentile"
  out <- t(vapply(parm, function(p) {
    if (!has_estimate || is.null(boot)) return(c(NA_real_, NA_real_))
    if (startsWith(p, "tau")) tau_interval(reps[[p]], est[[p]], level, method)
    else boot_interval(reps[[p]], level)
  }, numeric(2)))
  dimnames(out) <- list(parm, pct)
  out
}

# The remedies applied, in words.
remedy_text <- function(x) {
  r <- x$remedy
  if (is.null(r)) return("none")
  w <- x$settings$t_per_bin
  u <- x$neuron$unit_time
  out <- c(
    if (isTRUE(r$profile)) "trial-locked rate profile removed (leave-one-trial-out)",
    if (isTRUE(r$offset)) sprintf("free offset fitted (%s)", fmt(x$estimate$offset)),
    if (!is.null(r$first_lag) && r$first_lag > 1L) sprintf("lags below %s %s left out", format(r$first_lag * w), u),
    if (!is.null(r$blocks)) sprintf("block bootstrap over %d segments of %s %s",
                                     as.integer(r$blocks[["n"]]), format(r$blocks[["length"]] * w), u))
  if (length(out)) paste(out, collapse = "; ") else "none"
}

raised_estimate_flags <- function(x) {
  on <- vapply(x$flags, isTRUE, logical(1))
  out <- unname(estimate_flag_text[names(x$flags)[on]])
  # a flag the applied remedy answers is said so
  answered <- names(x$flags)[on] %in% remedied_flags(x$remedy %||% list(profile = FALSE, offset = FALSE))
  out[answered] <- paste0(sub(":.*", "", out[answered]), " (remedied)")
  if (isTRUE(check_failed(x))) {
    out <- c(out, sprintf("%s: %s", estimate_flag_text[["check_failed"]], x$check$error))
  }
  out
}

check_failed <- function(x) !is.null(x$check) && !is.na(x$check$error %||% NA_character_)

# The surrogate check's figures in the neuron's time unit.
check_summary <- function(x) {
  ch <- x$check
  w <- x$settings$t_per_bin
  out <- c(n = 0, failed = NA_real_, median = NA_real_, lower = NA_real_, upper = NA_real_,
           match_tau = NA_real_, match_lower = NA_real_, match_upper = NA_real_,
           p_value = NA_real_, statistic = NA_real_)
  if (is.null(ch) || check_failed(x)) return(out)
  q <- ch$quantiles
  m <- ch$match
  out[] <- c(sum(is.finite(ch$estimates)), ch$n_failed, q[["median"]] * w,
             q[["lower"]] * w, q[["upper"]] * w,
             (m$tau %||% NA_real_) * w, (m$lower %||% NA_real_) * w,
             (m$upper %||% NA_real_) * w, ch$p_value %||% NA_real_,
             ch$statistic %||% NA_real_)
  out
}

check_notes <- function(x) {
  ch <- x$check
  if (is.null(ch) || check_failed(x)) return(character())
  c(ch$notes, if (length(ch$failures)) sprintf("surrogate analyses failed: %s",
                                              paste(ch$failures, collapse = "; ")))
}

# The model check's p-value of the single ("one") or two-timescale model,
# NA where that model was not checked.
check_p_of <- function(x, model) {
  ch <- x$check
  if (is.null(ch) || check_failed(x)) return(NA_real_)
  if (identical(ch$model_name, model)) return(ch$p_value %||% NA_real_)
  (if (model == "one") ch$p_value_one else ch$p_value_two) %||% NA_real_
}

# The model check's verdict in words, or NA without a check.
check_verdict_text <- function(x) {
  if (is.null(x$check) || check_failed(x) || !is.finite(x$check$p_value %||% NA_real_)) {
    return(NA_character_)
  }
  alpha <- x$settings$check_alpha
  sprintf("%s at level %s (p = %s)",
          if (x$check$p_value < alpha) "rejected" else "not rejected",
          fmt(alpha), fmt(x$check$p_value))
}

# A time for reading: three significant digits, never scientific notation.
fmt_time <- function(x) {
  vapply(x, function(v) {
    if (!is.finite(v)) return("NA")
    trimws(formatC(signif(v, 3), digits = 3, format = "fg", big.mark = ","))
  }, character(1))
}

# One interval as text: "a to b unit", the upper end named when it is the
# search bound.
interval_text <- function(lower, upper, unit, bound) {
  at_bound <- is.finite(upper) && is.finite(bound) && upper >= bound * (1 - 1e-6)
  sprintf("%s to %s %s%s", fmt_time(lower), fmt_time(upper), unit,
          if (at_bound) " (the search bound)" else "")
}

#' @export
print.tessaly_estimate <- function(x, ...) {
  id <- x$neuron
  u <- id$unit_time
  e <- x$estimate
  rate <- print_heading(x, "tessaly_estimate")
  cat(sprintf("  data      %d trials of %s %s, %s spikes, %s\n", x$data$n_trials,
              fmt_time(x$data$trial_length), u, format(x$data$n_spikes, big.mark = ","), rate))
  w <- x$settings$t_per_bin
  cat(sprintf("  analysis  bins of %s %s, fit over lags %d to %d bins (%s %s; longest window %s %s)\n",
              format(w), u, e$first_lag_bins %||% 1L, e$window_bins,
              fmt_time(e$window_bins * w), u, fmt_time(e$max_lag_bins * w), u))
  cat(sprintf("  remedies  %s\n", remedy_text(x)))
  iv <- x$interval
  boot_text <- if (is.null(x$boot)) "no bootstrap"
    else sprintf("%s bootstrap, %d resamples, seed %d",
                 if (is.null(x$remedy$blocks)) "trial" else "block",
                 length(x$boot$tau_bins), x$settings$seed)
  if (!is.finite(e$tau)) {
    cat("  tau       none: no timescale could be fitted\n")
  } else if (identical(e$model, "two")) {
    cat(sprintf("  model     two timescales%s\n", if (is.finite(x$check$choice_p %||% NA_real_))
      sprintf(" (chosen by a test on surrogates, p = %s)", fmt(x$check$choice_p)) else ""))
    cat(sprintf("  tau fast  %s %s, %g%% interval %s\n", fmt_time(e$tau_fast), u, 100 * iv$level,
                interval_text(iv$fast[1], iv$fast[2], u, e$bound)))
    cat(sprintf("  tau slow  %s %s, %g%% interval %s (%s)\n", fmt_time(e$tau_slow), u, 100 * iv$level,
                interval_text(iv$slow[1], iv$slow[2], u, e$bound), boot_text))
  } else if (is.null(x$boot)) {
    cat(sprintf("  tau       %s %s, no interval (%s)\n", fmt_time(e$tau), u, boot_text))
  } else {
    cat(sprintf("  tau       %s %s, %g%% interval %s (%s)\n", fmt_time(e$tau), u,
                100 * iv$level, interval_text(iv$lower, iv$upper, u, e$bound), boot_text))
  }
  cs <- check_summary(x)
  if (check_failed(x)) {
    cat("  check     failed (see flags)\n")
  } else if (cs[["n"]] > 0 || is.finite(cs[["p_value"]])) {
    cat(sprintf("  check     model check on %d surrogates of the fitted model: %s\n",
                length(x$check$estimates), check_verdict_text(x)))
  } else {
    cat("  check     none\n")
  }
  flags <- raised_estimate_flags(x)
  cat(sprintf("  usable    %s\n", if (x$usable) "yes" else "no"))
  if (length(flags)) cat(paste0("  flag      ", flags, "\n"), sep = "")
  invisible(x)
}

#' Summary of the default analysis
#'
#' @param object A `tessaly_estimate` result of [analyse_neuron()].
#' @param x A `summary.tessaly_estimate` object.
#' @param ... Not used.
#' @return `summary()` returns an object of class `summary.tessaly_estimate`:
#'   a list with `coefficients` (a matrix: one row per parameter of the
#'   chosen model, `tau` in `unit_time` and `A`, or `tau_fast`, `A_fast`,
#'   `tau_slow`, `A_slow`; columns `estimate`, `lower`, `upper`), `model`,
#'   `level`, `usable`, `flags`, `raised` (the raised flags in words),
#'   `check` (the model check's figures), `verdict` (its verdict in words)
#'   and `settings`. `print()` shows it.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' summary(analyse_neuron(raster, t_per_bin = 5,
#'                        control = tessaly_control(n_sims = 0)))
#' @export
summary.tessaly_estimate <- function(object, ...) {
  ci <- stats::confint(object)
  co <- cbind(estimate = stats::coef(object), lower = ci[, 1], upper = ci[, 2])
  structure(list(neuron = object$neuron, data = object$data, coefficients = co,
                 model = object$estimate$model,
                 level = object$interval$level, usable = object$usable,
                 flags = object$flags, raised = raised_estimate_flags(object),
                 check = check_summary(object), verdict = check_verdict_text(object),
                 notes = check_notes(object),
                 estimate = object$estimate, remedies = remedy_text(object),
                 settings = object$settings),
            class = "summary.tessaly_estimate")
}

# A table of estimates and interval ends for print: each row with the same
# number of decimals, enough for three significant digits of its estimate.
format_coefficients <- function(co) {
  out <- t(apply(co, 1L, function(r) {
    ref <- abs(r[[1]])
    d <- if (is.finite(ref) && ref > 0) min(8L, max(0L, 2L - floor(log10(ref)))) else 2L
    ifelse(is.finite(r), formatC(r, format = "f", digits = d, big.mark = ","), "NA")
  }))
  dimnames(out) <- dimnames(co)
  out
}

#' @rdname summary.tessaly_estimate
#' @export
print.summary.tessaly_estimate <- function(x, ...) {
  id <- x$neuron
  u <- id$unit_time
  cat(sprintf("Timescale of neuron %d%s: %d trials, %s spikes, bins of %s %s\n\n",
              id$id_num, if (nzchar(id$recording_name)) sprintf(" (%s)", id$recording_name) else "",
              x$data$n_trials, format(x$data$n_spikes, big.mark = ","), format(x$settings$t_per_bin), u))
  if (!is.finite(x$estimate$tau)) {
    cat("No timescale could be fitted.\n")
  } else {
    cat(sprintf("%s, with %g%% trial-bootstrap intervals (timescales in %s):\n",
                if (identical(x$model, "two")) "Two timescales" else "One timescale",
                100 * x$level, u))
    print(format_coefficients(x$coefficients), quote = FALSE, right = TRUE)
  }
  cat(sprintf("\nFit over lags %d to %d bins (window \"%s\", longest %d bins); %d resamples, seed %d\n",
              x$estimate$first_lag_bins %||% 1L, x$estimate$window_bins, x$settings$window,
              x$estimate$max_lag_bins, x$settings$n_boot, x$settings$seed))
  cat(sprintf("Remedies: %s\n", x$remedies))
  if (!is.na(x$verdict)) {
    cat(sprintf("Model check on %d surrogates of the fitted model: %s\n",
                as.integer(x$check[["n"]] + x$check[["failed"]]), x$verdict))
  }
  if (length(x$notes)) cat(paste0("Note: ", x$notes, "\n"), sep = "")
  cat(sprintf("\nUsable: %s\n", if (x$usable) "yes" else "no"))
  if (length(x$raised)) cat(paste0("  - ", x$raised, "\n"), sep = "")
  invisible(x)
}

#' @rdname tessaly_estimate
#' @export
as.data.frame.tessaly_estimate <- function(x, row.names = NULL, optional = FALSE, ...) {
  id <- x$neuron
  e <- x$estimate
  s <- x$settings
  f <- x$flags
  cs <- check_summary(x)
  iv <- x$interval
  fast <- iv$fast %||% c(NA_real_, NA_real_)
  slow <- iv$slow %||% c(NA_real_, NA_real_)
  flags <- stats::setNames(lapply(f, as.logical), paste0("flag_", names(f)))
  row <- c(list(
    id_num = id$id_num, recording = id$recording_name, type = id$type,
    genotype = id$genotype, sex = id$sex, hemi = id$hemi, region = id$region,
    age = id$age, unit_time = id$unit_time, t_per_bin = as.double(s$t_per_bin),
    n_trials = as.integer(x$data$n_trials),
    trial_length = as.double(x$data$trial_length),
    n_spikes = as.double(x$data$n_spikes),
    lambda = x$lambda[["lambda"]], lambda_bin = x$lambda[["lambda_bin"]],
    rate = x$rate,
    model = e$model %||% "one",
    tau = e$tau, tau_lower = iv$lower, tau_upper = iv$upper,
    level = iv$level, tau_bins = e$tau_bins, A = e$A,
    tau_fast = e$tau_fast %||% NA_real_, tau_fast_lower = fast[1], tau_fast_upper = fast[2],
    A_fast = e$A_fast %||% NA_real_,
    tau_slow = e$tau_slow %||% NA_real_, tau_slow_lower = slow[1], tau_slow_upper = slow[2],
    A_slow = e$A_slow %||% NA_real_,
    window = as.double(e$window_bins * s$t_per_bin),
    max_lag = as.double(e$max_lag_bins * s$t_per_bin),
    n_boot = as.integer(length(x$boot$tau_bins)), seed = as.integer(s$seed),
    first_lag = as.double((e$first_lag_bins %||% 1L) * s$t_per_bin),
    offset = as.double(e$offset %||% 0), remedies = remedy_text(x),
    usable = x$usable),
    flags,
    list(flags = paste(raised_estimate_flags(x), collapse = "; "),
         n_sims = as.integer(cs[["n"]]), surrogate_failed = as.integer(cs[["failed"]]),
         surrogate_tau_median = cs[["median"]],
         surrogate_tau_lower = cs[["lower"]], surrogate_tau_upper = cs[["upper"]],
         matched_tau = cs[["match_tau"]], matched_tau_lower = cs[["match_lower"]],
         matched_tau_upper = cs[["match_upper"]],
         check_p = cs[["p_value"]], check_statistic = cs[["statistic"]],
         check_p_one = check_p_of(x, "one"), check_p_two = check_p_of(x, "two"),
         choice_p = if (is.null(x$check) || check_failed(x)) NA_real_ else x$check$choice_p %||% NA_real_,
         check_verdict = check_verdict_text(x),
         flag_check_failed = check_failed(x),
         check_error = if (check_failed(x)) x$check$error else NA_character_,
         check_notes = if (length(check_notes(x))) paste(check_notes(x), collapse = "; ") else NA_character_,
         error = NA_character_))
  as.data.frame(row, stringsAsFactors = FALSE)
}

# A result row made from plain values: the columns every row has.
result_prototype <- function() {
  as.data.frame(plain_estimate())
}

# A result built from plain values (no data): a single-timescale estimate of
# 1 bin with two resamples; `est` and `check` replace parts of it. The
# prototype of result rows, and a fixture for the verdict's rules.
plain_estimate <- function(est = list(), check = NULL, control = tessaly_control(n_sims = 0),
                           data = list()) {
  id <- list(id_num = 1L, recording_name = "", type = "", genotype = "", sex = "",
             hemi = "", region = "", age = "", sim = FALSE, unit_time = "ms",
             unit_sample_rate = "Hz", unit_data = "spike", t_per_bin = 1,
             sample_rate = NA_real_)
  base_data <- list(id = id, width = 1, n_trials = 2L, trial_length = 4, n_bins = 4L,
                    n_spikes = 2, max_lag = 2L, lambda = c(lambda = 0.25, lambda_bin = 0.25))
  base <- list(tau = 1, A = 0.1, model = "one", mean = 0.25, product = c(0.25, 0.1, 0.1),
               pairs = c(2, 1, 1), one = list(tau = 1, A = 0.1, offset = 0, rss = 0),
               excess = c(0.03, 0.01), window = 2L, max_lag = 2L, lower = 0.1, upper = 20,
               first_lag = 1L, fit_offset = FALSE, offset = 0,
               boot = list(tau = c(1, 1), A = c(0.1, 0.1), excess = matrix(0, 2, 2)))
  new_tessaly_estimate(utils::modifyList(base_data, data), utils::modifyList(base, est),
                       check, control, 1L)
}
