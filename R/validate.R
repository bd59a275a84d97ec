# Validation on simulated neurons with known timescales: tables of
# estimates beside the truth for clean and confounded recordings, for one
# and two timescales, and their summaries.

#' Check the analysis on neurons with known timescales
#'
#' Simulates one neuron with [simulate_ou_neuron()] for every combination of
#' the values given (true timescale, rate, trials, trial length, bin width),
#' analyses each with [analyse_neuron()] and tabulates the estimate beside the
#' truth. `validation_summary()` condenses such a table by amount of data.
#'
#' Neuron `i` (in the order of the combinations, `tau` varying fastest) is
#' simulated from seed `seed + i - 1`, so any row can be reproduced alone and
#' the rows can be computed in any order or in parallel (through the current
#' `future` plan).
#'
#' @param tau True timescales, in ms.
#' @param rate Mean firing rates, in spikes per second.
#' @param trials Numbers of trials.
#' @param trial_length Trial lengths, in ms.
#' @param t_per_bin Bin widths, in ms.
#' @param depth Passed to [simulate_ou_neuron()].
#' @param seed Seed of the first simulation; also the seed of the analyses.
#' @param control Settings of [analyse_neuron()] (by default without the
#'   surrogate check, which a grid of many neurons would spend most time on).
#' @param tau2 NULL, or a second timescale (ms) of every neuron: the rate
#'   then has two timescales of equal weight, `tau` and `tau2` (the slower),
#'   and the table compares `tau_fast` and `tau_slow` with them
#'   (`fast_rel_error`, `slow_rel_error`; `rel_error` and `covered` refer to
#'   `tau2`).
#' @param native Also fit each neuron with the compiled pipeline's steps
#'   ([autocorrelation()] with its default window and [fit_edf()]), for
#'   comparison.
#' @param reference Also estimate each neuron with [reference_timescale()]
#'   and give each neuron the bound on the variance of log tau of its
#'   settings ([timescale_bound()], computed once per combination of
#'   timescale, rate, trials, trial length and bin width), for
#'   `efficiency_summary()`. Only for neurons of one timescale.
#' @return `validate_timescales()`: a data frame with one row per neuron: the
#'   settings (`true_tau`, `rate`, `trials`, `trial_length`, `t_per_bin`),
#'   `n_spikes`, the estimate (`tau`, `tau_lower`, `tau_upper`), `usable`,
#'   `flags` and the `flag_*` columns, `model`, `tau_fast`, `tau_slow` and
#'   their intervals, `check_p`, `covered` (the interval contains the
#'   truth), `rel_error` (`tau / true_tau - 1`), `width` (the interval's
#'   width over the truth), the surrogate check's `matched_tau` and its
#'   interval when `control` asks for matching (with `matched_open`, an end
#'   beyond the grid of model timescales, counted as open in
#'   `matched_covered`), and with `native` the
#'   compiled fit's `native_tau` and `native_rel_error`; with `reference`
#'   the reference's `ref_tau`, `ref_tau_lower`, `ref_tau_upper`,
#'   `ref_rel_error`, `ref_covered`, `ref_width` and the `bound`.
#'   `validation_summary()`: one row per band of spike counts (at least
#'   1e4, 1e3 to 1e4, below 1e3): `neurons`, `median_abs_error`,
#'   `median_error` (signed), `coverage` (the share of the intervals that
#'   contain the truth; a neuron without an estimate has none), `median_width` (of the interval,
#'   relative to the truth), `usable` (share), `usable_within_25` (share of
#'   the usable neurons within 25 % of the truth), `usable_off_2x` (usable
#'   neurons off by more than a factor 2), `no_estimate`
#'   (share without a finite tau) and, when present,
#'   `matched_median_abs_error`, `matched_coverage`, `matched_open`,
#'   `native_median_abs_error`, `native_median_error`, and the reference's
#'   `ref_median_abs_error`, `ref_median_error`, `ref_coverage`,
#'   `ref_median_width`.
#' @examples
#' \donttest{
#' v <- validate_timescales(tau = c(20, 100), trials = 50)
#' v[, c("true_tau", "tau", "tau_lower", "tau_upper", "usable")]
#' validation_summary(v)
#' }
#' @export
validate_timescales <- function(tau = c(20, 50, 100), rate = 30, trials = 100L,
                                trial_length = 2000, t_per_bin = 5, depth = 0.6,
                                seed = 1L, control = tessaly_control(n_sims = 0),
                                native = FALSE, tau2 = NULL, reference = FALSE) {
  call <- sys.call()
  positive <- function(x, arg) {
    if (!is.numeric(x) || !length(x) || !all(is.finite(x) & x > 0)) {
      abort_arg(arg, "must be a vector of positive numbers", call)
    }
    x
  }
  grid <- expand.grid(true_tau = positive(tau, "tau"), rate = positive(rate, "rate"),
                      trials = positive(trials, "trials"),
                      trial_length = positive(trial_length, "trial_length"),
                      t_per_bin = positive(t_per_bin, "t_per_bin"),
                      KEEP.OUT.ATTRS = FALSE)
  if (!is.null(tau2)) {
    grid$true_tau2 <- check_number(tau2, "tau2", lower = 0, lower_open = TRUE, call = call)
  }
  seed <- check_seed(seed, call = call)
  control <- check_control(control, call = call)
  native <- check_flag(native, "native", call = call)
  reference <- check_flag(reference, "reference", call = call) && is.null(tau2)
  rows <- future.apply::future_lapply(seq_len(nrow(grid)), function(i) {
    g <- grid[i, ]
    spikes <- simulate_ou_neuron(tau = c(g$true_tau, g$true_tau2), rate = g$rate, trials = g$trials,
                                 trial_length = g$trial_length, depth = depth,
                                 seed = seed + i - 1L)
    row <- validation_row(spikes, g, i, seed, control, native)
    if (reference) {
      ref <- reference_timescale(spikes, g$trials, g$trial_length, g$t_per_bin,
                                 level = control$level, n_boot = control$n_boot, seed = seed)
      row[c("ref_tau", "ref_tau_lower", "ref_tau_upper")] <- as.list(ref)
    }
    row
  }, future.packages = "tessaly", future.seed = NULL)
  out <- cbind(grid, do.call(rbind, rows))
  if (reference) {
    # one bound per combination of settings (repeated combinations share it)
    key <- do.call(paste, grid[c("true_tau", "rate", "trials", "trial_length", "t_per_bin")])
    first <- !duplicated(key)
    bounds <- future.apply::future_vapply(which(first), function(i) {
      g <- grid[i, ]
      timescale_bound(g$true_tau, g$rate, g$trials, g$trial_length, g$t_per_bin,
                      depth = depth, seed = seed + i - 1L)
    }, numeric(1), future.packages = "tessaly", future.seed = NULL)
    out$bound <- bounds[match(key, key[first])]
    out$ref_rel_error <- out$ref_tau / out$true_tau - 1
    out$ref_covered <- out$ref_tau_lower <= out$true_tau & out$true_tau <= out$ref_tau_upper
    out$ref_width <- (out$ref_tau_upper - out$ref_tau_lower) / out$true_tau
  }
  if (is.null(tau2)) {
    out$covered <- out$tau_lower <= out$true_tau & out$true_tau <= out$tau_upper
    out$rel_error <- out$tau / out$true_tau - 1
  } else {
    # two timescales: the slow one is `tau`; both are compared with the truth
    out$covered <- out$tau_lower <= out$true_tau2 & out$true_tau2 <= out$tau_upper
    out$rel_error <- out$tau / out$true_tau2 - 1
    out$fast_rel_error <- out$tau_fast / out$true_tau - 1
    out$slow_rel_error <- out$tau_slow / out$true_tau2 - 1
  }
  out$width <- (out$tau_upper - out$tau_lower) / if (is.null(tau2)) out$true_tau else out$true_tau2
  if (native) out$native_rel_error <- out$native_tau / out$true_tau - 1
  if (control$match) {
    # An end the grid of model timescales does not reach is open.
    out$matched_open <- is.na(out$matched_tau_lower) | is.na(out$matched_tau_upper)
    out$matched_covered <- (is.na(out$matched_tau_lower) | out$matched_tau_lower <= out$true_tau) &
      (is.na(out$matched_tau_upper) | out$true_tau <= out$matched_tau_upper)
  }
  out
}

# One neuron of the validation: the default analysis and, if asked, the
# compiled pipeline's fit. A neuron without spikes still gives a row.
validation_row <- function(spikes, g, i, seed, control, native) {
  proto <- result_prototype()
  cols <- c("n_spikes", "model", "tau", "tau_lower", "tau_upper", "usable", "precision",
            "precise", "reason", "flags",
            grep("^flag_", names(proto), value = TRUE),
            "tau_fast", "tau_fast_lower", "tau_fast_upper", "tau_slow", "tau_slow_lower",
            "tau_slow_upper", "check_p", "check_p_one", "choice_p", "matched_tau", "matched_tau_lower", "matched_tau_upper")
  empty <- proto[cols]
  empty[] <- lapply(empty, function(v) v[NA_integer_])
  empty$n_spikes <- nrow(spikes)
  empty$usable <- FALSE
  empty$flags <- "no spikes"
  if (native) empty$native_tau <- NA_real_
  if (!nrow(spikes)) return(empty)
  # Every trial counts, also those without spikes after the last spike.
  n <- NULL
  res <- tryCatch({
    if (native) {
      n <- neuron_from_spikes(spikes, id = i, unit_time = "ms", t_per_bin = g$t_per_bin,
                              trials = g$trials, min_trial_length = g$trial_length)
    }
    as.data.frame(analyse_neuron(spikes, id = i, unit_time = "ms", t_per_bin = g$t_per_bin,
                                 trials = g$trials, min_trial_length = g$trial_length,
                                 seed = seed, control = control))
  }, error = function(e) NULL)
  if (is.null(res)) {
    empty$n_spikes <- nrow(spikes)
    empty$flags <- "analysis failed"
    return(empty)
  }
  row <- res[cols]
  if (native) {
    row$native_tau <- if (is.null(n)) NA_real_ else tryCatch(suppressWarnings({
      autocorrelation(n)
      fit_edf(n)
      n$fetch_EDF_parameters()[["tau"]]
    }), error = function(e) NA_real_)
  }
  row
}

#' @rdname validate_timescales
#' @param v A table from `validate_timescales()`.
#' @export
validation_summary <- function(v) {
  band <- cut(v$n_spikes, c(-Inf, 1e3, 1e4, Inf), right = FALSE,
              labels = c("below 1e3", "1e3 to 1e4", "1e4 and more"))
  band <- factor(band, levels = rev(levels(band)))
  med <- function(x) if (any(is.finite(x))) stats::median(x[is.finite(x)]) else NA_real_
  rows <- lapply(split(v, band), function(d) {
    u <- d$usable %in% TRUE
    out <- data.frame(neurons = nrow(d), median_abs_error = med(abs(d$rel_error)),
                      median_error = med(d$rel_error),
                      coverage = mean(d$covered[is.finite(d$tau_lower)] %in% TRUE),
                      median_width = med(d$width), usable = mean(u),
                      usable_within_25 = if (any(u)) mean(abs(d$rel_error[u]) <= 0.25) else NA_real_,
                      usable_off_2x = sum(u & (d$tau / d$true_tau > 2 | d$tau / d$true_tau < 0.5), na.rm = TRUE),
                      no_estimate = mean(!is.finite(d$tau)))
    if (!is.null(d$matched_covered)) {
      out$matched_median_abs_error <- med(abs(d$matched_tau / d$true_tau - 1))
      out$matched_coverage <- mean(d$matched_covered %in% TRUE)
      out$matched_open <- mean(d$matched_open)
    }
    if (!is.null(d$ref_rel_error)) {
      out$ref_median_abs_error <- med(abs(d$ref_rel_error))
      out$ref_median_error <- med(d$ref_rel_error)
      out$ref_coverage <- mean(d$ref_covered %in% TRUE)
      out$ref_median_width <- med(d$ref_width)
    }
    if (!is.null(d$native_rel_error)) {
      out$native_median_abs_error <- med(abs(d$native_rel_error))
      out$native_median_error <- med(d$native_rel_error)
    }
    out
  })
  out <- cbind(spikes = names(rows), do.call(rbind, rows))
  rownames(out) <- NULL
  out
}

#' Efficiency of the estimate against its bound
#'
#' Condenses a table of [validate_timescales()] run with `reference = TRUE`
#' per band of spike counts (as `validation_summary()`) and bin width. Each
#' neuron's error of log tau is scaled by the square root of its bound,
#' `z = (log(tau) - log(true_tau)) / sqrt(bound)`; an unbiased estimate that
#' reaches the bound has `mean(z^2)` of 1 across neurons. The efficiency is
#' `1 / mean(z^2)`, over the neurons with a positive estimate (the mean
#' square about the truth, so that a bias counts against it); `missing` is
#' the share without one. Neurons whose bound is NA (settings where the
#' autocovariance carries no measurable information on tau) are left out. The reference's figures stand beside the
#' estimate's.
#'
#' A cell of n neurons measures the efficiency only to within about
#' `sqrt(2 / n)` of itself: each efficiency has its Monte Carlo interval at
#' `level`, from a bootstrap over the cell's neurons (the percentile interval
#' of `1 / mean(z^2)` over `n_boot` resamples), which does not assume the
#' errors normal.
#'
#' @param v A table from `validate_timescales(..., reference = TRUE)`.
#' @param level Level of the efficiencies' intervals.
#' @param n_boot Resamples of neurons behind them.
#' @param seed Seed of the resamples.
#' @return One row per band and bin width: `spikes`, `t_per_bin`,
#'   `neurons`, `efficiency` (with `efficiency_lower` and
#'   `efficiency_upper`), `ref_efficiency` (with its `_lower` and `_upper`
#'   ends), `missing` and
#'   `ref_missing`; the median absolute
#'   error, median signed error, coverage (of the neurons given an
#'   interval) and median width of the estimate's interval and of the
#'   reference's (`ref_` columns).
#' @export
efficiency_summary <- function(v, level = 0.9, n_boot = 2000L, seed = 1L) {
  if (is.null(v$bound)) abort_arg("v", "has no `bound` column: run validate_timescales() with `reference = TRUE`", sys.call())
  level <- check_level(level, call = sys.call())
  n_boot <- check_count(n_boot, "n_boot", lower = 1, call = sys.call())
  # settings whose autocovariance carries no measurable information on tau
  # have no bound to compare with
  v <- v[is.finite(v$bound), , drop = FALSE]
  band <- cut(v$n_spikes, c(-Inf, 1e3, 1e4, Inf), right = FALSE,
              labels = c("below 1e3", "1e3 to 1e4", "1e4 and more"))
  band <- factor(band, levels = rev(levels(band)))
  med <- function(x) if (any(is.finite(x))) stats::median(x[is.finite(x)]) else NA_real_
  z <- function(tau, d) (log(pmax(tau, 0)) - log(d$true_tau)) / sqrt(d$bound)
  eff <- function(tau, d) {
    z <- z(tau, d)
    if (any(is.finite(z))) 1 / mean(z[is.finite(z)]^2) else NA_real_
  }
  # the efficiency of each resample of the cell's neurons
  eff_interval <- function(tau, d) {
    z2 <- z(tau, d)^2
    ok <- is.finite(z2)
    if (!any(ok)) return(c(NA_real_, NA_real_))
    w <- neuron_resamples(nrow(d), n_boot, seed)
    resample_interval(as.vector(w %*% ok) / as.vector(w %*% ifelse(ok, z2, 0)), level)
  }
  missing <- function(tau, d) mean(!is.finite(z(tau, d)))
  # as in validation_summary(): the share of the intervals given that cover
  # the truth (a neuron without an interval is counted in `missing`)
  covering <- function(covered, lower) mean(covered[is.finite(lower)] %in% TRUE)
  v$.band <- band
  groups <- split(v, list(band, v$t_per_bin), drop = TRUE)
  rows <- lapply(groups, function(d) {
    ours <- eff_interval(d$tau, d)
    ref <- eff_interval(d$ref_tau, d)
    data.frame(spikes = as.character(d$.band[1]),
               t_per_bin = d$t_per_bin[1], neurons = nrow(d),
               efficiency = eff(d$tau, d), ref_efficiency = eff(d$ref_tau, d),
               efficiency_lower = ours[1], efficiency_upper = ours[2],
               ref_efficiency_lower = ref[1], ref_efficiency_upper = ref[2],
               missing = missing(d$tau, d), ref_missing = missing(d$ref_tau, d),
               median_abs_error = med(abs(d$rel_error)), ref_median_abs_error = med(abs(d$ref_rel_error)),
               median_error = med(d$rel_error), ref_median_error = med(d$ref_rel_error),
               coverage = covering(d$covered, d$tau_lower), ref_coverage = covering(d$ref_covered, d$ref_tau_lower),
               median_width = med(d$width), ref_median_width = med(d$ref_width),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  out <- out[order(match(out$spikes, levels(band)), out$t_per_bin), ]
  rownames(out) <- NULL
  out
}

#' Which neurons the verdict keeps
#'
#' Checks that `usable` selects neurons by trustworthiness and not by their
#' timescale: among the resolvable neurons of a [validate_timescales()]
#' table (true timescale at least `min_bins` bins and at most
#' `max_share` of the trial), by band of spike counts, how many are usable,
#' how often the usable neurons' intervals cover the truth, and how the
#' usable neurons' true timescales compare with those of all resolvable
#' neurons (a verdict that discards imprecise neurons keeps the short
#' timescales and shifts this ratio).
#'
#' @param v A table from [validate_timescales()].
#' @param min_bins,max_share The resolvable timescales: at least `min_bins`
#'   bins and at most `max_share` of the trial length.
#' @param level Level of the binomial intervals.
#' @return One row per band of spike counts: `resolvable` (neurons),
#'   `usable` (share of them), `usable_coverage` (share of the usable
#'   neurons' intervals that contain the truth), `usable_at_bound` (usable
#'   neurons whose interval reaches the search bound, a count),
#'   `usable_off_2x` (share usable and off by more than a factor 2),
#'   `precise` (share of the usable neurons that are precise), and
#'   `tau_ratio`: the geometric mean true timescale of the usable neurons
#'   over that of all resolvable ones (1 when the verdict does not select by
#'   timescale); `usable_lower`/`usable_upper` and
#'   `usable_coverage_lower`/`usable_coverage_upper` are the exact binomial
#'   intervals of the two shares at `level`, and
#'   `tau_ratio_lower`/`tau_ratio_upper` the percentile interval of the
#'   ratio over `n_boot` resamples of the band's neurons (the Monte Carlo
#'   error of a grid of this size).
#' @param n_boot,seed Resamples of the neurons for the ratio's interval, and
#'   their seed (R's random state is left as it was).
#' @examples
#' \donttest{
#' v <- validate_timescales(tau = c(20, 100), rate = c(10, 40), trials = 50)
#' selection_summary(v)
#' }
#' @export
selection_summary <- function(v, min_bins = 2, max_share = 0.25, level = 0.95,
                              n_boot = 2000L, seed = 1L) {
  n_boot <- check_count(n_boot, "n_boot", lower = 1, call = sys.call())
  seed <- check_seed(seed, call = sys.call())
  resolvable <- v$true_tau >= min_bins * v$t_per_bin & v$true_tau <= max_share * v$trial_length
  v <- v[resolvable, , drop = FALSE]
  band <- cut(v$n_spikes, c(-Inf, 1e3, 1e4, Inf), right = FALSE,
              labels = c("below 1e3", "1e3 to 1e4", "1e4 and more"))
  band <- factor(band, levels = rev(levels(band)))
  restore_rng <- local_seed(seed)
  on.exit(restore_rng(), add = TRUE)
  rows <- lapply(split(v, band), function(d) {
    u <- d$usable %in% TRUE
    off <- u & is.finite(d$tau) & (d$tau > 2 * d$true_tau | d$tau < d$true_tau / 2)
    at_bound <- if (is.null(d$flag_interval_at_bound)) NA_integer_
                else sum(u & d$flag_interval_at_bound %in% TRUE)
    out <- data.frame(resolvable = nrow(d), usable = if (nrow(d)) mean(u) else NA_real_,
               usable_coverage = if (any(u)) mean(d$covered[u] %in% TRUE) else NA_real_,
               usable_at_bound = at_bound,
               usable_off_2x = if (nrow(d)) mean(off) else NA_real_,
               precise = if (any(u) && !is.null(d$precise)) mean(d$precise[u] %in% TRUE) else NA_real_,
               tau_ratio = if (any(u)) exp(mean(log(d$true_tau[u])) - mean(log(d$true_tau))) else NA_real_)
    cbind(out, share_interval(sum(u), nrow(d), level, "usable"),
          share_interval(sum(d$covered[u] %in% TRUE), sum(u), level, "usable_coverage"),
          ratio_interval(log(d$true_tau), u, level, n_boot))
  })
  out <- cbind(spikes = names(rows), do.call(rbind, rows))
  rownames(out) <- NULL
  out
}

#' How the neurons of each flag fare
#'
#' The test of a verdict flag: a flag that makes a neuron unusable should
#' mark neurons whose intervals miss the truth more often than their level
#' says; one whose neurons' intervals cover the truth marks imprecision,
#' which the interval already shows. Among the resolvable neurons of a
#' [validate_timescales()] table with at least `min_spikes` spikes, for
#' each flag raised on any of them: how many carry it, how many carry it
#' alone (no other flag that feeds the verdict), the coverage of their
#' intervals with its exact binomial interval, and the share more than
#' twice or less than half the truth.
#'
#' @inheritParams selection_summary
#' @param min_spikes Fewest spikes of the neurons counted.
#' @return One row per flag: `flag`, `verdict` (whether it makes a neuron
#'   unusable when raised and not remedied), `neurons`, `alone`, `coverage`,
#'   `coverage_lower`, `coverage_upper` and `off_2x`.
#' @examples
#' \donttest{
#' v <- validate_timescales(tau = c(20, 100), rate = c(10, 40), trials = 50)
#' flag_coverage(v)
#' }
#' @export
flag_coverage <- function(v, min_bins = 2, max_share = 0.25, min_spikes = 1000, level = 0.95) {
  keep <- v$true_tau >= min_bins * v$t_per_bin & v$true_tau <= max_share * v$trial_length &
    v$n_spikes >= min_spikes
  v <- v[keep, , drop = FALSE]
  cols <- grep("^flag_", names(v), value = TRUE)
  raised <- vapply(cols, function(f) v[[f]] %in% TRUE, logical(nrow(v)))
  dim(raised) <- c(nrow(v), length(cols))
  flags <- sub("^flag_", "", cols)
  feeds <- !flags %in% informative_flags
  off <- is.finite(v$tau) & (v$tau > 2 * v$true_tau | v$tau < v$true_tau / 2)
  rows <- lapply(which(colSums(raised) > 0), function(j) {
    on <- raised[, j]
    others <- raised[, -j, drop = FALSE][, feeds[-j], drop = FALSE]
    cbind(data.frame(flag = flags[j], verdict = feeds[j], neurons = sum(on),
                     alone = sum(on & rowSums(others) == 0),
                     coverage = mean(v$covered[on] %in% TRUE), stringsAsFactors = FALSE),
          share_interval(sum(v$covered[on] %in% TRUE), sum(on), level, "coverage"),
          data.frame(off_2x = mean(off[on])))
  })
  out <- do.call(rbind, c(list(data.frame(flag = character(), verdict = logical(), neurons = integer(),
                                          alone = integer(), coverage = numeric(),
                                          coverage_lower = numeric(), coverage_upper = numeric(),
                                          off_2x = numeric())), rows))
  rownames(out) <- NULL
  out
}

#' Summarise the model choice and the model check on neurons with known
#' numbers of timescales
#'
#' @param v A table of [validate_timescales()] rows with a column `truth`
#'   ("one timescale" or "two timescales"), run with surrogates (`n_sims` >
#'   0) so that the model check and the choice's test ran.
#' @param alpha Level of the model check, by default that of
#'   [tessaly_control()].
#' @return One row per truth, rate (when `v` has a `rate` column) and number
#'   of trials: `neurons`, `spikes`
#'   (median), `two_chosen` (share given two timescales), `both_within_30`
#'   (share given two timescales with both within 30 % of the truth),
#'   `one_rejected` (share whose single-timescale model the check rejects)
#'   and `chosen_rejected` (share whose chosen model it rejects).
#' @export
two_timescale_summary <- function(v, alpha = tessaly_control()$check_alpha) {
  rate <- if (is.null(v$rate)) rep(0, nrow(v)) else v$rate
  groups <- split(cbind(v, .rate = rate), list(v$truth, rate, v$trials), drop = TRUE)
  rows <- lapply(groups, function(d) {
    two <- d$model %in% "two"
    within <- two & abs(d$fast_rel_error) <= 0.3 & abs(d$slow_rel_error) <= 0.3
    data.frame(truth = d$truth[1], rate = d$.rate[1], trials = d$trials[1], neurons = nrow(d),
               spikes = stats::median(d$n_spikes), two_chosen = mean(two),
               both_within_30 = mean(within %in% TRUE),
               one_rejected = mean(d$check_p_one < alpha, na.rm = TRUE),
               chosen_rejected = mean(d$check_p < alpha, na.rm = TRUE))
  })
  out <- do.call(rbind, rows)
  out <- out[order(out$truth, -out$rate, out$trials, decreasing = c(TRUE, FALSE, FALSE),
                  method = "radix"), ]
  if (is.null(v$rate)) out$rate <- NULL
  rownames(out) <- NULL
  out
}

#' Check the analysis on recordings with confounds
#'
#' Simulates `neurons` neurons with [simulate_recording()] for every
#' condition and rate, analyses each with [analyse_neuron()] and tabulates
#' the estimate beside the truth; `confound_summary()` condenses the table
#' per condition and rate. Bursts and refractoriness are analysed in bins of
#' 1 ms (where they show), the others in bins of `t_per_bin`; the single
#' trial has a timescale of `single_tau`, lasts `single_length` and is
#' analysed with a longest lag window of 20 timescales.
#'
#' Neuron `i` (in the order of the rows) is simulated from seed
#' `seed + i - 1`; rows are computed through the current `future` plan.
#'
#' @param conditions Conditions of [simulate_recording()].
#' @param rate Mean firing rates, in spikes per second.
#' @param neurons Neurons per condition and rate.
#' @param tau,single_tau True timescales, in ms.
#' @param single_length Length of the single trial, in ms.
#' @param trials,trial_length Trials and trial length (ms).
#' @param t_per_bin Bin width (ms) of all conditions but bursts and
#'   refractoriness.
#' @param seed Seed of the first simulation; also the seed of the analyses.
#' @param control Settings of [analyse_neuron()].
#' @return `validate_confounds()`: a data frame with one row per neuron:
#'   `condition`, `rate`, `true_tau`, `t_per_bin`, `n_spikes`, `tau`,
#'   `tau_lower`, `tau_upper`, `usable`, `flags`, `remedies`, the result's
#'   `precise`, `reason`, `model`, `check_p` and `flag_*` columns, `covered`
#'   and `rel_error`. `confound_summary()`: one row per condition and rate with
#'   `neurons`, `median_abs_error` (over neurons with an estimate),
#'   `coverage`, `usable` (share), `usable_off_2x` (share usable and
#'   more than twice or less than half the truth), `usable_coverage` (share
#'   of the usable neurons' intervals that contain the truth), and `meets`: the median
#'   error is at most 20 % with coverage at least 80 %, or at least 90 % are
#'   not usable; and no more than 10 % are usable and off by 2x. Each share
#'   of the verdict comes with its exact binomial interval at `level`
#'   (`usable_lower`/`usable_upper`, `usable_off_2x_lower`/`_upper`,
#'   `usable_coverage_lower`/`_upper`), and `judged` says what the cell's
#'   neurons show against the two targets of the verdict (at most
#'   `max_off` usable and off by 2x, a coverage among the usable of at
#'   least `min_coverage`): "fails" when an interval lies wholly on the wrong
#'   side of a target, "meets" when the shares meet both, "unclear" when a
#'   share misses a target but its interval reaches it.
#' @examples
#' \donttest{
#' v <- validate_confounds(c("ramp", "gain"), rate = 40, neurons = 3)
#' confound_summary(v)
#' }
#' @export
validate_confounds <- function(conditions = recording_conditions, rate = c(10, 40),
                               neurons = 20L, tau = 50, single_tau = 200,
                               single_length = 600000, trials = 100L,
                               trial_length = 2000, t_per_bin = 5,
                               seed = 1L, control = tessaly_control(n_sims = 0)) {
  call <- sys.call()
  conditions <- vapply(conditions, check_choice, character(1), arg = "conditions",
                       choices = recording_conditions, call = call, USE.NAMES = FALSE)
  neurons <- check_count(neurons, "neurons", lower = 1, call = call)
  seed <- check_seed(seed, call = call)
  control <- check_control(control, call = call)
  grid <- expand.grid(i = seq_len(neurons), rate = rate, condition = conditions,
                      KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  grid$true_tau <- ifelse(grid$condition == "single", single_tau, tau)
  grid$t_per_bin <- ifelse(grid$condition %in% c("bursts", "refractory"), 1, t_per_bin)
  rows <- future.apply::future_lapply(seq_len(nrow(grid)), function(r) {
    g <- grid[r, ]
    single <- g$condition == "single"
    spikes <- simulate_recording(g$condition, tau = g$true_tau, rate = g$rate,
                                 trials = if (single) 1L else trials,
                                 trial_length = if (single) single_length else trial_length,
                                 seed = seed + r - 1L)
    ctl <- control
    # a single long trial: a lag window of 20 timescales, not half the trial
    if (g$condition == "single") ctl <- do.call(tessaly_control, utils::modifyList(unclass(control), list(max_lag = 20 * g$true_tau)))
    res <- tryCatch(as.data.frame(analyse_neuron(spikes, t_per_bin = g$t_per_bin, seed = seed,
                                                 control = ctl)),
                    error = function(e) NULL)
    if (is.null(res)) {
      return(data.frame(n_spikes = nrow(spikes), tau = NA_real_, tau_lower = NA_real_,
                        tau_upper = NA_real_, usable = FALSE, flags = "analysis failed",
                        remedies = NA_character_, precise = NA, reason = "error",
                        flag_interval_at_bound = NA, stringsAsFactors = FALSE))
    }
    # every flag and the check's p-value, so that a verdict can be judged
    # flag by flag on the same neurons
    res[c("n_spikes", "tau", "tau_lower", "tau_upper", "usable", "flags", "remedies",
          intersect(c("precise", "reason", "model", "check_p", grep("^flag_", names(res), value = TRUE)),
                    names(res)))]
  }, future.packages = "tessaly", future.seed = NULL)
  # a failed analysis has none of the flag columns: they are NA there
  cols <- unique(unlist(lapply(rows, names)))
  rows <- lapply(rows, function(r) {
    r[setdiff(cols, names(r))] <- NA
    r[cols]
  })
  out <- cbind(grid[c("condition", "rate", "true_tau", "t_per_bin")], do.call(rbind, rows))
  out$covered <- out$tau_lower <= out$true_tau & out$true_tau <= out$tau_upper
  out$rel_error <- out$tau / out$true_tau - 1
  out
}

#' @rdname validate_confounds
#' @param v A table from `validate_confounds()`.
#' @param level Level of the binomial intervals.
#' @param max_off,min_coverage The targets `judged` holds the cell against.
#' @export
confound_summary <- function(v, level = 0.95, max_off = 0.1, min_coverage = 0.85) {
  key <- interaction(factor(v$condition, unique(v$condition)), v$rate, drop = TRUE, lex.order = TRUE)
  rows <- lapply(split(v, key), function(d) {
    err <- abs(d$rel_error[is.finite(d$rel_error)])
    off <- d$usable & (!is.finite(d$tau) | d$tau > 2 * d$true_tau | d$tau < d$true_tau / 2)
    out <- data.frame(condition = d$condition[1], rate = d$rate[1], neurons = nrow(d),
                      median_abs_error = if (length(err)) stats::median(err) else NA_real_,
                      coverage = mean(d$covered %in% TRUE), usable = mean(d$usable),
                      usable_off_2x = mean(off), stringsAsFactors = FALSE)
    # the promise of the verdict: coverage among the usable neurons
    out$usable_coverage <- if (any(d$usable %in% TRUE)) mean(d$covered[d$usable %in% TRUE] %in% TRUE) else NA_real_
    out$meets <- ((isTRUE(out$median_abs_error <= 0.2) && out$coverage >= 0.8) ||
                    out$usable <= 0.1) && out$usable_off_2x <= 0.1
    u <- d$usable %in% TRUE
    out <- cbind(out, share_interval(sum(u), nrow(d), level, "usable"),
                 share_interval(sum(off %in% TRUE), nrow(d), level, "usable_off_2x"),
                 share_interval(sum(d$covered[u] %in% TRUE), sum(u), level, "usable_coverage"))
    cov_lo <- out$usable_coverage_lower; cov_hi <- out$usable_coverage_upper
    out$judged <- if (out$usable_off_2x_lower > max_off || isTRUE(cov_hi < min_coverage)) "fails"
                  else if (out$usable_off_2x <= max_off && !isTRUE(out$usable_coverage < min_coverage)) "meets"
                  else "unclear"
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The exact (Clopper-Pearson) binomial interval of a share of `x` in `n`, as
# a one-row data frame with columns `<name>_lower` and `<name>_upper` (NA
# without neurons): with tens of neurons a cell, a share's sampling error is
# several points, and the interval says whether a cell misses its target.
# The percentile interval at `level` of the ratio of geometric means (usable
# `u` over all) of the timescales whose logs are `lt`, over `n_boot`
# resamples of the neurons (resamples without a usable neuron left out).
ratio_interval <- function(lt, u, level, n_boot) {
  n <- length(lt)
  ci <- c(NA_real_, NA_real_)
  if (n > 0 && any(u)) {
    i <- matrix(sample.int(n, n * n_boot, replace = TRUE), n_boot, n)
    L <- matrix(lt[i], n_boot, n)
    U <- matrix(u[i], n_boot, n)
    r <- exp(rowSums(L * U) / rowSums(U) - rowMeans(L))
    r <- r[is.finite(r)]
    if (length(r)) ci <- unname(stats::quantile(r, c(1 - level, 1 + level) / 2))
  }
  data.frame(tau_ratio_lower = ci[1], tau_ratio_upper = ci[2])
}

share_interval <- function(x, n, level, name) {
  ci <- if (n > 0) stats::binom.test(x, n, conf.level = level)$conf.int else c(NA_real_, NA_real_)
  stats::setNames(data.frame(ci[1], ci[2]), paste0(name, c("_lower", "_upper")))
}
