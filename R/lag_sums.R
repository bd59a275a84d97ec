# Lagged sums of binned counts over trials, the expensive step of the
# autocovariance: direct, by FFT, or of the pairs of spikes, per trial or
# pooled, always a block of trials at a time (trials of derived data are
# read through lag_columns(), never held whole), with the memory each way
# needs checked before it is taken.

# Trial columns are transformed in blocks of about this many padded cells
# (16 MB per complex copy), so that the transforms' working memory stays
# bounded whatever the number of trials, and an interrupt is seen between
# blocks. The blocks pair the trials (1, 2), (3, 4), ... whatever their
# size; per-trial sums are transformed in smaller blocks still
# (`lag_work_cells`), which changes none of them (see fft_lag_sums()).
lag_block_cells <- 2^20
lag_work_cells <- 2^18

# Per-trial work (the scan for nonzero bins, the pairs of spikes) goes
# through the trials in blocks of about this many bins, so that no copy of
# the whole counts is made.
trial_block_cells <- 2^19

# Trials of the data, without holding them whole: `n` bins, `N` trials and
# get(cols), the bins of trials `cols` (a bins x trials matrix). The lagged
# sums and totals of data derived from the counts (the counts less a rate
# profile, or times a mask of observed bins) are taken a block of trials at
# a time through it, so the derived matrix is never made whole.
lag_columns <- function(n, N, get) {
  structure(list(n = as.integer(n), N = as.integer(N), get = get), class = "tessaly_columns")
}

as_lag_columns <- function(x) {
  if (inherits(x, "tessaly_columns")) return(x)
  lag_columns(nrow(x), ncol(x), function(cols) x[, cols, drop = FALSE])
}

# The whole matrix of trials (a matrix is returned as it is).
all_columns <- function(x) if (inherits(x, "tessaly_columns")) x$get(seq_len(x$N)) else x

# The trials times a mask of observed bins (the same cells as `x * mask`).
masked_columns <- function(x, mask) {
  src <- as_lag_columns(x)
  lag_columns(src$n, src$N, function(cols) src$get(cols) * mask[, cols, drop = FALSE])
}

# A full garbage collection before a result of `bytes` is made, when that is
# large (tens of megabytes): R collects when its heap has grown by a share of
# what it holds, so on large data the previous step's blocks and results
# would otherwise still lie beneath the new result. It costs a few
# hundredths of a second, against the seconds such a step takes.
collect_garbage <- function(bytes) {
  if (bytes >= 2^25) invisible(gc(verbose = FALSE))
}

# After each block of a loop over large data (`large` TRUE), the block's
# garbage is collected (a minor collection, about a millisecond): R would
# otherwise let it pile up to a share of all it holds before collecting, and
# the C heap keeps the peak of that pile for the rest of the process.
block_done <- function(large) {
  if (large) invisible(gc(verbose = FALSE, full = FALSE))
}

# Whether data of `cells` bins are large enough for block_done() to collect.
large_data <- function(cells) as.numeric(cells) >= 2^22

# sum(x) in doubles: the sum of integer counts would overflow to NA past
# 2^31 spikes (the column sums are doubles and exact).
count_total <- function(x) if (is.integer(x)) sum(colSums(x)) else sum(x)

# Consecutive blocks of about `cells` bins of trials: a list of column indices.
trial_blocks <- function(n, N, cells = trial_block_cells) {
  per <- max(1L, as.integer(cells %/% max(n, 1L)))
  starts <- seq.int(1L, by = per, length.out = ceiling(N / per))
  lapply(starts, function(first) first:min(N, first + per - 1L))
}

# Each trial's total (colSums() of the trials, a block at a time).
column_totals <- function(x) {
  if (!inherits(x, "tessaly_columns")) return(colSums(x))
  out <- numeric(x$N)
  large <- large_data(as.numeric(x$n) * x$N)
  for (cols in trial_blocks(x$n, x$N)) {
    out[cols] <- colSums(x$get(cols))
    block_done(large)
  }
  out
}

# Per-trial lagged sums sum_t x[t] x[t + k] for lags 0..max_lag (a trials x
# lags matrix), through the FFT of zero-padded trials or, for sparse spike
# counts, from the pairs of spikes. With `pooled` only the sums over all
# trials are returned (a 1 x lags matrix). Counts are whole numbers, so the
# sums are rounded back to them. Sizes are counted in doubles: windows times
# spikes, or trials times rows, pass 2^31 on long recordings. `whole` FALSE
# keeps the sums of values that are not counts (such as counts less a rate
# profile) as they are. `counts` is a matrix or trials given by
# lag_columns(); per-trial sums are made a block of trials at a time into
# the result, so that besides it only one block's work is held.
trial_lag_sums <- function(counts, max_lag, pooled = FALSE, method = "auto", whole = TRUE) {
  if (pooled) counts <- all_columns(counts)
  src <- as_lag_columns(counts)
  n <- src$n
  N <- src$N
  size <- stats::nextn(n + max_lag)
  # Values that are not counts are never paired: their nonzero cells (all
  # of them, after a profile is removed) are not looked for.
  paired <- method == "pairs" || (method == "auto" && whole)
  blocks <- if (pooled) list(seq_len(N)) else trial_blocks(n, N)
  block <- function(cols) if (length(blocks) == 1L) all_columns(counts) else src$get(cols)
  large <- large_data(as.numeric(n) * N)
  m <- 0
  if (paired) {
    for (cols in blocks) {
      x <- block(cols)
      nz <- nonzero_cells(x)
      m <- m + length(nz)
      whole <- whole && all(x[nz] == round(x[nz]))
      block_done(large)
    }
    x <- nz <- NULL
  }
  # Sparse spike counts: counting the pairs of spikes is cheaper than the
  # transforms when few spikes fall within a window of each other.
  pair_work <- m * min(as.numeric(max_lag) * m / (as.numeric(n) * N), m / N)
  use_pairs <- method == "pairs" ||
    (method == "auto" && whole && pair_work < as.numeric(N) * size * log2(size))
  check_memory(lag_sums_bytes(n, N, max_lag, m, pooled, use_pairs),
               sprintf("Lagged sums of %s trials of %s bins over %s lags",
                       format_count(N), format_count(n), format_count(max_lag)),
               "is `max_lag` meant to be this long? A window of a few timescales is enough (tessaly_control(max_lag = ))",
               call = NULL)
  if (!pooled) collect_garbage(as.numeric(N) * (max_lag + 1) * 8)
  if (!use_pairs) return(fft_lag_sums(counts, max_lag, size, pooled, whole))
  if (pooled) return(pair_lag_sums(counts, nonzero_cells(counts), max_lag, TRUE))
  out <- matrix(0, N, max_lag + 1L)
  for (cols in blocks) {
    x <- block(cols)
    out[cols, ] <- pair_lag_sums(x, nonzero_cells(x), max_lag, FALSE)
    block_done(large)
  }
  out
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

# Bytes the lagged sums hold at their peak: the result (pooled: twice while
# it is assembled) and either the pairs' vectors (a dozen per spike of a
# block of trials, the block's counted cells) or one block of transforms
# (about six complex copies).
lag_sums_bytes <- function(n, N, max_lag, m, pooled, pairs) {
  K1 <- as.numeric(max_lag) + 1
  out <- if (pooled) K1 * 8 * 2 else as.numeric(N) * K1 * 8
  size <- as.numeric(n) + max_lag
  if (pairs) {
    share <- if (pooled) 1 else min(1, max(trial_block_cells, n) / (as.numeric(n) * N))
    work <- share * (m * 8 * 12 + as.numeric(N) * K1 * 8 * 2)
  } else {
    work <- max(size, if (pooled) lag_block_cells else lag_work_cells) * 16 * 6
  }
  out + work
}

# The lagged sums through the FFT, in blocks of trials. Two real trials
# travel in one complex column (x1 + i x2): their power spectra are
# (|Z(f) + conj Z(-f)|^2) / 4 and (|Z(f) - conj Z(-f)|^2) / 4, and the two
# real inverse transforms again share one complex one. Pooled sums add the
# blocks' spectra and take one inverse transform at the end.
# Trials are paired (1, 2), (3, 4), ... in blocks of `per` (an even number);
# a last odd trial is paired with a zero series, or, when it is the only
# trial of its block of `lag_block_cells`, transformed alone. Every column
# is transformed on its own, so a trial's sums depend only on its partner:
# per-trial sums are made in blocks of `lag_work_cells` with the same pairs
# and the same last trial, and are the same as in the larger blocks.
fft_lag_sums <- function(counts, max_lag, size, pooled, whole = TRUE) {
  src <- as_lag_columns(counts)
  keep <- if (whole) round else identity
  n <- src$n
  N <- src$N
  lags <- seq_len(max_lag + 1L)
  per <- 2L * max(1L, as.integer(lag_block_cells %/% size))    # trials per block
  alone <- N %% per == 1L                                     # the last trial on its own
  if (!pooled) per <- min(per, 2L * max(1L, as.integer(lag_work_cells %/% size)))
  spectrum <- if (pooled) numeric(size)
  out <- if (!pooled) matrix(0, N, max_lag + 1L)
  large <- large_data(as.numeric(size) * N)
  for (first in seq.int(1L, by = per, length.out = ceiling(N / per))) {
    block_done(large && first > 1L)
    cols <- first:min(N, first + per - 1L)
    if (alone && cols[length(cols)] == N) {
      # one trial: a real transform, without the pairing's copies
      f <- stats::fft(c(src$get(N), numeric(size - n)))
      p <- Re(f)^2 + Im(f)^2
      rm(f)
      if (pooled) spectrum <- spectrum + p
      else out[N, ] <- keep(Re(stats::fft(p, inverse = TRUE))[lags] / size)
      cols <- cols[-length(cols)]
      if (!length(cols)) next
    }
    odd <- cols[seq_along(cols) %% 2L == 1L]
    even <- cols[seq_along(cols) %% 2L == 0L]
    z <- matrix(0i, size, length(odd))
    z[seq_len(n), ] <- complex(real = src$get(odd),
                               imaginary = c(src$get(even), numeric(n * (length(odd) - length(even)))))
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
  w <- as.numeric(counts[nz])                 # (integer counts: products and sums in doubles)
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
