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
spike_data <- function(spikes, time = "time", trial = "trial", id = 1L,
                       recording = "", type = "", genotype = "", sex = "",
                       hemi = "", region = "", age = "", unit_time = "ms",
                       t_per_bin = 1, sample_rate = NA_real_,
                       unit_sample_rate = "Hz", min_trial_length = 0L,
                       trial_start = 0L, trials = NULL, trial_length = NULL,
                       call = sys.call(-1)) {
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
  identity <- function() {
    neuron_identity(id, recording, type, genotype, sex, hemi, region, age,
                    unit_time, unit_sample_rate, "spike", t_per_bin, sample_rate,
                    call = call)
  }
  if (is.data.frame(trials)) {
    if (!is.null(trial_length) || !isTRUE(min_trial_length == 0)) {
      abort_arg("trials", "is a trial table, which sets each trial's length: give no `trial_length` or `min_trial_length`", call)
    }
    return(table_spike_data(spikes, time, trial, trials, unit_time, t_per_bin,
                            identity, call))
  }
  lengths <- NULL
  if (length(trial_length) > 1L) {
    lengths <- check_trial_lengths(trial_length, trials, call)
    trials <- length(lengths)
    trial_length <- max(lengths)
  }
  x <- spike_input(spikes, time, trial, min_trial_length, trial_start, trials,
                   trial_length, unit_time, t_per_bin, call)
  id <- identity()
  # The layout of the compiled loader: times rounded to whole units, rows
  # counted from the earlier of the first spike and `trial_start`, the span
  # rounded up to blocks of 10 units, or `min_trial_length` when longer.
  rt <- round_half_away(x$t)
  origin <- min(round_half_away(min(x$t)), x$trial_start)
  span <- trunc(max(x$t) - min(x$t))
  span_rows <- max(ceiling(span / 10) * 10, x$min_trial_length)
  if (span_rows <= 0) abort_arg("spikes", "has zero or negative duration", call)
  rows <- max(span_rows, max(0, round_half_away(max(x$t)) - origin - 1) + 1)
  row <- pmax(0, rt - origin - 1)
  n_trials <- x$trials %||% max(x$k)
  width <- if (x$units$unit_time == "bin") 1 else x$units$t_per_bin
  mask <- NULL
  if (!is.null(lengths)) {
    late <- row >= lengths[x$k]
    if (any(late)) {
      abort_arg("spikes", sprintf("has %d spike(s) past the end of their trial (`trial_length` of trial %s is %s)",
                                  sum(late), format(x$k[late][1]), format(lengths[x$k[late][1]])), call)
    }
    n_bins <- rows %/% width
    mask <- outer(seq_len(n_bins) - 1, lengths %/% width, "<") + 0
  }
  data <- bin_spikes(row %/% width, x$k, rows %/% width, n_trials, mask)
  n_spikes <- length(x$t)
  observed_units <- if (is.null(mask)) rows * n_trials else sum(mask) * width
  c(list(id = id, width = width,
         trial_length = if (is.null(lengths)) as.integer(rows) else mean(lengths),
         n_spikes = as.double(if (is.null(mask)) n_spikes else count_total(data$counts)),
         lambda = c(lambda = (if (is.null(mask)) n_spikes else count_total(data$counts)) / observed_units,
                    lambda_bin = count_total(data$counts) / if (is.null(mask)) length(data$counts) else sum(mask)),
         condition = NULL),
    data)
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
      any(trial_length < 1) || any(trial_length != trunc(trial_length))) {
    abort_arg("trial_length", "must be whole numbers of at least 1, one per trial", call)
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
# whole. Spikes outside the observed bins are not counted.
table_spike_data <- function(spikes, time, trial, tab, unit_time, t_per_bin,
                             identity, call) {
  spikes <- check_data_frame(spikes, "spikes", call = call)
  time <- check_column(spikes, time, "spikes", "time", call = call)
  trial <- check_column(spikes, trial, "spikes", "trial", call = call)
  tab <- check_trial_table(tab, call)
  units <- check_units(unit_time, t_per_bin, call = call)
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
  n_bins <- floor(max(len) / width)
  N <- length(ids)
  if (n_bins < 1) abort_arg("trials", "has no trial as long as one bin", call)
  # whole bins inside each piece (a small tolerance for times in floating point)
  first <- pmax(0, ceiling((tab$start - origin[piece_trial]) / width - 1e-9))
  last <- pmin(n_bins, floor((tab$stop - origin[piece_trial]) / width + 1e-9)) - 1
  n <- pmax(0, last - first + 1)
  mask <- numeric(n_bins * N)
  mask[sequence(n, first + n_bins * (piece_trial - 1) + 1)] <- 1
  dim(mask) <- c(n_bins, N)
  bin <- floor((t - origin[j]) / width)
  ok <- bin >= 0
  data <- bin_spikes(bin[ok], j[ok], n_bins, N, mask)
  s <- count_total(data$counts)
  observed <- if (is.null(data$mask)) n_bins * N else sum(data$mask)
  condition <- if (!is.null(tab$condition)) tab$condition[match(ids, tab$trial)]
  c(list(id = id, width = width, trial_length = observed * width / N,
         n_spikes = s, lambda = c(lambda = s / (observed * width), lambda_bin = s / observed),
         condition = condition),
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
