# The surrogate check as a test of the fitted model: dichotomized Gaussian
# surrogates of the neuron's own model (R/dg.R, drawn and analysed by
# surrogate_check() in R/surrogate_check.R), analysed like the neuron, and
# how far the neuron's autocovariance lies from theirs.

# Step 4: the model check. Surrogates are simulated from the fitted model
# (the neuron's spike probability per bin and its one or two exponential
# terms), with the neuron's trial length and number of trials, and analysed
# like the neuron: the same lags (first lag to the neuron's window), the same
# model refitted. The discrepancy of a fit is the shape discrepancy of its
# residuals (shape_discrepancy()); for the single model also the gain of a
# second timescale (two_gain()), the misfit a fast second component leaves.
# Each p-value is the share of surrogates (counting the neuron) whose figure
# reaches the neuron's. A model the data do not follow leaves the neuron's
# figures larger than the surrogates'. When the single model is rejected,
# the two-timescale fit is checked too, to tell a poor choice from a shape
# neither model has. A failure never costs the estimate: it is returned as
# the check's error.
surrogate_step <- function(data, est, control, seed) {
  if (control$n_sims == 0L || !is.finite(est$tau)) return(NULL)
  # the model's spike probability: the counts' own rate (also when the
  # analysis removed a rate profile from them)
  p <- est$count_mean %||% est$mean
  tryCatch({
    if (p >= 1) {
      stop(sprintf("the model needs a spike probability per bin below 1, and the neuron fires %s spikes per bin; use narrower bins",
                   format(signif(p, 3))), call. = FALSE)
    }
    has_two <- !is.null(est$two) && is.finite(est$two$tau[1])
    auto <- identical(control$model, "auto") && has_two
    # one pass over the counts, for every model checked
    noise <- count_noise_ratio(data)
    # the first run's surrogates are the analysis's progress steps
    out <- model_check(data, est, if (auto) "one" else est$model, control, seed, test_two = auto,
                       tick = control$progress, noise = noise)
    if (auto && is.finite(out$choice_p) && out$choice_p < control$two_alpha) {
      # two timescales chosen: the check is of that model
      two <- model_check(data, est, "two", control, seed, noise = noise)
      two$choice_p <- out$choice_p
      two$p_value_one <- out$p_value
      out <- two
    } else if (out$model_name == "one" && is.finite(out$p_value) &&
               out$p_value < control$check_alpha && has_two) {
      out$p_value_two <- model_check(data, est, "two", control, seed, noise = noise)$p_value
    }
    c(out, list(error = NA_character_))
  }, error = function(e) list(error = conditionMessage(e)))
}

# The shape discrepancy of a fit: its residuals summed in blocks of lags
# that double in length from the first lag (1, 2, 4, ... lags), each block's
# squared sum divided by its length. Summing neighbouring lags averages
# their noise while keeping a misfit of the curve's shape, which lies on
# consecutive lags; the doubling blocks give the short lags, where a fast
# component or a burst shows, as much weight as the long tail. `resid` is a
# vector, or a matrix of one fit's residuals per row (one figure per row).
shape_discrepancy <- function(resid, first_lag) {
  resid <- if (is.matrix(resid)) resid else matrix(resid, 1L)
  k <- seq_len(ncol(resid))
  used <- k >= first_lag
  block <- floor(log2(k[used] - first_lag + 1))
  ind <- outer(block, sort(unique(block)), `==`)
  sums <- resid[, used, drop = FALSE] %*% ind
  as.vector(sums^2 %*% (1 / colSums(ind)))
}

# The lags of the gain of a second timescale: from the first lag over
# `choice_taus` single timescales (at least `min_window` lags), within the
# fit window. A fast second component shows at the first lags; the long tail
# of the fit window adds to the gain of the surrogates (noise a slow second
# term can follow) far more than to the neuron's.
choice_window <- function(est, control) {
  w <- est$window[1]
  tau <- est$one$tau %||% est$tau
  if (!is.finite(tau)) return(as.integer(w))
  n <- max(control$min_window %||% 10L, ceiling((control$choice_taus %||% 2.5) * tau))
  as.integer(min(w, est$first_lag - 1L + n))
}

# How much two timescales lower the residual sum of squares of one (each
# row of `y`, lags 1..ncol(y), fitted from the estimate's first lag with its
# offset setting): the likelihood-ratio-like gain the model choice tests.
# `one`, the single-timescale fit of the same rows and lags when already
# made, is not fitted again.
two_gain <- function(y, est, control, one = NULL) {
  one <- one %||% fit_decay(y, est$lower, est$upper, first_lag = est$first_lag, offset = est$fit_offset)
  two <- fit_decay2(y, est$lower, est$upper2 %||% est$upper, min_ratio = control$min_tau_ratio,
                    first_lag = est$first_lag, offset = est$fit_offset)
  pmax(one$rss - two$rss, 0)
}

# The check of one model ("one" or "two") of the estimate: the neuron's
# shape discrepancy against that of surrogates of the model. The single
# model's surrogates also give the null distribution of the gain of a
# second timescale: its p-value (`p_gain`) chooses the model (`choice_p`,
# with `test_two`), and the single model's check rejects where either the
# shape discrepancy or the gain is extreme (combined_p()).
#
# Surrogates are drawn until each p-value that decides something has seen
# `check_exceed` surrogates reach the neuron's figure (a sequential Monte
# Carlo test; see sequential_p()), or all `n_sims` are drawn. Each
# surrogate's lagged products are made alone; the fits of a block of
# surrogates are made together (rows of one vectorised fit).
model_check <- function(data, est, model_name, control, seed, test_two = FALSE,
                        tick = NULL, noise = count_noise_ratio(data)) {
  tick <- tick %||% function(...) NULL
  w <- est$window[1]
  wc <- choice_window(est, control)
  # the figures of the fits of each row of `y` (lags 1..w)
  fit_stats <- function(y) {
    f <- if (model_name == "two") {
      fit_decay2(y, est$lower, est$upper2 %||% est$upper, min_ratio = control$min_tau_ratio,
                 first_lag = est$first_lag, offset = est$fit_offset)
    } else {
      fit_decay(y, est$lower, est$upper, first_lag = est$first_lag, offset = est$fit_offset)
    }
    resid <- y - model_curves(ncol(y), f$tau, f$A, f$offset)
    gain <- if (model_name == "one") {
      # the single fit over the full window is the gain's own when the
      # gain's lags are the whole window
      two_gain(y[, seq_len(wc), drop = FALSE], est, control, one = if (wc == ncol(y)) f)
    } else {
      rep(NA_real_, nrow(y))
    }
    cbind(tau = if (model_name == "two") f$tau[, 2] else f$tau,
          discrepancy = shape_discrepancy(resid, est$first_lag),
          gain = gain)
  }
  size <- surrogate_size(data, w, control$check_bins %||% Inf)
  spike_lags <- spike_excess_of(size, w, control)
  ticks <- 0L
  analyse <- function(counts) {
    # each surrogate trial is observed where the neuron's trial was, and
    # analysed with the neuron's remedies
    on.exit({
      ticks <<- ticks + 1L
      tick("surrogate")
    })
    fast <- spike_lags(counts)
    if (!is.null(fast)) return(fast)
    dd <- lag_input(counts, w, size$mask, size$condition, control, pooled = TRUE)
    p <- lag_products(dd, unit_weights(dd))
    p$excess[1L, ]
  }
  fit <- function(y) {
    out <- fit_stats(y)
    # a smaller surrogate's residuals are noisier, and 0/1 bins' products
    # less noisy than counts': scaled to the neuron's size and counts
    out[, c("discrepancy", "gain")] <- out[, c("discrepancy", "gain")] * size$scale * noise
    out
  }
  observed <- fit_stats(matrix(est$excess[seq_len(w)], 1L))[1L, ]
  terms <- if (model_name == "two") est$two else est$one
  model <- list(p = est$count_mean %||% est$mean, A = terms$A, tau = terms$tau)
  match <- control$match && model_name == "one"
  decides <- deciding_figures(observed, model_name, test_two)
  h <- exceed_count(control)
  stop <- if (!match && is.finite(h)) sequential_stop(observed, decides, h, control$n_sims)
  out <- surrogate_check(model, n_bins = size$n_bins, n_trials = size$n_trials,
                         analyse = analyse, n_sims = control$n_sims, seed = seed,
                         match = match, grid = if (match) match_grid(est, control$level),
                         level = control$level, observed = est$one$tau, fit = fit,
                         stop = stop, block = control$check_block)
  # the surrogates not drawn still count as the analysis's progress
  if (ticks < control$n_sims * (1L + 13L * match)) tick(amount = control$n_sims * (1L + 13L * match) - ticks)
  sims <- out$values
  out$statistic <- observed[["discrepancy"]]
  out$scale <- size$scale
  out$exceed <- h
  # a figure that decides nothing did not set the stop: its p-value is
  # given only where it is exact all the same (see stopped_p())
  p_of <- function(what) if (decides[[what]]) sequential_p(sims, observed, what, h)
                         else stopped_p(sims, observed, what, h, control$n_sims)
  out$p_shape <- p_of("discrepancy")
  out$p_gain <- if (model_name == "one") p_of("gain") else NA_real_
  both <- if (decides[["combined"]]) sequential_p(sims, observed, "combined", h)
  out$p_value <- if (is.finite(both %||% NA_real_)) both else out$p_shape
  out$choice_p <- if (test_two) out$p_gain else NA_real_
  out$model_name <- model_name
  out
}

# The excess of a surrogate's pooled lagged products (lags 1..w) from its
# spikes alone, where that is what lag_input() and lag_products() give:
# 0/1 bins, no rate profile removed, each trial observed in one piece from
# its first bin. A surrogate's draws hold a few spikes per hundred bins, so
# its pairs of spikes within the window are far fewer than its bins, and
# what does not depend on the draw (the observed pairs per lag) is made
# once. Returns a function of the counts that gives NULL where it does not
# apply (counts above 1, or more pairs than `max_pairs` expected), for the
# general path to take; the sums are whole numbers and the excess is
# computed as lag_products() does, so the figures are the same.
spike_excess_of <- function(size, w, control, max_pairs = 2^22) {
  n <- size$n_bins
  N <- size$n_trials
  mask <- size$mask
  profile <- isTRUE(control$remove_profile) && N > 1L
  if (profile || w >= n) return(function(counts) NULL)
  lags <- 0:w
  if (is.null(mask)) {
    L <- rep(n, N)
    pairs <- N * (n - lags)
    observed <- as.numeric(N) * n
  } else {
    L <- colSums(mask)
    # one piece from the first bin: no bin observed after one that is not
    prefix <- all(colSums(mask[-1L, , drop = FALSE] > mask[-n, , drop = FALSE]) == 0) &&
      all(mask[cbind(pmax(L, 1), seq_len(N))] == 1 | L == 0)
    if (!prefix) return(function(counts) NULL)
    pairs <- as.vector(observed_pairs(mask, w, pooled = TRUE))
    observed <- sum(mask)
  }
  function(counts) {
    spikes <- which(counts != 0L)
    if (any(counts[spikes] != 1L)) return(NULL)
    pos <- spikes - 1
    trial <- pos %/% n
    t <- pos - trial * n + 1
    if (!is.null(mask)) {
      seen <- t <= L[trial + 1]
      pos <- pos[seen]
      trial <- trial[seen]
      t <- t[seen]
    }
    m <- length(pos)
    if (m^2 / observed * w > max_pairs) return(NULL)
    # trials laid end to end with w empty bins between them: no pair of
    # spikes within the window crosses from one trial to the next
    pos <- pos + trial * w
    sums <- numeric(w)
    i <- seq_len(max(m - 1L, 0L))
    o <- 1L
    while (length(i)) {
      d <- pos[i + o] - pos[i]
      ok <- which(d <= w)
      i <- i[ok]
      sums <- sums + tabulate(d[ok], w)
      o <- o + 1L
    }
    sums <- c(m, sums)
    # both members of every pair k apart: twice the spikes less those in a
    # trial's first k and last k observed bins
    ends <- cumsum(tabulate(t, w)) + cumsum(tabulate(L[trial + 1] - t + 1, w))
    edges <- 2 * m - c(0, ends)
    mean <- m / observed
    product <- sums / pairs
    excess <- (sums - mean * edges) / pairs + mean^2
    excess[!is.finite(product)] <- 0
    excess[-1L]
  }
}

# The figures whose p-values decide something, of the neuron's figures
# `observed`: for one timescale the shape and the gain combined (the check)
# and, when it chooses the model (`test_two`), the gain; the shape alone
# where the pair has no figure, and for two timescales.
deciding_figures <- function(observed, model_name, test_two) {
  combined <- model_name == "one" && all(is.finite(observed[c("discrepancy", "gain")]))
  c(discrepancy = !combined, gain = test_two && is.finite(observed[["gain"]]), combined = combined)
}

# How many surrogates must reach the neuron's figure before the model check
# stops drawing (`check_exceed`). By default the fewest at which no
# p-value can still fall below the check's or the model choice's level:
# stopped at l surrogates the p-value is h / l >= h / n_sims, so with
# h >= alpha * n_sims every verdict is the one all n_sims surrogates give.
exceed_count <- function(control) {
  h <- control$check_exceed
  if (!is.null(h)) return(h)
  alpha <- max(control$check_alpha, control$two_alpha)
  max(1, ceiling(alpha * control$n_sims * (1 - 1e-12)))
}

# The running count of surrogates among `sims` (rows, in the order drawn)
# whose figure reaches the neuron's `obs`: for one column, those at or above
# it; for "combined", those whose smallest tail p-value over both columns
# is at most the neuron's (combined_p()). Rows without the figures are left
# out. Returns the count after each kept row.
exceed_counts <- function(sims, obs, what) {
  if (is.null(sims)) return(integer(0))
  if (what != "combined") {
    v <- sims[, what]
    v <- v[is.finite(v)]
    if (!is.finite(obs[[what]])) return(rep(NA_integer_, length(v)))
    return(cumsum(v >= obs[[what]]))
  }
  cols <- c("discrepancy", "gain")
  x <- sims[stats::complete.cases(sims[, cols, drop = FALSE]), cols, drop = FALSE]
  vapply(seq_len(nrow(x)), function(l) combined_count(x[seq_len(l), , drop = FALSE], obs[cols]),
         numeric(1))
}

# The sequential Monte Carlo p-value of a figure (Besag and Clifford,
# 1991): surrogates are drawn until `h` of them reach the neuron's figure,
# at the l-th, or all are drawn. Stopped, the p-value is h / l; otherwise,
# with g of n surrogates reaching it, (g + 1) / (n + 1), the usual one.
# Under the model P(p <= x) = x at every value it takes (for "combined", at
# most x), for this stopping rule, as for the fixed number of surrogates.
# `h = Inf` gives the usual p-value of all surrogates. NA without figures.
sequential_p <- function(sims, obs, what, h) {
  counts <- exceed_counts(sims, obs, what)
  n <- length(counts)
  if (!n || anyNA(counts)) return(NA_real_)
  hit <- which(counts >= h)[1L]
  if (!is.na(hit)) h / hit else (1 + counts[n]) / (1 + n)
}

# The p-value of a figure whose count did not set the stop (the check
# stopped on the others): exact where it is all the same, that is where `h`
# surrogates reached the neuron's figure before the stop (the rule would
# have stopped there for it alone) or all `n_sims` were drawn; NA otherwise.
stopped_p <- function(sims, obs, what, h, n_sims) {
  counts <- exceed_counts(sims, obs, what)
  if (!is.null(sims) && nrow(sims) < n_sims && !any(counts >= h, na.rm = TRUE)) return(NA_real_)
  sequential_p(sims, obs, what, h)
}

# The share of the surrogates the running counts predict the stop needs that
# the next block draws (see sequential_stop()). It sets only how many are
# drawn past the stop and how many fits share a call, never a p-value: a
# surrogate past the stop costs a whole draw, a call more of the fits a few
# milliseconds. Half of the prediction drew 128 surrogates for 116 used on
# ten trials100 neurons, a quarter 119.
block_lookahead <- 0.25

# The stopping rule of the sequential test: TRUE once every deciding figure
# has reached `h` surrogates. It is asked of every number of surrogates in
# order; the combined count, which can fall as surrogates are added, counts
# as reached from the first time it is.
#
# Its FALSE carries attribute "block", the surrogates to draw before it is
# next asked (surrogate_run(), at most `check_block`): never fewer than the
# most any deciding figure still lacks (each surrogate adds at most one to a
# figure's count), and a share `block_lookahead` of what the counts so far
# predict, so that few surrogates are drawn past the stop and the fits
# still take several at a time. The rule itself carries the first block, `h`.
sequential_stop <- function(observed, decides, h, n_sims = Inf) {
  whats <- names(decides)[decides]
  reached <- stats::setNames(logical(length(whats)), whats)
  counts <- stats::setNames(numeric(length(whats)), whats)
  rule <- function(sims) {
    for (what in whats[!reached]) {
      counts[[what]] <<- if (what == "combined") {
        exceed_counts_last(sims, observed)
      } else {
        v <- sims[, what]
        sum(v[is.finite(v)] >= observed[[what]])
      }
      reached[[what]] <<- isTRUE(counts[[what]] >= h)
    }
    if (all(reached)) return(TRUE)
    short <- h - counts[!reached]
    # the rate at which a figure's count grows, from its count so far
    rate <- (counts[!reached] + 0.5) / (NROW(sims) + 1)
    ahead <- max(short, ceiling(block_lookahead * max(short / rate)))
    structure(FALSE, block = as.integer(min(ahead, n_sims)))
  }
  structure(rule, block = as.integer(min(h, n_sims)))
}

# The combined count of all the surrogates drawn so far.
exceed_counts_last <- function(sims, obs) {
  cols <- c("discrepancy", "gain")
  x <- sims[stats::complete.cases(sims[, cols, drop = FALSE]), cols, drop = FALSE]
  if (!nrow(x)) return(0)
  combined_count(x, obs[cols])
}

# How much more the lagged products of the neuron's counts vary than those
# of its surrogates, whose bins hold 0 or 1 spike: the ratio of the
# variances of the product of two independent bins, E[x^2]^2 - p^4 against
# p^2 - p^4 (about (1 + p)^2 for Poisson counts of mean p). The residuals'
# sums of squares and the gain grow with that variance. A neuron that never
# has two spikes in a bin gets 1.
count_noise_ratio <- function(data) {
  n <- sum(observed_bins(data))
  p <- sum(colSums(data$counts)) / n
  if (!is.finite(p) || p <= 0 || p >= 1) return(1)
  m2 <- sum_of_squares(data$counts) / n
  max(1, (m2^2 - p^4) / (p^2 - p^4))
}

# sum(x^2) of a counts matrix, a block of trials at a time: squaring the
# whole matrix would hold a copy of it in doubles.
sum_of_squares <- function(x) {
  per <- max(1L, 2^20 %/% max(nrow(x), 1L))
  total <- 0
  for (first in seq.int(1L, ncol(x), by = per)) {
    total <- total + sum(as.double(x[, first:min(ncol(x), first + per - 1L), drop = FALSE])^2)
  }
  total
}

# The p-value of the smaller of several tail p-values, calibrated on the
# surrogates: among the neuron and the surrogates (rows of `sims`) each
# member's tail p-value in every column (the share of members reaching its
# value, itself counted), their minimum per member, and the share of members
# whose minimum is at most the neuron's. Under the model every member is
# alike, so this is a p-value at any level. NA without finite figures.
combined_p <- function(sims, obs) {
  if (is.null(sims) || !all(is.finite(obs))) return(NA_real_)
  sims <- sims[stats::complete.cases(sims), , drop = FALSE]
  if (!nrow(sims)) return(NA_real_)
  (1 + combined_count(sims, obs)) / (1 + nrow(sims))
}

# How many surrogates (rows of `sims`, all finite) have a smallest tail
# p-value at most the neuron's (see combined_p()).
combined_count <- function(sims, obs) {
  all <- rbind(obs, sims, deparse.level = 0)
  n <- nrow(all)
  # tail p-value of every member in every column: members at or above it
  tail <- apply(all, 2, function(v) (n + 1 - rank(v, ties.method = "min")) / n)
  m <- apply(matrix(tail, n), 1, min)
  sum(m[-1L] <= m[1L])
}

# The shape of the model check's surrogates: the neuron's own, or, when it
# holds more than `max_bins` bins, fewer trials spread evenly over its
# trials (at least two where it has two, so that a rate profile can still
# be removed) and, if that is not enough, the first bins of each, at least
# 50 fit windows `w`. `mask` and `condition` are those of the trials kept;
# `scale` is the surrogate's observed bins over the neuron's, the factor by
# which the variance of the lagged products (and so the residuals' sums of
# squares) of the smaller surrogate exceeds the neuron's.
surrogate_size <- function(data, w, max_bins) {
  N <- data$n_trials
  n <- data$n_bins
  same <- list(n_bins = n, n_trials = N, mask = data$mask, condition = data$condition,
               scale = 1, trials = seq_len(N))
  if (as.numeric(N) * n <= max_bins) return(same)
  N2 <- as.integer(min(N, max(min(N, 2L), floor(max_bins / n))))
  n2 <- as.integer(min(n, max(ceiling(max_bins / N2), 50 * w)))
  trials <- unique(round(seq(1, N, length.out = N2)))
  N2 <- length(trials)
  mask <- if (!is.null(data$mask)) data$mask[seq_len(n2), trials, drop = FALSE]
  observed <- if (is.null(mask)) as.numeric(n2) * N2 else sum(mask)
  total <- sum(observed_bins(data))
  list(n_bins = n2, n_trials = N2, mask = mask,
       condition = if (!is.null(data$condition)) data$condition[trials],
       scale = observed / total, trials = trials)
}

# Model timescales (bins) for matching: 13 steps, even in log tau, from half
# the bootstrap interval's lower end to twice its upper end, so that the
# matched interval's ends fall inside the grid; NULL (the check's own grid)
# without resamples.
match_grid <- function(est, level) {
  if (is.null(est$boot)) return(NULL)
  iv <- boot_interval(est$boot$tau, level)
  lo <- min(iv[1], est$tau) / 2
  hi <- max(iv[2], est$tau) * 2
  exp(seq(log(max(lo, est$lower)), log(min(hi, est$upper)), length.out = 13L))
}
