# The estimate of the default analysis from lag data: search bounds, first
# lag and window, the decay fits, the trial (or block) bootstrap and the
# intervals. Every step takes and returns plain values; times are in bins.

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
       profile = isTRUE(control$remove_profile),
       min_window = control$min_window %||% 10L,
       min_ratio = control$min_tau_ratio %||% 3,
       window = control$window,
       window_taus = control$window_taus,
       fit_taus = control$fit_taus %||% Inf,
       fit_spread = control$fit_spread %||% 0,
       fit_groups = control$fit_groups %||% 20L,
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

# The window of each row's single-timescale estimate within its window `w`,
# from that row's single timescale `tau` fitted on `w`: about `fit_taus`
# timescales counted from the first fitted lag, at least `min_window` lags.
# The errors of the autocovariance at neighbouring lags are strongly
# correlated, and the long lags, where the decay has almost gone, carry
# little information on tau but weigh as much in a least-squares fit as the
# short ones: on stationary neurons two timescales lose far less than five
# (see the validation vignette). A row without a timescale keeps `w`
# (shorten_fit() says where the shorter window is used at all).
single_window <- function(tau, w, first, s) {
  if (!is.finite(s$fit_taus)) return(w)
  n <- ifelse(is.finite(tau), ceiling(s$fit_taus * tau), w)
  as.integer(pmin(w, pmax(pmin(w, max(s$min_window, 3L) + first - 1L), n + first - 1L)))
}

# The single-timescale fit of each row of `excess` on its window `w`, its
# amplitude at most the row's `variance` (the excess at lag 0, one per row;
# NULL for no cap). A decay's amplitude is its covariance at lag 0, which
# the counts' variance holds: a larger one is a decay the counts cannot
# have. Without the cap a resample whose excess at the first lag stands
# alone is fitted by a decay far below a bin with an amplitude of many
# variances; such resamples pile up at the lower search bound, spread the
# resamples over orders of magnitude and carry the interval to both bounds.
fit_one <- function(excess, w, first, s, variance = NULL) {
  fit_decay(excess[, seq_len(max(w)), drop = FALSE], s$lower, s$upper, window = w,
            first_lag = first, offset = s$offset, max_amp = variance)
}

# The models in `s$models` fitted to each row of `excess` on its window `w`
# (refit_one() moves the single timescale to a shorter window).
fit_models <- function(excess, w, first, s, variance = NULL) {
  y <- excess[, seq_len(max(w)), drop = FALSE]
  one <- fit_one(excess, w, first, s, variance)
  two <- if ("two" %in% s$models) {
    fit_decay2(y, s$lower, s$upper2, window = w, min_ratio = s$min_ratio,
               first_lag = first, offset = s$offset)
  }
  list(one = one, two = two, window = w, fit_window = w)
}

# The single-timescale fits of `f` (from fit_models() on windows `w`) again
# on the windows of single_window(), for the rows where those are shorter.
refit_one <- function(excess, f, first, s, variance = NULL) {
  w1 <- single_window(f$one$tau, f$window, first, s)
  short <- which(w1 < f$window)
  if (length(short)) {
    g <- fit_one(excess[short, , drop = FALSE], w1[short], first, s, variance[short])
    for (nm in names(f$one)) f$one[[nm]][short] <- g[[nm]]
  }
  f$fit_window <- w1
  f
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
# each), drawn with `seed`, with each resample's excess at lag 0 as the
# attribute "variance"; NULL when there is no bootstrap.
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
  lp <- lag_products(d, weights)
  structure(lp$excess, variance = lag0_excess(lp))
}

# The excess at lag 0 of each row of lag_products() output: the counts'
# variance, which bounds a decay's amplitude (see fit_one()).
lag0_excess <- function(lp) lp$product[, 1L] - lp$mean^2

# The resamples' fits: each on the estimate's window `w`, or, for percentile
# intervals, on a window of its own.
bootstrap_fits <- function(b_excess, w, first, s, method) {
  bw <- if (method == "percentile") place_window(b_excess, first, s) else rep(w[1], nrow(b_excess))
  variance <- attr(b_excess, "variance")
  bf <- fit_models(b_excess, bw, first, s, variance)
  # a resample without any excess has a timescale too short to see
  bf$one$tau[is.na(bf$one$tau)] <- s$lower
  boot <- list(tau = bf$one$tau, A = bf$one$A, window = bw, fit_window = bw, excess = b_excess,
               variance = variance)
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

# Whether the single timescale is fitted again on the shorter windows of
# single_window(): where its fit on the adaptive window `w` spreads by at
# most `fit_spread` on the log scale over a grouped jackknife of the trials
# (`fit_groups` groups, trial j in group j modulo their number, each left
# out in turn). On sparse data the window of a noisy first fit adds its own
# error, and the shorter fit loses more than it gains. The jackknife is a
# function of the data alone, so the estimate does not depend on the
# bootstrap's seed or size. Nor with a remedy: an offset is told apart
# from the decay by the long lags, and the residuals of a removed rate
# profile keep some of it at the short lags, which a shorter fit weighs
# more (a rising rate then reads as a slower decay). A single trial has no
# groups to leave out.
shorten_fit <- function(d, w, first, s) {
  if (s$offset || s$profile || s$window == "longest" || !is.finite(s$fit_taus) ||
      d$pooled || d$n_trials < 2L) {
    return(FALSE)
  }
  isTRUE(jackknife_spread(d, w, first, s) <= s$fit_spread)
}

# The grouped jackknife's standard deviation of log tau of the single fit
# on window `w` (Inf where a group's fit finds no timescale).
jackknife_spread <- function(d, w, first, s) {
  N <- d$n_trials
  G <- min(s$fit_groups, N)
  group <- (seq_len(N) - 1L) %% G + 1L
  weights <- 1 - outer(seq_len(G), group, "==")
  tau <- fit_one(lag_products(d, weights)$excess, rep(w[1], G), first, s)$tau
  if (!all(is.finite(tau))) return(Inf)
  lt <- log(tau)
  sqrt((G - 1) / G * sum((lt - mean(lt))^2))
}

# The resamples' single-timescale fits again on their fit windows: the
# estimate's `w1` for robust intervals, each resample's own from its own fit
# for percentile intervals.
refit_boot <- function(boot, w1, first, s, method) {
  f <- list(one = list(tau = boot$tau, A = boot$A), window = boot$window)
  if (method == "percentile") {
    f <- refit_one(boot$excess, f, first, s, boot$variance)
  } else {
    g <- fit_one(boot$excess, rep(w1[1], nrow(boot$excess)), first, s, boot$variance)
    f$one <- list(tau = g$tau, A = g$A)
    f$fit_window <- rep(w1[1], nrow(boot$excess))
  }
  # a resample without any excess has a timescale too short to see
  f$one$tau[is.na(f$one$tau)] <- s$lower
  boot$tau <- f$one$tau
  boot$A <- f$one$A
  boot$fit_window <- f$fit_window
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
  excess <- point$excess
  # `control$progress`, when set, is told of each finished step.
  tick <- control$progress %||% function(...) NULL
  b_excess <- bootstrap_excess(d, control, seed)
  # the first fitted lag: given, or chosen where the shortest lags depart
  # from the decay
  first <- lags$first
  short <- NULL
  n_pairs <- if (is.null(d$pairs)) d$n_trials * (d$n_bins - 0:K) else colSums(d$pairs)
  noise <- coincidence_spread(n_pairs)
  if (is.na(first)) {
    short <- choose_first_lag(excess, b_excess, function(excess, first) best_window_fit(excess, first, s),
                              lags$max_first, control$diagnostic_p, noise)
    first <- short$first
  }
  first <- min(first, K)
  w <- place_window(excess, first, s)
  variance <- lag0_excess(point)
  fit <- fit_models(excess, w, first, s, variance)
  # until the test has run, "auto" stands at one timescale
  model <- if (s$model == "two" && is.finite(fit$two$tau[1, 1])) "two" else "one"
  if (is.null(short)) short <- short_lag_test(excess, b_excess, fit$one, first, control$diagnostic_p, noise)
  # the single timescale on its shorter window where the data place it well
  shorten <- shorten_fit(d, w, first, s)
  if (shorten) fit <- refit_one(excess, fit, first, s, variance)
  tick("estimate")
  method <- interval_method(control, sum(d$totals))
  boot <- NULL
  if (!is.null(b_excess)) {
    boot <- bootstrap_fits(b_excess, w, first, s, method)
    if (shorten) boot <- refit_boot(boot, fit$fit_window, first, s, method)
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
       short_lag_bins = short$bad,
       mean = point$mean, product = point$product[1, ],
       pairs = colSums(d$sums),
       n_pairs = n_pairs,
       excess = excess[1, ], window = w, fit_window = fit$fit_window, max_lag = K, lower = s$lower,
       upper = s$upper, upper2 = s$upper2, boot = boot,
       interval_method = method)
}

# The spread of one coincidence at each of lags 1..K: the mean product at
# lag k moves by 1 / pairs when the counts hold one more pair of spikes k
# bins apart (`n_pairs[k + 1]` pairs of bins). Zero where a lag has no pairs.
coincidence_spread <- function(n_pairs) {
  pairs <- n_pairs[-1L]
  ifelse(pairs > 0, 1 / pmax(pairs, 1), 0)
}

# Whether the first fitted lags depart from the fitted decay: each of the
# first three fitted lags tested against its bootstrap spread (NA without
# resamples), never taken below `noise` (coincidence_spread(), one value
# per lag). The resamples spread a lag's product by about the square root
# of its coincidences; a lag of sparse counts may hold none at all, and
# every resample then shows the same empty lag with only the squared mean's
# spread. No coincidence where less than one was expected would then read
# as a departure many spreads away (below 1,000 spikes a fifth of
# stationary neurons lost their first lags to it, and with them most of
# their excess); a lag that lacks the many coincidences expected of it (a
# refractory gap) departs against one coincidence's spread all the same.
short_lag_test <- function(excess, b_excess, fit, first, p, noise = 0) {
  if (is.null(b_excess) || !all(is.finite(fit$tau))) return(list(first = first, departs = NA))
  K <- ncol(excess)
  test <- first - 1L + seq_len(min(3L, K - first + 1L))
  fitted <- model_curves(max(test), matrix(fit$tau, 1L), matrix(fit$A, 1L), fit$offset[1] %||% 0)[1, test]
  b <- b_excess[, test, drop = FALSE]
  sd <- sqrt(pmax(colMeans(b^2) - colMeans(b)^2, 0))
  sd <- pmax(sd, rep_len(noise, K)[test])
  z <- (excess[1, test] - fitted) / sd
  crit <- stats::qnorm(1 - p / (2 * length(test)))
  bad <- test[is.finite(z) & abs(z) > crit]
  list(first = first, departs = length(bad) > 0L, bad = bad)
}

# The first fitted lag chosen by the data: starting at lag 1, while the
# first fitted lags depart from the decay fitted from there, the fit starts
# after the last departing one; past `max_first` the departure stands.
choose_first_lag <- function(excess, b_excess, fit_window, max_first, p, noise = 0) {
  first <- 1L
  for (i in seq_len(8L)) {
    t <- short_lag_test(excess, b_excess, fit_window(excess, first), first, p, noise)
    if (!isTRUE(t$departs)) return(t)
    nxt <- max(t$bad) + 1L
    if (nxt > max_first) return(t)
    first <- nxt
  }
  t
}

# The first fitted lag in bins (NA: chosen from the data) and the longest
# the data may choose.
fit_lags <- function(data, control, call = sys.call(-1)) {
  w <- data$width
  K <- data$max_lag
  cap <- max(1L, K %/% 4L)
  max_first <- as.integer(min(cap, max(1, floor(control$max_first_lag / w + 1e-9))))
  if (is.null(control$first_lag)) return(list(first = NA_integer_, max_first = max_first))
  first <- as.integer(max(1, ceiling(control$first_lag / w - 1e-9)))
  if (first > cap) {
    abort_arg("control", sprintf("sets `first_lag` to %s %s, beyond a quarter of the lag window (%s %s)",
                                 format(control$first_lag), data$id$unit_time,
                                 format(cap * w), data$id$unit_time), call)
  }
  list(first = first, max_first = first)
}

# A single long trial: the interval from a block bootstrap over segments of
# the trial, analysed as trials with the neuron's first lag.
with_blocks <- function(est, data, control, seed) {
  seg <- trial_segments(data, est$tau, est$window[1], control)
  if (is.null(seg) || control$n_boot == 0L) return(est)
  K <- min(est$max_lag, seg$length %/% 2L)
  d <- lag_data(seg$counts, K, mask = seg$mask)
  quiet <- utils::modifyList(control, list(progress = NULL), keep.null = TRUE)
  # the resamples on the estimate's own lags: the single trial's estimate
  # had no resamples to judge a shorter fit by, and keeps its whole window
  if (!isTRUE(est$fit_window < est$window)) quiet$fit_taus <- Inf
  b <- estimate_decay(d, quiet, seed, list(first = est$first_lag, max_first = est$first_lag))
  est$boot <- b$boot
  est$blocks <- c(length = seg$length, n = seg$n)
  est
}

# The interval method for a neuron of `n_spikes` spikes (see tessaly_control()).
interval_method <- function(control, n_spikes) {
  m <- control$interval %||% "percentile"
  if (m == "auto") m <- if (n_spikes >= control$min_spikes) "robust" else "percentile"
  m
}

# The interval of a timescale from its bootstrap replicates (see the
# `interval` and `interval_scale` settings of tessaly_control()). The robust
# interval is the estimate times and divided by exp(t s), with s the
# resamples' log spread (read off their quartiles) times `scale`, and t the
# quantile of `level` of Student's t with 2 / s^2 degrees of freedom (s
# unscaled). A log spread s is what a timescale measured from about
# 2 / s^2 independent stretches of decay shows (the log of a variance-like
# figure from n such stretches spreads by sqrt(2 / n)), and the estimate's
# own error, read through a spread measured on the same data, has the
# t-distribution's longer tails: the correction is large where few
# stretches inform the estimate (1.04 at s = 0.3, 1.13 at s = 0.5) and
# vanishes on large data (1.004 at s = 0.09), where the resamples'
# spread matches the estimates'.
tau_interval <- function(replicates, estimate, level, method, scale = 1) {
  if (is.null(replicates) || !length(replicates) || !is.finite(estimate)) return(c(NA_real_, NA_real_))
  if (method != "robust") return(boot_interval(replicates, level))
  q <- stats::quantile(log(replicates), c(0.25, 0.75), names = FALSE, type = 6, na.rm = TRUE)
  s <- (q[2] - q[1]) / (2 * stats::qnorm(0.75))
  estimate * exp(c(-1, 1) * spread_quantile(level, s) * scale * s)
}

# The quantile of `level` (two-sided) that the robust interval takes for a
# log spread `s`: Student's t with 2 / s^2 degrees of freedom, at least one
# (the normal quantile for no spread). A spread beyond sqrt(2) (resamples
# spread over orders of magnitude, a term the data do not hold) takes the
# Cauchy's quantile: fewer degrees of freedom would put the ends at
# exp(10^5) and beyond, which no figure or flag can read.
spread_quantile <- function(level, s) {
  p <- (1 + level) / 2
  ifelse(is.finite(s) & s > 0, stats::qt(p, df = pmax(2 / pmax(s, 1e-12)^2, 1)), stats::qnorm(p))
}

# Percentile interval of bootstrap replicates.
boot_interval <- function(replicates, level) {
  if (is.null(replicates) || !length(replicates)) return(c(NA_real_, NA_real_))
  a <- (1 - level) / 2
  stats::quantile(replicates, c(a, 1 - a), names = FALSE, type = 6)
}

# The bootstrap replicates of each timescale of the chosen model (bins):
# `tau` for one timescale, `tau_fast` and `tau_slow` for two.
term_replicates <- function(est) {
  b <- est$boot
  if (is.null(b)) return(NULL)
  if (identical(est$model, "two") && !is.null(b$tau2)) {
    list(tau_fast = b$tau2[, 1], tau_slow = b$tau2[, 2])
  } else {
    list(tau = b$tau)
  }
}

# The chosen model's timescales as named values (bins).
term_estimates <- function(est) {
  if (identical(est$model, "two")) c(tau_fast = est$two$tau[1], tau_slow = est$two$tau[2])
  else c(tau = est$tau)
}

# Whether the two-timescale fit may be chosen over one: its fast term at
# least one bin and off the search bound, its slow term below its own bound,
# and the two told apart by the data: the fast term's interval ends below
# the slow term's. A fast term the data do not hold apart (a sliver of the
# decay at the shortest lags, or the search bound) would otherwise replace a
# sound single timescale with a slow term that has lost part of its decay.
two_admissible <- function(est, control) {
  two <- est$two
  if (is.null(two) || !all(is.finite(two$tau))) return(FALSE)
  fast <- two$tau[1]
  slow <- two$tau[2]
  if (fast < max(1, est$lower * (1 + 1e-6)) || slow >= (est$upper2 %||% est$upper) * (1 - 1e-6)) {
    return(FALSE)
  }
  b <- est$boot$tau2
  if (is.null(b)) return(TRUE)
  method <- est$interval_method %||% "percentile"
  scale <- control$interval_scale %||% 1
  fast_iv <- tau_interval(b[, 1], fast, control$level, method, scale)
  slow_iv <- tau_interval(b[, 2], slow, control$level, method, scale)
  all(is.finite(c(fast_iv, slow_iv))) && fast_iv[1] > est$lower * (1 + 1e-6) &&
    fast_iv[2] < slow_iv[1]
}
