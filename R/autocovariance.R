# The overlap-normalised autocovariance of binned counts: lagged sums and
# products over trials (direct, by FFT, or of trial pairs), the lag data
# that the fits and the bootstrap weight, and removal of a task-locked
# rate profile before the lags are taken.

# Trial columns are transformed in blocks of about this many padded cells
# (16 MB per complex copy), so that the transforms' working memory stays
# bounded whatever the number of trials, and an interrupt is seen between
# blocks.
lag_block_cells <- 2^20

# Per-trial lagged sums sum_t x[t] x[t + k] for lags 0..max_lag (a trials x
# lags matrix), through the FFT of zero-padded trials or, for sparse spike
# counts, from the pairs of spikes. With `pooled` only the sums over all
# trials are returned (a 1 x lags matrix). Counts are whole numbers, so the
# sums are rounded back to them. Sizes are counted in doubles: windows times
# spikes, or trials times rows, pass 2^31 on long recordings. `whole` FALSE
# keeps the sums of values that are not counts (such as counts less a rate
# profile) as they are.
trial_lag_sums <- function(counts, max_lag, pooled = FALSE, method = "auto", whole = TRUE) {
  n <- nrow(counts)
  N <- ncol(counts)
  size <- stats::nextn(n + max_lag)
  # Values that are not counts are never paired: their nonzero cells (all
  # of them, after a profile is removed) are not looked for.
  paired <- method == "pairs" || (method == "auto" && whole)
  nz <- if (paired) nonzero_cells(counts) else integer(0)
  m <- as.numeric(length(nz))
  # Sparse spike counts: counting the pairs of spikes is cheaper than the
  # transforms when few spikes fall within a window of each other.
  pair_work <- m * min(as.numeric(max_lag) * m / (as.numeric(n) * N), m / N)
  whole <- whole && all(counts[nz] == round(counts[nz]))
  use_pairs <- method == "pairs" ||
    (method == "auto" && whole && pair_work < as.numeric(N) * size * log2(size))
  check_memory(lag_sums_bytes(n, N, max_lag, m, pooled, use_pairs),
               sprintf("Lagged sums of %s trials of %s bins over %s lags",
                       format_count(N), format_count(n), format_count(max_lag)),
               "is `max_lag` meant to be this long? A window of a few timescales is enough (tessaly_control(max_lag = ))",
               call = NULL)
  if (use_pairs) return(pair_lag_sums(counts, nz, max_lag, pooled))
  rm(nz)
  fft_lag_sums(counts, max_lag, size, pooled, whole)
}

# which(counts != 0), a block of columns at a time: the logical matrix of
# the whole would be half the counts' size again.
nonzero_cells <- function(counts) {
  n <- nrow(counts)
  per <- max(1L, 2^22 %/% max(n, 1L))
  N <- ncol(counts)
  if (N <= per) return(which(counts != 0))
  out <- vector("list", ceiling(N / per))
  for (b in seq_along(out)) {
    cols <- ((b - 1L) * per + 1L):min(N, b * per)
    out[[b]] <- which(counts[, cols, drop = FALSE] != 0) + (cols[1] - 1) * n
  }
  unlist(out, use.names = FALSE)
}

# Bytes the lagged sums hold at their peak: the result (twice while it is
# assembled) and either the pairs' vectors (a dozen per spike, the counted
# cells) or one block of transforms (about six complex copies).
lag_sums_bytes <- function(n, N, max_lag, m, pooled, pairs) {
  K1 <- as.numeric(max_lag) + 1
  out <- (if (pooled) 1 else as.numeric(N)) * K1 * 8 * 2
  size <- as.numeric(n) + max_lag
  work <- if (pairs) m * 8 * 12 else max(size, lag_block_cells) * 16 * 6
  out + work
}

# The lagged sums through the FFT, in blocks of trials. Two real trials
# travel in one complex column (x1 + i x2): their power spectra are
# (|Z(f) + conj Z(-f)|^2) / 4 and (|Z(f) - conj Z(-f)|^2) / 4, and the two
# real inverse transforms again share one complex one. Pooled sums add the
# blocks' spectra and take one inverse transform at the end.
fft_lag_sums <- function(counts, max_lag, size, pooled, whole = TRUE) {
  keep <- if (whole) round else identity
  n <- nrow(counts)
  N <- ncol(counts)
  lags <- seq_len(max_lag + 1L)
  per <- 2L * max(1L, as.integer(lag_block_cells %/% size))    # trials per block
  spectrum <- if (pooled) numeric(size)
  out <- if (!pooled) matrix(0, N, max_lag + 1L)
  for (first in seq.int(1L, by = per, length.out = ceiling(N / per))) {
    cols <- first:min(N, first + per - 1L)
    if (length(cols) == 1L) {
      # one trial: a real transform, without the pairing's copies
      f <- stats::fft(c(counts[, cols], numeric(size - n)))
      p <- Re(f)^2 + Im(f)^2
      rm(f)
      if (pooled) { spectrum <- spectrum + p; next }
      out[cols, ] <- keep(Re(stats::fft(p, inverse = TRUE))[lags] / size)
      next
    }
    odd <- cols[c(TRUE, FALSE)]
    even <- cols[c(FALSE, TRUE)]
    z <- matrix(0i, size, length(odd))
    z[seq_len(n), ] <- complex(real = counts[, odd],
                               imaginary = c(counts[, even], numeric(n * (length(odd) - length(even)))))
    f <- stats::mvfft(z)
    rm(z)
    mirror <- Conj(f[c(1L, size:2L), , drop = FALSE])     # conj Z(-f)
    p1 <- Mod(f + mirror)^2 / 4
    p2 <- Mod(f - mirror)^2 / 4
    rm(f, mirror)
    if (pooled) {
      spectrum <- spectrum + rowSums(p1) + rowSums(p2)
      next
    }
    r <- stats::mvfft(p1 + 1i * p2, inverse = TRUE)[lags, , drop = FALSE] / size
    rm(p1, p2)
    out[odd, ] <- keep(t(Re(r)))
    if (length(even)) out[even, ] <- keep(t(Im(r[, seq_along(even), drop = FALSE])))
  }
  if (pooled) {
    return(matrix(keep(Re(stats::fft(spectrum, inverse = TRUE))[lags] / size), 1L))
  }
  out
}

# The same sums from the pairs of nonzero bins: events sorted by trial and
# time, each paired with the events `o` places later for o = 1, 2, ... while
# the pair lies in one trial within `max_lag` bins. Trials are laid end to end
# with a gap of `max_lag` bins, so a pair across trials is always farther
# apart than that; and an event whose pair at offset o is out of reach has
# none at any larger offset, so only the events still in reach are carried
# to the next offset (the work is the number of pairs, not events x offsets).
# Whole-number counts weight a pair by their product. Positions and cells
# are doubles: bins times lags pass 2^31 on long recordings.
pair_lag_sums <- function(counts, nz, max_lag, pooled) {
  n <- nrow(counts)
  N <- ncol(counts)
  trial <- (nz - 1) %/% n
  pos <- (nz - 1) + trial * max_lag
  w <- counts[nz]
  # Pairs are counted for the trials with spikes only (numbered 0, 1, ... in
  # `trial`); trials without spikes keep rows of zeros. With many empty
  # trials this keeps every vector but the result small.
  active <- unique(trial) + 1
  trial <- match(trial, active - 1) - 1
  A <- length(active)
  lag0 <- if (pooled) sum(w^2) else as.vector(tapply(w^2, factor(trial, levels = seq_len(A) - 1L), sum))
  # Cells run over trials first, then lags: the counts fill the result's
  # columns without a transposed copy.
  cells <- if (pooled) max_lag else as.numeric(max_lag) * A
  # A cell counts at most max(w) * sum(w) pairs: whole numbers held as
  # integers (half the memory of doubles) while they cannot overflow.
  acc <- if (as.numeric(sum(w)) * max(w, 0) < .Machine$integer.max) integer(cells) else numeric(cells)
  # The cells of each offset's pairs are gathered and counted together once
  # they outnumber the cells (or 2^22 of them, which bounds the gathered
  # vectors): counting every offset on its own would cost max_lag * N per
  # offset, which dominates with many (sparse) trials.
  flush_at <- min(cells, 2^22)
  pending <- list()
  n_pending <- 0
  count_pending <- function() {
    if (!length(pending)) return()
    acc <<- acc + tabulate(unlist(pending, use.names = FALSE), nbins = cells)
    pending <<- list()
    n_pending <<- 0
  }
  unit <- all(w == 1)
  m <- length(nz)
  i <- seq_len(max(m - 1L, 0L))
  o <- 1L
  while (length(i)) {
    j <- i + o
    d <- pos[j] - pos[i]                        # NA past the last event
    if (pooled && unit) {
      # tabulate() skips NA and distances beyond max_lag
      cell <- d
      i <- i[which(d <= max_lag)]
    } else {
      ok <- which(d <= max_lag)
      i <- i[ok]
      cell <- if (pooled) d[ok] else (d[ok] - 1) * A + trial[i] + 1
      if (!unit) cell <- rep.int(cell, w[i] * w[j[ok]])
    }
    pending[[length(pending) + 1L]] <- cell
    n_pending <- n_pending + length(cell)
    if (n_pending >= flush_at) count_pending()
    o <- o + 1L
  }
  count_pending()
  if (pooled) return(matrix(c(lag0, acc), 1L))
  out <- matrix(0, N, max_lag + 1L)
  if (A) {
    out[active, 1L] <- lag0
    dim(acc) <- c(A, max_lag)
    out[active, -1L] <- acc
  }
  out
}

#' Autocovariance of binned spike counts
#'
#' The statistic behind the default timescale estimate. With counts
#' `x[t, j]` in bin `t` of trial `j` (`N` trials of `n` bins), the mean
#' lagged product at lag `k` bins is averaged over the pairs of bins that
#' exist in the trials, `P(k) = sum_j sum_t x[t, j] x[t + k, j] / (N (n - k))`,
#' so no lag is diluted by bins past a trial's end; one mean `m` over all
#' bins and trials gives the offset `m^2`, and `P(k) - m^2` is the
#' autocovariance. No smoothing across lags is applied.
#'
#' @param counts A matrix of spike counts, one row per bin and one column per
#'   trial.
#' @param max_lag Largest lag in bins (below the number of bins).
#' @return A data frame with `lag` (bins, from 0), `product` (`P(k)`) and
#'   `excess` (`P(k) - m^2`), and the attribute "mean" (`m`).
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
                       excess = p$product[1, ] - p$mean[1]^2),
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

# sum_j sum_t x[t, j] x[t + k, j] of the counts, for each lag in `lags`.
count_lag_sums <- function(counts, lags) {
  n <- nrow(counts)
  vapply(lags, function(k) {
    if (k >= n) return(0)
    sum(counts[seq_len(n - k), , drop = FALSE] * counts[k + seq_len(n - k), , drop = FALSE])
  }, numeric(1))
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

# What every fit needs from the data: per-trial lagged sums and totals (or,
# `pooled`, their sums over trials, enough for an estimate without resamples).
# With a `mask` of observed bins (1) the counts outside it are not counted,
# and each trial's pairs of observed bins per lag (`pairs`) and observed bins
# (`observed`) are the denominators; without one every bin is observed.
lag_data <- function(counts, max_lag, pooled = FALSE, mask = NULL, whole = TRUE) {
  if (!is.null(mask)) counts <- counts * mask
  d <- list(sums = trial_lag_sums(counts, max_lag, pooled, whole = whole),
            totals = if (pooled) sum(counts) else colSums(counts),
            n_bins = nrow(counts), n_trials = ncol(counts), max_lag = max_lag,
            pooled = pooled, pairs = NULL, observed = NULL)
  if (!is.null(mask)) {
    d$pairs <- observed_pairs(mask, max_lag, pooled)
    d$observed <- if (pooled) sum(mask) else colSums(mask)
  }
  d
}

# Weights of the plain estimate: every trial once.
unit_weights <- function(d) matrix(1, 1L, if (d$pooled) 1L else d$n_trials)

# Mean lagged products and mean count for each row of trial weights
# (a resamples x trials matrix of how often each trial is drawn).
lag_products <- function(d, weights) {
  if (!is.null(d$pairs)) {
    # A lag that no drawn trial observes has no product: it counts as no
    # excess over the squared mean.
    mean <- as.vector(weights %*% d$totals) / as.vector(weights %*% d$observed)
    product <- weighted_sums(weights, d$sums) / weighted_sums(weights, d$pairs)
    gone <- !is.finite(product)
    if (any(gone)) product[gone] <- (mean^2)[row(product)[gone]]
    return(list(product = product, mean = mean))
  }
  per_row <- if (d$pooled) d$n_trials else rowSums(weights)
  overlap <- d$n_bins - 0:d$max_lag
  product <- weighted_sums(weights, d$sums) / outer(per_row, overlap)
  list(product = product,
       mean = as.vector(weights %*% d$totals) / (per_row * d$n_bins))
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
