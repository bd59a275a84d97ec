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
         n_spikes = as.double(if (is.null(mask)) n_spikes else sum(data$counts)),
         lambda = c(lambda = (if (is.null(mask)) n_spikes else sum(data$counts)) / observed_units,
                    lambda_bin = if (is.null(mask)) mean(data$counts) else sum(data$counts) / sum(mask)),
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
bin_spikes <- function(bin, k, n_bins, n_trials, mask = NULL) {
  keep <- bin < n_bins
  cell <- bin[keep] + n_bins * (k[keep] - 1) + 1
  # (dim<- on the fresh vector, not matrix(), which would copy it)
  counts <- as.double(tabulate(cell, as.numeric(n_bins) * n_trials))
  dim(counts) <- c(n_bins, n_trials)
  if (!is.null(mask)) {
    counts <- counts * mask
    if (all(mask == 1)) mask <- NULL
  }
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
  s <- sum(data$counts)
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

# Pairs of observed bins at lags 0..max_lag in each trial (a trials x lags
# matrix; `pooled`, their sums). A trial observed in one piece of L bins has
# max(L - k, 0) pairs at lag k; pieces with gaps are counted from the lagged
# sums of the 0/1 mask itself.
observed_pairs <- function(mask, max_lag, pooled = FALSE) {
  starts <- colSums(diff(rbind(0, mask)) > 0)
  if (all(starts <= 1L)) {
    out <- pmax(outer(colSums(mask), 0:max_lag, "-"), 0)
  } else {
    out <- trial_lag_sums(mask, max_lag, method = "fft")
  }
  if (pooled) matrix(colSums(out), 1L) else out
}

# The counts less the trial-locked rate profile: each trial's observed bins
# less the mean of the other trials observed at that bin (of its condition,
# when conditions are given). Leaving the trial out keeps the profile's own
# noise out of the trial's residual: the residuals' autocovariance is the
# neuron's, times N / (N - 1), with the same timescale. The residuals are
# scaled by the mean rate over the profile (smoothed over enough bins to
# hold about 100 spikes, the scale at most 4), so that fluctuations whose
# size follows the rate (a gain modulated with the task) keep one
# autocovariance along the trial. A bin observed in no other trial keeps
# the trial's deviation from the overall mean.
remove_locked_profile <- function(counts, mask = NULL, condition = NULL) {
  groups <- if (is.null(condition)) list(seq_len(ncol(counts))) else split(seq_len(ncol(counts)), condition)
  # Without a mask every bin is observed: the counts of each bin's other
  # trials are one number per group, and no matrix of ones is made (on large
  # data each copy of the counts is hundreds of megabytes).
  whole <- length(groups) == 1L && is.null(mask)
  out <- if (!whole) counts
  for (g in groups) {
    x <- if (whole) counts else counts[, g, drop = FALSE]
    s <- rowSums(x)
    if (is.null(mask)) {
      n <- rep(length(g), nrow(x))
      overall <- sum(x) / max(length(x), 1)
      others <- length(g) - 1
      if (!whole) {
        profile <- (s - x) / others
        if (others == 0) profile[] <- overall
      }
      width <- min(nrow(x), max(1L, ceiling(100 / max(sum(x), 1) * length(x) / max(ncol(x), 1))))
      rate <- s / pmax(n, 1)
      smooth <- if (width > 1L) as.numeric(stats::filter(rate, rep(1 / width, width), sides = 2)) else rate
      smooth[is.na(smooth)] <- rate[is.na(smooth)]
      scale <- pmin(overall / pmax(smooth, overall / 4), 4)
      if (!whole) {
        out[, g] <- (x - profile) * scale
        next
      }
      # one group of all trials: the residuals in blocks of trials, so that
      # only the counts and the result are held whole
      out <- matrix(0, nrow(x), ncol(x))
      per <- max(1L, 2^20 %/% max(nrow(x), 1L))
      for (first in seq.int(1L, by = per, length.out = ceiling(ncol(x) / per))) {
        cols <- first:min(ncol(x), first + per - 1L)
        xb <- x[, cols, drop = FALSE]
        pb <- (s - xb) / others
        if (others == 0) pb[] <- overall
        out[, cols] <- (xb - pb) * scale
      }
      return(out)
    }
    m <- mask[, g, drop = FALSE]
    n <- rowSums(m)
    overall <- sum(x) / max(sum(m), 1)
    others <- n - m
    profile <- (s - x) / others
    profile[others == 0] <- overall
    rate <- s / pmax(n, 1)
    width <- min(nrow(x), max(1L, ceiling(100 / max(sum(x), 1) * sum(m) / max(ncol(x), 1))))
    smooth <- if (width > 1L) as.numeric(stats::filter(rate, rep(1 / width, width), sides = 2)) else rate
    smooth[is.na(smooth)] <- rate[is.na(smooth)]
    scale <- pmin(overall / pmax(smooth, overall / 4), 4)
    out[, g] <- (x - profile) * m * scale
  }
  out
}

# Lag data of the counts as the analysis sees them: less the trial-locked
# rate profile when `remove_profile` is TRUE (and there are trials to take it
# from), with the observed bins of `mask`.
lag_input <- function(counts, max_lag, mask, condition, control, pooled = FALSE) {
  if (isTRUE(control$remove_profile) && ncol(counts) > 1L) {
    return(lag_data(remove_locked_profile(counts, mask, condition), max_lag, pooled,
                    mask, whole = FALSE))
  }
  lag_data(counts, max_lag, pooled, mask)
}

# sum_j sum_t x[t, j] x[t + k, j] of the counts, for each lag in `lags`.
count_lag_sums <- function(counts, lags) {
  n <- nrow(counts)
  vapply(lags, function(k) {
    if (k >= n) return(0)
    sum(counts[seq_len(n - k), , drop = FALSE] * counts[k + seq_len(n - k), , drop = FALSE])
  }, numeric(1))
}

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
    sum_blocks <- function(x) {
      out <- matrix(0, B, N)
      for (first in seq.int(1L, by = per, length.out = ceiling(N / per))) {
        cols <- first:min(N, first + per - 1L)
        xb <- x[idx, cols, drop = FALSE]
        dim(xb) <- c(block, B, length(cols))
        out[, cols] <- colSums(xb)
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
