# Building neurons from R data, and the R-side record of which analysis
# settings produced what the native record holds.
#
# The native record stores results but not the settings behind them (which
# max_lag, bin_count_action and raw gave its autocorrelation, which starting
# values its fit used). The steps of this layer keep that in a small list,
# `.tessaly`, inside the object's own environment, so that later steps can
# reuse a result only when it was made with the settings they need.

time_units <- c("ms", "us", "bin")

neuron_state <- function(n) {
  env <- as.environment(n)
  if (exists(".tessaly", envir = env, inherits = FALSE)) {
    get(".tessaly", envir = env, inherits = FALSE)
  } else {
    list()
  }
}

set_neuron_state <- function(n, ...) {
  state <- utils::modifyList(neuron_state(n), list(...), keep.null = TRUE)
  assign(".tessaly", state, envir = as.environment(n))
  invisible(n)
}

# Checks the units of a new neuron: one row of trial data per `unit_time`, bins
# of `t_per_bin` whole units. Fractional or sub-unit bins would make the
# native binning drop or repeat rows, so they are refused here. With
# `exact` (data binned from exact spike times in R, where seconds have
# been turned into milliseconds) a bin is any positive width.
check_units <- function(unit_time, t_per_bin, exact = FALSE, call = sys.call(-1)) {
  if (is_seconds(unit_time)) {
    abort_arg("unit_time", sprintf("must be one of %s for a native neuron, not \"%s\": its trial data have one row per time unit; give times in seconds to analyse_neuron() or analyse_neurons(), or multiply them by 1000 (spikes$time * 1000) and use unit_time = \"ms\"",
                                   paste0("\"", time_units, "\"", collapse = ", "),
                                   unit_time), call)
  }
  unit_time <- check_choice(unit_time, "unit_time", time_units, call = call)
  if (exact && unit_time != "bin") {
    t_per_bin <- check_number(t_per_bin, "t_per_bin", lower = 0, lower_open = TRUE, call = call)
    return(list(unit_time = unit_time, t_per_bin = t_per_bin))
  }
  t_per_bin <- check_number(t_per_bin, "t_per_bin", lower = 1, call = call)
  if (t_per_bin != trunc(t_per_bin)) {
    abort_arg("t_per_bin", sprintf("must be a whole number of `unit_time` units, not %s",
                                   format(t_per_bin)), call)
  }
  if (unit_time == "bin" && t_per_bin != 1) {
    abort_arg("t_per_bin", sprintf("must be 1 when `unit_time` is \"bin\", not %s",
                                   format(t_per_bin)), call)
  }
  list(unit_time = unit_time, t_per_bin = t_per_bin)
}

# The 14 constructor arguments, checked, in the native order.
new_neuron <- function(id, recording, type, genotype, sex, hemi, region, age,
                       unit_time, unit_sample_rate, unit_data, t_per_bin,
                       sample_rate, call = sys.call(-1)) {
  i <- neuron_identity(id, recording, type, genotype, sex, hemi, region, age,
                       unit_time, unit_sample_rate, unit_data, t_per_bin,
                       sample_rate, call = call)
  methods::new(neuron, i$id_num, i$recording_name, i$type, i$genotype,
               i$sex, i$hemi, i$region, i$age, i$sim, i$unit_time,
               i$unit_sample_rate, i$unit_data, i$t_per_bin, i$sample_rate)
}

# The identity of a neuron as its record reports it (`fetch_id_data()`),
# checked, for analyses that need no record.
neuron_identity <- function(id, recording, type, genotype, sex, hemi, region, age,
                            unit_time, unit_sample_rate, unit_data, t_per_bin,
                            sample_rate, exact = FALSE, call = sys.call(-1)) {
  id <- check_count(id, "id", lower = -.Machine$integer.max, call = call)
  labels <- list(recording = recording, type = type, genotype = genotype,
                 sex = sex, hemi = hemi, region = region, age = age,
                 unit_sample_rate = unit_sample_rate, unit_data = unit_data)
  for (nm in names(labels)) {
    value <- labels[[nm]]
    if (is.numeric(value) && length(value) == 1L && !is.na(value)) {
      value <- format(value)
    }
    labels[[nm]] <- check_string(value, nm, call = call)
  }
  units <- check_units(unit_time, t_per_bin, exact = exact, call = call)
  if (!(is.numeric(sample_rate) && length(sample_rate) == 1L &&
        (is.na(sample_rate) || (is.finite(sample_rate) && sample_rate > 0)))) {
    abort_arg("sample_rate", sprintf("must be a single positive number or NA, not %s",
                                     describe_value(sample_rate)), call)
  }
  list(id_num = as.integer(id), recording_name = labels$recording, type = labels$type,
       genotype = labels$genotype, sex = labels$sex, hemi = labels$hemi,
       region = labels$region, age = labels$age, sim = FALSE,
       unit_time = units$unit_time, unit_sample_rate = labels$unit_sample_rate,
       unit_data = labels$unit_data, t_per_bin = as.double(units$t_per_bin),
       sample_rate = as.double(sample_rate))
}

#' Build a neuron from a table of spike times
#'
#' Makes a native [neuron] record with its identity and units and loads a
#' spike raster into it: one row per spike, with the spike's time and its
#' trial number. The record bins the raster into trial data with one row per
#' time unit (`unit_time`) and one column per trial, and computes its firing
#' rate. Any column names can be mapped with `time` and `trial`.
#'
#' Spike times are rounded to whole time units, so give them in a fine unit
#' (milliseconds rather than seconds). Trials are numbered from 1; the number
#' of trials is the largest trial number, so trials without spikes in the
#' middle count as empty trials, but empty trials after the last one with a
#' spike are not seen unless `trials` says how many there are. Likewise the
#' trials end at the last spike (rounded up to 10 time units) unless
#' `trial_length` (or `min_trial_length`) says how long they are.
#'
#' The table is checked before it is loaded. It is refused, with a message
#' saying what to do, when it cannot give a timescale in the declared units:
#' a single spike; times that look like seconds (10 or more spikes all
#' within 10 ms, or more than 1,000 spikes per second, when `unit_time` is
#' "ms" or "us");
#' bins (`t_per_bin`) so wide that a trial holds fewer than two; spikes
#' outside the trials that `trial_start` and `trial_length` set; a trial
#' number above `trials`. It loads as given but with a warning (class
#' `tessaly_implausible_input`) when rows repeat an earlier row (each counts
#' as a spike), and when the trial numbers look like labels rather than
#' counts (all multiples of some number such as 10, a long run of trials
#' without a spike, or a numbering that starts well above 1: each adds empty
#' trials); stating `trials` says the empty trials are real and silences the
#' latter.
#'
#' @param spikes A data frame (or a matrix with column names) with one row per
#'   spike.
#' @param time,trial Names of the columns of `spikes` holding spike times (in
#'   `unit_time`) and trial numbers (whole numbers from 1).
#' @param id Numeric id of the neuron (a whole number), shown in messages.
#' @param recording Name of the recording.
#' @param type,genotype,sex,hemi,region,age Metadata labels stored with the
#'   neuron (single strings; numbers are turned into text).
#' @param unit_time Unit of the spike times and of one row of trial data: "ms"
#'   (milliseconds), "us" (microseconds) or "bin" (times already counted in
#'   bins); [analyse_neuron()] and [analyse_neurons()] also take "s"
#'   (seconds, analysed as milliseconds).
#' @param t_per_bin Width of the analysis bins in `unit_time` units, a whole
#'   number of at least 1 (1 when `unit_time` is "bin"). Lags, `max_lag` and
#'   the fitted timescale are in `unit_time`; the fit works in bins.
#' @param sample_rate,unit_sample_rate Sample rate of the recording and its
#'   unit; stored and reported only.
#' @param min_trial_length Smallest number of rows (time units) of each trial;
#'   use it when the last spikes come well before the end of the trials.
#' @param trial_start Time at which trials start; the earliest spike sets the
#'   start when it comes before `trial_start`.
#' @param trials Number of trials, when trials after the last one with a
#'   spike must count too; NULL takes the largest trial number. With more
#'   trials than the largest trial number, the stored spike raster is the one
#'   derived from the trial data (times counted from 1 at each trial's first
#'   row), as for [neuron_from_trials()].
#' @param trial_length Length of every trial in `unit_time` (a whole number),
#'   counted from `trial_start`; every spike must lie inside it. NULL lets the
#'   spikes set it (see `min_trial_length`); give one of the two only.
#' @return The neuron, a native object of class `Rcpp_neuron`. Its methods and
#'   the functions of this package change it in place.
#' @seealso [neuron_from_trials()] for binned data; [autocorrelation()],
#'   [fit_edf()], [estimate_timescale()] for the analysis; [neuron_info()].
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' n <- neuron_from_spikes(raster, id = 1, recording = "example",
#'                         unit_time = "ms", t_per_bin = 5)
#' neuron_info(n)[, c("n_trials", "trial_length", "rate")]
#' # the recording had 120 trials of 2 s, the last ones without spikes
#' n <- neuron_from_spikes(raster, t_per_bin = 5, trials = 120,
#'                         trial_length = 2000)
#' neuron_info(n)[, c("n_trials", "trial_length", "rate")]
#' @export
neuron_from_spikes <- function(spikes, time = "time", trial = "trial",
                               id = 1L, recording = "", type = "",
                               genotype = "", sex = "", hemi = "",
                               region = "", age = "", unit_time = "ms",
                               t_per_bin = 1, sample_rate = NA_real_,
                               unit_sample_rate = "Hz",
                               min_trial_length = 0L, trial_start = 0L,
                               trials = NULL, trial_length = NULL) {
  call <- sys.call()
  x <- spike_input(spikes, time, trial, min_trial_length, trial_start, trials,
                   trial_length, unit_time, t_per_bin, call)
  n <- new_neuron(id, recording, type, genotype, sex, hemi, region, age,
                  unit_time, unit_sample_rate, "spike", t_per_bin, sample_rate,
                  call = call)
  raster <- cbind(time = x$t, trial = x$k)
  n$load_spike_raster_R(raster, x$min_trial_length, x$trial_start)
  if (!is.null(x$trials) && x$trials > max(x$k)) {
    # Trials after the last one with a spike: the native loader counts
    # trials up to the largest trial number, so empty columns are added to
    # its trial data (allocated once: a bind would copy the whole matrix).
    seen <- n$fetch_trial_data_R()
    counts <- matrix(0, nrow(seen), x$trials)
    counts[, seq_len(ncol(seen))] <- seen
    n$load_trial_data_R(counts)
  }
  set_neuron_state(n, n_spikes = nrow(raster))
}

# The checked spike table: times `t`, trial numbers `k` and the settings that
# lay them out in trials (`trial_length` also sets `min_trial_length`).
# With `exact` (binning in R from exact times) the trial start and lengths
# may be any finite numbers.
spike_input <- function(spikes, time, trial, min_trial_length, trial_start,
                        trials, trial_length, unit_time, t_per_bin, call,
                        exact = FALSE) {
  spikes <- check_data_frame(spikes, "spikes", call = call)
  time <- check_column(spikes, time, "spikes", "time", call = call)
  trial <- check_column(spikes, trial, "spikes", "trial", call = call)
  if (nrow(spikes) == 0L) abort_arg("spikes", "holds no spikes", call)
  t <- as.double(spikes[[time]])
  k <- as.double(spikes[[trial]])
  if (!all(is.finite(t))) {
    abort_arg("spikes", sprintf("column \"%s\" (spike times) has missing or infinite values", time), call)
  }
  if (!all(is.finite(k)) || any(k < 1) || any(k != trunc(k))) {
    from_zero <- all(is.finite(k)) && all(k == trunc(k)) && min(k) == 0
    abort_arg("spikes", sprintf("column \"%s\" (trial numbers) must hold whole numbers from 1%s", trial,
                                if (from_zero) sprintf("; they start at 0: add 1 (spikes$%s <- spikes$%s + 1)", trial, trial)
                                else ""), call)
  }
  if (exact) {
    min_trial_length <- check_number(min_trial_length, "min_trial_length", lower = 0, call = call)
    trial_start <- check_number(trial_start, "trial_start", call = call)
  } else {
    min_trial_length <- check_count(min_trial_length, "min_trial_length", call = call)
    trial_start <- check_count(trial_start, "trial_start",
                               lower = -.Machine$integer.max, call = call)
  }
  if (!is.null(trials)) trials <- check_count(trials, "trials", lower = 1, call = call)
  if (!is.null(trial_length)) {
    trial_length <- if (exact) check_number(trial_length, "trial_length", lower = 0, lower_open = TRUE, call = call)
                    else check_count(trial_length, "trial_length", lower = 1, call = call)
    if (min_trial_length > 0L) {
      abort_arg("trial_length", "and `min_trial_length` both set the trial length; give one of them", call)
    }
    min_trial_length <- trial_length
  }
  units <- check_units(unit_time, t_per_bin, exact = exact, call = call)
  check_spike_table(t, k, units$unit_time, units$t_per_bin, min_trial_length,
                    trial_start, trials, trial_length, call, exact = exact)
  list(t = t, k = k, min_trial_length = min_trial_length, trial_start = trial_start,
       trials = trials, trial_length = trial_length, units = units)
}

#' Build a neuron from binned trial data
#'
#' Makes a native [neuron] record and loads trial data into it: a matrix with
#' one row per time unit (`unit_time`) and one column per trial, holding spike
#' counts. For spike data the record also derives a spike raster.
#'
#' Counts that cannot give a timescale are refused with a message saying what
#' to do: all 0, a single spike, rows that do not fit `unit_time` (more than
#' 1,000 spikes per second, or trials under 10 ms, when it is "ms" or "us":
#' binned counts given as if each row were one time unit), and bins
#' (`t_per_bin`) so wide that a trial holds fewer than two.
#'
#' @param counts A numeric matrix (or a data frame of numeric columns): rows
#'   are time units, columns are trials, entries are non-negative counts
#'   (whole numbers for spike data).
#' @param unit_data Kind of data; "spike" for spike counts.
#' @inheritParams neuron_from_spikes
#' @return The neuron (see [neuron_from_spikes()]).
#' @examples
#' set.seed(1)
#' counts <- matrix(rbinom(2000 * 20, 1, 0.03), nrow = 2000)
#' n <- neuron_from_trials(counts, id = 2, unit_time = "ms", t_per_bin = 5)
#' neuron_info(n)[, c("n_trials", "trial_length", "rate")]
#' @export
neuron_from_trials <- function(counts, id = 1L, recording = "", type = "",
                               genotype = "", sex = "", hemi = "",
                               region = "", age = "", unit_time = "ms",
                               t_per_bin = 1, unit_data = "spike",
                               sample_rate = NA_real_,
                               unit_sample_rate = "Hz") {
  call <- sys.call()
  if (is.data.frame(counts)) {
    bad <- names(counts)[!vapply(counts, is.numeric, logical(1))]
    if (length(bad)) {
      abort_arg("counts", sprintf("column \"%s\" must be numeric", bad[1]), call)
    }
    counts <- as.matrix(counts)
  }
  if (!is.matrix(counts) || !(is.numeric(counts) || is.logical(counts))) {
    abort_arg("counts", sprintf("must be a numeric matrix (rows are time units, columns trials), not %s",
                                describe_value(counts)), call)
  }
  storage.mode(counts) <- "double"
  if (nrow(counts) == 0L || ncol(counts) == 0L) {
    abort_arg("counts", "must have at least one row and one column", call)
  }
  if (!all(is.finite(counts)) || any(counts < 0)) {
    abort_arg("counts", "must hold finite, non-negative counts", call)
  }
  unit_data <- check_string(unit_data, "unit_data", allow_empty = FALSE, call = call)
  if (unit_data == "spike" && any(counts != trunc(counts))) {
    abort_arg("counts", "must hold whole numbers when `unit_data` is \"spike\"", call)
  }
  if (all(counts == 0)) {
    abort_arg("counts", "are all 0: the neuron has no spikes to analyse; check that the right matrix was given (rows are time units, columns trials)", call)
  }
  units <- check_units(unit_time, t_per_bin, call = call)
  if (unit_data == "spike") {
    check_data_scale(sum(counts), nrow(counts), nrow(counts), ncol(counts),
                     units$unit_time, units$t_per_bin, "counts", "rows",
                     sprintf("each row must be one %s: expand binned counts to one row per %s, or give them with unit_time = \"bin\"",
                             units$unit_time, units$unit_time), call)
  }
  n <- new_neuron(id, recording, type, genotype, sex, hemi, region, age,
                  unit_time, unit_sample_rate, unit_data, t_per_bin,
                  sample_rate, call = call)
  dimnames(counts) <- NULL
  n$load_trial_data_R(counts)
  set_neuron_state(n, n_spikes = sum(counts), dims = dim(counts))
}

# Rows (time units) and columns (trials) of the trial data.
trial_dims <- function(n) {
  dims <- neuron_state(n)$dims
  if (is.null(dims)) {
    dims <- dim(n$fetch_trial_data_R())
    set_neuron_state(n, dims = dims)
  }
  dims
}

#' Describe a neuron
#'
#' One row with a neuron's identity, units, data size, firing rate and the
#' analysis steps it has been through, with the fitted parameters when it has
#' been fitted.
#'
#' @param n A neuron, from [neuron_from_spikes()] or [neuron_from_trials()].
#' @return A data frame with one row: the 14 identity fields of the record,
#'   `n_trials`, `trial_length` (rows of trial data, in `unit_time`),
#'   `lambda` (spikes per time unit), `lambda_bin` (per bin), `rate` (spikes
#'   per second, NA for `unit_time` "bin"), `stage` (the last step run:
#'   "loaded", "autocorrelation", "fitted" or "dg_model"), and `A`, `tau`
#'   (in `unit_time`), `bias_term` (NA before the fit).
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' n <- neuron_from_spikes(raster, t_per_bin = 5)
#' neuron_info(n)
#' @export
neuron_info <- function(n) {
  check_neuron(n, call = sys.call())
  id <- n$fetch_id_data()
  dims <- trial_dims(n)
  lambda <- n$fetch_lambda()
  stage <- neuron_stage(n)
  edf <- n$fetch_EDF_parameters()
  if (stage %in% c("loaded", "autocorrelation")) edf[] <- NA_real_
  cbind(
    as.data.frame(id, stringsAsFactors = FALSE),
    data.frame(n_trials = dims[2], trial_length = dims[1],
               lambda = unname(lambda["lambda"]),
               lambda_bin = unname(lambda["lambda_bin"]),
               rate = rate_per_second(unname(lambda["lambda"]), id$unit_time),
               stage = stage, A = unname(edf["A"]), tau = unname(edf["tau"]),
               bias_term = unname(edf["bias_term"]),
               stringsAsFactors = FALSE))
}

# The last step run on the neuron. Steps of this layer are known from its
# record of settings (a new autocorrelation makes the stored fit stale even
# though the native record keeps it); otherwise the native results tell.
neuron_stage <- function(n) {
  state <- neuron_state(n)
  if (!is.null(state$autocorr)) {
    if (!is.null(state$dg)) return("dg_model")
    if (!is.null(state$fit)) return("fitted")
    return("autocorrelation")
  }
  if (length(n$fetch_sigma_gauss_R())) return("dg_model")
  if (length(n$fetch_autocorr_edf_R())) return("fitted")
  if (length(n$fetch_autocorr_R())) return("autocorrelation")
  "loaded"
}
