# The data of the default analysis: spikes binned once, in R, straight from
# the spike table, with each trial's observed bins. A trial may be shorter
# than the longest one or have gaps; bins that were not observed are held as
# zeros in `counts` and as 0 in `mask`, and never count as silence.

# The binned data of a spike table (`...`: the arguments of
# neuron_from_spikes(); `trials` may also be a trial table and
# `trial_length` one value per trial). A trial table is a data frame with
# columns `trial`, `start` and `stop` (in `unit_time`, on the clock of the
# spike times; several rows per trial are its observed pieces) and an
# optional `condition`. Without `trials` and `trial_length`, the table
# attached to `spikes` as attribute "trials" is used.
#
# Every path bins by one rule: spike times are kept exact and a spike at
# time t of a trial starting at s falls in bin floor((t - s) / width); a
# spike exactly at a trial's end counts in its last bin. Times in seconds
# are taken as milliseconds (times and lengths times 1000), so the result
# is the one of the same data given in milliseconds. Before anything is
# binned the trials' extents are checked against the spikes (see
# trial_extent_tests()) and the binned data's size against the memory
# limit.
spike_data <- function(spikes, time = "time", trial = "trial", id = 1L,
                       recording = "", type = "", genotype = "", sex = "",
                       hemi = "", region = "", age = "", unit_time = "ms",
                       t_per_bin = 1, sample_rate = NA_real_,
                       unit_sample_rate = "Hz", min_trial_length = 0L,
                       trial_start = 0L, trials = NULL, trial_length = NULL,
                       control = tessaly_control(), call = sys.call(-1)) {
  if (is.list(spikes) && !is.data.frame(spikes)) {
    # one vector of spike times per trial: every element is a trial, so
    # empty trials at the end still count
    if (is.null(trials) && length(trial_length) <= 1L) trials <- length(spikes)
    spikes <- spikes_from_list(spikes, call)
    time <- "time"
    trial <- "trial"
  }
  spikes <- drop_missing_spikes(spikes, time, trial, call)
  if (is.null(trials) && is.null(trial_length) && is.data.frame(attr(spikes, "trials"))) {
    trials <- attr(spikes, "trials")
  }
  if (is_seconds(unit_time)) {
    check_seconds(spikes, time, trial, call)
    ms <- seconds_to_ms(spikes, time, trials, trial_start, trial_length,
                        min_trial_length, t_per_bin)
    list2env(ms, environment())
    unit_time <- "ms"
  }
  identity <- function() {
    neuron_identity(id, recording, type, genotype, sex, hemi, region, age,
                    unit_time, unit_sample_rate, "spike", t_per_bin, sample_rate,
                    exact = TRUE, call = call)
  }
  if (is.data.frame(trials)) {
    if (!is.null(trial_length) || !isTRUE(min_trial_length == 0)) {
      abort_arg("trials", "is a trial table, which sets each trial's length: give no `trial_length` or `min_trial_length`", call)
    }
    return(table_spike_data(spikes, time, trial, trials, unit_time, t_per_bin,
                            identity, control, call))
  }
  lengths <- NULL
  if (length(trial_length) > 1L) {
    lengths <- check_trial_lengths(trial_length, trials, call)
    trials <- length(lengths)
    trial_length <- max(lengths)
  }
  x <- spike_input(spikes, time, trial, min_trial_length, trial_start, trials,
                   trial_length, unit_time, t_per_bin, call, exact = TRUE)
  id <- identity()
  width <- if (x$units$unit_time == "bin") 1 else x$units$t_per_bin
  # Trials start at `trial_start`, or at the earliest spike when it comes
  # before; without a stated length they run to the bin of the last spike
  # (or `min_trial_length` when longer).
  origin <- min(x$trial_start, min(x$t))
  u <- x$t - origin
  n_trials <- x$trials %||% max(x$k)
  if (!is.null(lengths)) {
    late <- u > lengths[x$k]
    if (any(late)) {
      i <- which(late)[1]
      abort_arg("spikes", sprintf("has %d spike(s) past the end of their trial (`trial_length` of trial %s is %s)",
                                  sum(late), format(x$k[i]), format(lengths[x$k[i]])), call)
    }
    len <- lengths
  } else if (!is.null(x$trial_length)) {
    len <- rep(x$trial_length, n_trials)
  } else {
    len <- rep(max((floor(max(u) / width + bin_tolerance) + 1) * width, x$min_trial_length), n_trials)
  }
  n_bins <- floor(max(len) / width + bin_tolerance)
  if (n_bins < 1) abort_arg("spikes", "has zero or negative duration", call)
  extent <- trial_extent_tests(u, x$k, len, control, call,
                               start_arg = if (x$trial_start > min(x$t)) NULL else "trial_start",
                               start = x$trial_start, stated = !is.null(x$trial_length))
  check_binned_size(n_bins, n_trials, !is.null(lengths), call)
  mask <- NULL
  if (!is.null(lengths)) mask <- outer(seq_len(n_bins) - 1, floor(lengths / width + bin_tolerance), "<") + 0
  bin <- spike_bins(u, len[x$k], width)
  data <- bin_spikes(bin, x$k, n_bins, n_trials, mask)
  s <- count_total(data$counts)
  observed <- if (is.null(data$mask)) n_bins * n_trials else sum(data$mask)
  c(list(id = id, width = width,
         trial_length = if (is.null(lengths)) n_bins * width else mean(lengths),
         n_spikes = s,
         lambda = c(lambda = s / (observed * width), lambda_bin = s / observed),
         condition = NULL, extent = extent),
    data)
}

# Tolerance, in bins, for times in floating point: a time that lies on a
# bin edge up to rounding counts in the bin that starts there.
bin_tolerance <- 1e-9

# The bins (from 0) of spikes at times `u` from their trial's start in trials
# of length `len` (one per spike): floor(u / width); a spike exactly at the
# trial's end counts in the trial's last bin.
spike_bins <- function(u, len, width) {
  bin <- floor(u / width + bin_tolerance)
  at_end <- bin >= floor(len / width + bin_tolerance) & u <= len * (1 + bin_tolerance)
  bin[at_end] <- pmax(0, floor(len[at_end] / width + bin_tolerance) - 1)
  bin
}

# Refuses, before anything is allocated, binned data larger than the memory
# limit: the counts (4 bytes a cell) and the mask of observed bins (8).
check_binned_size <- function(n_bins, n_trials, masked, call) {
  cells <- as.numeric(n_bins) * n_trials
  check_memory(cells * (4 + if (masked) 8 else 0),
               sprintf("Binned data of %s trials of %s bins", format_count(n_trials),
                       format_count(n_bins)),
               "are `trial_start` and `trial_length` (or the trial table) on the clock of the spike times, and the times in the unit they are declared in? Give times from each trial's start, or a coarser `t_per_bin`",
               call = call)
}

# Spike times, trial table, trial start and lengths and bin width given in
# seconds, in milliseconds. (Argument checks come later, on the
# milliseconds; values that are not numbers are passed on unchanged for
# them to refuse.)
seconds_to_ms <- function(spikes, time, trials, trial_start, trial_length,
                          min_trial_length, t_per_bin) {
  scale <- function(v) if (is.numeric(v)) v * 1000 else v
  if (is.data.frame(spikes) && time %in% names(spikes)) {
    kept <- attr(spikes, "trials")
    spikes[[time]] <- scale(spikes[[time]])
    if (is.data.frame(kept)) attr(spikes, "trials") <- seconds_table(kept)
  }
  if (is.data.frame(trials)) trials <- seconds_table(trials)
  # (a bin of 0.005 s is 5 ms, not 5.000000000000001)
  bin <- if (is.numeric(t_per_bin)) signif(t_per_bin * 1000, 12) else t_per_bin
  list(spikes = spikes, trials = trials, trial_start = scale(trial_start),
       trial_length = scale(trial_length), min_trial_length = scale(min_trial_length),
       t_per_bin = bin)
}

# Stops when times declared in seconds fire under 0.05 spikes per second
# over the trials' stretches from first to last spike (10 spikes or more):
# milliseconds declared as seconds. `group` (a column name, or a vector)
# tells the trials (and neurons) apart.
check_seconds <- function(spikes, time, group, call) {
  if (!is.data.frame(spikes) || !time %in% names(spikes)) return(invisible(TRUE))
  t <- spikes[[time]]
  key <- if (length(group) == 1L && group %in% names(spikes)) spikes[[group]] else group
  ok <- is.numeric(t) & is.finite(t)
  if (!is.numeric(t) || sum(ok) < 10L || length(key) != length(t)) return(invisible(TRUE))
  spiking <- spiking_time(t[ok], key[ok])
  rate <- if (spiking > 0) sum(ok) / spiking else Inf
  if (rate < 0.05) {
    abort_arg("spikes", sprintf("spike times do not fit `unit_time` \"s\": the neuron would fire %s spikes per second while its trials fire; they look like milliseconds: give unit_time = \"ms\"",
                                format(signif(rate, 2))), call)
  }
  invisible(TRUE)
}

seconds_table <- function(tab) {
  for (col in intersect(c("start", "stop"), names(tab))) {
    if (is.numeric(tab[[col]])) tab[[col]] <- tab[[col]] * 1000
  }
  tab
}

# A spike table from a list of spike-time vectors, one per trial (trial i
# is the list's element i).
spikes_from_list <- function(spikes, call) {
  if (!length(spikes)) abort_arg("spikes", "is an empty list: give one vector of spike times per trial", call)
  ok <- vapply(spikes, function(v) is.null(v) || (is.numeric(v) && is.null(dim(v))), logical(1))
  if (!all(ok)) {
    i <- which(!ok)[1]
    abort_arg("spikes", sprintf("is a list whose element %d is %s; give a data frame with one row per spike (columns trial and time), or a list of numeric vectors of spike times, one per trial",
                                i, describe_value(spikes[[i]])), call)
  }
  n <- lengths(spikes)
  data.frame(time = as.double(unlist(spikes, use.names = FALSE)),
             trial = rep(seq_along(spikes), n))
}

# Spikes with a missing time or trial number are dropped with a warning
# that gives their count, as read_spike_table() drops such lines, so that a
# neuron gives the same result alone and in a batch.
drop_missing_spikes <- function(spikes, time, trial, call) {
  if (!is.data.frame(spikes) || !all(c(time, trial) %in% names(spikes))) return(spikes)
  gone <- is.na(spikes[[time]]) | is.na(spikes[[trial]])
  if (!any(gone)) return(spikes)
  warn_input("spikes", sprintf("has %d spike(s) with a missing time or trial; they were dropped",
                               sum(gone)), call)
  kept <- spikes[!gone, , drop = FALSE]
  attr(kept, "trials") <- attr(spikes, "trials")
  kept
}

check_trial_lengths <- function(trial_length, trials, call) {
  if (!is.numeric(trial_length) || anyNA(trial_length) || any(!is.finite(trial_length)) ||
      any(trial_length <= 0)) {
    abort_arg("trial_length", "must be positive numbers, one per trial", call)
  }
  if (!is.null(trials) && (!is.numeric(trials) || length(trials) != 1L || trials != length(trial_length))) {
    abort_arg("trials", sprintf("must equal the number of trial lengths given (%d)", length(trial_length)), call)
  }
  as.double(trial_length)
}

# Counts of spikes in bins `bin` (from 0) of trials `k` (from 1), bins past
# `n_bins` dropped; with `mask`, spikes in bins not observed are dropped too.
# The counts are whole numbers held as integers (half the size of doubles:
# on large data the counts are the analysis's largest object), written
# straight into one matrix: the cells with spikes and their numbers of
# spikes come from the sorted cells. Cells are doubles: bins times trials
# pass 2^31 on long recordings.
bin_spikes <- function(bin, k, n_bins, n_trials, mask = NULL) {
  keep <- bin < n_bins
  cell <- bin[keep] + as.numeric(n_bins) * (k[keep] - 1) + 1
  if (!is.null(mask)) cell <- cell[mask[cell] != 0]
  rm(bin, k, keep)
  # the reading of the spike table leaves garbage of several vectors per
  # spike, collected before the counts are made
  collect_garbage(as.numeric(n_bins) * n_trials * 4)
  counts <- integer(as.numeric(n_bins) * n_trials)
  if (length(cell)) {
    cell <- sort(cell, method = "radix")
    first <- which(c(TRUE, cell[-1L] != cell[-length(cell)]))
    counts[cell[first]] <- diff(c(first, length(cell) + 1L))
  }
  dim(counts) <- c(n_bins, n_trials)
  if (!is.null(mask) && all(mask == 1)) mask <- NULL
  list(counts = counts, mask = mask, n_trials = as.integer(n_trials), n_bins = as.integer(n_bins))
}

# Binned data from a trial table: each trial's bins are counted from its
# earliest start; a bin is observed when one of the trial's pieces covers it
# whole. Spikes outside the observed bins are not counted, and said so.
table_spike_data <- function(spikes, time, trial, tab, unit_time, t_per_bin,
                             identity, control, call) {
  spikes <- check_data_frame(spikes, "spikes", call = call)
  time <- check_column(spikes, time, "spikes", "time", call = call)
  trial <- check_column(spikes, trial, "spikes", "trial", call = call)
  tab <- check_trial_table(tab, call)
  units <- check_units(unit_time, t_per_bin, exact = TRUE, call = call)
  id <- identity()
  t <- as.double(spikes[[time]])
  if (!all(is.finite(t))) {
    abort_arg("spikes", sprintf("column \"%s\" (spike times) has missing or infinite values", time), call)
  }
  ids <- sort(unique(tab$trial))
  j <- match(spikes[[trial]], ids)
  if (anyNA(j)) {
    abort_arg("trials", sprintf("has no row for trial %s of `spikes`", format(spikes[[trial]][is.na(j)][1])), call)
  }
  width <- if (units$unit_time == "bin") 1 else units$t_per_bin
  piece_trial <- match(tab$trial, ids)
  origin <- as.vector(tapply(tab$start, factor(piece_trial, seq_along(ids)), min))
  len <- as.vector(tapply(tab$stop, factor(piece_trial, seq_along(ids)), max)) - origin
  n_bins <- floor(max(len) / width + bin_tolerance)
  N <- length(ids)
  if (n_bins < 1) {
    abort_arg("trials", sprintf("has no trial as long as one bin (%s %s; its longest trial lasts %s %s): are the trial table and `t_per_bin` in the unit of the spike times?",
                                format(width), units$unit_time, format(max(len)), units$unit_time), call)
  }
  check_binned_size(n_bins, N, TRUE, call)
  # whole bins inside each piece
  first <- pmax(0, ceiling((tab$start - origin[piece_trial]) / width - bin_tolerance))
  last <- pmin(n_bins, floor((tab$stop - origin[piece_trial]) / width + bin_tolerance)) - 1
  n <- pmax(0, last - first + 1)
  mask <- numeric(n_bins * N)
  mask[sequence(n, first + n_bins * (piece_trial - 1) + 1)] <- 1
  dim(mask) <- c(n_bins, N)
  u <- t - origin[j]
  inside <- u >= 0 & u <= len[j] * (1 + bin_tolerance)
  bin <- spike_bins(u, len[j], width)
  inside[inside] <- bin[inside] < n_bins & mask[bin[inside] + n_bins * (j[inside] - 1) + 1] != 0
  if (!all(inside)) {
    warn_input("spikes", sprintf("has %d of %d spike(s) outside the trials of the trial table (before a trial's start, after its stop or between its pieces); they are not counted",
                                 sum(!inside), length(t)), call)
  }
  extent <- if (any(inside)) {
    trial_extent_tests(u[inside], j[inside], len, control, call, stated = TRUE,
                       table = TRUE)
  }
  data <- bin_spikes(bin[inside], j[inside], n_bins, N, mask)
  s <- count_total(data$counts)
  observed <- if (is.null(data$mask)) n_bins * N else sum(data$mask)
  condition <- if (!is.null(tab$condition)) tab$condition[match(ids, tab$trial)]
  c(list(id = id, width = width, trial_length = observed * width / N,
         n_spikes = s, lambda = c(lambda = s / (observed * width), lambda_bin = s / observed),
         condition = condition, extent = extent),
    data)
}

check_trial_table <- function(tab, call) {
  need <- c("trial", "start", "stop")
  miss <- setdiff(need, names(tab))
  if (length(miss)) {
    abort_arg("trials", sprintf("is a trial table without column(s) %s (it needs trial, start and stop)",
                                paste0("\"", miss, "\"", collapse = ", ")), call)
  }
  if (!nrow(tab)) abort_arg("trials", "is a trial table without rows", call)
  for (col in c("start", "stop")) {
    if (!is.numeric(tab[[col]]) || any(!is.finite(tab[[col]]))) {
      abort_arg("trials", sprintf("column \"%s\" must hold finite numbers", col), call)
    }
  }
  if (any(tab$stop <= tab$start)) {
    abort_arg("trials", "has rows whose `stop` is not after their `start`", call)
  }
  if (anyNA(tab$trial)) abort_arg("trials", "column \"trial\" has missing values", call)
  tab
}

# The rows of a trial table that belong to one neuron (all rows when the
# table has no `neuron` column).
trials_of_neuron <- function(tab, id) {
  if (!is.data.frame(tab) || is.null(tab$neuron)) return(tab)
  tab[as.character(tab$neuron) == as.character(id), setdiff(names(tab), "neuron"), drop = FALSE]
}

# The binned data of a neuron record (its trial data, every bin observed).
record_data <- function(n) {
  id <- n$fetch_id_data()
  x <- n$fetch_trial_data_R()
  width <- if (id$unit_time == "bin") 1 else id$t_per_bin
  counts <- bin_rows(x, width)
  lambda <- n$fetch_lambda()
  list(id = id, width = width, trial_length = nrow(x), n_spikes = sum(x),
       lambda = c(lambda = unname(lambda[["lambda"]]), lambda_bin = mean(counts)),
       condition = NULL, counts = counts, mask = NULL, n_trials = ncol(x),
       n_bins = nrow(counts))
}

# Sums the rows of trial data (one row per time unit) into bins of `width`
# rows; rows after the last whole bin are dropped.
bin_rows <- function(x, width) {
  n_bins <- nrow(x) %/% width
  if (width == 1) return(if (n_bins == nrow(x)) x else x[seq_len(n_bins), , drop = FALSE])
  # In blocks of trials: R looks for an interrupt only between operations,
  # and one operation on trial data of 10^8 values takes seconds.
  out <- matrix(0, n_bins, ncol(x))
  per <- max(1L, 2^20 %/% max(nrow(x), 1L))
  for (first in seq.int(1L, by = per, length.out = ceiling(ncol(x) / per))) {
    cols <- first:min(ncol(x), first + per - 1L)
    cube <- x[seq_len(n_bins * width), cols, drop = FALSE]
    dim(cube) <- c(width, n_bins, length(cols))
    out[, cols] <- colSums(cube)
  }
  out
}

# Observed bins per trial.
observed_bins <- function(data) {
  if (is.null(data$mask)) rep(data$n_bins, data$n_trials) else colSums(data$mask)
}

# The lag window of the data: `max_lag` of the settings, or half the
# (median) observed trial.
data_window <- function(data, control, call = sys.call(-1)) {
  id <- data$id
  n_bins <- data$n_bins
  obs <- observed_bins(data)
  if (max(obs) < 4L) {
    abort_arg("spikes", sprintf("has trials of %d bins of %s %s; the analysis needs at least 4 bins per trial (use a smaller `t_per_bin` or longer trials)",
                                as.integer(max(obs)), format(id$t_per_bin), id$unit_time), call)
  }
  if (is.null(control$max_lag)) {
    # half the trial, at most `window_cap` seconds: a long single trial is
    # not searched over lags where only slow drifts remain
    per_second <- units_per_second[id$unit_time]
    cap <- if (is.na(per_second)) Inf else max(1, floor(control$window_cap * per_second / data$width))
    half <- if (is.null(data$mask)) n_bins %/% 2L else max(1, stats::median(obs) %/% 2)
    return(as.integer(min(half, cap)))
  }
  k <- if (id$unit_time == "bin") control$max_lag else trunc(control$max_lag / id$t_per_bin)
  if (k < 1 || k > max(obs) - 1L) {
    abort_arg("control", sprintf("sets `max_lag` to %s %s, which must span from 1 bin to the trial less one bin (%s %s)",
                                 format(control$max_lag), id$unit_time,
                                 format((max(obs) - 1) * data$width), id$unit_time), call)
  }
  as.integer(k)
}

# Step 1: the neuron's binned counts (see R/data.R) with its lag window.
with_window <- function(data, control, call = sys.call(-1)) {
  data$max_lag <- data_window(data, control, call)
  data
}

# A single long trial cut into segments of `block_taus` estimated timescales
# (at least twice the fit window): the segments are resampled as trials.
# Returns the segmented counts and mask, or NULL when there are fewer than
# `min_blocks` segments.
trial_segments <- function(data, tau, window, control) {
  if (data$n_trials != 1L || !is.finite(tau)) return(NULL)
  len <- as.integer(max(ceiling(control$block_taus * tau), 2L * window, 4L))
  n_seg <- data$n_bins %/% len
  if (n_seg < control$min_blocks) return(NULL)
  idx <- seq_len(n_seg * len)
  counts <- matrix(data$counts[idx, 1], len, n_seg)
  mask <- if (is.null(data$mask)) NULL else matrix(data$mask[idx, 1], len, n_seg)
  list(counts = counts, mask = mask, length = len, n = n_seg)
}

# Checks of the trials' extents against the spikes, before anything is
# binned. `u` are spike times from their trial's start, `k` their trials
# (from 1) and `len` every trial's length.
#
# Trials far longer than all their spikes together (the spikes span less
# than a share 1 / `extent_ratio` of the longest trial) are refused: a
# `trial_start` or `trial_length` on another clock than the spikes, which
# would otherwise bin seconds of silence per spike.
#
# Then each trial's silence before its first spike and after its last is
# tested. Given its n spikes, a trial of a stationary Poisson neuron has its
# first spike at a uniform share of the trial to the power of n: the share
# of silence s at the start (or end) has P(S >= s) = (1 - s)^n. Spikes
# that cluster (bursts, slow rate fluctuations) leave longer silences, so n
# is divided by the Fano factor of the spike counts in blocks of a tenth of
# the median spiking stretch (first to last spike) within trials, which is
# at least the mean cluster size. A trial's silence is long when that
# probability is below `extent_p` and it lasts at least a share
# `extent_gap` of the trial (a rate that only rises over the first part of
# the trial leaves shorter ones); the starts (or ends) are flagged when
# the trials with a long silence are more than chance gives (binomial test
# at `diagnostic_p`) and at least a share `extent_share` of the trials with
# spikes. Unequal trials given one length leave long silent ends; a stray
# spike long after the others lengthens every other trial; times on the
# session clock or a wrong `trial_start` leave long silent starts.
# Returns the flags `silent_starts` and `silent_ends` (NA when fewer than
# `min_trials` trials have spikes), each raised with a warning that says
# what the data look like and how to state the trials.
trial_extent_tests <- function(u, k, len, control, call, start_arg = NULL,
                               start = NULL, stated = FALSE, table = FALSE) {
  L <- max(len)
  span <- max(u) - min(u)
  if (span * control$extent_ratio < L) {
    at_start <- min(u) > L - max(u)
    arg <- if (table) "trials" else if (at_start && !is.null(start_arg)) start_arg
           else if (!at_start && stated) "trial_length" else "spikes"
    problem <- if (arg == "trial_start") {
      sprintf("(%s) lies %s before the first spike, while all spikes span %s: every trial would start with that silence. Give the time at which trials start, times from each trial's start, or a trial table",
              format(start), format(signif(min(u), 4)), format(signif(span, 4)))
    } else if (arg == "trial_length") {
      sprintf("(%s) is over %s times the span of all spikes (%s). Give the trials' length in the unit of the spike times, or a trial table",
              format(signif(L, 4)), format(control$extent_ratio), format(signif(span, 4)))
    } else {
      sprintf("gives trials of up to %s in which all spikes span only %s. Give times from each trial's start, or the trials' start and stop on the clock of the spike times",
              format(signif(L, 4)), format(signif(span, 4)))
    }
    abort_arg(arg, problem, call)
  }
  out <- c(silent_starts = NA, silent_ends = NA)
  o <- order(k, u)
  u <- u[o]
  k <- k[o]
  first <- which(!duplicated(k))
  last <- c(first[-1L] - 1L, length(k))
  trials <- k[first]
  if (length(trials) < control$min_trials) return(out)
  n <- last - first + 1
  lens <- len[trials]
  head <- u[first]
  tail <- pmax(lens - u[last], 0)
  fano <- block_fano(u, k, head, u[last] - head, first, last, lens)
  if (is.na(fano)) return(out)
  n_eff <- pmax(n / fano, 1)
  p_head <- pmax(1 - head / lens, 0)^n_eff
  p_tail <- pmax(1 - tail / lens, 0)^n_eff
  long <- function(p, silence) {
    hits <- sum(p < control$extent_p & silence >= control$extent_gap * lens)
    hits >= control$extent_share * length(p) &&
      stats::pbinom(hits - 1, length(p), control$extent_p, lower.tail = FALSE) < control$diagnostic_p
  }
  out[["silent_starts"]] <- long(p_head, head)
  out[["silent_ends"]] <- long(p_tail, tail)
  # the figures the flags' texts give
  attr(out, "figures") <- list(
    extent_trials = length(trials),
    silent_start_trials = sum(p_head < control$extent_p & head >= control$extent_gap * lens),
    silent_end_trials = sum(p_tail < control$extent_p & tail >= control$extent_gap * lens))
  unit <- function(x) format(signif(x, 3))
  shifting <- FALSE
  if (out[["silent_starts"]]) {
    shifting <- length(trials) >= 3L &&
      isTRUE(stats::cor(trials, head, method = "spearman") > 0.9)
    why <- if (shifting) {
      sprintf("the first spike comes later from trial to trial (at %s in trial %s, %s in trial %s): times on the session clock? Subtract each trial's start from its spike times, or give a trial table",
              unit(head[1]), format(trials[1]), unit(head[length(head)]), format(trials[length(trials)]))
    } else {
      sprintf("%d of %d trials start with a silence longer than the neuron's firing explains (median %s): a wrong `trial_start`? Give the time at which trials start, or a trial table",
              sum(p_head < control$extent_p), length(trials), unit(stats::median(head)))
    }
    warn_input("spikes", sprintf("has trials that start with long silences: %s", why), call)
  }
  if (out[["silent_ends"]] && !isTRUE(shifting)) {
    ends <- u[last]
    top <- which.max(ends)
    usual <- stats::quantile(ends, 0.9, names = FALSE)
    stray <- sum(ends > (usual + L) / 2) <= max(1, 0.02 * length(ends))
    why <- if (stray) {
      sprintf("trials run to %s, set by an isolated spike (trial %s at %s after its start) while 90 %% of trials have their last spike by %s: a stray spike? Remove it, or give the trials' length",
              unit(L), format(trials[top]), unit(ends[top]), unit(usual))
    } else {
      sprintf("%d of %d trials end with a silence longer than the neuron's firing explains (median %s of trials of %s): unequal trials given one length? Give each trial's length (`trial_length` with one value per trial, or a trial table)",
              sum(p_tail < control$extent_p), length(trials), unit(stats::median(tail)), unit(L))
    }
    warn_input("spikes", sprintf("has trials that end with long silences: %s", why), call)
  }
  out
}

# The clustering of the spikes: the largest Fano factor of spike counts in
# blocks of a tenth of the median stretch from first to last spike and of a
# twentieth of the median trial, counted inside each trial's stretch with
# the trial's mean removed (at least 1). Bursts show at the first width when
# trials hold few spikes, slow rate fluctuations at the second. NA when no
# width gives 20 blocks: too few spikes to tell.
block_fano <- function(u, k, head, stretch, first, last, len) {
  i <- rep(seq_along(first), last - first + 1)
  fano <- function(w) {
    if (!(w > 0)) return(NA_real_)
    per_trial <- floor(stretch / w)
    cells <- sum(per_trial)
    if (cells < 20) return(NA_real_)
    b <- floor((u - head[i]) / w)
    keep <- b < per_trial[i]
    offsets <- c(0, cumsum(per_trial))[seq_along(first)]
    counts <- tabulate(offsets[i[keep]] + b[keep] + 1, cells)
    trial_of_cell <- rep(seq_along(first), per_trial)
    m <- mean(counts)
    df <- cells - sum(per_trial > 0)
    if (!(m > 0) || df < 1) return(NA_real_)
    means <- rowsum(counts, trial_of_cell)[, 1] / per_trial[per_trial > 0]
    dev <- counts - means[match(trial_of_cell, which(per_trial > 0))]
    sum(dev^2) / df / m
  }
  f <- c(fano(stats::median(stretch) / 10), fano(stats::median(len) / 20))
  if (all(is.na(f))) NA_real_ else max(1, f, na.rm = TRUE)
}
