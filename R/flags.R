# Flags: the tests of the data (task-locked profile, rate variance, trend),
# the flags of an estimate and their texts, the model check's verdict, and
# the flags of the compiled pipeline's result.

# Tests of the rates across trials, on spike counts in blocks of bins (only
# blocks observed whole). The counts form a two-way layout, time in trial
# (blocks) by trials: with the block means removed (per condition), the
# trials' means are tested against the within-trial scatter (`variance`: an F
# test, trial-to-trial rate variance beyond chance) and regressed on the
# trial order (`trend`: a t test of the slope); blocks of `profile_block`
# bins test the block means against the same scatter (`profile`: a
# trial-locked rate profile beyond chance). Blocks for the trial tests are
# long (several timescales) so that the neuron's own fluctuations hardly
# correlate neighbouring blocks. Returns p-values (NA where the data are too
# few: fewer than 3 trials or 2 blocks per trial).
rate_tests <- function(counts, mask, condition, profile_block, trial_block) {
  N <- ncol(counts)
  out <- c(profile = NA_real_, variance = NA_real_, trend = NA_real_)
  if (N < 3L) return(out)
  group <- if (is.null(condition)) rep(1L, N) else match(condition, unique(condition))
  layout <- function(block) {
    B <- nrow(counts) %/% block
    if (B < 2L) return(NULL)
    idx <- seq_len(B * block)
    # block sums in blocks of trials: a copy of the whole counts would be
    # hundreds of megabytes on large data
    per <- max(1L, 2^20 %/% max(length(idx), 1L))
    large <- large_data(length(counts))
    sum_blocks <- function(x) {
      out <- matrix(0, B, N)
      for (first in seq.int(1L, by = per, length.out = ceiling(N / per))) {
        cols <- first:min(N, first + per - 1L)
        xb <- x[idx, cols, drop = FALSE]
        dim(xb) <- c(block, B, length(cols))
        out[, cols] <- colSums(xb)
        block_done(large)
      }
      out
    }
    Y <- sum_blocks(counts)
    # (without a mask every block is observed whole)
    if (!is.null(mask)) Y[sum_blocks(mask) < block] <- NA
    # block means within each condition, trial effects net of them
    bm <- Y
    for (g in unique(group)) {
      cols <- group == g
      bm[, cols] <- rowMeans(Y[, cols, drop = FALSE], na.rm = TRUE)
    }
    R <- Y - bm
    te <- colMeans(R, na.rm = TRUE)
    E <- R - rep(te, each = B)
    ok <- !is.na(E)
    n_obs <- sum(ok)
    nb <- colSums(ok)
    df_err <- n_obs - sum(nb > 0) - sum(rowSums(ok) > 0) * length(unique(group)) + 1
    if (df_err < 1) return(NULL)
    list(Y = Y, bm = bm, te = te, nb = nb, ms_err = sum(E[ok]^2) / df_err,
         df_err = df_err, B = B)
  }
  lt <- layout(trial_block)
  if (!is.null(lt) && lt$ms_err > 0 && sum(lt$nb > 0) >= 4L) {
    # trial effects: a straight line over the trial order (the trend), and
    # the scatter about it (the variance beyond chance), each tested apart
    used <- lt$nb > 0
    j <- seq_len(N)[used]
    fit <- stats::lm.wfit(cbind(1, j), lt$te[used], lt$nb[used])
    ms_trial <- sum(lt$nb[used] * fit$residuals^2) / (sum(used) - 2)
    out[["variance"]] <- stats::pf(ms_trial / lt$ms_err, sum(used) - 2, lt$df_err, lower.tail = FALSE)
    # the slope against the scatter of the trial effects about the line
    sxx <- sum(lt$nb[used] * (j - stats::weighted.mean(j, lt$nb[used]))^2)
    se <- sqrt(max(ms_trial, lt$ms_err) / sxx)
    out[["trend"]] <- 2 * stats::pt(-abs(fit$coefficients[2] / se), sum(used) - 2)
  }
  lp <- layout(profile_block)
  if (!is.null(lp) && lp$ms_err > 0) {
    # each condition's block means about its own mean
    dev <- 0; df <- 0
    for (g in unique(group)) {
      cols <- group == g
      m <- rowSums(!is.na(lp$Y[, cols, drop = FALSE]))
      b <- lp$bm[, which(cols)[1]]
      keep <- m > 0 & is.finite(b)
      if (sum(keep) < 2L) next
      dev <- dev + sum(m[keep] * (b[keep] - stats::weighted.mean(b[keep], m[keep]))^2)
      df <- df + sum(keep) - 1
    }
    if (df > 0) out[["profile"]] <- stats::pf(dev / df / lp$ms_err, df, lp$df_err, lower.tail = FALSE)
  }
  out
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

# Sums of columns `cols` of `x` within each of their `block`s (a row per row
# of `x`, a column per block), taken a block of rows at a time so that an
# interrupt is seen between them (thousands of resamples over thousands of
# lags take seconds in one transpose); each sum in the order of one rowsum()
# over all the rows.
column_block_sums <- function(x, cols, block) {
  R <- nrow(x)
  per <- max(1L, floor(2^22 / max(1, length(cols))))
  sums <- function(rows) t(rowsum(t(x[rows, cols, drop = FALSE]), block))
  if (R <= per) return(sums(seq_len(R)))
  do.call(rbind, lapply(split(seq_len(R), ceiling(seq_len(R) / per)), sums))
}

# Sign changes of the excess `y` (lags 1..K) summed in blocks of lags,
# counting only blocks clearly away from zero: repeated changes mean
# oscillation.
oscillation_flag <- function(y, b_excess, K, control) {
  width <- max(1L, K %/% control$oscillation_blocks)
  block <- (seq_len(K) - 1L) %/% width
  keep <- block < K %/% width
  blocks <- rowsum(y[keep], block[keep])[, 1]
  b_blocks <- column_block_sums(b_excess, which(keep), block[keep])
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
      iv <- tau_interval(reps[[nm]], ests[[nm]], control$level, method, control$interval_scale %||% 1)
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
    no_model_fits = verdict$no_model_fits,
    silent_starts = data$extent[["silent_starts"]] %||% NA,
    silent_ends = data$extent[["silent_ends"]] %||% NA)
}

check_failed <- function(x) !is.null(x$check) && !is.na(x$check$error %||% NA_character_)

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
  out <- unname(flag_text[names(x$flags)[on]])
  # a flag the applied remedy answers is said so
  answered <- names(x$flags)[on] %in% remedied_flags(x$remedy %||% list(profile = FALSE, offset = FALSE))
  out[answered] <- paste0(sub(":.*", "", out[answered]), " (remedied)")
  if (isTRUE(check_failed(x))) {
    out <- c(out, sprintf("%s: %s", flag_text[["check_failed"]], x$check$error))
  }
  out
}

#' Flags of a timescale estimate
#'
#' Marks fits that failed, ran into their limits or never moved. For the
#' neuron's own fit:
#' \describe{
#'   \item{`fit_warning`}{the optimiser warned (failure code, or it threw and
#'     the starting values were kept).}
#'   \item{`fit_not_finite`}{`A` or `tau` is not a finite number.}
#'   \item{`tau_below_bin`}{`tau` is shorter than one bin.}
#'   \item{`tau_at_one_bin`}{`tau` is one bin, within a relative 1e-6 (a fit
#'     left at a starting value of one bin comes back a rounding error from
#'     it).}
#'   \item{`tau_beyond_window`}{`tau` is longer than the lag window.}
#'   \item{`tau_at_window_edge`}{`tau` equals the lag window's length, within
#'     a relative 1e-6.}
#'   \item{`A_not_positive`}{the fitted amplitude is 0 or negative.}
#'   \item{`tau_at_start`}{`tau` did not move from its starting value: within
#'     a relative 1e-6 of it (a stopped optimiser moves it by about 1e-8), so
#'     the estimate is the starting value.}
#'   \item{`start_fallback`}{a starting value came from a fallback rule, not
#'     from the data or the user (see [edf_start_values()]).}
#' }
#' and, counted over the surrogate rows: `surrogate_fit_warnings`,
#' `surrogate_nan_rows` (rows holding NaN or infinite values),
#' `surrogate_tau_below_bin`, `surrogate_tau_beyond_window` and
#' `surrogate_A_not_positive`.
#'
#' @param x A `tessaly_timescale` result.
#' @return A named list of logical flags and counts.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- estimate_timescale(neuron_from_spikes(raster, t_per_bin = 5),
#'                           max_lag = 200, n_sims = 3)
#' str(timescale_flags(res))
#' @export
timescale_flags <- function(x) {
  if (!inherits(x, "tessaly_timescale")) {
    abort_arg("x", sprintf("must be a tessaly_timescale result, not %s",
                           describe_value(x)), sys.call())
  }
  tb <- x$tau_bins
  window <- x$settings$max_lag_bins
  # A fit left at a starting value of exactly one bin (or the window) comes
  # back a rounding error away from it, and a stopped optimiser moves tau by
  # about 1e-8 relative: both count as staying, within a relative 1e-6.
  edge <- 1e-6
  near <- function(a, b) isTRUE(abs(a - b) <= edge * max(1, abs(b)))
  s <- x$surrogates
  s_tau_bins <- s$tau / x$neuron$t_per_bin
  finite_row <- if (nrow(s)) apply(as.matrix(s), 1L, function(r) all(is.finite(r))) else logical()
  list(
    fit_warning = length(x$warnings$fit) > 0L,
    fit_not_finite = !all(is.finite(x$edf[c("A", "tau")])),
    tau_below_bin = isTRUE(tb < 1 - edge),
    tau_at_one_bin = near(tb, 1),
    tau_beyond_window = isTRUE(tb > window * (1 + edge)),
    tau_at_window_edge = near(tb, window),
    A_not_positive = isTRUE(x$edf[["A"]] <= 0),
    tau_at_start = near(tb, x$start$tau0),
    start_fallback = any(startsWith(as.character(x$start$source), "fallback"), na.rm = TRUE),
    surrogate_fit_warnings = length(x$warnings$surrogates),
    surrogate_nan_rows = sum(!finite_row),
    surrogate_tau_below_bin = sum(s_tau_bins < 1 - edge, na.rm = TRUE),
    surrogate_tau_beyond_window = sum(s_tau_bins > window * (1 + edge), na.rm = TRUE),
    surrogate_A_not_positive = sum(s$A <= 0, na.rm = TRUE))
}

# What each flag means, in words: one vocabulary for the default analysis
# and the compiled pipeline's result (a flag both raise has one meaning and
# one text). Where a setting of tessaly_control() sets a flag's threshold,
# the columns help page (?tessaly_columns) names it.
flag_text <- c(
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
  check_failed = "the surrogate check failed",
  # checks of the trials' extents against the spikes (R/data.R)
  silent_starts = "trials start with silences longer than the neuron's firing explains (session-clock times or a wrong trial_start?): give times from each trial's start or a trial table",
  silent_ends = "trials end with silences longer than the neuron's firing explains (unequal trials given one length, or a stray spike?): give each trial's length",
  fit_warning = "the optimiser warned on the neuron's fit",
  fit_not_finite = "the fitted A or tau is not a finite number",
  tau_at_one_bin = "tau is exactly one bin (the fit sat at its lower limit or start)",
  tau_at_window_edge = "tau is exactly the lag window's length",
  A_not_positive = "the fitted A is not positive",
  tau_at_start = "tau stayed at its starting value (the optimiser stopped at once)",
  start_fallback = "a starting value came from a fallback rule, not from the data",
  surrogate_fit_warnings = "surrogate fits with an optimiser warning",
  surrogate_nan_rows = "surrogate rows with NaN or infinite values",
  surrogate_tau_below_bin = "surrogates with tau shorter than one bin",
  surrogate_tau_beyond_window = "surrogates with tau longer than the lag window",
  surrogate_A_not_positive = "surrogates with A not positive")

# Lines naming the raised flags, for print and summary; counts are given
# out of the `n_sims` surrogates.
raised_flags <- function(flags, n_sims) {
  on <- vapply(flags, function(v) isTRUE(v) || (is.numeric(v) && v > 0), logical(1))
  vapply(names(flags)[on], function(nm) {
    v <- flags[[nm]]
    if (is.logical(v)) flag_text[[nm]] else sprintf("%d of %d %s", v, n_sims, flag_text[[nm]])
  }, character(1), USE.NAMES = FALSE)
}
