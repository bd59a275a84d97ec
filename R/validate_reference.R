# Yardsticks for the validation: a plain reference estimator written apart
# from the analysis (a stationary-mean multistep-regression fit with a trial
# bootstrap), and the lower bound on the variance of log tau that the
# autocovariance of the binned counts allows. Neither is used by the
# analysis; both take spike tables of equal trials.

# Counts of a spike table (`time`, `trial`) in bins of `width` over trials
# of `trial_length` (bins x trials), binned as the analysis bins them (exact
# times, time t in bin floor(t / width)), so that both see the same counts.
# Trials are numbered 1..trials.
reference_counts <- function(spikes, trials, trial_length, width) {
  n <- floor(trial_length / width + bin_tolerance)
  t <- spikes$time
  bin <- spike_bins(t, rep(trial_length, length(t)), width) + 1
  keep <- t >= 0 & bin <= n & spikes$trial >= 1 & spikes$trial <= trials
  cell <- (spikes$trial[keep] - 1) * n + bin[keep]
  matrix(tabulate(cell, nbins = n * trials), n, trials)
}

# Per-trial lagged sums sum_t x[t] x[t + k] for k = 0..K (trials x lags),
# through the FFT of zero-padded trials.
reference_lag_sums <- function(counts, K) {
  n <- nrow(counts)
  size <- stats::nextn(n + K)
  pad <- rbind(counts, matrix(0, size - n, ncol(counts)))
  f <- stats::mvfft(pad)
  s <- Re(stats::mvfft(Mod(f)^2, inverse = TRUE))[seq_len(K + 1L), , drop = FALSE] / size
  t(round(s))
}

# Least-squares fit of A exp(-k / tau) to each row of `r` (lags 1..K), tau
# searched over [lower, upper] bins on the profile of A.
reference_exp_fit <- function(r, lower, upper) {
  k <- seq_len(ncol(r))
  apply(r, 1L, function(y) {
    if (!all(is.finite(y))) return(NA_real_)
    loss <- function(lt) {
      e <- exp(-k / exp(lt))
      a <- sum(e * y) / sum(e^2)
      sum((y - a * e)^2)
    }
    exp(stats::optimize(loss, c(log(lower), log(upper)))$minimum)
  })
}

#' Reference estimate of a timescale: stationary-mean multistep regression
#'
#' A plain estimator to measure the analysis against. One mean over all bins
#' and trials; the multistep-regression coefficients
#' `r_k = C(k) / C(0)`, with `C(k)` the products of deviations from that mean
#' at lag `k` over all trials, averaged over their pairs of bins; an
#' exponential `A exp(-k / tau)` fitted by least squares to `r_k` for lags up
#' to half the trial; and an interval of the estimate plus and minus the
#' normal quantile times the standard deviation of `n_boot` trial-bootstrap
#' estimates (which can reach below zero). It has no remedy for
#' nonstationary data and needs trials of equal length.
#'
#' @param spikes A data frame of spikes with `time` (from 0, in the units of
#'   `t_per_bin`) and `trial` (1..`trials`).
#' @param trials Number of trials.
#' @param trial_length Length of each trial.
#' @param t_per_bin Bin width.
#' @param level Level of the interval.
#' @param n_boot Trial bootstrap resamples.
#' @param seed Seed of the resamples.
#' @return A named vector: `tau`, `tau_lower`, `tau_upper` (in the units of
#'   `trial_length`).
#' @examples
#' spikes <- simulate_ou_neuron(tau = 50, rate = 30, trials = 50, trial_length = 1000, seed = 1)
#' reference_timescale(spikes, trials = 50, trial_length = 1000, t_per_bin = 5)
#' @export
reference_timescale <- function(spikes, trials, trial_length, t_per_bin, level = 0.9,
                                n_boot = 200L, seed = 1L) {
  counts <- reference_counts(spikes, trials, trial_length, t_per_bin)
  n <- nrow(counts)
  K <- max(1L, n %/% 2L)
  S <- reference_lag_sums(counts, K)
  tot <- colSums(counts)
  # sums over the first n - k and the last n - k bins of each trial
  edges <- reference_edge_sums(counts, K)
  regression <- function(w) {
    m <- as.vector(w %*% tot) / (rowSums(w) * n)
    pairs <- outer(rowSums(w), n - 0:K)
    C <- (w %*% S - m * (w %*% edges) + pairs * m^2) / pairs
    C[, -1L, drop = FALSE] / C[, 1L]
  }
  tau <- reference_exp_fit(regression(matrix(1, 1L, trials)), 0.1, 10 * K)
  lower <- upper <- NA_real_
  if (n_boot > 0L && trials > 1L) {
    restore <- local_seed(seed)
    w <- t(stats::rmultinom(n_boot, trials, rep(1, trials)))
    restore()
    b <- reference_exp_fit(regression(w), 0.1, 10 * K)
    half <- stats::qnorm((1 + level) / 2) * stats::sd(b, na.rm = TRUE)
    lower <- tau - half
    upper <- tau + half
  }
  c(tau = tau, tau_lower = lower, tau_upper = upper) * t_per_bin
}

#' Lower bound on the variance of a timescale estimate
#'
#' The Cramer-Rao bound on the variance of log tau of an unbiased estimate
#' from the autocovariance of binned counts, for a neuron of
#' [simulate_ou_neuron()] with the given settings. Over many trials the
#' autocovariance (products of deviations from the mean rate, averaged over
#' the pairs of bins at each lag) is close to normal with mean
#' `A exp(-k w / tau)` at lag `k` bins of width `w`; the information about
#' (log tau, A) is `J' V^-1 J`, with `J` the derivatives of that mean and `V`
#' the covariance of the autocovariance. `V` and `A` are measured on
#' `sim_trials` simulated trials, centred on their mean (trials are
#' independent, so `V` of `trials` trials is theirs over `trials`); the
#' inverse of the measured covariance is corrected for its estimation bias.
#' The mean rate counts as known, which can only lower the bound. Lags run
#' to `taus` timescales or the longest lag, whichever is shorter; beyond
#' `max_lags` lags, neighbouring lags are summed in `max_lags` blocks (so
#' that the covariance stays well measured), which loses little where the
#' decay is smooth within a block and can only raise the bound.
#'
#' @inheritParams simulate_ou_neuron
#' @param t_per_bin Bin width.
#' @param max_lag Longest lag, in bins (by default half the trial).
#' @param sim_trials Trials simulated to measure the covariance.
#' @param taus,max_lags Lags used and their blocks (see above).
#' @param seed Seed of the simulation.
#' @return The bound on the variance of log tau (a number; NA when the
#'   autocovariance carries no measurable information on tau).
#' @examples
#' \donttest{
#' timescale_bound(tau = 50, rate = 30, trials = 50, trial_length = 1000, t_per_bin = 5)
#' }
#' @export
timescale_bound <- function(tau, rate, trials, trial_length, t_per_bin, depth = 0.6,
                            max_lag = NULL, sim_trials = 2000L, taus = 10, max_lags = 100L,
                            seed = 1L) {
  n <- floor(trial_length / t_per_bin + 1e-9)
  K <- min(max_lag %||% (n %/% 2L), n - 1L)
  last <- max(2L, min(K, ceiling(taus * tau / t_per_bin)))
  lags <- seq_len(last)
  # block of each lag: consecutive lags, about equally many per block
  block <- ceiling(lags * min(last, max_lags) / last)
  spikes <- simulate_ou_neuron(tau = tau, rate = rate, trials = sim_trials,
                               trial_length = trial_length, depth = depth, seed = seed)
  counts <- reference_counts(spikes, sim_trials, trial_length, t_per_bin)
  S <- reference_lag_sums(counts, max(lags))
  n_sums <- reference_edge_sums(counts, max(lags))
  mu <- mean(counts)
  pairs <- rep(n - lags, each = sim_trials)
  z <- (S[, lags + 1L, drop = FALSE] - mu * n_sums[, lags + 1L, drop = FALSE]) / pairs + mu^2
  e <- exp(-lags * t_per_bin / tau)
  A <- max(sum(e * colMeans(z)) / sum(e^2), .Machine$double.eps)
  J <- rowsum(cbind(A * e * lags * t_per_bin / tau, e), block, reorder = FALSE)
  z <- t(rowsum(t(z), block, reorder = FALSE))
  V <- stats::cov(z) / trials
  # NA where the autocovariance carries no measurable information on tau
  # (a decay within the first lag, or no excess at all): V or the
  # information matrix is then singular
  tryCatch({
    info <- crossprod(J, solve(V, J)) * (sim_trials - ncol(z) - 2) / (sim_trials - 1)
    solve(info)[1, 1]
  }, error = function(e) NA_real_)
}

# Per-trial sums of both members of the pairs of bins k apart, for
# k = 0..K (trials x lags): the first n - k bins and the last n - k.
reference_edge_sums <- function(counts, K) {
  n <- nrow(counts)
  cs <- rbind(0, apply(counts, 2L, cumsum))
  t(cs[n + 1L - 0:K, , drop = FALSE]) + colSums(counts) - t(cs[1L + 0:K, , drop = FALSE])
}

# --- Monte Carlo uncertainty of the validation's figures ---------------------
#
# A figure from n simulated neurons is itself an estimate: a variance from 80
# neurons has a relative standard error of about sqrt(2 / 79) = 0.16. The
# comparisons of the estimate with the reference are paired (the same
# neurons analysed both ways), so they are read from resamples of neurons
# that keep each neuron's two errors together: the paired difference is
# much better measured than either figure alone.

# `n_boot` resamples of n neurons (a resamples x neurons matrix of how
# often each neuron is drawn), drawn with `seed` without touching the
# caller's random stream.
neuron_resamples <- function(n, n_boot, seed) {
  restore <- local_seed(seed)
  on.exit(restore())
  t(stats::rmultinom(n_boot, n, rep(1, n)))
}

# The median of each resample: each row of counts `w` (resamples x
# values) draws value j of `x` w[, j] times. The values are sorted once and
# each row's running counts read in that order: the median is the mean of
# the first value where they reach half the row's total and the first
# where they pass it (the two middle values of an even total; one value of
# an odd), as median() of the drawn values gives.
weighted_row_medians <- function(w, x) {
  o <- order(x)
  cum <- w[, o, drop = FALSE]
  if (length(o) > 1L) cum <- t(apply(cum, 1L, cumsum))
  half <- rowSums(w) / 2
  xs <- x[o]
  (xs[max.col(cum >= half, ties.method = "first")] + xs[max.col(cum > half, ties.method = "first")]) / 2
}

# Percentile interval of resampled figures at `level`.
resample_interval <- function(x, level) {
  a <- (1 - level) / 2
  stats::quantile(x, c(a, 1 - a), names = FALSE, type = 6, na.rm = TRUE)
}

#' Paired comparison of the estimate with the reference, with Monte Carlo
#' uncertainty
#'
#' Compares the default estimate with [reference_timescale()] on the same
#' simulated neurons of a [validate_timescales()] table run with
#' `reference = TRUE`, per band of spike counts (as [validation_summary()])
#' and, with `by_bin`, per bin width. The median absolute error and the
#' median width of the interval (relative to the truth) of both are given
#' with the difference (estimate less reference) and its interval from a
#' bootstrap over neurons that keeps each neuron's two estimates together;
#' `closer` is the share of neurons on which the estimate is nearer the
#' truth, with the two-sided sign test of that share against one half
#' (`sign_p`); both leave out the neurons on which the two are equally near
#' (`ties`, counted apart).
#'
#' @param v A table from `validate_timescales(..., reference = TRUE)`.
#' @param by_bin Also split the bands by bin width.
#' @param level Level of the intervals.
#' @param n_boot Resamples of neurons.
#' @param seed Seed of the resamples.
#' @return One row per band (and bin width): `spikes`, (`t_per_bin`),
#'   `neurons` (with both estimates), `median_abs_error`,
#'   `ref_median_abs_error`, `error_difference` with `error_difference_lower`
#'   and `error_difference_upper`, `closer`, `sign_p`, `ties`, `median_width`,
#'   `ref_median_width`, `width_difference` with its `_lower` and `_upper`
#'   ends (over the neurons where both have an interval).
#' @examples
#' \donttest{
#' v <- validate_timescales(tau = c(20, 100), trials = rep(50, 5), reference = TRUE)
#' precision_comparison(v)
#' }
#' @export
precision_comparison <- function(v, by_bin = FALSE, level = 0.9, n_boot = 2000L, seed = 1L) {
  call <- sys.call()
  if (is.null(v$ref_rel_error)) abort_arg("v", "has no reference estimates: run validate_timescales() with `reference = TRUE`", call)
  by_bin <- check_flag(by_bin, "by_bin", call = call)
  level <- check_level(level, call = call)
  n_boot <- check_count(n_boot, "n_boot", lower = 1, call = call)
  band <- spike_band(v$n_spikes)
  key <- if (by_bin) list(band, v$t_per_bin) else list(band)
  groups <- split(seq_len(nrow(v)), key, drop = TRUE)
  rows <- lapply(groups, function(i) {
    d <- v[i, , drop = FALSE]
    e <- abs(d$rel_error)
    r <- abs(d$ref_rel_error)
    both <- is.finite(e) & is.finite(r)
    e <- e[both]; r <- r[both]
    out <- data.frame(spikes = as.character(band[i[1]]), t_per_bin = d$t_per_bin[1],
                      neurons = sum(both), stringsAsFactors = FALSE)
    diff_figures <- function(a, b, name) {
      f <- data.frame(NA_real_, NA_real_, NA_real_, NA_real_, NA_real_)
      names(f) <- c(paste0(c("", "ref_"), "median_", name), paste0(name, "_difference", c("", "_lower", "_upper")))
      if (!length(a)) return(f)
      w <- neuron_resamples(length(a), n_boot, seed)
      f[1, ] <- c(stats::median(a), stats::median(b), stats::median(a) - stats::median(b),
                  resample_interval(weighted_row_medians(w, a) - weighted_row_medians(w, b), level))
      f
    }
    errors <- diff_figures(e, r, "abs_error")
    names(errors) <- c("median_abs_error", "ref_median_abs_error", "error_difference",
                       "error_difference_lower", "error_difference_upper")
    wide <- is.finite(d$width) & is.finite(d$ref_width)
    widths <- diff_figures(d$width[wide], d$ref_width[wide], "width")
    nearer <- sum(e < r)
    decided <- sum(e != r)
    cbind(out, errors,
          closer = if (decided) nearer / decided else NA_real_,
          sign_p = if (decided) stats::binom.test(nearer, decided)$p.value else NA_real_,
          ties = length(e) - decided,
          widths)
  })
  out <- do.call(rbind, rows)
  out <- out[order(match(out$spikes, levels(band)), out$t_per_bin), , drop = FALSE]
  if (!by_bin) out$t_per_bin <- NULL
  rownames(out) <- NULL
  out
}

# The band of spike counts of each neuron, largest first (as the summaries
# of the validation give them).
spike_band <- function(n_spikes) {
  band <- cut(n_spikes, c(-Inf, 1e3, 1e4, Inf), right = FALSE,
              labels = c("below 1e3", "1e3 to 1e4", "1e4 and more"))
  factor(band, levels = rev(levels(band)))
}
