# The default estimator: overlap-normalised autocovariance of the binned
# counts, an exact least-squares exponential fit to its excess over the
# squared mean, and a trial bootstrap for the interval. Every step takes and
# returns plain values.

#' Settings of the default analysis
#'
#' One object holds every setting and threshold of [analyse_neuron()] and
#' [analyse_neurons()]; the defaults are defined here and nowhere else. The
#' defaults of the thresholds were chosen on the validation grid of simulated
#' neurons (see `vignette("validation", package = "tessaly")`).
#'
#' @param window How many lags the fit uses: "adaptive" (the default) fits
#'   once on the longest window, then again on about `window_taus` times the
#'   first estimate, never beyond the longest window; "longest" always fits
#'   the longest window.
#' @param max_lag Longest lag window in `unit_time`; NULL takes half the
#'   trial, at most `window_cap` seconds. Lags are whole bins; lags up to and
#'   including `max_lag` are used.
#' @param window_taus Length of the adaptive window, in estimated timescales.
#' @param level Level of the bootstrap interval (between 0 and 1).
#' @param n_boot Number of trial bootstrap resamples (0 for none, then no
#'   interval).
#' @param n_sims Number of surrogate neurons of the model check (0 for none).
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
#' @param block_taus,min_blocks A single trial gets an interval from a block
#'   bootstrap: the trial is cut into segments of `block_taus` estimated
#'   timescales (at least twice the fit window), resampled as trials, when
#'   there are at least `min_blocks` of them.
#' @param window_cap Longest default lag window, in seconds (when `max_lag`
#'   is NULL and the time unit has a length): a long single trial is not
#'   searched over half its length, where slow drifts would dominate the fit.
#' @param min_window Shortest adaptive window, in lags.
#' @param tau_lower Shortest timescale searched, in bins.
#' @param tau_upper Longest timescale searched, in longest windows: the
#'   search bound is `tau_upper` times the longest window.
#' @param max_tau_window `tau` longer than this many longest windows is
#'   flagged (`tau_beyond_window`): the window does not resolve its decay.
#' @param model The decay model: "auto" (the default) fits one and two
#'   timescales and chooses between them by a test on the surrogates: two
#'   timescales are chosen when their gain in fit on the neuron is larger
#'   than on all but the share `two_alpha` of surrogates of the
#'   single-timescale fit. Without surrogates (`n_sims = 0`) "auto" fits one
#'   timescale. "one" or "two" fit only that model.
#' @param two_alpha Level of the model choice's test.
#' @param min_tau_ratio Two timescales closer than this ratio are not
#'   searched (they cannot be told apart).
#' @param max_interval_ratio An interval whose upper end is more than this
#'   many times the estimate (or whose lower end is less than its inverse), or
#'   that reaches the search bound, is flagged (`wide_interval`).
#' @param boot_factor,max_boot_off The bootstrap is flagged unstable
#'   (`unstable_bootstrap`) when more than the share `max_boot_off` of the
#'   resampled timescales differ from the estimate by more than the factor
#'   `boot_factor` (a spread or a second mode far from the estimate).
#' @param check_alpha Level of the model check: the fitted model is rejected
#'   (`poor_fit`) when the surrogates' shape discrepancy reaches the neuron's
#'   in at most this share of them.
#' @param refractory_lags,refractory_alpha The first `refractory_lags` lags
#'   are tested for products below the offset, each at `refractory_alpha`
#'   divided by their number (`refractory`).
#' @param excess_z The excess summed over about three timescales must lie
#'   more than `excess_z` bootstrap standard deviations above zero
#'   (otherwise `no_excess`).
#' @param oscillation_blocks,oscillation_alpha,oscillation_changes The
#'   excess is summed in at most `oscillation_blocks` blocks of lags; blocks
#'   away from zero at `oscillation_alpha` (divided by the number of blocks)
#'   that change sign at least `oscillation_changes` times raise
#'   `oscillation`.
#' @param interval How the bootstrap gives the timescales' intervals.
#'   "robust": every resample is fitted on the estimate's window, and the
#'   interval is the estimate times and divided by `exp(z s)`, with `s` the
#'   spread of the resampled log timescales read off their quartiles
#'   (interquartile range / 1.349) and `z` the normal quantile of `level`:
#'   resamples whose fit fails far out do not widen it. "percentile": every
#'   resample places its own window, and the interval is the central
#'   `level` range of the resampled timescales. "auto" (the default) is
#'   "robust" with at least `min_spikes` spikes and "percentile" below,
#'   where the window itself is uncertain. Amplitudes always get
#'   percentile intervals.
#' @param check_bins Most bins (trials times bins per trial) a surrogate of
#'   the model check holds. A larger neuron is checked on smaller
#'   surrogates: fewer trials, spread evenly over its trials, or, for a
#'   single trial (or one trial's worth left), a shorter stretch of at least
#'   50 fit windows, fitted on the same lags. The noise of the lagged
#'   products falls as the observed bins grow, so each surrogate's shape
#'   discrepancy and two-timescale gain are scaled by its observed bins over
#'   the neuron's: they then stand for surrogates of the neuron's size.
#'   Drawing and analysing full-size surrogates of a long recording would
#'   cost minutes per neuron (an hour at 1 ms bins is 3.6 million bins per
#'   surrogate) for the same verdict. `Inf` draws them at full size.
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
                            block_taus = 20, min_blocks = 8L,
                            window_cap = 10, min_window = 10L, tau_lower = 0.1,
                            tau_upper = 10, max_tau_window = 1, model = "auto",
                            two_alpha = 0.05, min_tau_ratio = 3,
                            max_interval_ratio = 1.4, boot_factor = 2,
                            max_boot_off = 0.1, check_alpha = 0.05,
                            refractory_lags = 3L, refractory_alpha = 0.01,
                            excess_z = 2, oscillation_blocks = 50L,
                            oscillation_alpha = 0.01, oscillation_changes = 2L,
                            interval = "auto", check_bins = 5e5) {
  call <- sys.call()
  share <- function(x, arg) {
    x <- check_number(x, arg, lower = 0, lower_open = TRUE, call = call)
    if (x >= 1) abort_arg(arg, sprintf("must be below 1, not %s", format(x)), call)
    x
  }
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
    block_taus = check_number(block_taus, "block_taus", lower = 2, call = call),
    min_blocks = check_count(min_blocks, "min_blocks", lower = 2, call = call),
    window_cap = check_number(window_cap, "window_cap", lower = 0, lower_open = TRUE, call = call),
    min_window = check_count(min_window, "min_window", lower = 1, call = call),
    tau_lower = check_number(tau_lower, "tau_lower", lower = 0, lower_open = TRUE, call = call),
    tau_upper = check_number(tau_upper, "tau_upper", lower = 1, call = call),
    max_tau_window = check_number(max_tau_window, "max_tau_window", lower = 0, lower_open = TRUE, call = call),
    model = check_choice(model, "model", c("auto", "one", "two"), call = call),
    two_alpha = share(two_alpha, "two_alpha"),
    min_tau_ratio = check_number(min_tau_ratio, "min_tau_ratio", lower = 1, lower_open = TRUE, call = call),
    max_interval_ratio = check_number(max_interval_ratio, "max_interval_ratio", lower = 1, lower_open = TRUE, call = call),
    boot_factor = check_number(boot_factor, "boot_factor", lower = 1, lower_open = TRUE, call = call),
    max_boot_off = share(max_boot_off, "max_boot_off"),
    check_alpha = share(check_alpha, "check_alpha"),
    refractory_lags = check_count(refractory_lags, "refractory_lags", lower = 1, call = call),
    refractory_alpha = share(refractory_alpha, "refractory_alpha"),
    excess_z = check_number(excess_z, "excess_z", lower = 0, call = call),
    oscillation_blocks = check_count(oscillation_blocks, "oscillation_blocks", lower = 2, call = call),
    oscillation_alpha = share(oscillation_alpha, "oscillation_alpha"),
    oscillation_changes = check_count(oscillation_changes, "oscillation_changes", lower = 1, call = call),
    interval = check_choice(interval, "interval", c("auto", "robust", "percentile"), call = call),
    check_bins = if (identical(check_bins, Inf)) Inf else check_number(check_bins, "check_bins", lower = 1000, call = call)),
    class = "tessaly_control")
}

check_level <- function(level, arg = "level", call = sys.call(-1)) {
  level <- check_number(level, arg, lower = 0, lower_open = TRUE, call = call)
  if (level >= 1) abort_arg(arg, sprintf("must be below 1, not %s", format(level)), call)
  level
}

# A settings object is checked wherever it is used by building it again
# from its fields: a hand-edited field (or one missing, or NA) gets the
# constructor's own message, and every setting the constructor checks is
# covered. Fields the constructor does not know are refused (a misspelt
# name would otherwise be ignored); fields an older object lacks take their
# defaults. The condition is re-signalled with the caller's call.
check_control <- function(control, call = sys.call(-1)) {
  if (!inherits(control, "tessaly_control") || !is.list(control)) {
    abort_arg("control", sprintf("must come from tessaly_control(), not %s",
                                 describe_value(control)), call)
  }
  fields <- unclass(control)
  unknown <- setdiff(names(fields), names(formals(tessaly_control)))
  if (length(unknown) || is.null(names(fields)) || any(!nzchar(names(fields)))) {
    abort_arg("control", sprintf("has fields that tessaly_control() does not know (%s); make it with tessaly_control()",
                                 paste0("\"", unknown, "\"", collapse = ", ")), call)
  }
  tryCatch(do.call(tessaly_control, fields),
           tessaly_bad_argument = function(e) {
             e$call <- call
             stop(e)
           })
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

# --- The decay models -----------------------------------------------------------
#
# The excess at lags k = 1..K (one row per resample or data set) is fitted by
# one exponential, A exp(-k / tau), or by two, A1 exp(-k / tau1) +
# A2 exp(-k / tau2) with tau1 < tau2, each optionally plus a free constant c,
# over the lags first_lag..window of its row. For given timescales the
# amplitudes (and c) are exact least squares, so the fit is a search over the
# timescales alone. Every sum over lags of products of exponentials is a
# geometric series with a closed form, so the normal equations of any row's
# window cost nothing beyond the projections of the data on the exponentials;
# those are the only products over lags, made in blocks of lags so that no
# lags x grid matrix larger than a few megabytes is ever held.

# sum of exp(rate * k) over k = f..w (rate < 0), elementwise.
geometric_sum <- function(rate, f, w) {
  n <- pmax(w - f + 1, 0)
  exp(rate * f) * (-expm1(rate * n)) / (-expm1(rate))
}

# What a fit needs of each row: its excess zeroed outside first_lag..window,
# the number of lags used, their mean and sum of squares (centred with an
# offset).
fit_rows <- function(excess, window, first_lag, offset) {
  excess <- as.matrix(excess)
  K <- ncol(excess)
  w <- if (is.null(window)) rep(K, nrow(excess)) else pmin(as.double(window), K)
  f <- first_lag
  k <- seq_len(K)
  if (!is.null(window) && any(w < K) || f > 1) {
    excess <- excess * (outer(w, k, ">=") & rep(k >= f, each = nrow(excess)))
  }
  n <- pmax(w - f + 1, 0)
  sy <- rowSums(excess)
  yy <- rowSums(excess^2)
  ybar <- ifelse(n > 0, sy / n, 0)
  list(y = excess, w = w, f = f, n = n, ybar = ybar, offset = offset,
       yy = if (offset) yy - n * ybar^2 else yy, K = K)
}

# Projections of each row's (masked) excess on exp(-k / tau) for the
# timescales `tau` (a vector shared by all rows: rows x length(tau)), in
# blocks of lags.
# Rows go in blocks of about 2^25 multiply-adds (a few hundredths of a
# second): one product over thousands of resamples would take seconds, and
# R sees an interrupt only between operations. Each row's sums are formed
# in the same order whatever the block, so the blocks change no result.
decay_projections <- function(y, tau) {
  K <- ncol(y)
  R <- nrow(y)
  out <- matrix(0, R, length(tau))
  per <- max(1L, 2^19 %/% max(1L, length(tau)))
  for (first in seq.int(1L, K, by = per)) {
    lags <- first:min(K, first + per - 1L)
    basis <- decay_basis_block(lags, tau)
    rows_per <- max(1L, floor(2^25 / (as.numeric(length(lags)) * length(tau))))
    for (r in seq.int(1L, by = rows_per, length.out = ceiling(R / rows_per))) {
      rows <- r:min(R, r + rows_per - 1L)
      out[rows, ] <- out[rows, , drop = FALSE] + y[rows, lags, drop = FALSE] %*% basis
    }
  }
  out
}

# exp(-k / tau) for lags k (rows) and timescales tau (columns). Surrogate
# checks fit hundreds of curves on the same lags and timescales, so the last
# few blocks made are kept.
decay_bases <- new.env(parent = emptyenv())
decay_basis_block <- function(lags, tau) {
  key <- sprintf("%d %d %d %a %a", lags[1], length(lags), length(tau), tau[1], tau[length(tau)])
  b <- decay_bases[[key]]
  if (is.null(b) || !identical(attr(b, "tau"), tau)) {
    if (length(ls(decay_bases)) >= 8L) rm(list = ls(decay_bases), envir = decay_bases)
    b <- structure(exp(-outer(lags, 1 / tau)), tau = tau)
    assign(key, b, envir = decay_bases)
  }
  b
}

# Projections for one timescale per row (rows x 1).
row_projection <- function(y, tau) rowSums(y * exp(-outer(1 / tau, seq_len(ncol(y)))))

# The single-exponential fit of each row for given projections `p` and
# timescales `tau` (matrices or vectors of the same shape, rows recycled
# along their columns): amplitude, constant, explained sum of squares.
one_exp_solve <- function(r, p, tau) {
  G <- geometric_sum(-2 / tau, r$f, r$w)
  if (r$offset) {
    m <- geometric_sum(-1 / tau, r$f, r$w) / pmax(r$n, 1)
    p <- p - r$n * r$ybar * m
    G <- G - r$n * m^2
  }
  A <- ifelse(G > 0, pmax(p, 0) / G, 0)
  list(A = A, ss = A * p, c = if (r$offset) r$ybar - A * m else 0 * A)
}

# The two-exponential fit of each row for given projections and timescales
# (tau1 < tau2); pairs whose amplitudes are not both positive are not
# two-timescale fits and score -Inf.
two_exp_solve <- function(r, p1, p2, tau1, tau2) {
  G11 <- geometric_sum(-2 / tau1, r$f, r$w)
  G22 <- geometric_sum(-2 / tau2, r$f, r$w)
  G12 <- geometric_sum(-1 / tau1 - 1 / tau2, r$f, r$w)
  if (r$offset) {
    n <- pmax(r$n, 1)
    m1 <- geometric_sum(-1 / tau1, r$f, r$w) / n
    m2 <- geometric_sum(-1 / tau2, r$f, r$w) / n
    p1 <- p1 - r$n * r$ybar * m1
    p2 <- p2 - r$n * r$ybar * m2
    G11 <- G11 - r$n * m1^2
    G22 <- G22 - r$n * m2^2
    G12 <- G12 - r$n * m1 * m2
  }
  det <- G11 * G22 - G12^2
  A1 <- (G22 * p1 - G12 * p2) / det
  A2 <- (G11 * p2 - G12 * p1) / det
  ok <- is.finite(A1) & is.finite(A2) & A1 > 0 & A2 > 0 & det > 0
  ss <- ifelse(ok, A1 * p1 + A2 * p2, -Inf)
  list(A1 = A1, A2 = A2, ss = ss,
       c = if (r$offset) r$ybar - A1 * m1 - A2 * m2 else 0 * A1)
}

# Least-squares fit of A exp(-k / tau) (+ c with `offset`) to each row of
# `excess` (lags 1..K in columns), A >= 0 and tau within [lower, upper]
# bins, over the lags first_lag..window of each row. The search over log tau
# is a grid, then two rounds of parabolic refinement around each row's best
# grid point. Rows without positive excess at any tau get A = 0 and tau NA.
fit_decay <- function(excess, lower, upper, window = NULL, per_decade = 40,
                      refine = TRUE, first_lag = 1L, offset = FALSE) {
  r <- fit_rows(excess, window, first_lag, offset)
  lo <- log(lower); hi <- log(upper)
  grid <- seq(lo, hi, length.out = max(3L, ceiling((hi - lo) / log(10) * per_decade) + 1L))
  h <- grid[2] - grid[1]
  taus <- exp(grid)
  proj <- decay_projections(r$y, taus)
  sc <- one_exp_solve(r, proj, rep(taus, each = nrow(proj)))$ss
  dim(sc) <- dim(proj)
  best <- max.col(sc, ties.method = "first")
  none <- sc[cbind(seq_len(nrow(sc)), best)] <= 0
  ltau <- grid[best]
  score <- function(lt) one_exp_solve(r, row_projection(r$y, exp(lt)), exp(lt))$ss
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
  sol <- one_exp_solve(r, row_projection(r$y, tau), tau)
  tau[none] <- NA_real_
  A <- sol$A
  A[none] <- 0
  list(tau = tau, A = A, offset = sol$c, rss = pmax(r$yy - pmax(sol$ss, 0), 0),
       n_lags = r$n)
}

# Least-squares fit of A1 exp(-k / tau1) + A2 exp(-k / tau2) (+ c) with
# A1, A2 > 0 and tau2 / tau1 >= min_ratio, over the same lags as fit_decay().
# The pair of timescales is searched on a grid of `per_decade` steps per
# decade, then refined by a pattern search in (log tau1, log tau2) with the
# step halved six times (to a relative precision of about 0.4 %). Rows where no pair has two positive amplitudes get
# NA timescales (matrices rows x 2: fast, slow).
fit_decay2 <- function(excess, lower, upper, window = NULL, per_decade = 10,
                       min_ratio = 3, first_lag = 1L, offset = FALSE) {
  r <- fit_rows(excess, window, first_lag, offset)
  lo <- log(lower); hi <- log(upper)
  grid <- seq(lo, hi, length.out = max(3L, ceiling((hi - lo) / log(10) * per_decade) + 1L))
  h <- grid[2] - grid[1]
  taus <- exp(grid)
  proj <- decay_projections(r$y, taus)
  pairs <- which(outer(grid, grid, function(a, b) b - a >= log(min_ratio) - 1e-12), arr.ind = TRUE)
  R <- nrow(proj)
  na <- list(tau = matrix(NA_real_, R, 2), A = matrix(0, R, 2), offset = rep(0, R),
             rss = r$yy, n_lags = r$n)
  if (!nrow(pairs)) return(na)
  i1 <- pairs[, 1]; i2 <- pairs[, 2]
  t1 <- rep(taus[i1], each = R); t2 <- rep(taus[i2], each = R)
  sc <- two_exp_solve(r, proj[, i1, drop = FALSE], proj[, i2, drop = FALSE], t1, t2)$ss
  dim(sc) <- c(R, length(i1))
  best <- max.col(sc, ties.method = "first")
  bsc <- sc[cbind(seq_len(R), best)]
  l1 <- grid[i1[best]]; l2 <- grid[i2[best]]
  eval2 <- function(a, b) {
    two_exp_solve(r, row_projection(r$y, exp(a)), row_projection(r$y, exp(b)), exp(a), exp(b))
  }
  step <- h / 2
  moves <- as.matrix(expand.grid(-1:1, -1:1))[-5, ]
  for (round in 1:6) {
    for (m in seq_len(nrow(moves))) {
      a <- pmin(pmax(l1 + moves[m, 1] * step, lo), hi)
      b <- pmin(pmax(l2 + moves[m, 2] * step, lo), hi)
      ok <- b - a >= log(min_ratio) - 1e-12
      s <- ifelse(ok, eval2(a, b)$ss, -Inf)
      better <- s > bsc
      l1[better] <- a[better]; l2[better] <- b[better]; bsc[better] <- s[better]
    }
    step <- step / 2
  }
  sol <- eval2(l1, l2)
  good <- is.finite(sol$ss)
  tau <- cbind(exp(l1), exp(l2))
  A <- cbind(sol$A1, sol$A2)
  tau[!good, ] <- NA_real_
  A[!good, ] <- 0
  list(tau = tau, A = A, offset = ifelse(good, sol$c, 0),
       rss = ifelse(good, pmax(r$yy - sol$ss, 0), r$yy), n_lags = r$n)
}

# The fitted curve at lags 1..K of a model: taus and amplitudes as vectors
# (one or two terms) and the constant.
model_curve <- function(K, tau, A, offset = 0) {
  k <- seq_len(K)
  out <- rep(offset, K)
  for (i in seq_along(tau)) if (is.finite(tau[i])) out <- out + A[i] * exp(-k / tau[i])
  out
}

# Fitted curves of many rows at lags 1..K: tau and A as rows x terms
# matrices, offsets one per row.
model_curves <- function(K, tau, A, offset) {
  tau <- as.matrix(tau); A <- as.matrix(A)
  out <- matrix(offset, nrow(tau), K)
  k <- seq_len(K)
  for (i in seq_len(ncol(tau))) {
    t <- tau[, i]
    ok <- is.finite(t)
    if (any(ok)) out[ok, ] <- out[ok, , drop = FALSE] + A[ok, i] * exp(-outer(1 / t[ok], k))
  }
  out
}

# The search bounds and model settings of the decay fits for a window of at
# most K lags (bins).
decay_settings <- function(control, K) {
  lower <- control$tau_lower %||% 0.1
  # Timescales beyond the window stay within reach (a decay that looks
  # nearly straight over the window), so that the interval is not cut there.
  upper <- (control$tau_upper %||% 10) * K
  # "auto" chooses between the models by a test on surrogates (see
  # surrogate_step()): without surrogates only one timescale is fitted
  model <- control$model %||% "one"
  if (model == "auto" && (control$n_sims %||% 0L) == 0L) model <- "one"
  list(K = K, lower = lower, upper = upper,
       # A second timescale must be resolved by the window: a slow term
       # beyond it would only stand in for a constant.
       upper2 = min(upper, (control$max_tau_window %||% 1) * K),
       offset = isTRUE(control$offset),
       min_window = control$min_window %||% 10L,
       min_ratio = control$min_tau_ratio %||% 3,
       window = control$window,
       window_taus = control$window_taus,
       model = model,
       models = if (model == "one") "one" else c("one", "two"))
}

# The adaptive window of each row of `excess`: about `window_taus`
# timescales of a first fit on the longest window, counted from the first
# fitted lag, at least `min_window` lags, at most the longest window. A first
# fit with no timescale, or one the longest window does not hold
# `window_taus` times, keeps the longest window (and a tau beyond it is
# flagged).
place_window <- function(excess, first, s) {
  K <- s$K
  if (s$window == "longest") return(rep(K, nrow(excess)))
  # the first fit only places the window: a coarse search is enough
  coarse <- fit_decay(excess, s$lower, s$upper, per_decade = 10, refine = FALSE,
                      first_lag = first, offset = s$offset)
  w <- ifelse(is.finite(coarse$tau), ceiling(s$window_taus * coarse$tau) + first - 1L, K)
  as.integer(pmin(K, pmax(min(K, max(s$min_window, 3L) + first - 1L), w)))
}

# The models in `s$models` fitted to each row of `excess` on its window `w`.
fit_models <- function(excess, w, first, s) {
  y <- excess[, seq_len(max(w)), drop = FALSE]
  one <- fit_decay(y, s$lower, s$upper, window = w, first_lag = first, offset = s$offset)
  two <- if ("two" %in% s$models) {
    fit_decay2(y, s$lower, s$upper2, window = w, min_ratio = s$min_ratio,
               first_lag = first, offset = s$offset)
  }
  list(one = one, two = two, window = w)
}

# The fit the first-lag tests judge the shortest lags by: the better of the
# fitted models on the adaptive window, so that a fast second timescale is
# not taken for a departure from the decay.
best_window_fit <- function(excess, first, s) {
  w <- place_window(excess, first, s)
  f <- fit_models(excess, w, first, s)
  best <- f$one
  if (!is.null(f$two) && is.finite(f$two$tau[1, 1]) && f$two$rss[1] < f$one$rss[1]) {
    best <- list(tau = f$two$tau, A = f$two$A, offset = f$two$offset)
  }
  c(best, list(window = w))
}

# The excess of `control$n_boot` trial resamples of the lag data (one row
# each), drawn with `seed`; NULL when there is no bootstrap.
bootstrap_excess <- function(d, control, seed) {
  if (!(control$n_boot > 0L && d$n_trials > 1L)) return(NULL)
  # resample weights, lagged products, excess and the fits' work, per resample
  check_memory(as.numeric(control$n_boot) * (d$n_trials * 12 + (d$max_lag + 1) * 8 * 8),
               sprintf("A bootstrap of %s resamples of %s trials", format(control$n_boot),
                       format(d$n_trials)),
               "is n_boot meant to be this large?", call = NULL)
  restore <- local_seed(seed)
  weights <- t(stats::rmultinom(control$n_boot, d$n_trials, rep(1, d$n_trials)))
  restore()
  bp <- lag_products(d, weights)
  bp$product[, -1L, drop = FALSE] - bp$mean^2
}

# The resamples' fits: each on the estimate's window `w`, or, for percentile
# intervals, on a window of its own.
bootstrap_fits <- function(b_excess, w, first, s, method) {
  bw <- if (method == "percentile") place_window(b_excess, first, s) else rep(w[1], nrow(b_excess))
  bf <- fit_models(b_excess, bw, first, s)
  # a resample without any excess has a timescale too short to see
  bf$one$tau[is.na(bf$one$tau)] <- s$lower
  boot <- list(tau = bf$one$tau, A = bf$one$A, window = bw, excess = b_excess)
  if (!is.null(bf$two)) {
    t2 <- bf$two$tau
    # a resample without a two-timescale fit: its single timescale stands
    # for the slow one and the fast one is below reach
    miss <- !is.finite(t2[, 1])
    t2[miss, 1] <- s$lower
    t2[miss, 2] <- bf$one$tau[miss]
    boot$tau2 <- t2
    boot$A2 <- bf$two$A
  }
  boot
}

# The estimate from lag data: first lag, window choice, model choice, point
# fits and bootstrap fits. Returns, in bins, the single-exponential fit (tau,
# A), the two-exponential fit (tau2, A2: fast then slow), the chosen model,
# the window, the bootstrap replicates and the per-lag bootstrap spread of
# the excess (for the shape flags). `tau` of a two-timescale choice is its
# slow timescale. `lags` gives the first fitted lag in bins (NA: chosen from
# the data, up to `max_first`).
estimate_decay <- function(d, control, seed, lags = list(first = 1L, max_first = 1L)) {
  K <- d$max_lag
  s <- decay_settings(control, K)
  point <- lag_products(d, unit_weights(d))
  excess <- point$product[, -1L, drop = FALSE] - point$mean^2
  # `control$progress`, when set, is told of each finished step.
  tick <- control$progress %||% function(...) NULL
  b_excess <- bootstrap_excess(d, control, seed)
  # the first fitted lag: given, or chosen where the shortest lags depart
  # from the decay
  first <- lags$first
  short <- NULL
  if (is.na(first)) {
    short <- choose_first_lag(excess, b_excess, function(excess, first) best_window_fit(excess, first, s),
                              lags$max_first, control$diagnostic_p)
    first <- short$first
  }
  first <- min(first, K)
  w <- place_window(excess, first, s)
  fit <- fit_models(excess, w, first, s)
  # until the test has run, "auto" stands at one timescale
  model <- if (s$model == "two" && is.finite(fit$two$tau[1, 1])) "two" else "one"
  if (is.null(short)) short <- short_lag_test(excess, b_excess, fit$one, first, control$diagnostic_p)
  tick("estimate")
  method <- interval_method(control, sum(d$totals))
  boot <- NULL
  if (!is.null(b_excess)) {
    boot <- bootstrap_fits(b_excess, w, first, s, method)
    tick("bootstrap")
  }
  tau <- if (model == "two") fit$two$tau[1, 2] else fit$one$tau
  list(tau = tau, A = if (model == "two") fit$two$A[1, 2] else fit$one$A,
       model = model,
       one = list(tau = fit$one$tau, A = fit$one$A, offset = fit$one$offset, rss = fit$one$rss),
       two = if (!is.null(fit$two)) list(tau = fit$two$tau[1, ], A = fit$two$A[1, ],
                                         offset = fit$two$offset, rss = fit$two$rss),
       offset = if (model == "two") fit$two$offset else fit$one$offset,
       first_lag = first, fit_offset = s$offset, short_lags = short$departs,
       mean = point$mean, product = point$product[1, ],
       pairs = colSums(d$sums),
       n_pairs = if (is.null(d$pairs)) d$n_trials * (d$n_bins - 0:K) else colSums(d$pairs),
       excess = excess[1, ], window = w, max_lag = K, lower = s$lower,
       upper = s$upper, upper2 = s$upper2, boot = boot,
       interval_method = method)
}

# The interval method for a neuron of `n_spikes` spikes (see tessaly_control()).
interval_method <- function(control, n_spikes) {
  m <- control$interval %||% "percentile"
  if (m == "auto") m <- if (n_spikes >= control$min_spikes) "robust" else "percentile"
  m
}

# The interval of a timescale from its bootstrap replicates (see the
# `interval` setting of tessaly_control()).
tau_interval <- function(replicates, estimate, level, method) {
  if (is.null(replicates) || !length(replicates) || !is.finite(estimate)) return(c(NA_real_, NA_real_))
  if (method != "robust") return(boot_interval(replicates, level))
  q <- stats::quantile(log(replicates), c(0.25, 0.75), names = FALSE, type = 6, na.rm = TRUE)
  s <- (q[2] - q[1]) / (2 * stats::qnorm(0.75))
  estimate * exp(c(-1, 1) * stats::qnorm((1 + level) / 2) * s)
}

# The estimate with another of its fitted models chosen.
use_model <- function(est, model) {
  est$model <- model
  if (model == "two") {
    est$tau <- est$two$tau[2]; est$A <- est$two$A[2]; est$offset <- est$two$offset
  } else {
    est$tau <- est$one$tau; est$A <- est$one$A; est$offset <- est$one$offset
  }
  est
}

# The chosen model's timescales and amplitudes (bins): one term, or fast
# and slow.
model_terms <- function(est) {
  if (identical(est$model, "two")) list(tau = est$two$tau, A = est$two$A)
  else list(tau = est$one$tau, A = est$one$A)
}

# Whether the first fitted lags depart from the fitted decay: each of the
# first three fitted lags tested against its bootstrap spread (NA without
# resamples).
short_lag_test <- function(excess, b_excess, fit, first, p) {
  if (is.null(b_excess) || !all(is.finite(fit$tau))) return(list(first = first, departs = NA))
  K <- ncol(excess)
  test <- first - 1L + seq_len(min(3L, K - first + 1L))
  fitted <- model_curves(max(test), matrix(fit$tau, 1L), matrix(fit$A, 1L), fit$offset[1] %||% 0)[1, test]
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
