# The settings of the default analysis: tessaly_control() with every
# setting and threshold and its default, and the checks that re-validate a
# control object wherever one is used.

#' Settings of the default analysis
#'
#' One object holds every setting and threshold of [analyse_neuron()] and
#' [analyse_neurons()]; the defaults are defined here and nowhere else. The
#' defaults of the thresholds were chosen on the validation grid of simulated
#' neurons (see `vignette("validation", package = "tessaly")`).
#'
#' @param window How many lags the fit uses: "adaptive" (the default) fits
#'   once on the longest window, then again on about `window_taus` times the
#'   first estimate, never beyond the longest window; "longest" always fits
#'   the longest window.
#' @param max_lag Longest lag window in `unit_time`; NULL takes half the
#'   trial, at most `window_cap` seconds. Lags are whole bins; lags up to and
#'   including `max_lag` are used.
#' @param window_taus Length of the adaptive window, in estimated timescales.
#' @param fit_taus Length of the window of the single-timescale estimate, in
#'   its timescales: within the adaptive window, the single timescale is
#'   fitted again over about `fit_taus` timescales of that fit from the
#'   first fitted lag (at least `min_window` lags), and so is every
#'   bootstrap resample. The two-timescale fit, the model check and the
#'   flags keep the adaptive window. The autocovariance's errors at
#'   neighbouring lags are strongly correlated and the long lags carry
#'   little information on tau, so a shorter fit is more precise: on
#'   stationary neurons with 16,000 spikes the variance of log tau of a
#'   timescale of 150 ms in trials of 2 s fell by a third against a fit over
#'   five timescales (see `vignette("validation", package = "tessaly")`).
#'   Only where the data place that window reliably: the single timescale
#'   on the adaptive window spreads by at most `fit_spread` on the log scale
#'   over a grouped jackknife of the trials (`fit_groups` groups, trial j in
#'   group j modulo their number, each group left out in turn; a function
#'   of the data alone, so that the estimate does not depend on the
#'   bootstrap's seed). On
#'   sparse neurons the window of a noisy first fit adds an error of its
#'   own, and the shorter fit loses more than it gains (on the validation's
#'   recordings at 10 spikes/s, where that spread is mostly above 0.2).
#'   Not used with a fitted offset (which the long lags tell apart from the
#'   decay) or a removed rate profile (whose residuals keep some of it at
#'   the short lags), with `window = "longest"` or on a single trial (a
#'   block bootstrap then keeps the estimate's lags); `Inf` fits the whole
#'   adaptive window.
#' @param fit_spread,fit_groups See `fit_taus`.
#' @param level Level of the bootstrap interval (between 0 and 1).
#' @param n_boot Number of trial bootstrap resamples (0 for none, then no
#'   interval).
#' @param n_sims Number of surrogate neurons of the model check (0 for none).
#' @param match Also calibrate tau by matching surrogates over a grid of model
#'   timescales (slower; see Details of [analyse_neuron()]).
#' @param min_spikes,min_trials Below these numbers of spikes or trials the
#'   estimate is flagged as resting on too little data. Spikes that come in
#'   clusters at the lags the fit leaves out (bursts; see `first_lag`)
#'   count as their clusters: the spikes over the Fano factor of the counts
#'   in windows of those lags.
#' @param remove_profile Remove the trial-locked rate profile (the PSTH)
#'   before the autocovariance: each trial less the mean of the other trials
#'   at the same time in the trial (of the same condition, when the trial
#'   table has a `condition` column). Leaving the trial out keeps the
#'   estimate unbiased on stationary neurons. Use it for task-locked rates:
#'   stimulus-aligned windows, rate ramps, locked oscillations. "auto" (the
#'   default) removes it when the data show a trial-locked profile beyond
#'   chance (see `diagnostic_p`); TRUE always, FALSE never.
#' @param offset Fit a free constant beside the decay, `A exp(-k / tau) + c`:
#'   absorbs the covariance that trial-to-trial changes of the rate (gain,
#'   drift across the session) add at every lag, at the price of a noisier
#'   `tau` on sparse neurons. "auto" (the default) fits it when the data show
#'   trial-to-trial rate variance or a trend across trials beyond chance
#'   (see `diagnostic_p`); TRUE always, FALSE never.
#' @param first_lag Shortest lag fitted, in `unit_time`: lags below it are
#'   left out (bursts and refractoriness shape the shortest lags). NULL
#'   chooses it from the data: from the first lag on, as long as the first
#'   fitted lags depart from the fitted decay beyond their bootstrap spread,
#'   the fit starts after them, up to `max_first_lag`.
#' @param max_first_lag Longest first lag the data may choose, in
#'   `unit_time`.
#' @param diagnostic_p Level of the diagnostic tests of the data (a
#'   trial-locked rate profile, trial-to-trial rate variance, a trend across
#'   trials, short lags departing from the decay): each is raised when its
#'   p-value is below this.
#' @param block_taus,min_blocks A single trial gets an interval from a block
#'   bootstrap: the trial is cut into segments of `block_taus` estimated
#'   timescales (at least twice the fit window), resampled as trials, when
#'   there are at least `min_blocks` of them.
#' @param window_cap Longest default lag window, in seconds (when `max_lag`
#'   is NULL and the time unit has a length): a long single trial is not
#'   searched over half its length, where slow drifts would dominate the fit.
#' @param min_window Shortest adaptive window, in lags.
#' @param tau_lower Shortest timescale searched, in bins.
#' @param tau_upper Longest timescale searched, in longest windows: the
#'   search bound is `tau_upper` times the longest window.
#' @param max_tau_window `tau` longer than this many longest windows is
#'   flagged (`tau_beyond_window`): the window does not resolve its decay.
#' @param model The decay model: "auto" (the default) fits one and two
#'   timescales and chooses between them by a test on the surrogates: two
#'   timescales are chosen when their gain in fit on the neuron is larger
#'   than on all but the share `two_alpha` of surrogates of the
#'   single-timescale fit. Without surrogates (`n_sims = 0`) "auto" fits one
#'   timescale. "one" or "two" fit only that model.
#' @param two_alpha Level of the model choice's test.
#' @param choice_taus The gain of two timescales over one that the model
#'   choice tests (and the model check of one timescale weighs) is measured
#'   on the lags from the first lag over this many single timescales (within
#'   the fit window): a fast second component shows there, while the long
#'   tail of the window mostly adds noise that a slow second term can follow.
#' @param min_tau_ratio Two timescales closer than this ratio are not
#'   searched (they cannot be told apart).
#' @param max_interval_ratio A result is `precise` when its interval spans
#'   at most this factor around the estimate (upper end at most this many
#'   times the estimate, lower end at least its inverse). Precision is shown,
#'   not used to discard: a wide interval that holds the truth at its level
#'   leaves the neuron `usable`. An interval that reaches the search bound
#'   is flagged (`interval_at_bound`) and makes the neuron not usable.
#' @param boot_factor,max_boot_off The bootstrap is flagged unstable
#'   (`unstable_bootstrap`) when more than the share `max_boot_off` of the
#'   resampled timescales lie farther from the estimate, on the log scale,
#'   than `boot_factor` times the reach of the interval the bulk of them
#'   gives (the normal quantile of `level` times their log spread read off
#'   their quartiles): a second mode or tails the interval does not
#'   describe. A wide but orderly spread is imprecision (see `precise`),
#'   not instability.
#' @param check_alpha Level of the model check: the fitted model is rejected
#'   (`poor_fit`) when the surrogates' shape discrepancy reaches the neuron's
#'   in at most this share of them. A single timescale is also judged by the
#'   gain of a second one (see `choice_taus`): its check takes the smaller of
#'   the two surrogate p-values, itself calibrated on the surrogates, so
#'   that the level holds for the pair. The surrogates' bins hold 0 or 1
#'   spike; where the neuron's bins hold more, their lagged products vary
#'   more, and the surrogates' figures are scaled up by that ratio.
#' @param refractory_lags,refractory_alpha The first `refractory_lags` lags
#'   are tested for products below the offset, each at `refractory_alpha`
#'   divided by their number (`refractory`).
#' @param excess_z The excess summed over about three timescales must lie
#'   more than `excess_z` bootstrap standard deviations above zero
#'   (otherwise `no_excess`).
#' @param oscillation_blocks,oscillation_alpha,oscillation_changes The
#'   excess is summed in at most `oscillation_blocks` blocks of lags; blocks
#'   away from zero at `oscillation_alpha` (divided by the number of blocks)
#'   that change sign at least `oscillation_changes` times raise
#'   `oscillation`.
#' @param interval How the bootstrap gives the timescales' intervals.
#'   "robust": every resample is fitted on the estimate's window, and the
#'   interval is the estimate times and divided by `exp(t s)`, with `s` the
#'   spread of the resampled log timescales read off their quartiles
#'   (interquartile range / 1.349) times `interval_scale`, and `t` the
#'   quantile of `level` of Student's t with `2 / s^2` degrees of freedom
#'   (`s` before the scale): resamples whose fit fails far out do not widen
#'   it. "percentile": every
#'   resample places its own window, and the interval is the central
#'   `level` range of the resampled timescales. "auto" (the default) is
#'   "robust" with at least `min_spikes` spikes and "percentile" below,
#'   where the window itself is uncertain. Amplitudes always get
#'   percentile intervals.
#' @param interval_scale Factor on the spread of the "robust" interval. The
#'   resamples keep the estimate's window, first lag and remedies, and the
#'   spread they show is read at the estimate: it is smaller where the
#'   estimate came out low, so that the estimate's own errors have longer
#'   tails than the resamples'. The t quantile accounts for those tails: a
#'   log spread `s` is what about `2 / s^2` independent stretches of decay
#'   give, and the tails are long where they are few (a factor of 1.04 on the
#'   normal quantile at `s = 0.3`) and vanish on large data. On the
#'   validation grid 90 % intervals then cover the truth about 90 % of the
#'   time with 10^3 spikes or more (see `vignette("validation", package =
#'   "tessaly")`); a factor above 1 widens them further.
#' @param check_bins Most bins (trials times bins per trial) a surrogate of
#'   the model check holds. A larger neuron is checked on smaller
#'   surrogates: fewer trials, spread evenly over its trials, or, for a
#'   single trial (or one trial's worth left), a shorter stretch of at least
#'   50 fit windows, fitted on the same lags. The noise of the lagged
#'   products falls as the observed bins grow, so each surrogate's shape
#'   discrepancy and two-timescale gain are scaled by its observed bins over
#'   the neuron's: they then stand for surrogates of the neuron's size.
#'   Drawing and analysing full-size surrogates of a long recording would
#'   cost minutes per neuron (an hour at 1 ms bins is 3.6 million bins per
#'   surrogate) for the same verdict. `Inf` draws them at full size.
#' @param extent_ratio,extent_p,extent_gap,extent_share Checks of the
#'   trials' extents,
#'   made on the spike times before anything is binned. Trials more than
#'   `extent_ratio` times longer than the span of all spikes are refused (a
#'   trial start or length on another clock than the spikes). A trial's
#'   silence before its first spike (or after its last) is long when a
#'   stationary neuron with its spikes, counted net of their clustering,
#'   leaves one as long with a probability below `extent_p` and it lasts at
#'   least a share `extent_gap` of the trial; starts (or
#'   ends) are flagged (`silent_starts`, `silent_ends`) when more trials
#'   have long silences than chance gives (at `diagnostic_p`) and at least a
#'   share `extent_share` of them. On 500 simulated stationary neurons
#'   neither flag was raised, nor on 400 with bursts, refractoriness, gain,
#'   drift or a locked rate; on a rate rising eightfold over the first 300
#'   ms of each trial `silent_starts` was raised for about 10 % (mostly in
#'   trials of 0.5 to 1 s).
#' @param check_exceed The model check is a sequential test (Besag and
#'   Clifford, 1991): surrogates are drawn until `check_exceed` of them reach
#'   the neuron's figure, in each p-value that decides something (for one
#'   timescale the shape discrepancy and the gain of a second combined, and
#'   the gain where it chooses the model; the shape discrepancy alone for
#'   two timescales, or where the gain has no figure), or until `n_sims`
#'   are drawn. A p-value stopped at the l-th
#'   surrogate is `check_exceed / l`; one that never stops is the usual
#'   `(g + 1) / (n_sims + 1)` of the g surrogates reaching the neuron's
#'   figure. Either way the test keeps its level: under the model the
#'   chance of a p-value at most x is x at every value it takes (at most x
#'   for the combined one). A neuron the model fits well is usually decided
#'   after a few dozen surrogates, one it does not is checked on all of
#'   them. NULL (the default) takes the fewest that decide at the check's
#'   and the model choice's levels, `ceiling(max(check_alpha, two_alpha) *
#'   n_sims)` (5 of 100): a stopped p-value is then at least both levels,
#'   so every rejection and model choice is the one all `n_sims`
#'   surrogates give, and only p-values above the levels are coarser. A
#'   larger number gives finer p-values above the levels at more
#'   surrogates; `Inf` draws all `n_sims`. Not with `match`, whose
#'   calibration needs every surrogate. The p-values of figures that decide
#'   nothing (the check's `p_shape` and `p_gain`) are given where the
#'   surrogates drawn make them exact, NA otherwise.
#' @param check_block Most surrogates of the model check drawn and analysed
#'   together: their fits are made in one vectorised call, and the stopping
#'   rule is then applied to each of them in turn, so the result does not
#'   depend on it (only the time and memory do). Each block holds at least
#'   as many surrogates as the deciding figure furthest from its count still
#'   lacks (`check_exceed` at first) and about half what the counts so far
#'   predict, so that few are drawn past the stop.
#' @param tail_taus A rate varying from trial to trial (gain, drift) adds
#'   the same covariance at every lag within a trial. Beside the test of the
#'   trial means (see `diagnostic_p`), the excess averaged over the lags
#'   from `tail_taus` timescales to the window is tested against its spread
#'   over the trial resamples; below `diagnostic_p` it raises
#'   `rate_variance`, and below `offset_p` (with `offset = "auto"`) an
#'   offset is fitted. It
#'   needs no blocks of ten timescales within a trial, so it keeps its power
#'   on short trials and sparse neurons.
#' @param offset_p With `offset = "auto"`, the offset is fitted when the
#'   test of the trial means, the trend or the test of the covariance beyond
#'   `tail_taus` timescales falls below this level: looser than
#'   `diagnostic_p`, at which the flags are raised, because a variance
#'   across trials left unanswered biases `tau` while an offset fitted in
#'   vain only costs precision.
#' @return An object of class `tessaly_control`, a named list.
#' @examples
#' tessaly_control(level = 0.95, n_sims = 0)
#' # a recording with task-locked rates and trial-to-trial gain
#' tessaly_control(remove_profile = TRUE, offset = TRUE)
#' @export
tessaly_control <- function(window = "adaptive", max_lag = NULL,
                            window_taus = 5, level = 0.9, n_boot = 200L,
                            n_sims = 100L, match = FALSE, min_spikes = 1000,
                            min_trials = 10L, remove_profile = "auto",
                            offset = "auto", first_lag = NULL,
                            max_first_lag = 25, diagnostic_p = 0.001,
                            block_taus = 20, min_blocks = 8L,
                            window_cap = 10, min_window = 10L, tau_lower = 0.1,
                            tau_upper = 10, max_tau_window = 1, model = "auto",
                            two_alpha = 0.05, choice_taus = 2.5, min_tau_ratio = 3,
                            max_interval_ratio = 1.45, boot_factor = 2,
                            max_boot_off = 0.1, check_alpha = 0.05,
                            refractory_lags = 3L, refractory_alpha = 0.01,
                            excess_z = 2, oscillation_blocks = 50L,
                            oscillation_alpha = 0.01, oscillation_changes = 2L,
                            interval = "auto", interval_scale = 1,
                            check_bins = 5e5, extent_ratio = 100,
                            extent_p = 0.01, extent_gap = 0.2, extent_share = 0.1,
                            check_exceed = NULL, check_block = 10L,
                            tail_taus = 5, offset_p = 0.01, fit_taus = 2,
                            fit_spread = 0.15, fit_groups = 20L) {
  call <- sys.call()
  share <- function(x, arg) {
    x <- check_number(x, arg, lower = 0, lower_open = TRUE, call = call)
    if (x >= 1) abort_arg(arg, sprintf("must be below 1, not %s", format(x)), call)
    x
  }
  structure(list(
    window = check_choice(window, "window", c("adaptive", "longest"), call = call),
    max_lag = if (is.null(max_lag)) NULL else check_number(max_lag, "max_lag", lower = 0, lower_open = TRUE, call = call),
    window_taus = check_number(window_taus, "window_taus", lower = 1, call = call),
    level = check_level(level, call = call),
    n_boot = check_count(n_boot, "n_boot", call = call),
    n_sims = check_count(n_sims, "n_sims", call = call),
    match = check_flag(match, "match", call = call),
    min_spikes = check_number(min_spikes, "min_spikes", lower = 0, call = call),
    min_trials = check_count(min_trials, "min_trials", lower = 1, call = call),
    remove_profile = if (identical(remove_profile, "auto")) "auto" else check_flag(remove_profile, "remove_profile", call = call),
    offset = if (identical(offset, "auto")) "auto" else check_flag(offset, "offset", call = call),
    first_lag = if (is.null(first_lag)) NULL else check_number(first_lag, "first_lag", lower = 0, lower_open = TRUE, call = call),
    max_first_lag = check_number(max_first_lag, "max_first_lag", lower = 0, lower_open = TRUE, call = call),
    diagnostic_p = check_level(diagnostic_p, "diagnostic_p", call = call),
    block_taus = check_number(block_taus, "block_taus", lower = 2, call = call),
    min_blocks = check_count(min_blocks, "min_blocks", lower = 2, call = call),
    window_cap = check_number(window_cap, "window_cap", lower = 0, lower_open = TRUE, call = call),
    min_window = check_count(min_window, "min_window", lower = 1, call = call),
    tau_lower = check_number(tau_lower, "tau_lower", lower = 0, lower_open = TRUE, call = call),
    tau_upper = check_number(tau_upper, "tau_upper", lower = 1, call = call),
    max_tau_window = check_number(max_tau_window, "max_tau_window", lower = 0, lower_open = TRUE, call = call),
    model = check_choice(model, "model", c("auto", "one", "two"), call = call),
    two_alpha = share(two_alpha, "two_alpha"),
    choice_taus = check_number(choice_taus, "choice_taus", lower = 0, lower_open = TRUE, call = call),
    min_tau_ratio = check_number(min_tau_ratio, "min_tau_ratio", lower = 1, lower_open = TRUE, call = call),
    max_interval_ratio = check_number(max_interval_ratio, "max_interval_ratio", lower = 1, lower_open = TRUE, call = call),
    boot_factor = check_number(boot_factor, "boot_factor", lower = 1, lower_open = TRUE, call = call),
    max_boot_off = share(max_boot_off, "max_boot_off"),
    check_alpha = share(check_alpha, "check_alpha"),
    refractory_lags = check_count(refractory_lags, "refractory_lags", lower = 1, call = call),
    refractory_alpha = share(refractory_alpha, "refractory_alpha"),
    excess_z = check_number(excess_z, "excess_z", lower = 0, call = call),
    oscillation_blocks = check_count(oscillation_blocks, "oscillation_blocks", lower = 2, call = call),
    oscillation_alpha = share(oscillation_alpha, "oscillation_alpha"),
    oscillation_changes = check_count(oscillation_changes, "oscillation_changes", lower = 1, call = call),
    interval = check_choice(interval, "interval", c("auto", "robust", "percentile"), call = call),
    interval_scale = check_number(interval_scale, "interval_scale", lower = 0, lower_open = TRUE, call = call),
    check_bins = if (identical(check_bins, Inf)) Inf else check_number(check_bins, "check_bins", lower = 1000, call = call),
    extent_ratio = check_number(extent_ratio, "extent_ratio", lower = 1, lower_open = TRUE, call = call),
    extent_p = share(extent_p, "extent_p"),
    extent_gap = share(extent_gap, "extent_gap"),
    extent_share = share(extent_share, "extent_share"),
    # the model check's sequential test and its blocks of surrogates
    check_exceed = if (is.null(check_exceed) || identical(check_exceed, Inf)) check_exceed else check_count(check_exceed, "check_exceed", lower = 1, call = call),
    check_block = check_count(check_block, "check_block", lower = 1, call = call),
    # the verdict's tests of the data
    tail_taus = check_number(tail_taus, "tail_taus", lower = 1, call = call),
    offset_p = check_level(offset_p, "offset_p", call = call),
    # the window of the single-timescale estimate
    fit_taus = if (identical(fit_taus, Inf)) Inf else check_number(fit_taus, "fit_taus", lower = 1, call = call),
    fit_spread = if (identical(fit_spread, Inf)) Inf else check_number(fit_spread, "fit_spread", lower = 0, call = call),
    fit_groups = check_count(fit_groups, "fit_groups", lower = 2, call = call)),
    class = "tessaly_control")
}

check_level <- function(level, arg = "level", call = sys.call(-1)) {
  level <- check_number(level, arg, lower = 0, lower_open = TRUE, call = call)
  if (level >= 1) abort_arg(arg, sprintf("must be below 1, not %s", format(level)), call)
  level
}

# A settings object is checked wherever it is used by building it again
# from its fields: a hand-edited field (or one missing, or NA) gets the
# constructor's own message, and every setting the constructor checks is
# covered. Fields the constructor does not know are refused (a misspelt
# name would otherwise be ignored); fields an older object lacks take their
# defaults. The condition is re-signalled with the caller's call.
check_control <- function(control, call = sys.call(-1)) {
  if (!inherits(control, "tessaly_control") || !is.list(control)) {
    abort_arg("control", sprintf("must come from tessaly_control(), not %s",
                                 describe_value(control)), call)
  }
  fields <- unclass(control)
  unknown <- setdiff(names(fields), names(formals(tessaly_control)))
  if (length(unknown) || is.null(names(fields)) || any(!nzchar(names(fields)))) {
    abort_arg("control", sprintf("has fields that tessaly_control() does not know (%s); make it with tessaly_control()",
                                 paste0("\"", unknown, "\"", collapse = ", ")), call)
  }
  tryCatch(do.call(tessaly_control, fields),
           tessaly_bad_argument = function(e) {
             e$call <- call
             stop(e)
           })
}
