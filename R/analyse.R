# The default analysis from a spike table: analyse_neuron() runs data ->
# estimate -> flags -> surrogate check for one neuron; analyse_neurons()
# runs it for many neurons through `future`, with workers that may be
# restarted and a checkpoint to resume from.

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
#' bootstrap test, so a neuron with one timescale gets two at most about 5 %
#' of the time); without surrogates one timescale is fitted. Only a fast
#' term the data resolve is open to the choice: at least one bin, off the
#' search bound, and held apart from the slow one (its interval ends below
#' the slow term's); otherwise one timescale stands. Every result reports
#' one timescale, `tau`: with two it is the slower one, and `coef()`,
#' `confint()`, [tidy()] and the result's row give `tau` and also both
#' terms (`tau_fast`, `tau_slow`); the row's `model` says which model was
#' chosen.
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
#' **Spikes as given.** Spike times are kept exact: a spike at time `t` of
#' a trial starting at `s` falls in bin `floor((t - s) / t_per_bin)`,
#' whichever way the trials are given (a trial table, `trial_start` and
#' `trial_length`, a list of spike-time vectors, [read_nwb_units()]).
#' `unit_time = "s"` takes times, `t_per_bin`, trial starts and lengths in
#' seconds and analyses them as milliseconds: the result, in ms, is the one
#' of the same times given in ms. Before anything is binned the trials'
#' extents are checked against the spikes: trials far longer than all the
#' spikes (`extent_ratio`) are refused, and trials that start or end with
#' silences longer than the neuron's firing explains raise a warning naming
#' the likely cause and the flag `silent_starts` or `silent_ends` (see
#' `extent_p` in [tessaly_control()]).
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
#' interval that reaches the search bound, a bootstrap whose resamples
#' often lie far from the estimate (spread or a second mode), a fitted model
#' the model check rejects, and a shape that neither model fits. Each flag's
#' text gives its measured figure against its threshold and one next step.
#' `usable` is FALSE when any of them is raised or `tau` is missing, except
#' the flags that an applied remedy answers (the profile flag with
#' `remove_profile`, the variance and trend flags with an offset) and the
#' weak excess, which is information: with a fitted timescale it widens the
#' interval but does not bias it. Every
#' threshold is a setting of [tessaly_control()].
#'
#' **What `usable` promises.** A usable neuron's estimate and interval can
#' be trusted: among usable neurons the interval covers the true timescale
#' at its `level`, however wide it is. Width is not a reason to discard a
#' neuron: imprecision grows with the timescale and shrinks with the rate,
#' so keeping only narrow intervals would select neurons by their timescale
#' and bias a comparison of groups. The interval's width is reported as
#' `precision` (the factor it spans around `tau`) and `precise` (at most
#' `max_interval_ratio`), for users who choose to filter on it. A failure of the surrogate check is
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
    data <- spike_data(spikes, ..., control = control, call = call)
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
  tau_block <- suppressWarnings(min(est$tau, with_offset$tau, na.rm = TRUE))
  tests <- data_tests(data, tau_block)
  # trials too short for the block tests: the trial means' trend, own scatter
  if (is.na(tests[["trend"]])) tests[["count_trend"]] <- count_trend_test(data)
  p <- control$diagnostic_p
  profile <- data$n_trials > 1L && (isTRUE(control$remove_profile) ||
    (identical(control$remove_profile, "auto") && isTRUE(tests[["profile"]] < p)))
  # An offset is fitted at a looser level than the flags are raised: a
  # variance across trials that is missed biases tau, one fitted in vain
  # costs precision only
  p_offset <- control$offset_p
  offset <- isTRUE(control$offset) || (identical(control$offset, "auto") &&
    any(tests[intersect(c("variance", "trend", "count_trend"), names(tests))] < p_offset, na.rm = TRUE))
  # (not worth a fit of its own where an offset comes anyway)
  if (data$n_trials > 1L && !(offset && profile != first$remove_profile)) {
    # the covariance far beyond the timescale, on the lags as the estimate
    # will see them (the profile removed where it is to be)
    base <- est
    if (profile != first$remove_profile) {
      first$remove_profile <- profile
      first$progress <- NULL
      base <- estimate_decay(lag_input(data$counts, data$max_lag, data$mask, data$condition, first),
                             first, seed, lags)
      first$progress <- steps_control$progress
    }
    tests[["tail"]] <- tail_test(base, tau_block, control)
    if (identical(control$offset, "auto") && isTRUE(tests[["tail"]] < p_offset)) offset <- TRUE
    # that estimate is the one the remedies call for unless an offset is
    if (!offset || isTRUE(first$offset)) est <- base
  }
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
    est$count_mean <- sum(colSums(data$counts)) / sum(observed_bins(data))
    est$count_pairs <- count_lag_sums(data$counts, est$first_lag - 1L + seq_len(min(3L, est$max_lag - est$first_lag + 1L)))
  }
  # the choice of two timescales is open only to a fast term the data hold
  # apart from the slow one (see two_admissible())
  check_est <- est
  if (identical(control$model, "auto") && !two_admissible(est, chosen)) check_est$two <- NULL
  check <- surrogate_step(data, check_est, chosen, seed)
  # with surrogates the model is chosen by their test (see surrogate_step())
  if (!is.null(check$model_name) && !identical(check$model_name, est$model)) {
    est <- use_model(est, check$model_name)
  }
  remedy <- list(profile = profile, offset = offset,
                 first_lag = est$first_lag, blocks = est$blocks)
  new_tessaly_estimate(data, est, check, control, seed, tests, remedy, look = data_look(data))
}

#' Seed of one neuron in a batch
#'
#' Each neuron's surrogates are drawn from a seed derived from the batch seed
#' and the neuron's id alone, so results do not depend on the order in which
#' workers take the neurons, nor on how many workers there are.
#'
#' @param seed The batch seed (a whole number).
#' @param neuron Neuron ids (converted to text).
#' @return Whole numbers from 0 to 2^31 - 2, one per id.
#' @examples
#' neuron_seed(1, c("a", "b", 3))
#' @export
neuron_seed <- function(seed, neuron) {
  seed <- check_seed(seed, call = sys.call())
  vapply(as.character(neuron), function(id) {
    as.integer(fnv1a(sprintf("%d/%s", seed, id)) %% 2147483647)
  }, integer(1), USE.NAMES = FALSE)
}

# Identity fields of the native record that metadata columns may fill.
identity_fields <- c("recording", "type", "genotype", "sex", "hemi", "region", "age")

#' Analyse many neurons at once
#'
#' Takes one long table of spikes (a row per spike: neuron id, trial, time),
#' analyses every neuron as [analyse_neuron()] does, and returns one tidy data
#' frame with a row per neuron. The neurons are spread over the workers of
#' the current `future` plan (`future::plan(multisession)` for the cores of
#' this machine, a cluster plan for several machines); the result is the
#' same for every plan and number of workers. Progress is reported through
#' `progressr` (wrap the call in `progressr::with_progress()` to see it).
#'
#' Each neuron is built inside its worker from its rows of the table (native
#' neurons cannot travel between processes). Its bootstrap and surrogates use
#' the seed [neuron_seed()] derives from `seed` and the neuron's id. A neuron
#' whose analysis fails (no spikes, trials too short, ...) gets a row with
#' its error text in `error`, missing estimates and `usable` FALSE; whatever
#' was known before the failure (trials, trial length, rates) stays in the
#' row, and the other neurons are not affected. A failure of a neuron's
#' surrogate check keeps its estimate (`flag_check_failed`, `check_error`).
#'
#' **Nothing finished is lost.** Each neuron runs as its own task and its
#' row is kept as soon as it arrives (and appended to `checkpoint` when
#' given). A worker that dies (a crashed or killed process, a lost node)
#' costs only the neuron it was running: that neuron is run again once, and
#' if its worker dies again its row gives the cause in `error`. The plan's
#' workers are then started afresh, so the plan can be used for the next
#' batch. An interrupt (Ctrl-C) stops the workers of this machine, keeps
#' the rows finished so far in `checkpoint` and is passed on to the caller
#' as an interrupt (class `tessaly_interrupted`), so a script stops there as
#' it would on any interrupt. A caller that catches it
#' (`tryCatch(..., interrupt = function(e) e$batch)`) finds in its `batch`
#' the table of the neurons finished; the others say in `error` that they
#' were not analysed.
#'
#' Metadata (one value per neuron) come from `metadata`, a table with a
#' `neuron` column, or, when `metadata` is NULL, from the columns of `spikes`
#' other than the neuron, time and trial columns, which must then hold one
#' value per neuron. Metadata columns named `recording`, `type`, `genotype`,
#' `sex`, `hemi`, `region` or `age` are also stored in the native records.
#' Neurons listed in `metadata` without spikes in `spikes`, and rows of
#' `spikes` with a missing time (a way to list a neuron without spikes), give
#' rows with an error. Other rows with a missing time or trial are dropped
#' as [analyse_neuron()] drops them, the warning giving their count in their
#' neuron's row (`warnings`).
#'
#' @param spikes A data frame with one row per spike, or a named list of
#'   neurons (the names are the neuron ids), each a list of numeric vectors
#'   of spike times (one per trial, trial `i` the element `i`; empty vectors
#'   are trials without spikes, and count, as in [analyse_neuron()]) or a
#'   spike table with the `time` and `trial` columns. A neuron given as an
#'   empty list has no spikes: its row gives the error.
#' @param neuron,time,trial Names of the columns of `spikes` holding the
#'   neuron id, the spike time (in `unit_time`) and the trial number.
#' @param metadata NULL, or a data frame with one row per neuron and a column
#'   named as `neuron`.
#' @param trials,trial_length Number of trials and trial length (in
#'   `unit_time`; one value, or one per trial) of every neuron, when trials
#'   run on after their last spike or trials without spikes follow the last
#'   one with a spike; NULL lets each neuron's spikes set them (see
#'   [neuron_from_spikes()]). `trials` may instead be a trial table (see
#'   [analyse_neuron()]) with a `neuron` column for tables that differ by
#'   neuron; the attribute "trials" of `spikes` (as [read_nwb_units()] sets
#'   it) is used when neither is given. The default lag window is half of
#'   the (median observed) trial length.
#' @param seed Batch seed; each neuron's seed is [neuron_seed()]`(seed, id)`.
#' @param control Settings of every neuron's analysis, from
#'   [tessaly_control()].
#' @param checkpoint NULL, or the path of a file that keeps each neuron's
#'   row as soon as it is computed. A batch run again with the same file
#'   (and the same data and settings) skips the neurons already in it and
#'   returns what an uninterrupted run returns; neurons whose data changed
#'   are computed again. The file is made when missing. Each record is
#'   stored with its length and checksum: a damaged record is skipped with a
#'   warning naming the file and the record, and its neuron analysed again.
#'   A checkpoint written with other settings, another seed or another
#'   version of the package is refused.
#' @param keep_results Keep each neuron's full result (a `tessaly_estimate`
#'   of [analyse_neuron()], NULL for a neuron whose analysis failed) in the
#'   attribute "results" of the table, a list named by neuron:
#'   `attr(batch, "results")[["a"]]` gives neuron a's plots, [tidy()] and
#'   [summary()]. The results take memory (their bootstrap resamples and
#'   surrogates); without them any row can be analysed again (see
#'   [tessaly_batch]).
#' @inheritParams neuron_from_spikes
#' @return A data frame of class `tessaly_batch` (see [tessaly_batch] for
#'   its methods) with one row per neuron (every column is listed in
#'   [tessaly_columns]): `neuron` (the id), the
#'   metadata columns, then `id_num` and the identity fields of the record
#'   not given as metadata, `unit_time`, `t_per_bin`, the data (`n_trials`,
#'   `trial_length`, `n_spikes`), the rates (`lambda` per time unit,
#'   `lambda_bin` per bin, `rate` per second), the estimate (`model`, "one"
#'   or "two" timescales; `tau` in `unit_time`, the slower one of two, its
#'   interval `tau_lower` and `tau_upper` at `level`, `tau_bins`, the
#'   amplitude `A`; with two timescales `tau_fast`, `tau_slow`, their
#'   intervals `tau_fast_lower`, `tau_fast_upper`, `tau_slow_lower`,
#'   `tau_slow_upper` and amplitudes `A_fast`, `A_slow`, otherwise NA; the
#'   lag `window` the fit used and the
#'   longest window `max_lag`, both in `unit_time`, `n_boot`, `seed`, the
#'   first fitted lag `first_lag` in `unit_time`, the fitted `offset` (0
#'   without one) and the `remedies` applied, in words),
#'   `usable` (FALSE when a flag advises against trusting `tau`), one logical
#'   `flag_*` column per flag (see [analyse_neuron()]) and `flags` (the
#'   raised flags in words), the surrogate check (`n_sims` surrogates with a
#'   finite estimate, `surrogate_failed` without one, `surrogate_tau_median`
#'   and the central `level` range `surrogate_tau_lower`,
#'   `surrogate_tau_upper`, the matched `matched_tau`, `matched_tau_lower`,
#'   `matched_tau_upper` when asked for; the model check's p-value
#'   `check_p` of the chosen model, its `check_statistic` and
#'   `check_verdict` in words, `check_p_one` and `check_p_two` for the
#'   single- and two-timescale models where checked, `choice_p` of the
#'   model choice's test, `flag_check_failed`, `check_error`,
#'   `check_notes`),
#'   `warnings` and `error` (NA when the analysis ran).
#' @seealso [tessaly_columns] for the meaning of every column and flag.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' # two neurons: the example and a copy of its first 50 trials
#' spikes <- rbind(cbind(neuron = "a", raster),
#'                 cbind(neuron = "b", raster[raster$trial <= 50, ]))
#' meta <- data.frame(neuron = c("a", "b"), genotype = c("wt", "ko"))
#' res <- analyse_neurons(spikes, metadata = meta, t_per_bin = 5,
#'                        control = tessaly_control(n_sims = 0))
#' res[, c("neuron", "genotype", "rate", "tau", "tau_lower", "tau_upper", "usable")]
#' # the same neurons as a named list, each a list of per-trial spike times
#' per_trial <- function(s) split(s$time, factor(s$trial, levels = seq_len(max(s$trial))))
#' neurons <- lapply(split(spikes, spikes$neuron), per_trial)
#' analyse_neurons(neurons, metadata = meta, t_per_bin = 5,
#'                 control = tessaly_control(n_sims = 0))[, c("neuron", "tau", "usable")]
#' @export
analyse_neurons <- function(spikes, neuron = "neuron", time = "time",
                            trial = "trial", metadata = NULL,
                            unit_time = "ms", t_per_bin = 1,
                            min_trial_length = 0L, trial_start = 0L,
                            trials = NULL, trial_length = NULL,
                            seed = 1L, control = tessaly_control(),
                            checkpoint = NULL, keep_results = FALSE) {
  call <- sys.call()
  # the workers load the package while this session checks and splits the
  # spike table; collected before the first neuron is sent, or on the way
  # out when the set-up stops the batch
  warming <- start_warming()
  on.exit(collect_warming(warming))
  counts <- NULL
  if (is.list(spikes) && !is.data.frame(spikes)) {
    spikes <- batch_from_list(spikes, neuron, time, trial, call)
    # each neuron's trials are its list's elements, empty ones at the end too
    if (is.null(trials) && length(trial_length) <= 1L) counts <- attr(spikes, "trial_counts")
  }
  spikes <- check_data_frame(spikes, "spikes", call = call)
  neuron <- check_column(spikes, neuron, "spikes", "neuron", numeric = FALSE, call = call)
  time <- check_column(spikes, time, "spikes", "time", call = call)
  trial <- check_column(spikes, trial, "spikes", "trial", call = call)
  if (anyNA(spikes[[neuron]])) {
    abort_arg("spikes", sprintf("column \"%s\" (neuron ids) has missing values", neuron), call)
  }
  keep_results <- check_flag(keep_results, "keep_results", call = call)
  # A trial table (given, or attached to the spike table by read_nwb_units())
  # is split by neuron when it has a `neuron` column.
  if (is.null(trials) && is.null(trial_length) && is.data.frame(attr(spikes, "trials"))) {
    trials <- attr(spikes, "trials")
  }
  if (is_seconds(unit_time)) {
    # analysed in milliseconds, as analyse_neuron() does
    check_seconds(spikes, time, neuron_trial_key(match(spikes[[neuron]], unique(spikes[[neuron]])),
                                                 spikes[[trial]]), call)
    ms <- seconds_to_ms(spikes, time, trials, trial_start, trial_length,
                        min_trial_length, t_per_bin)
    list2env(ms, environment())
    unit_time <- "ms"
  }
  has_time <- batch_spikes_kept(spikes, neuron, time, trial, call)
  settings <- batch_settings(spikes[[time]][has_time],
                             neuron_trial_key(attr(has_time, "neuron"), spikes[[trial]])[has_time],
                             unit_time, t_per_bin, min_trial_length, trial_start,
                             trials, trial_length, control, call)
  if (keep_results) settings$keep_results <- TRUE
  seed <- check_seed(seed, call = call)
  if (!is.null(checkpoint)) {
    checkpoint <- check_checkpoint(checkpoint, checkpoint_batch(settings, seed), call = call)
  }
  table <- if (is.data.frame(trials)) check_trial_table(trials, call)

  meta <- batch_metadata(spikes, metadata, neuron, time, trial, call)
  tasks <- batch_tasks(spikes, meta, neuron, time, trial, has_time, table, seed)
  if (!is.null(counts)) {
    tasks <- lapply(tasks, function(t) {
      n <- counts[[t$key]]
      if (length(n) == 1L && !is.na(n) && n > 0) t$trials <- n
      t
    })
  }
  started <- warming
  warming <- NULL
  # a neuron's spikes predict its work: on several workers the largest start first
  rows <- run_tasks(tasks, settings, checkpoint, work = analyse_task, lost = lost_row,
                    warming = started, cost = vapply(tasks, function(t) nrow(t$spikes), integer(1)))
  interrupted <- attr(rows, "interrupted")
  results <- lapply(rows, attr, "result")
  rows <- lapply(rows, function(r) { attr(r, "result") <- NULL; r })
  out <- do.call(rbind, rows)
  out <- out[, setdiff(names(out), intersect(names(meta), identity_fields)), drop = FALSE]
  out <- cbind(meta, out)
  rownames(out) <- NULL
  if (keep_results) attr(out, "results") <- stats::setNames(results, as.character(meta[[neuron]]))
  class(out) <- c("tessaly_batch", "data.frame")
  if (!is.null(interrupted)) interrupted_batch(interrupted, out)
  out
}

# A named list of neurons as one spike table: each element (named by the
# neuron's id) a list of numeric vectors of spike times, one per trial, as
# analyse_neuron() takes them, or a spike table with the `time` and `trial`
# columns. A neuron without spikes gets a row with a missing time, which
# lists it (its row then gives the error). The number of elements of each
# neuron's list is attached as attribute "trial_counts" (NA for a table).
batch_from_list <- function(spikes, neuron, time, trial, call) {
  ids <- names(spikes)
  if (!length(spikes)) {
    abort_arg("spikes", "is an empty list: give one element per neuron, named by its id", call)
  }
  if (is.null(ids) || anyNA(ids) || !all(nzchar(ids))) {
    abort_arg("spikes", "is a list whose elements are not all named: name each neuron by its id, list(a = list(trial1, trial2, ...), b = ...)", call)
  }
  if (anyDuplicated(ids)) {
    abort_arg("spikes", sprintf("is a list that names neuron \"%s\" twice: give each neuron once",
                                ids[anyDuplicated(ids)]), call)
  }
  counts <- rep(NA_real_, length(ids))
  parts <- lapply(seq_along(ids), function(i) {
    x <- spikes[[i]]
    where <- sprintf("element \"%s\"", ids[i])
    if (is.data.frame(x)) {
      gone <- setdiff(c(time, trial), names(x))
      if (length(gone)) {
        abort_arg("spikes", sprintf("is a list whose %s is a spike table without column %s",
                                    where, paste0("\"", gone, "\"", collapse = " or ")), call)
      }
      return(data.frame(time = x[[time]], trial = x[[trial]]))
    }
    ok <- is.list(x) && all(vapply(x, function(v) is.null(v) || (is.numeric(v) && is.null(dim(v))),
                                   logical(1)))
    if (!ok) {
      abort_arg("spikes", sprintf("is a list whose %s is %s; give each neuron as a list of numeric vectors of spike times, one per trial (or as a spike table)",
                                  where, describe_value(x)), call)
    }
    counts[i] <<- length(x)
    data.frame(time = as.double(unlist(x, use.names = FALSE)), trial = rep(seq_along(x), lengths(x)))
  })
  out <- do.call(rbind, lapply(seq_along(ids), function(i) {
    f <- parts[[i]]
    if (!nrow(f)) f <- data.frame(time = NA_real_, trial = NA_real_)
    data.frame(neuron = rep(ids[i], nrow(f)), time = f$time, trial = f$trial,
               stringsAsFactors = FALSE)
  }))
  names(out) <- c(neuron, time, trial)
  attr(out, "trial_counts") <- stats::setNames(counts, ids)
  out
}

# The rows of a batch's spike table that hold a spike. Rows with a missing
# time or trial are dropped, except a neuron's rows when it has no other:
# they list a neuron without spikes. Attribute "dropped" counts the rows
# dropped of each neuron (named by its key), which its row's warnings give
# (see analyse_task()), as a single neuron's warning does (see
# drop_missing_spikes()).
# Attribute "neuron" numbers each row's neuron by its first appearance
# (attribute "ids": the neurons in that order), so that the set-up groups a
# million spikes by whole numbers, not by their ids as text.
batch_spikes_kept <- function(spikes, neuron, time, trial, call) {
  has_time <- !is.na(spikes[[time]]) & !is.na(spikes[[trial]])
  ids <- unique(spikes[[neuron]])
  index <- match(spikes[[neuron]], ids)
  listing <- !(tabulate(index[has_time], length(ids)) > 0)[index]
  dropped <- tabulate(index[!has_time & !listing], length(ids))
  names(dropped) <- as.character(ids)
  attr(has_time, "dropped") <- dropped[dropped > 0]
  attr(has_time, "neuron") <- index
  attr(has_time, "ids") <- ids
  has_time
}

# One number per row for its neuron (`index`, whole numbers from 1) and
# trial: equal exactly where both are (a missing trial is one value of its
# own, as in the ids' text).
neuron_trial_key <- function(index, trial) {
  trials <- unique(trial)
  as.double(index) * (length(trials) + 1) + match(trial, trials)
}

# Every setting of a batch, checked once, so that a bad one stops the batch
# before any work instead of failing every row. `t` are the spike times and
# `neuron_trial` their neurons' trials, for the check of the time unit.
batch_settings <- function(t, neuron_trial, unit_time, t_per_bin, min_trial_length,
                           trial_start, trials, trial_length, control, call) {
  units <- check_units(unit_time, t_per_bin, exact = TRUE, call = call)
  # Times in the wrong unit would otherwise surface later as an unrelated
  # error of each neuron (a lag window longer than its trials, or a
  # bootstrap too large for memory).
  check_time_span(t, units$unit_time, call = call, group = neuron_trial)
  settings <- list(
    unit_time = units$unit_time, t_per_bin = units$t_per_bin,
    min_trial_length = check_number(min_trial_length, "min_trial_length", lower = 0, call = call),
    trial_start = check_number(trial_start, "trial_start", call = call),
    trials = if (!is.null(trials) && !is.data.frame(trials)) check_count(trials, "trials", lower = 1, call = call),
    trial_length = if (length(trial_length) > 1L) check_trial_lengths(trial_length, trials, call)
                   else if (!is.null(trial_length)) check_number(trial_length, "trial_length", lower = 0, lower_open = TRUE, call = call),
    control = check_control(control, call = call))
  if (!is.null(settings$trial_length) && settings$min_trial_length > 0L) {
    abort_arg("trial_length", "and `min_trial_length` both set the trial length; give one of them", call)
  }
  if (!is.null(settings$trials) && !is.null(settings$trial_length)) {
    # every neuron would hold this much: refused once, not in every row
    check_trial_data_size(max(settings$trial_length), settings$trials, settings$unit_time, call)
  }
  settings
}

# Metadata of a batch: one row per neuron, from `metadata` (neurons of the
# spike table missing from it are added) or from the spike table's columns
# other than the neuron, time and trial.
batch_metadata <- function(spikes, metadata, neuron, time, trial, call) {
  spike_ids <- unique(spikes[[neuron]])
  meta_cols <- setdiff(names(spikes), c(neuron, time, trial))
  if (is.null(metadata)) {
    first <- !duplicated(spikes[[neuron]])
    for (col in meta_cols) {
      n_values <- tapply(spikes[[col]], factor(spikes[[neuron]], levels = spike_ids),
                         function(v) length(unique(v)))
      if (any(n_values > 1L)) {
        abort_arg("spikes", sprintf("column \"%s\" holds more than one value for neuron %s; metadata columns need one value per neuron (or give them in `metadata`)",
                                    col, format(spike_ids[which(n_values > 1L)[1]])), call)
      }
    }
    meta <- spikes[first, c(neuron, meta_cols), drop = FALSE]
  } else {
    metadata <- check_data_frame(metadata, "metadata", call = call)
    if (!neuron %in% names(metadata)) {
      abort_arg("metadata", sprintf("has no column \"%s\" (the neuron ids, named as in `spikes`)", neuron), call)
    }
    if (anyDuplicated(metadata[[neuron]])) {
      abort_arg("metadata", sprintf("has more than one row for neuron %s",
                                    format(metadata[[neuron]][anyDuplicated(metadata[[neuron]])])), call)
    }
    extra <- spike_ids[!spike_ids %in% metadata[[neuron]]]
    meta <- metadata
    if (length(extra)) {
      add <- meta[rep(NA_integer_, length(extra)), , drop = FALSE]
      add[[neuron]] <- extra
      meta <- rbind(meta, add)
    }
  }
  # the neuron ids come first, as the table's documentation says
  meta <- meta[c(neuron, setdiff(names(meta), neuron))]
  rownames(meta) <- NULL
  clash <- intersect(setdiff(names(meta), c(neuron, identity_fields)), result_columns())
  if (length(clash)) {
    abort_arg(if (is.null(metadata)) "spikes" else "metadata",
              sprintf("has a metadata column \"%s\" named like a result column; rename it", clash[1]), call)
  }
  meta
}

# One task per neuron of `meta`: its spikes (rows `has_time` of the table),
# identity labels, seed and trial table.
batch_tasks <- function(spikes, meta, neuron, time, trial, has_time, table, seed) {
  ids <- meta[[neuron]]
  whole <- is.numeric(ids) && all(ids == trunc(ids)) && all(abs(ids) <= .Machine$integer.max)
  id_num <- if (whole) as.integer(ids) else seq_along(ids)
  seeds <- neuron_seed(seed, ids)
  key <- as.character(ids)
  # each neuron's rows, split once by the neurons' numbers; a neuron of the
  # metadata without spikes gets none
  spike_ids <- attr(has_time, "ids")
  rows_by_index <- split(which(has_time), structure(attr(has_time, "neuron")[has_time],
                                                    levels = as.character(seq_along(spike_ids)),
                                                    class = "factor"))
  rows_of <- rows_by_index[match(ids, spike_ids)]
  rows_of[is.na(match(ids, spike_ids))] <- list(integer())
  names(rows_of) <- key
  dropped <- attr(has_time, "dropped")
  lapply(seq_along(ids), function(i) {
    labels <- lapply(intersect(identity_fields, names(meta)), function(f) {
      v <- meta[[f]][i]
      if (is.na(v)) "" else as.character(v)
    })
    names(labels) <- intersect(identity_fields, names(meta))
    r <- rows_of[[key[i]]]
    list(key = key[i], id_num = id_num[i], seed = seeds[i], labels = labels,
         dropped = if (key[i] %in% names(dropped)) as.integer(dropped[[key[i]]]) else 0L,
         trials = if (!is.null(table)) trials_of_neuron(table, ids[i]),
         spikes = data.frame(time = as.double(spikes[[time]][r]),
                             trial = as.double(spikes[[trial]][r])))
  })
}

# Runs inside a worker: builds the neuron from its spikes, analyses it and
# returns its row. An error becomes the row's error text; once the neuron is
# built its trials and rates stay in the row.
analyse_task <- function(task, settings, progress = NULL) {
  warnings <- character()
  known <- NULL
  row <- tryCatch(
    withCallingHandlers({
      if (isTRUE(task$dropped > 0L)) {
        warn_input("spikes", sprintf("has %d spike(s) with a missing time or trial; they were dropped",
                                     task$dropped))
      }
      if (!nrow(task$spikes)) stop("the neuron has no spikes")
      data <- do.call(spike_data, c(
        list(task$spikes, id = task$id_num, unit_time = settings$unit_time,
             t_per_bin = settings$t_per_bin,
             min_trial_length = settings$min_trial_length,
             trial_start = settings$trial_start, trials = task$trials %||% settings$trials,
             trial_length = settings$trial_length, control = settings$control),
        task$labels))
      known <- known_data(data)
      # the batch reports progress per neuron, not within one
      res <- analyse_data(with_window(data, settings$control, call = NULL),
                          settings$control, task$seed)
      # the neuron is named by its id in the batch, not its position
      res$neuron$label <- task$key
      out <- as.data.frame(res)
      # asked for, the whole result travels with its row
      if (isTRUE(settings$keep_results)) attr(out, "result") <- res
      out
    }, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) error_row(task, settings, conditionMessage(e), known))
  row$warnings <- if (length(warnings)) paste(unique(warnings), collapse = " | ") else NA_character_
  if (!is.null(progress)) progress(sprintf("neuron %s", task$key))
  row
}

# What the neuron's binned data tell before any estimate.
known_data <- function(data) {
  list(n_trials = as.integer(data$n_trials), trial_length = as.double(data$trial_length),
       lambda = data$lambda[["lambda"]], lambda_bin = data$lambda[["lambda_bin"]],
       rate = rate_per_second(data$lambda[["lambda"]], data$id$unit_time))
}

# A result row of a neuron whose analysis failed: every column of a result
# row, missing except the identity, what was known of the data before the
# failure (`known`: trials, trial length, spikes, rates) and the error text.
error_row <- function(task, settings, message, known = NULL) {
  label <- function(f) task$labels[[f]] %||% ""
  row <- result_prototype()
  row[] <- lapply(row, function(v) v[NA_integer_])
  row$id_num <- task$id_num
  for (f in identity_fields) row[[if (f == "recording") "recording" else f]] <- label(f)
  row$unit_time <- settings$unit_time
  row$t_per_bin <- settings$t_per_bin
  row$n_spikes <- as.double(nrow(task$spikes))
  for (f in names(known)) row[[f]] <- known[[f]]
  row$seed <- task$seed
  row$usable <- FALSE
  row$error <- message
  row
}

# Columns of a result row.
result_columns <- function() names(result_prototype())

# The row of a neuron that has no result of its own (its worker died, or
# the batch stopped first).
lost_row <- function(task, settings, message) {
  row <- error_row(task, settings, message)
  row$warnings <- NA_character_
  row
}
