# The overlap-normalised autocovariance of binned counts: products over
# trials from the lagged sums (R/lag_sums.R), the lag data that the fits and
# the bootstrap weight, and removal of a task-locked rate profile before the
# lags are taken.

#' Autocovariance of binned spike counts
#'
#' The statistic behind the default timescale estimate. With counts
#' `x[t, j]` in bin `t` of trial `j` (`N` trials of `n` bins), the mean
#' lagged product at lag `k` bins is averaged over the pairs of bins that
#' exist in the trials, `P(k) = sum_j sum_t x[t, j] x[t + k, j] / (N (n - k))`,
#' so no lag is diluted by bins past a trial's end. The autocovariance
#' (`excess`) at lag `k >= 1` is the mean over the same pairs of the product
#' of their deviations from one mean `m` over all bins and trials,
#' `sum_j sum_t (x[t, j] - m) (x[t + k, j] - m) / (N (n - k))`: centring each
#' pair, rather than subtracting `m^2` from `P(k)`, keeps the deviations of
#' the first and last `k` bins of the trials from adding a slow drift across
#' lags. At lag 0 it is `P(0) - m^2`. No smoothing across lags is applied.
#'
#' @param counts A matrix of spike counts, one row per bin and one column per
#'   trial.
#' @param max_lag Largest lag in bins (below the number of bins).
#' @return A data frame with `lag` (bins, from 0), `product` (`P(k)`) and
#'   `excess` (the autocovariance), and the attribute "mean" (`m`).
#' @examples
#' set.seed(1)
#' counts <- matrix(rpois(200 * 10, 0.2), 200)
#' head(autocovariance(counts, 20))
#' @export
autocovariance <- function(counts, max_lag) {
  call <- sys.call()
  counts <- check_counts_matrix(counts, call = call)
  max_lag <- check_count(max_lag, "max_lag", upper = nrow(counts) - 1, call = call)
  d <- lag_data(counts, max_lag)
  p <- lag_products(d, unit_weights(d))
  structure(data.frame(lag = 0:max_lag, product = p$product[1, ],
                       excess = c(p$product[1, 1] - p$mean[1]^2, p$excess[1, ])),
            mean = p$mean[1])
}

check_counts_matrix <- function(counts, arg = "counts", call = sys.call(-1)) {
  if (!is.matrix(counts) || !is.numeric(counts) || nrow(counts) < 2L || ncol(counts) < 1L ||
      !all(is.finite(counts))) {
    abort_arg(arg, sprintf("must be a finite numeric matrix of at least 2 bins (rows) and 1 trial (column), not %s",
                           describe_value(counts)), call)
  }
  storage.mode(counts) <- "double"
  counts
}

# sum_j sum_t x[t, j] x[t + k, j] of the counts, for each lag in `lags`, a
# block of trials at a time (the lagged copies of the whole counts would be
# three times their size). Sums of whole numbers are exact in any order.
count_lag_sums <- function(counts, lags) {
  n <- nrow(counts)
  blocks <- trial_blocks(n, ncol(counts))
  vapply(lags, function(k) {
    if (k >= n) return(0)
    total <- 0
    for (cols in blocks) {
      x <- if (length(blocks) == 1L) counts else counts[, cols, drop = FALSE]
      total <- total + sum(as.numeric(x[seq_len(n - k), , drop = FALSE]) * x[k + seq_len(n - k), , drop = FALSE])
      block_done(length(blocks) > 1L)
    }
    total
  }, numeric(1))
}

# Pairs of observed bins at lags 0..max_lag in each trial (a trials x lags
# matrix; `pooled`, their sums). A trial observed in one piece of L bins has
# max(L - k, 0) pairs at lag k; pieces with gaps are counted from the lagged
# sums of the 0/1 mask itself.
observed_pairs <- function(mask, max_lag, pooled = FALSE) {
  # the observed pieces of each trial (starts of runs of ones), a block of
  # trials at a time
  starts <- numeric(ncol(mask))
  for (cols in trial_blocks(nrow(mask), ncol(mask))) {
    starts[cols] <- colSums(diff(rbind(0, mask[, cols, drop = FALSE])) > 0)
  }
  if (all(starts <= 1L)) {
    # max(L - k, 0) for each trial's L bins, made a block of lags at a time
    L <- colSums(mask)
    out <- matrix(0, length(L), max_lag + 1L)
    per <- max(1L, as.integer(trial_block_cells %/% max(length(L), 1L)))
    for (first in seq.int(0L, max_lag, by = per)) {
      k <- first:min(max_lag, first + per - 1L)
      out[, k + 1L] <- pmax(outer(L, k, "-"), 0)
    }
  } else {
    out <- trial_lag_sums(mask, max_lag, method = "fft")
  }
  if (pooled) matrix(colSums(out), 1L) else out
}

# What every fit needs from the data: per-trial lagged sums and totals (or,
# `pooled`, their sums over trials, enough for an estimate without resamples).
# With a `mask` of observed bins (1) the counts outside it are not counted,
# and each trial's pairs of observed bins per lag (`pairs`) and observed bins
# (`observed`) are the denominators; without one every bin is observed.
lag_data <- function(counts, max_lag, pooled = FALSE, mask = NULL, whole = TRUE) {
  # Per-trial data are read a block of trials at a time (see lag_columns());
  # pooled data, which the model check's surrogates give, are summed whole.
  if (pooled) {
    counts <- all_columns(counts)
    if (!is.null(mask)) counts <- counts * mask
  } else if (!is.null(mask)) {
    counts <- masked_columns(counts, mask)
  }
  src <- as_lag_columns(counts)
  d <- list(sums = trial_lag_sums(counts, max_lag, pooled, whole = whole),
            totals = if (pooled) sum(counts) else column_totals(counts),
            edges = edge_sums(counts, max_lag, mask, pooled, whole),
            n_bins = src$n, n_trials = src$N, max_lag = max_lag,
            pooled = pooled, pairs = NULL, observed = NULL)
  if (!is.null(mask)) {
    d$pairs <- observed_pairs(mask, max_lag, pooled)
    d$observed <- if (pooled) sum(mask) else colSums(mask)
  }
  d
}

# For each trial and lag k = 0..max_lag, the sum of both members of every
# pair of observed bins k apart: sum_t x[t] + x[t + k] over the pairs (a
# trials x lags matrix; `pooled`, summed over trials). With them the lagged
# products are centred on the overall mean pair by pair (see
# lag_products()). A trial observed in one piece needs only its running
# sums: the first n - k bins and the last n - k. Pieces with gaps take the
# lagged cross sums of the counts with the mask of observed bins (`counts`
# already zero outside it), through the FFT.
edge_sums <- function(counts, max_lag, mask, pooled, whole = TRUE) {
  src <- as_lag_columns(counts)
  column_cumsums <- if (whole) column_cumsums else function(x) apply(x, 2L, cumsum)
  n <- src$n
  k <- 0:max_lag
  size <- stats::nextn(n + max_lag)
  one_block <- function(cols) {
    x <- src$get(cols)
    m <- if (!is.null(mask)) mask[, cols, drop = FALSE]
    L <- if (!is.null(m)) colSums(m)
    # each trial observed in one piece from its first bin (or not at all)
    prefix <- is.null(m) || all(m[cbind(pmax(L, 1), seq_along(cols))] == 1 | L == 0) &&
      all(colSums(m[-1L, , drop = FALSE] > m[-n, , drop = FALSE]) == 0)
    if (prefix && is.null(m)) {
      # 2 * total less the first k and the last k bins: running sums of the
      # first max_lag bins, forwards and backwards
      if (max_lag == 0L) return(matrix(2 * colSums(x), length(cols)))
      ends <- column_cumsums(x[seq_len(max_lag), , drop = FALSE]) +
        column_cumsums(x[n + 1L - seq_len(max_lag), , drop = FALSE])
      return(2 * colSums(x) - t(rbind(0, ends)))
    }
    if (prefix) {
      # its running sums stop at its own last bin
      cs <- rbind(0, column_cumsums(x))
      head <- cs[cbind(as.vector(pmax(outer(L, k, "-"), 0)) + 1, rep(seq_along(cols), length(k)))]
      tail <- colSums(x) - cs[cbind(pmin(rep(k, each = length(cols)), rep(L, length(k))) + 1,
                                    rep(seq_along(cols), length(k)))]
      return(matrix(head + tail, length(cols)))
    }
    fx <- stats::mvfft(rbind(x, matrix(0, size - n, length(cols))))
    fm <- stats::mvfft(rbind(m, matrix(0, size - n, length(cols))))
    cross <- Re(stats::mvfft(2 * Re(Conj(fx) * fm) + 0i, inverse = TRUE)) / size
    cross <- t(cross[k + 1L, , drop = FALSE])
    if (whole) round(cross) else cross
  }
  if (pooled) return(matrix(colSums(one_block(seq_len(src$N))), 1L))
  out <- matrix(0, src$N, max_lag + 1L)
  for (cols in trial_blocks(n, src$N, if (is.null(mask)) trial_block_cells else lag_work_cells)) {
    out[cols, ] <- one_block(cols)
  }
  out
}

# cumsum() of each column of a matrix: one cumulative sum over all of it,
# less the sum before each column. Exact for whole numbers; values that are
# not (counts less a rate profile) take a cumulative sum per column, so that
# a trial's sums do not depend on the trials summed before it.
column_cumsums <- function(x) {
  v <- cumsum(as.vector(x))
  n <- nrow(x)
  matrix(v - rep(c(0, v[n * seq_len(ncol(x) - 1L)]), each = n), n)
}

# Weights of the plain estimate: every trial once.
unit_weights <- function(d) matrix(1, 1L, if (d$pooled) 1L else d$n_trials)

# Mean lagged products, mean count and excess for each row of trial
# weights (a resamples x trials matrix of how often each trial is drawn).
# The excess at lag k (columns 1..max_lag) is the mean over the pairs of
# bins k apart of the product of their deviations from the overall mean m,
# (sum x[t] x[t + k] - m sum (x[t] + x[t + k])) / pairs + m^2. Centring each
# pair, rather than taking m^2 from the mean product, keeps out a term
# m (sum of deviations in the first and last k bins) / pairs that drifts
# smoothly with the lag: at long lags it is as large as the product's own
# noise and, being smooth, it reads as a slower decay.
lag_products <- function(d, weights) {
  if (!is.null(d$pairs)) {
    # A lag that no drawn trial observes has no product: it counts as no
    # excess over the squared mean.
    mean <- as.vector(weights %*% d$totals) / as.vector(weights %*% d$observed)
    pairs <- weighted_sums(weights, d$pairs)
  } else {
    per_row <- if (d$pooled) d$n_trials else rowSums(weights)
    pairs <- outer(per_row, d$n_bins - 0:d$max_lag)
    mean <- as.vector(weights %*% d$totals) / (per_row * d$n_bins)
  }
  sums <- weighted_sums(weights, d$sums)
  product <- sums / pairs
  excess <- if (is.null(d$edges)) product - mean^2
            else (sums - mean * weighted_sums(weights, d$edges)) / pairs + mean^2
  gone <- !is.finite(product)
  if (any(gone)) {
    product[gone] <- (mean^2)[row(product)[gone]]
    excess[gone] <- 0
  }
  list(product = product, mean = mean, excess = excess[, -1L, drop = FALSE])
}

# weights %*% sums in blocks of resamples of about 2^25 multiply-adds, so
# that an interrupt is seen between them (thousands of resamples over
# thousands of lags take seconds in one product); each element is summed in
# the same order whatever the block.
weighted_sums <- function(weights, sums) {
  R <- nrow(weights)
  per <- max(1L, floor(2^25 / (as.numeric(ncol(weights)) * ncol(sums))))
  if (R <= per) return(weights %*% sums)
  out <- matrix(0, R, ncol(sums))
  for (r in seq.int(1L, by = per, length.out = ceiling(R / per))) {
    rows <- r:min(R, r + per - 1L)
    out[rows, ] <- weights[rows, , drop = FALSE] %*% sums
  }
  out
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
  locked_residuals(counts, mask, condition)$get(seq_len(ncol(counts)))
}

# The residuals of remove_locked_profile() as trials read a block at a time
# (see lag_columns()): the profile and the scale of each group of trials are
# computed once, and each block's residuals when they are read, so the
# residuals are never held whole (on large data each copy of the counts is
# hundreds of megabytes).
locked_residuals <- function(counts, mask = NULL, condition = NULL) {
  N <- ncol(counts)
  groups <- if (is.null(condition)) list(seq_len(N)) else split(seq_len(N), condition)
  # Without a mask every bin is observed: the counts of each bin's other
  # trials are one number per group. One group without a mask takes its
  # sums from all the trials.
  whole <- length(groups) == 1L && is.null(mask)
  terms <- lapply(groups, function(g) profile_terms(counts, mask, if (whole) seq_len(N) else g, length(g)))
  get <- function(cols) {
    if (whole) return(profile_residuals(counts[, cols, drop = FALSE], terms[[1]], NULL))
    out <- counts[, cols, drop = FALSE]
    for (i in seq_along(groups)) {
      j <- which(cols %in% groups[[i]])
      if (!length(j)) next
      m <- if (!is.null(mask)) mask[, cols[j], drop = FALSE]
      out[, j] <- profile_residuals(out[, j, drop = FALSE], terms[[i]], m)
    }
    out
  }
  lag_columns(nrow(counts), N, get)
}

# What the residuals of a group of `size` trials need, from the counts of
# its trials `g`: the counts summed over the trials at each bin, the bins
# observed there, the overall mean and the scale of each bin. The sums are
# taken a block of trials at a time (exact for counts, whatever the blocks).
profile_terms <- function(counts, mask, g, size) {
  s <- 0
  total <- 0
  n <- if (is.null(mask)) rep(size, nrow(counts)) else 0
  if (length(g) == ncol(counts)) {
    s <- rowSums(counts)
    total <- count_total(counts)
    if (!is.null(mask)) n <- rowSums(mask)
  } else {
    for (b in split(g, ceiling(seq_along(g) / max(1L, trial_block_cells %/% max(nrow(counts), 1L))))) {
      x <- counts[, b, drop = FALSE]
      s <- s + rowSums(x)
      total <- total + count_total(x)
      if (!is.null(mask)) n <- n + rowSums(mask[, b, drop = FALSE])
      block_done(large_data(length(counts)))
    }
  }
  observed <- if (is.null(mask)) as.numeric(nrow(counts)) * length(g) else sum(n)
  overall <- total / max(observed, 1)
  width <- min(nrow(counts), max(1L, ceiling(100 / max(total, 1) * observed / max(length(g), 1))))
  rate <- s / pmax(n, 1)
  smooth <- if (width > 1L) as.numeric(stats::filter(rate, rep(1 / width, width), sides = 2)) else rate
  smooth[is.na(smooth)] <- rate[is.na(smooth)]
  list(s = s, n = n, overall = overall, others = size - 1,
       scale = pmin(overall / pmax(smooth, overall / 4), 4))
}

# The residuals of trials `x` of one group (see remove_locked_profile());
# with a mask `m` of their observed bins the other trials are counted per bin.
profile_residuals <- function(x, terms, m) {
  if (is.null(m)) {
    profile <- (terms$s - x) / terms$others
    if (terms$others == 0) profile[] <- terms$overall
    return((x - profile) * terms$scale)
  }
  others <- terms$n - m
  profile <- (terms$s - x) / others
  profile[others == 0] <- terms$overall
  (x - profile) * m * terms$scale
}

# Lag data of the counts as the analysis sees them: less the trial-locked
# rate profile when `remove_profile` is TRUE (and there are trials to take it
# from), with the observed bins of `mask`.
lag_input <- function(counts, max_lag, mask, condition, control, pooled = FALSE) {
  if (isTRUE(control$remove_profile) && ncol(counts) > 1L) {
    return(lag_data(locked_residuals(counts, mask, condition), max_lag, pooled,
                    mask, whole = FALSE))
  }
  lag_data(counts, max_lag, pooled, mask)
}
