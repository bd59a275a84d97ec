# The default estimator: overlap-normalised autocovariance of the binned
# counts, an exact least-squares exponential fit to its excess over the
# squared mean, and a trial bootstrap for the interval. Every step takes and
# returns plain values.

#' Settings of the default analysis
#'
#' One object holds every setting of [analyse_neuron()] and
#' [analyse_neurons()]; the defaults are defined here and nowhere else.
#'
#' @param window How many lags the fit uses: "adaptive" (the default) fits
#'   once on the longest window, then again on about `window_taus` times the
#'   first estimate, never beyond the longest window; "longest" always fits
#'   the longest window.
#' @param max_lag Longest lag window in `unit_time`; NULL takes half the
#'   trial. Lags are whole bins; lags up to and including `max_lag` are used.
#' @param window_taus Length of the adaptive window, in estimated timescales.
#' @param level Level of the bootstrap interval (between 0 and 1).
#' @param n_boot Number of trial bootstrap resamples (0 for none, then no
#'   interval).
#' @param n_sims Number of surrogate neurons of the check (0 for none).
#' @param match Also calibrate tau by matching surrogates over a grid of model
#'   timescales (slower; see Details of [analyse_neuron()]).
#' @param min_spikes,min_trials Below these numbers of spikes or trials the
#'   estimate is flagged as resting on too little data.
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
#' @param max_interval_ratio Widest interval of a usable estimate, as the
#'   ratio of its upper to its lower end: a wider one means the data cannot
#'   place `tau` (flag `imprecise`).
#' @param block_taus,min_blocks A single trial gets an interval from a block
#'   bootstrap: the trial is cut into segments of `block_taus` estimated
#'   timescales (at least twice the fit window), resampled as trials, when
#'   there are at least `min_blocks` of them.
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
                            max_interval_ratio = 1.9, block_taus = 20,
                            min_blocks = 8L) {
  call <- sys.call()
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
    max_interval_ratio = check_number(max_interval_ratio, "max_interval_ratio", lower = 1, lower_open = TRUE, call = call),
    block_taus = check_number(block_taus, "block_taus", lower = 2, call = call),
    min_blocks = check_count(min_blocks, "min_blocks", lower = 2, call = call)),
    class = "tessaly_control")
}

check_level <- function(level, arg = "level", call = sys.call(-1)) {
  level <- check_number(level, arg, lower = 0, lower_open = TRUE, call = call)
  if (level >= 1) abort_arg(arg, sprintf("must be below 1, not %s", format(level)), call)
  level
}

check_control <- function(control, call = sys.call(-1)) {
  if (!inherits(control, "tessaly_control")) {
    abort_arg("control", sprintf("must come from tessaly_control(), not %s",
                                 describe_value(control)), call)
  }
  control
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

# Per-trial lagged sums sum_t x[t] x[t + k] for lags 0..max_lag (a trials x
# lags matrix), all at once through the FFT of zero-padded trials. Two real
# trials travel in one complex column (x1 + i x2): their power spectra are
# (|Z(f) + conj Z(-f)|^2) / 4 and (|Z(f) - conj Z(-f)|^2) / 4, and the two
# real inverse transforms again share one complex one. With `pooled` only the
# sums over all trials are returned (a 1 x lags matrix), from one inverse
# transform of the summed spectra. Counts are whole numbers, so the sums are
# rounded back to them (`whole` FALSE keeps the sums of other values, such
# as counts less a rate profile, as they are).
trial_lag_sums <- function(counts, max_lag, pooled = FALSE, method = "auto", whole = TRUE) {
  n <- nrow(counts)
  N <- ncol(counts)
  size <- stats::nextn(n + max_lag)
  # Sparse spike counts: counting the pairs of spikes is cheaper than the
  # transforms when few spikes fall within a window of each other.
  nz <- which(counts != 0)
  pair_work <- length(nz) * min(max_lag * length(nz) / (n * N), length(nz) / N)
  whole <- whole && all(counts[nz] == round(counts[nz]))
  if (method == "pairs" || (method == "auto" && whole && pair_work < N * size * log2(size))) {
    return(pair_lag_sums(counts, nz, max_lag, pooled))
  }
  pairs <- (N + 1L) %/% 2L
  odd <- seq(1L, N, by = 2L)
  even <- if (N > 1L) seq(2L, N, by = 2L) else integer()
  re <- im <- matrix(0, size, pairs)
  re[seq_len(n), ] <- counts[, odd]
  im[seq_len(n), seq_along(even)] <- counts[, even]
  f <- stats::mvfft(matrix(complex(real = re, imaginary = im), size, pairs))
  mirror <- Conj(f[c(1L, size:2L), , drop = FALSE])     # conj Z(-f)
  p1 <- Mod(f + mirror)^2 / 4
  p2 <- Mod(f - mirror)^2 / 4
  lags <- seq_len(max_lag + 1L)
  if (pooled) {
    r <- Re(stats::fft(rowSums(p1) + rowSums(p2), inverse = TRUE))[lags] / size
    return(matrix(if (whole) round(r) else r, 1L))
  }
  r <- stats::mvfft(p1 + 1i * p2, inverse = TRUE)[lags, , drop = FALSE] / size
  out <- matrix(0, N, max_lag + 1L)
  out[odd, ] <- t(Re(r))
  if (length(even)) out[even, ] <- t(Im(r[, seq_along(even), drop = FALSE]))
  if (whole) round(out) else out
}

# The same sums from the pairs of nonzero bins: events sorted by trial and
# time, each paired with the events `o` places later for o = 1, 2, ... while
# the pair lies in one trial within `max_lag` bins. Trials are laid end to end
# with a gap of `max_lag` bins, so a pair across trials is always farther
# apart than that; and an event whose pair at offset o is out of reach has
# none at any larger offset, so only the events still in reach are carried
# to the next offset (the work is the number of pairs, not events x offsets).
# Whole-number counts weight a pair by their product.
pair_lag_sums <- function(counts, nz, max_lag, pooled) {
  n <- nrow(counts)
  N <- ncol(counts)
  trial <- (nz - 1L) %/% n
  pos <- (nz - 1) + trial * max_lag             # double: no integer overflow
  w <- counts[nz]
  # Pairs are counted for the trials with spikes only (numbered 0, 1, ... in
  # `trial`); trials without spikes keep rows of zeros. With many empty
  # trials this keeps every vector but the result small.
  active <- unique(trial) + 1L
  trial <- match(trial, active - 1L) - 1L
  A <- length(active)
  lag0 <- if (pooled) sum(w^2) else as.vector(tapply(w^2, factor(trial, levels = seq_len(A) - 1L), sum))
  cells <- if (pooled) max_lag else max_lag * A
  acc <- numeric(cells)
  # The cells of each offset's pairs are gathered and counted together once
  # they outnumber the cells: counting every offset on its own would cost
  # max_lag * N per offset, which dominates with many (sparse) trials.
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
      cell <- if (pooled) d[ok] else trial[i] * max_lag + d[ok]
      if (!unit) cell <- rep.int(cell, w[i] * w[j[ok]])
    }
    pending[[length(pending) + 1L]] <- cell
    n_pending <- n_pending + length(cell)
    if (n_pending >= cells) count_pending()
    o <- o + 1L
  }
  count_pending()
  if (pooled) return(matrix(c(lag0, acc), 1L))
  out <- matrix(0, N, max_lag + 1L)
  if (A) out[active, ] <- cbind(lag0, matrix(acc, A, max_lag, byrow = TRUE), deparse.level = 0)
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
    product <- (weights %*% d$sums) / (weights %*% d$pairs)
    gone <- !is.finite(product)
    if (any(gone)) product[gone] <- (mean^2)[row(product)[gone]]
    return(list(product = product, mean = mean))
  }
  per_row <- if (d$pooled) d$n_trials else rowSums(weights)
  overlap <- d$n_bins - 0:d$max_lag
  product <- (weights %*% d$sums) / outer(per_row, overlap)
  list(product = product,
       mean = as.vector(weights %*% d$totals) / (per_row * d$n_bins))
}

# Least-squares fit of A exp(-k / tau) to each row of `excess` (lags 1..K in
# columns), A >= 0 and tau within [lower, upper] bins. For a given tau the
# best A is linear, so the fit searches log tau: a grid, then two rounds of
# parabolic refinement around each row's best grid point. Rows without
# positive excess at any tau get A = 0 and tau NA. Lags below `first_lag`
# take no part. With `offset`, A exp(-k / tau) + c is fitted: for a given
# tau, A and c are the exact linear least squares (the data and the decay
# are centred over the fitted lags), and `c` is returned too.
fit_decay <- function(excess, lower, upper, window = NULL, per_decade = 40,
                      refine = TRUE, offset = FALSE, first_lag = 1L) {
  excess <- as.matrix(excess)
  k <- seq_len(ncol(excess))
  # lags beyond a row's window, or below the first lag, take no part in its fit
  mask <- if (is.null(window)) NULL else outer(window, k, ">=") + 0
  if (first_lag > 1L) {
    if (is.null(mask)) mask <- matrix(1, nrow(excess), length(k))
    mask[, k < first_lag] <- 0
  }
  if (!is.null(mask)) excess <- excess * mask
  n_fit <- if (is.null(mask)) rep(length(k), nrow(excess)) else rowSums(mask)
  y_mean <- rowSums(excess) / n_fit
  lo <- log(lower); hi <- log(upper)
  grid <- seq(lo, hi, length.out = max(3L, ceiling((hi - lo) / log(10) * per_decade) + 1L))
  h <- grid[2] - grid[1]
  # projection of the data on the decay and the decay's squared norm, both
  # centred when an offset is fitted
  centred <- function(proj, ee, se) {
    if (!offset) return(list(proj = proj, ee = ee))
    list(proj = proj - y_mean * se, ee = ee - se^2 / n_fit)
  }
  score <- function(ltau) {
    # ltau: one log tau per row; returns the explained sum of squares
    e <- exp(-outer(1 / exp(ltau), k))
    proj <- rowSums(excess * e)
    if (!is.null(mask)) e <- e * mask
    p <- centred(proj, rowSums(e^2), rowSums(e))
    ifelse(p$proj > 0, p$proj^2 / p$ee, 0)
  }
  e <- decay_basis(length(k), grid)
  proj <- excess %*% e
  norm <- if (is.null(mask)) matrix(colSums(e^2), nrow(excess), length(grid), byrow = TRUE)
          else mask %*% e^2
  if (offset) {
    se <- if (is.null(mask)) matrix(colSums(e), nrow(excess), length(grid), byrow = TRUE)
          else mask %*% e
    p <- centred(proj, norm, se)
    proj <- p$proj
    norm <- p$ee
  }
  sc <- pmax(proj, 0)^2 / norm
  sc[!is.finite(sc)] <- 0
  best <- max.col(sc, ties.method = "first")
  none <- sc[cbind(seq_len(nrow(sc)), best)] <= 0
  ltau <- grid[best]
  step <- h
  for (round in seq_len(if (refine) 2L else 0L)) {
    s0 <- score(ltau)
    sm <- score(pmax(ltau - step, lo))
    sp <- score(pmin(ltau + step, hi))
    curv <- sm - 2 * s0 + sp
    shift <- ifelse(curv < 0, 0.5 * step * (sm - sp) / curv, 0)
    ltau <- pmin(pmax(ltau + pmax(pmin(shift, step), -step), lo), hi)
    step <- step / 8
  }
  tau <- exp(ltau)
  e <- exp(-outer(1 / tau, k))
  proj <- rowSums(excess * e)
  if (!is.null(mask)) e <- e * mask
  p <- centred(proj, rowSums(e^2), rowSums(e))
  A <- pmax(p$proj, 0) / p$ee
  tau[none] <- NA_real_
  A[none] <- 0
  if (!offset) return(list(tau = tau, A = A))
  list(tau = tau, A = A, offset = y_mean - A * rowSums(e) / n_fit)
}

# exp(-k / exp(g)) for lags k = 1..K (rows) and log timescales g of a grid
# (columns). The surrogate check fits hundreds of curves on the same lags and
# grids, so the bases already made are kept (one per grid) and their first
# rows reused.
decay_bases <- new.env(parent = emptyenv())
decay_basis <- function(K, grid) {
  key <- sprintf("%d %a %a", length(grid), grid[1], grid[length(grid)])
  b <- decay_bases[[key]]
  if (is.null(b) || nrow(b) < K || !identical(attr(b, "grid"), grid)) {
    if (length(ls(decay_bases)) >= 8L) rm(list = ls(decay_bases), envir = decay_bases)
    b <- structure(exp(-outer(seq_len(K), 1 / exp(grid))), grid = grid)
    assign(key, b, envir = decay_bases)
  }
  if (nrow(b) == K) b else b[seq_len(K), , drop = FALSE]
}

# The estimate from lag data: window choice, point fit, bootstrap fits.
# Returns tau and A in bins, the window, the bootstrap replicates and the
# per-lag bootstrap spread of the excess (for the shape flags). `lags` gives
# the first fitted lag in bins (NA: chosen from the data, up to `max_first`).
estimate_decay <- function(d, control, seed, lags = list(first = 1L, max_first = 1L)) {
  K <- d$max_lag
  lower <- 0.1
  # Timescales beyond the window stay within reach (a decay that looks
  # nearly straight over the window), so that the interval is not cut there.
  upper <- 10 * K
  offset <- isTRUE(control$offset)
  # The adaptive window: about `window_taus` timescales of a first fit on
  # the longest window, at least 10 lags, at most the longest window.
  fit_window <- function(excess, first) {
    if (control$window == "longest") {
      return(c(fit_decay(excess, lower, upper, offset = offset, first_lag = first),
               list(window = rep(K, nrow(excess)))))
    }
    # the first fit only places the window: a coarse search is enough
    coarse <- fit_decay(excess, lower, upper, per_decade = 10, refine = FALSE,
                        offset = offset, first_lag = first)
    w <- ifelse(is.finite(coarse$tau), ceiling(control$window_taus * coarse$tau) + first - 1L, K)
    w <- as.integer(pmin(K, pmax(min(K, 10 + first - 1L), w)))
    lags <- seq_len(max(w))
    c(fit_decay(excess[, lags, drop = FALSE], lower, upper, window = w,
                offset = offset, first_lag = first), list(window = w))
  }
  point <- lag_products(d, unit_weights(d))
  excess <- point$product[, -1L, drop = FALSE] - point$mean^2
  # `control$progress`, when set, is told of each finished step.
  tick <- control$progress %||% function(...) NULL
  b_excess <- NULL
  boot_on <- control$n_boot > 0L && d$n_trials > 1L
  if (boot_on) {
    # resample weights, lagged products, excess and the fits' work, per resample
    check_memory(as.numeric(control$n_boot) * (d$n_trials * 12 + (d$max_lag + 1) * 8 * 8),
                 sprintf("A bootstrap of %s resamples of %s trials", format(control$n_boot),
                         format(d$n_trials)),
                 "is n_boot meant to be this large?", call = NULL)
    restore <- local_seed(seed)
    weights <- t(stats::rmultinom(control$n_boot, d$n_trials, rep(1, d$n_trials)))
    restore()
    bp <- lag_products(d, weights)
    b_excess <- bp$product[, -1L, drop = FALSE] - bp$mean^2
  }
  first <- lags$first
  short <- NULL
  if (is.na(first)) {
    short <- choose_first_lag(excess, b_excess, fit_window, lags$max_first, control$diagnostic_p)
    first <- short$first
  }
  fit <- fit_window(excess, first)
  if (is.null(short)) short <- short_lag_test(excess, b_excess, fit, first, control$diagnostic_p)
  boot <- NULL
  tick("estimate")
  if (boot_on) {
    bf <- fit_window(b_excess, first)
    # a resample without any excess has a timescale too short to see
    bf$tau[is.na(bf$tau)] <- lower
    boot <- list(tau = bf$tau, A = bf$A, window = bf$window, excess = b_excess)
    tick("bootstrap")
  }
  list(tau = fit$tau, A = fit$A, offset = fit$offset %||% 0, mean = point$mean,
       product = point$product[1, ],
       pairs = colSums(d$sums), n_pairs = if (is.null(d$pairs)) d$n_trials * (d$n_bins - 0:K) else colSums(d$pairs),
       excess = excess[1, ], window = fit$window, max_lag = K, lower = lower,
       upper = upper, boot = boot, first_lag = first, short_lags = short$departs)
}

# Whether the first fitted lags depart from the fitted decay: each of the
# first three fitted lags tested against its bootstrap spread (NA without
# resamples).
short_lag_test <- function(excess, b_excess, fit, first, p) {
  if (is.null(b_excess) || !is.finite(fit$tau)) return(list(first = first, departs = NA))
  K <- ncol(excess)
  test <- first - 1L + seq_len(min(3L, K - first + 1L))
  fitted <- fit$A * exp(-test / fit$tau) + (fit$offset %||% 0)
  b <- b_excess[, test, drop = FALSE]
  sd <- sqrt(pmax(colMeans(b^2) - colMeans(b)^2, 0))
  z <- (excess[1, test] - fitted) / sd
  crit <- stats::qnorm(1 - p / (2 * length(test)))
  bad <- test[is.finite(z) & abs(z) > crit]
  list(first = first, departs = length(bad) > 0L, bad = bad)
}

# The first fitted lag chosen by the data: starting at lag 1, while the
# first fitted lags depart from the decay fitted from there, the fit starts
# after the last departing one; past `max_first` the departure stands.
choose_first_lag <- function(excess, b_excess, fit_window, max_first, p) {
  first <- 1L
  for (i in seq_len(8L)) {
    t <- short_lag_test(excess, b_excess, fit_window(excess, first), first, p)
    if (!isTRUE(t$departs)) return(t)
    nxt <- max(t$bad) + 1L
    if (nxt > max_first) return(t)
    first <- nxt
  }
  t
}

# Percentile interval of bootstrap replicates.
boot_interval <- function(replicates, level) {
  if (is.null(replicates) || !length(replicates)) return(c(NA_real_, NA_real_))
  a <- (1 - level) / 2
  stats::quantile(replicates, c(a, 1 - a), names = FALSE, type = 6)
}
