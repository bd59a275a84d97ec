# The help page of the result columns and flags (documentation only).

#' Columns of a result row and of a batch table
#'
#' The columns of [as.data.frame()] on a result of [analyse_neuron()], and of
#' the table of [analyse_neurons()] (one row per neuron, the same columns
#' after the neuron id and its metadata, with `warnings` added). Times are in
#' the neuron's `unit_time`; settings and thresholds named below are
#' arguments of [tessaly_control()], with their defaults in brackets.
#'
#' @section Identity and data:
#' \describe{
#'   \item{`neuron`}{(batch only) the neuron's id, named as the `neuron`
#'     argument, followed by the metadata columns.}
#'   \item{`id_num`}{the neuron's numeric id.}
#'   \item{`recording`, `type`, `genotype`, `sex`, `hemi`, `region`, `age`}{
#'     identity fields of the neuron ("" when not given).}
#'   \item{`unit_time`}{unit of every time ("ms", "us" or "bin").}
#'   \item{`t_per_bin`}{bin width, in `unit_time`.}
#'   \item{`n_trials`}{number of trials.}
#'   \item{`trial_length`}{mean observed trial length.}
#'   \item{`n_spikes`}{number of spikes analysed.}
#'   \item{`lambda`, `lambda_bin`, `rate`}{the firing rate: spikes per time
#'     unit, per bin and per second.}
#' }
#'
#' @section Estimate and interval:
#' \describe{
#'   \item{`model`}{"one" or "two" timescales (chosen by `model`, with
#'     `two_alpha` \[`r formals(tessaly_control)$two_alpha`\] and `min_tau_ratio` \[`r formals(tessaly_control)$min_tau_ratio`\]).}
#'   \item{`tau`}{the timescale (the slower one of two); NA without an
#'     estimate.}
#'   \item{`tau_lower`, `tau_upper`}{its bootstrap interval at `level`.}
#'   \item{`level`}{the interval's level (`level` \[`r formals(tessaly_control)$level`\]).}
#'   \item{`interval`}{how the intervals were made: "robust" or
#'     "percentile" (`interval` \[`r formals(tessaly_control)$interval`\]; amplitudes always get
#'     percentile intervals), from a "trial bootstrap" or, for a single
#'     trial, a "block bootstrap" (`block_taus`, `min_blocks`); "none"
#'     without a bootstrap (`n_boot` = 0, or a single trial too short for
#'     blocks).}
#'   \item{`tau_bins`}{`tau` in bins.}
#'   \item{`A`}{the fitted amplitude of the decay (squared counts per bin).}
#'   \item{`tau_fast`, `tau_fast_lower`, `tau_fast_upper`, `A_fast`,
#'     `tau_slow`, `tau_slow_lower`, `tau_slow_upper`, `A_slow`}{with two
#'     timescales, each one with its interval and amplitude; NA otherwise.}
#'   \item{`window`}{the last lag the fit used.}
#'   \item{`max_lag`}{the longest window (`max_lag`, else half the trial).}
#'   \item{`n_boot`}{bootstrap resamples drawn (`n_boot` \[`r formals(tessaly_control)$n_boot`\]).}
#'   \item{`seed`}{the seed of the bootstrap and the surrogates.}
#'   \item{`first_lag`}{the first lag the fit used (`first_lag`, else chosen
#'     by the data up to `max_first_lag` \[`r formals(tessaly_control)$max_first_lag`\] bins).}
#'   \item{`offset`}{the fitted constant offset (0 without one).}
#'   \item{`remedies`}{the remedies applied, in words.}
#'   \item{`usable`}{TRUE when nothing suggests that the estimate or its
#'     interval is biased: no flag that feeds the verdict is raised (the
#'     data, the fit, an interval at the search bound, the model check) and
#'     `tau` is there. The promise: among usable neurons the interval covers
#'     the true timescale at its `level`, whatever its width. Width alone
#'     never makes a neuron unusable (see `precise`): discarding imprecise
#'     neurons would select them by their timescale.}
#'   \item{`precision`}{the factor the interval spans around `tau`: the
#'     larger of `tau_upper / tau` and `tau / tau_lower` (NA without an
#'     interval). About four times the spikes halve its logarithm.}
#'   \item{`precise`}{`precision` is at most `max_interval_ratio`
#'     \[`r formals(tessaly_control)$max_interval_ratio`\]: filter on it
#'     deliberately, knowing that it favours short timescales and high
#'     rates.}
#'   \item{`reason`}{the first raised flag that makes the neuron not usable
#'     (its name, as in the `flag_` columns), "" when usable.}
#' }
#'
#' @section Flags:
#' Each `flag_*` column is TRUE when the flag is raised, FALSE when it is
#' not and NA when it could not be tested (no bootstrap, no check). Every
#' flag but `flag_check_failed` and `flag_no_excess` makes `usable` FALSE,
#' except `flag_locked_profile` when the profile was removed and
#' `flag_rate_variance` and `flag_trial_trend` when an offset was fitted (the
#' remedy answers them). `flag_no_excess` is information: a weak excess with
#' a fitted timescale gives a wide interval, not a biased one (without a
#' fitted timescale the neuron is not usable anyway).
#' \describe{
#'   \item{`flag_few_spikes`}{fewer spikes than `min_spikes` \[`r formals(tessaly_control)$min_spikes`\];
#'     spikes that come in clusters (bursts) at the lags the fit leaves out
#'     count as their clusters: the spikes over the Fano factor of the counts
#'     in windows of those lags.}
#'   \item{`flag_few_trials`}{more than one trial but fewer than `min_trials`
#'     \[`r formals(tessaly_control)$min_trials`\].}
#'   \item{`flag_single_trial`}{a single trial too short for a block
#'     bootstrap (at least `min_blocks` \[`r formals(tessaly_control)$min_blocks`\] blocks of `block_taus` \[`r formals(tessaly_control)$block_taus`\]
#'     timescales): no interval.}
#'   \item{`flag_no_excess`}{no timescale fitted, or the autocovariance's
#'     excess summed over about three timescales is under `excess_z` \[`r formals(tessaly_control)$excess_z`\]
#'     bootstrap standard deviations: the timescale is weakly determined
#'     (information; it does not make the neuron unusable). A neuron without
#'     any correlation is flagged so too, mostly with a wide interval: filter
#'     on the flag to keep only clearly determined timescales, knowing that
#'     this drops short timescales at low spike counts.}
#'   \item{`flag_refractory`}{the first `refractory_lags` \[`r formals(tessaly_control)$refractory_lags`\] fitted lags
#'     lie below the offset (test at `refractory_alpha` \[`r formals(tessaly_control)$refractory_alpha`\]):
#'     refractoriness, not an exponential decay.}
#'   \item{`flag_oscillation`}{the excess, summed in `oscillation_blocks`
#'     \[`r formals(tessaly_control)$oscillation_blocks`\] blocks of lags, changes sign at least `oscillation_changes`
#'     \[`r formals(tessaly_control)$oscillation_changes`\] times between blocks clearly away from zero (at
#'     `oscillation_alpha` \[`r formals(tessaly_control)$oscillation_alpha`\]): oscillation or regular firing.}
#'   \item{`flag_tau_below_bin`}{`tau` is shorter than one bin.}
#'   \item{`flag_tau_beyond_window`}{`tau` is longer than `max_tau_window`
#'     \[`r formals(tessaly_control)$max_tau_window`\] times the window, or the slower of two timescales is at its
#'     search bound.}
#'   \item{`flag_locked_profile`}{the rate follows a profile locked to the
#'     trial start (test at `diagnostic_p` \[`r formals(tessaly_control)$diagnostic_p`\]); answered by
#'     `remove_profile`.}
#'   \item{`flag_rate_variance`}{the rate varies from trial to trial beyond
#'     chance (test at `diagnostic_p`): the trial means scatter more than
#'     the counts within trials, or the autocovariance stays above zero
#'     beyond `tail_taus` \[`r formals(tessaly_control)$tail_taus`\] timescales; answered by `offset`
#'     (fitted from `offset_p` \[`r formals(tessaly_control)$offset_p`\]).}
#'   \item{`flag_trial_trend`}{the rate drifts across trials (test at
#'     `diagnostic_p`): the trial means net of the within-trial scatter, or,
#'     in trials shorter than twenty timescales, the trial means against
#'     their own scatter (which holds whatever the timescale); answered by
#'     `offset`.}
#'   \item{`flag_short_lags`}{the shortest fitted lags depart from the decay
#'     (bursts, refractoriness); set a later `first_lag`.}
#'   \item{`flag_interval_at_bound`}{the interval's upper end reaches the
#'     search bound (`tau_upper` \[`r formals(tessaly_control)$tau_upper`\] windows): the data set no
#'     upper limit on `tau`.}
#'   \item{`flag_unstable_bootstrap`}{more than a share `max_boot_off`
#'     \[`r formals(tessaly_control)$max_boot_off`\] of the resampled timescales lie farther from the estimate
#'     than `boot_factor` \[`r formals(tessaly_control)$boot_factor`\] times the reach of the interval their
#'     bulk gives (a second mode or heavy tails; a wide, orderly spread is
#'     imprecision, not instability).}
#'   \item{`flag_poor_fit`}{the model check (`n_sims` \[`r formals(tessaly_control)$n_sims`\] surrogates)
#'     rejects the fitted model at `check_alpha` \[`r formals(tessaly_control)$check_alpha`\].}
#'   \item{`flag_no_model_fits`}{neither one nor two timescales pass the
#'     model check at `check_alpha`.}
#'   \item{`flag_check_failed`}{the surrogate check failed (see
#'     `check_error`); the estimate and `usable` stand.}
#'   \item{`flag_silent_starts`, `flag_silent_ends`}{more trials than chance
#'     gives start (end) with a silence that the neuron's firing does not
#'     explain, at least a share `extent_gap` \[`r formals(tessaly_control)$extent_gap`\] of the trial
#'     (see `extent_p` in [tessaly_control()]): times on the session clock
#'     or a wrong trial start; unequal trials given one length or a stray
#'     spike. Checked on the spike times before anything is binned.}
#'   \item{`flags`}{the raised flags in words, separated by "; ": each
#'     gives the measured figure against its threshold (the setting named)
#'     and one next step.}
#' }
#'
#' @section Surrogate and model check:
#' \describe{
#'   \item{`n_sims`}{surrogates with a finite estimate.}
#'   \item{`surrogate_failed`}{surrogates without one.}
#'   \item{`surrogate_tau_median`, `surrogate_tau_lower`,
#'     `surrogate_tau_upper`}{median and central `level` range of the
#'     surrogates' timescales (they come from the fitted model: a check of
#'     the method, not an interval of the neuron).}
#'   \item{`matched_tau`, `matched_tau_lower`, `matched_tau_upper`}{with
#'     `match = TRUE`, the model timescale whose surrogates' median equals
#'     the neuron's estimate, and its range; NA otherwise.}
#'   \item{`check_p`, `check_statistic`}{the model check's p-value for the
#'     chosen model and its discrepancy.}
#'   \item{`check_p_one`, `check_p_two`}{the p-values of the one- and
#'     two-timescale models, where checked.}
#'   \item{`choice_p`}{the p-value of the test that chose the model.}
#'   \item{`check_verdict`}{the check's verdict in words.}
#'   \item{`check_error`}{the check's error message when it failed.}
#'   \item{`check_notes`}{notes on the check, separated by "; ".}
#' }
#'
#' @section Messages:
#' \describe{
#'   \item{`warnings`}{(batch only) the warnings of the neuron's analysis,
#'     separated by " | ".}
#'   \item{`error`}{NA when the analysis ran; else why the neuron has no
#'     estimate (its row keeps what was known before the failure).}
#' }
#' @seealso [analyse_neuron()], [analyse_neurons()], [tessaly_control()],
#'   [tessaly_batch].
#' @name tessaly_columns
NULL
