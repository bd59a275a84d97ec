# Flags: the tests of the data (task-locked profile, rate variance, trend),
# the flags of an estimate and their texts, the model check's verdict, and
# the flags of the compiled pipeline's result.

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
    large <- large_data(length(counts))
    sum_blocks <- function(x) {
      out <- matrix(0, B, N)
      for (first in seq.int(1L, by = per, length.out = ceiling(N / per))) {
        cols <- first:min(N, first + per - 1L)
        xb <- x[idx, cols, drop = FALSE]
        dim(xb) <- c(block, B, length(cols))
        out[, cols] <- colSums(xb)
        block_done(large)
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

# The tests of the rates across trials (see rate_tests()), in blocks of
# about one timescale `tau` (bins) for the locked profile and ten for the
# trials. Trials shorter than two blocks of ten timescales get no trial
# tests: their blocks would share the neuron's own slow fluctuations, which
# the tests would take for a rate changing from trial to trial.
data_tests <- function(data, tau) {
  n <- data$n_bins
  profile_block <- if (is.finite(tau)) max(1L, min(round(tau), n %/% 8L)) else max(1L, n %/% 20L)
  trial_block <- if (is.finite(tau)) ceiling(10 * tau) else n + 1L
  out <- rate_tests(data$counts, data$mask, data$condition, profile_block,
                    if (trial_block <= n %/% 2L) trial_block else n + 1L)
  out
}

# The rate's variance across trials as the autocovariance shows it: a rate
# that changes from trial to trial (gain, drift) adds the same covariance at
# every lag within a trial, while the neuron's own fluctuations decay. The
# excess of the estimate `est` averaged over the lags from `tail_taus`
# timescales `tau` (bins) to the window is tested against the spread of that
# mean over the trial resamples, one-sided (a variance across trials makes it
# positive). Unlike the block test of rate_tests() it needs no blocks of ten
# timescales within a trial, so it keeps its power on short trials and sparse
# neurons, whose timescale comes out noisy; the trial resamples carry the
# neuron's own correlations, so the test needs no model of them. Returns the
# p-value, NA without resamples or without such lags.
tail_test <- function(est, tau, control) {
  boot <- est$boot$excess
  if (is.null(boot) || !is.finite(tau) || nrow(boot) < 2L) return(NA_real_)
  K <- min(est$max_lag, ncol(boot))
  from <- max(est$first_lag %||% 1L, ceiling(control$tail_taus * tau))
  if (from > K) return(NA_real_)
  lags <- from:K
  spread <- stats::sd(rowMeans(boot[, lags, drop = FALSE]))
  if (!is.finite(spread) || spread <= 0) return(NA_real_)
  stats::pnorm(mean(est$excess[lags]) / spread, lower.tail = FALSE)
}

# The mean size of the clusters the spikes come in at the lags the fit
# leaves out (bursts): the Fano factor of the counts in windows spanning
# the first `first_lag - 1` lags, at least 1 (1 when no lag is left out).
# Spikes in clusters carry the information of their clusters, not of their
# number, so `min_spikes` is held against the spikes over this.
cluster_size <- function(data, first_lag) {
  w <- as.integer(first_lag %||% 1L) - 1L
  counts <- data$counts
  if (w < 1L || nrow(counts) < w) return(1)
  B <- nrow(counts) %/% w
  idx <- seq_len(B * w)
  sums <- function(x) {
    x <- x[idx, , drop = FALSE]
    dim(x) <- c(w, B * ncol(counts))
    colSums(x)
  }
  s <- sums(counts)
  # (without a mask every window is observed whole)
  if (!is.null(data$mask)) s <- s[sums(data$mask) >= w]
  m <- mean(s)
  if (length(s) < 2L || !(m > 0)) return(1)
  max(1, stats::var(s) / m)
}

# The standard deviation of each column of the resamples `b`.
column_sd <- function(b) sqrt(pmax(colMeans(b^2) - colMeans(b)^2, 0))

# Products at the first fitted lags well below the offset, each lag tested:
# in the resamples' spread, and as a count of coincidences far below the
# number that independent bins would give (which sparse data, whose first
# lags are empty by chance, do not reach). `y` is the excess at lags 1..K.
refractory_flag <- function(data, est, y, K, control) {
  # (the first fitted lags: shorter ones are left out of the fit)
  from <- est$first_lag %||% 1L
  first <- from - 1L + seq_len(min(control$refractory_lags, K - from + 1L))
  alpha <- control$refractory_alpha / length(first)
  z_first <- y[first] / column_sd(est$boot$excess[, first, drop = FALSE])
  count_mean <- est$count_mean %||% est$mean
  expected <- count_mean^2 * (est$n_pairs %||% (data$n_trials * (data$n_bins - 0:K)))[first + 1L]
  count_pairs <- est$count_pairs %||% est$pairs[first + 1L]
  rare <- stats::ppois(count_pairs, expected) < alpha
  crit <- stats::qnorm(1 - alpha / 2)
  # the figure: the lowest lag's z against the critical value
  out <- any(z_first < -crit & rare, na.rm = TRUE)
  low <- if (any(is.finite(z_first))) which.min(z_first) else NA_integer_
  attr(out, "figures") <- list(refractory_z = if (is.na(low)) NA_real_ else z_first[[low]],
                               refractory_lag = if (is.na(low)) NA_integer_ else first[[low]],
                               refractory_crit = crit)
  out
}

# Sums of columns `cols` of `x` within each of their `block`s (a row per row
# of `x`, a column per block), taken a block of rows at a time so that an
# interrupt is seen between them (thousands of resamples over thousands of
# lags take seconds in one transpose); each sum in the order of one rowsum()
# over all the rows.
column_block_sums <- function(x, cols, block) {
  R <- nrow(x)
  per <- max(1L, floor(2^22 / max(1, length(cols))))
  sums <- function(rows) t(rowsum(t(x[rows, cols, drop = FALSE]), block))
  if (R <= per) return(sums(seq_len(R)))
  do.call(rbind, lapply(split(seq_len(R), ceiling(seq_len(R) / per)), sums))
}

# Sign changes of the excess `y` (lags 1..K) summed in blocks of lags,
# counting only blocks clearly away from zero: repeated changes mean
# oscillation.
oscillation_flag <- function(y, b_excess, K, control) {
  width <- max(1L, K %/% control$oscillation_blocks)
  block <- (seq_len(K) - 1L) %/% width
  keep <- block < K %/% width
  blocks <- rowsum(y[keep], block[keep])[, 1]
  b_blocks <- column_block_sums(b_excess, which(keep), block[keep])
  z <- blocks / column_sd(b_blocks)
  crit <- stats::qnorm(1 - control$oscillation_alpha / (2 * length(blocks)))
  signs <- sign(z[is.finite(z) & abs(z) > crit])
  changes <- sum(diff(signs) != 0)
  out <- changes >= control$oscillation_changes
  attr(out, "figures") <- list(sign_changes = changes)
  out
}

# The shape flags from the bootstrap spread of the excess: refractory dip,
# no excess, oscillation.
shape_flags <- function(data, est, control) {
  tau <- est$tau
  boot <- est$boot
  # (a block bootstrap's segments may hold fewer lags than the trial)
  K <- min(est$max_lag, ncol(boot$excess))
  y <- est$excess[seq_len(K)]
  no_excess <- !is.finite(tau)
  excess_z <- NA_real_
  # Excess summed over about three timescales: clearly above zero?
  if (is.finite(tau)) {
    L <- seq_len(min(K, max(1L, round(3 * tau))))
    s <- sum(y[L]); sb <- rowSums(boot$excess[, L, drop = FALSE])
    excess_z <- s / sqrt(max(stats::var(sb), 0))
    no_excess <- !(excess_z > control$excess_z)
  }
  refractory <- refractory_flag(data, est, y, K, control)
  oscillation <- oscillation_flag(y, boot$excess, K, control)
  list(no_excess = no_excess, refractory = as.vector(refractory),
       oscillation = as.vector(oscillation),
       figures = c(list(excess_z = excess_z), attr(refractory, "figures"),
                   attr(oscillation, "figures")))
}

# The interval and the resamples of each timescale of the model: an
# interval that reaches the search bound (interval_at_bound: the data set
# no upper end to the timescale); resamples far from the estimate
# (unstable_bootstrap: a second mode, or tails far heavier than the bulk of
# the resamples). "Far" is `boot_factor` times the reach of the interval the
# bulk gives, on the log scale: the normal quantile of `level` times the
# resamples' log spread read off their quartiles. A wide but orderly spread
# is imprecision, which the interval shows; resamples far beyond it say that
# the interval does not describe them. The figures behind the flags are
# kept: each term's upper end against the bound, and each term's share of
# resamples far out.
spread_flags <- function(est, control) {
  reps <- term_replicates(est)
  ests <- term_estimates(est)
  method <- est$interval_method %||% "percentile"
  upper <- vapply(names(reps), function(nm) {
    tau_interval(reps[[nm]], ests[[nm]], control$level, method, control$interval_scale %||% 1)[2]
  }, numeric(1))
  off <- vapply(names(reps), function(nm) {
    r <- log(reps[[nm]])
    q <- stats::quantile(r, c(0.25, 0.75), names = FALSE, type = 6, na.rm = TRUE)
    reach <- stats::qnorm((1 + control$level) / 2) * (q[2] - q[1]) / (2 * stats::qnorm(0.75))
    mean(abs(r - log(ests[[nm]])) > control$boot_factor * reach, na.rm = TRUE)
  }, numeric(1))
  list(interval_at_bound = any(upper >= est$upper * (1 - 1e-6), na.rm = TRUE),
       unstable_bootstrap = any(off > control$max_boot_off, na.rm = TRUE),
       figures = list(interval_upper = max(upper, na.rm = TRUE), bound = est$upper,
                      boot_off = max(off, na.rm = TRUE)))
}

# Step 3: flags on the estimate's data, fit, interval, bootstrap and model
# check. Shape tests use the bootstrap spread of the excess; without
# resamples they are NA, and so are the check's flags without a check. The
# rate tests' p-values are `tests`. The measured figure behind each flag is
# kept in the attribute "figures" (the flags' texts quote it).
estimate_flags <- function(data, est, control, tests = NULL, check = NULL) {
  tau <- est$tau
  shape <- list(no_excess = !is.finite(tau), refractory = NA, oscillation = NA)
  spread <- list(interval_at_bound = NA, unstable_bootstrap = NA)
  if (!is.null(est$boot)) {
    shape <- shape_flags(data, est, control)
    if (is.finite(tau)) spread <- spread_flags(est, control)
  }
  verdict <- check_verdict(check, control)
  p <- control$diagnostic_p %||% 0.001
  below <- function(v) {
    t <- if (is.null(tests) || !v %in% names(tests)) NA_real_ else tests[[v]]
    if (is.na(t)) NA else t < p
  }
  # raised by any of the tests `v`; else the first test that ran says no
  raised <- function(v) {
    b <- vapply(v, below, logical(1))
    if (any(b, na.rm = TRUE)) TRUE else unname(b[!is.na(b)][1])
  }
  slow_at_bound <- identical(est$model, "two") && isTRUE(tau >= (est$upper2 %||% Inf) * (1 - 1e-6))
  cluster <- cluster_size(data, est$first_lag)
  out <- list(
    few_spikes = data$n_spikes / cluster < control$min_spikes,
    few_trials = data$n_trials > 1L && data$n_trials < control$min_trials,
    single_trial = data$n_trials == 1L && is.null(est$blocks),
    no_excess = shape$no_excess,
    refractory = shape$refractory,
    oscillation = shape$oscillation,
    tau_below_bin = isTRUE(tau < 1),
    # beyond the window, or a slow term of two at its bound (the window)
    tau_beyond_window = isTRUE(tau > control$max_tau_window * est$max_lag) || slow_at_bound,
    locked_profile = below("profile"),
    # the variance of the trial means, or covariance far beyond the timescale
    # (the trend of the trial means stands in where the trials are too
    # short for the block tests)
    rate_variance = raised(c("variance", "tail")),
    trial_trend = raised(c("trend", "count_trend")),
    short_lags = est$short_lags %||% NA,
    interval_at_bound = spread$interval_at_bound,
    unstable_bootstrap = spread$unstable_bootstrap,
    poor_fit = verdict$poor_fit,
    no_model_fits = verdict$no_model_fits,
    silent_starts = data$extent[["silent_starts"]] %||% NA,
    silent_ends = data$extent[["silent_ends"]] %||% NA)
  attr(out, "figures") <- c(
    list(tau_bins = tau, max_lag = est$max_lag, slow_at_bound = slow_at_bound,
         cluster_size = cluster,
         short_lag_bins = est$short_lag_bins %||% integer(),
         check_p = check$p_value %||% NA_real_, check_p_two = check$p_value_two %||% NA_real_,
         check_p_one = check$p_value_one %||% NA_real_),
    shape$figures, spread$figures, attr(data$extent, "figures"))
  out
}

check_failed <- function(x) !is.null(x$check) && !is.na(x$check$error %||% NA_character_)

# The model check's verdict: the chosen model rejected at `check_alpha`
# (poor_fit), and rejected with no better model (no_model_fits: two
# timescales chosen, or one chosen and two rejected too). NA without a check.
check_verdict <- function(check, control) {
  p <- check$p_value %||% NA_real_
  if (is.null(check) || !is.na(check$error %||% NA_character_) || !is.finite(p)) {
    return(list(poor_fit = NA, no_model_fits = NA))
  }
  poor <- p < control$check_alpha
  other <- check$p_value_two %||% NA_real_
  list(poor_fit = poor,
       no_model_fits = poor && (identical(check$model_name, "two") ||
                                  (is.finite(other) && other < control$check_alpha)))
}

# Flags that a remedy answers: raised, they describe the data but do not
# make the estimate unusable.
remedied_flags <- function(remedy) {
  c(if (remedy$profile) "locked_profile",
    if (remedy$offset) c("rate_variance", "trial_trend"))
}

# Flags that describe the data without suggesting that the estimate or its
# interval is biased: raised, they are information and leave the neuron
# usable. A weak excess (no_excess) with a fitted timescale gives a wide
# interval, not a wrong one: on held-out simulated neurons such intervals
# covered the truth about as often as the others', and discarding them
# would discard short timescales at low spike counts (a selection by
# timescale). Without a fitted timescale there is nothing to use.
# An interval at the search bound and a timescale below one bin stay in the
# verdict: the first comes from resamples that run flat to the bound and
# collapse below a bin in the same neuron (its interval spans orders of
# magnitude and its estimate is no figure to compare), the second from
# estimates at the lower search bound, whose intervals can shrink to that
# bound and miss the truth.
informative_flags <- "no_excess"

# The flags that feed the verdict: all but those the applied remedy answers
# and those that are information.
verdict_flags <- function(flags, remedy = list(profile = FALSE, offset = FALSE)) {
  setdiff(names(flags), c(remedied_flags(remedy), informative_flags))
}

# The remedies applied, in words.
remedy_text <- function(x) {
  r <- x$remedy
  if (is.null(r)) return("none")
  w <- x$settings$t_per_bin
  u <- x$neuron$unit_time
  out <- c(
    if (isTRUE(r$profile)) "trial-locked rate profile removed (leave-one-trial-out)",
    if (isTRUE(r$offset)) sprintf("free offset fitted (%s)", fmt(x$estimate$offset)),
    if (!is.null(r$first_lag) && r$first_lag > 1L) sprintf("lags below %s %s left out", format(r$first_lag * w), u),
    if (!is.null(r$blocks)) sprintf("block bootstrap over %d segments of %s %s",
                                     as.integer(r$blocks[["n"]]), format(r$blocks[["length"]] * w), u))
  if (length(out)) paste(out, collapse = "; ") else "none"
}

# The raised flags of a result in words, each with its measured figure
# against its threshold and one next step; a flag the applied remedy
# answers is said so.
raised_estimate_flags <- function(x) {
  on <- vapply(x$flags, isTRUE, logical(1))
  raised <- names(x$flags)[on]
  out <- vapply(raised, function(nm) flag_message(nm, x), character(1), USE.NAMES = FALSE)
  answered <- raised %in% remedied_flags(x$remedy %||% list(profile = FALSE, offset = FALSE))
  out[answered] <- paste0(sub(":[^:]*$", "", out[answered]), " (remedied)")
  if (isTRUE(check_failed(x))) {
    out <- c(out, sprintf("%s: %s", flag_text[["check_failed"]], x$check$error))
  }
  out
}

# The main reason a result is not usable: the first raised flag that feeds
# the verdict, in its short form ("" when usable). Without an estimate
# (`estimated` FALSE) the flags that are otherwise information say why.
main_reason <- function(flags, remedy = list(profile = FALSE, offset = FALSE), estimated = TRUE) {
  on <- names(flags)[vapply(flags, isTRUE, logical(1))]
  on <- intersect(on, c(verdict_flags(flags, remedy), if (!estimated) informative_flags))
  if (length(on)) on[1] else ""
}

# One raised flag of a result `x` in words: what was measured, against which
# threshold (the setting of tessaly_control() named), and what to do next.
flag_message <- function(nm, x) {
  f <- x$figures %||% list()
  s <- x$settings
  u <- x$neuron$unit_time
  w <- s$t_per_bin
  e <- x$estimate
  test_p <- function(v) if (v %in% names(x$tests)) x$tests[[v]] else NA_real_
  p_of <- function(v) fmt_p(test_p(v))
  num <- function(v) format(v, big.mark = ",", trim = TRUE)
  switch(nm,
    few_spikes = if (isTRUE((f$cluster_size %||% 1) > 1)) {
      sprintf("%s spikes in clusters of %s on average at the lags left out (bursts), worth %s single spikes, fewer than the %s a reliable timescale needs (min_spikes): record longer or pool more trials",
              num(x$data$n_spikes), fmt(f$cluster_size), num(round(x$data$n_spikes / f$cluster_size)),
              num(s$min_spikes))
    } else {
      sprintf("%s spikes, fewer than the %s a reliable timescale needs (min_spikes): record longer or pool more trials",
              num(x$data$n_spikes), num(s$min_spikes))
    },
    few_trials = sprintf("%d trials, fewer than the %d a trial bootstrap needs (min_trials): record more trials",
                         as.integer(x$data$n_trials), as.integer(s$min_trials)),
    single_trial = sprintf("a single trial of %s %s holds fewer than %d segments of %s timescales (min_blocks, block_taus), so it has no interval: record longer or give the trials apart",
                           fmt_time(x$data$trial_length), u, as.integer(s$min_blocks), fmt(s$block_taus)),
    no_excess = if (!is.finite(f$excess_z %||% NA_real_)) {
      "no timescale could be fitted: the autocovariance shows no excess over the squared mean: more spikes or wider bins may show one"
    } else {
      sprintf("the excess over about three timescales is %s bootstrap SDs above zero (clear above %s, excess_z), so the timescale is weakly determined, as its interval's width shows (information: it does not make the neuron unusable): more spikes or wider bins sharpen it",
              fmt(f$excess_z), fmt(s$excess_z))
    },
    refractory = sprintf("the autocovariance at lag %s %s lies %s bootstrap SDs below the offset (limit -%s), as refractoriness makes it, not an exponential decay: fit from a later first_lag",
                         fmt_time((f$refractory_lag %||% NA_real_) * w), u,
                         fmt(abs(f$refractory_z %||% NA_real_)), fmt(f$refractory_crit %||% NA_real_)),
    oscillation = sprintf("the excess changes sign %s times between blocks of lags clearly away from zero (limit %d, oscillation_changes), as oscillation or regular firing make it, which one timescale does not describe: look at plot(res)",
                          num(f$sign_changes %||% NA_integer_), as.integer(s$oscillation_changes)),
    tau_below_bin = sprintf("tau %s %s is %s of a bin (below one bin): use narrower bins",
                            fmt_time(e$tau), u, fmt(e$tau_bins)),
    tau_beyond_window = if (isTRUE(f$slow_at_bound)) {
      sprintf("the slower of two timescales, %s %s, sits at its search bound (the lag window, %s %s): fit one timescale with model = \"one\", or record longer trials",
              fmt_time(e$tau), u, fmt_time(e$max_lag_bins * w), u)
    } else {
      sprintf("tau %s %s is %s times the lag window of %s %s (limit %s, max_tau_window), so the window does not resolve the decay: record longer trials or set a longer max_lag",
              fmt_time(e$tau), u, fmt(e$tau_bins / e$max_lag_bins), fmt_time(e$max_lag_bins * w), u,
              fmt(s$max_tau_window))
    },
    locked_profile = sprintf("the rate follows a profile locked to the trial start (p = %s, limit %s, diagnostic_p): remove it with remove_profile = TRUE",
                             p_of("profile"), fmt(s$diagnostic_p)),
    rate_variance = if (isTRUE(test_p("tail") < s$diagnostic_p)) {
      sprintf("the autocovariance stays above zero beyond %s timescales, as a rate varying from trial to trial makes it (p = %s, limit %s, diagnostic_p; tail_taus): fit an offset with offset = TRUE",
              fmt(s$tail_taus), p_of("tail"), fmt(s$diagnostic_p))
    } else {
      sprintf("the rate varies from trial to trial beyond chance (p = %s, limit %s, diagnostic_p): fit an offset with offset = TRUE",
              p_of("variance"), fmt(s$diagnostic_p))
    },
    trial_trend = if (isTRUE(test_p("count_trend") < s$diagnostic_p)) {
      sprintf("the trials' mean rates drift with the trial order beyond their scatter (p = %s, limit %s, diagnostic_p), in trials too short for the test in blocks of ten timescales: fit an offset with offset = TRUE",
              p_of("count_trend"), fmt(s$diagnostic_p))
    } else {
      sprintf("the rate drifts across trials (p = %s, limit %s, diagnostic_p): fit an offset with offset = TRUE",
              p_of("trend"), fmt(s$diagnostic_p))
    },
    short_lags = {
      bad <- f$short_lag_bins %||% integer()
      lags <- if (length(bad)) sprintf("lags up to %s %s", fmt_time(max(bad) * w), u) else "the shortest fitted lags"
      sprintf("%s depart from the decay beyond their bootstrap spread (p < %s, diagnostic_p), as bursts or refractoriness make them: fit from a later first_lag%s",
              lags, fmt(s$diagnostic_p),
              if (length(bad)) sprintf(" (first_lag = %s)", fmt_time((max(bad) + 1) * w)) else "")
    },
    interval_at_bound = sprintf("the interval's upper end reaches the search bound (%s %s, tau_upper windows), so the data set no upper limit on tau: record more or longer trials",
                                fmt_time((f$bound %||% NA_real_) * w), u),
    unstable_bootstrap = sprintf("%s%% of the resampled timescales lie beyond %s times the reach of their bulk's interval (limit %s%%, max_boot_off, boot_factor), a second mode or heavy tails: look at plot(res, \"tau\") and record more trials",
                                 fmt(100 * (f$boot_off %||% NA_real_)), fmt(s$boot_factor), fmt(100 * s$max_boot_off)),
    poor_fit = sprintf("the model check rejects %s (p = %s, limit %s, check_alpha), so the autocovariance's shape is not the model's: plot(res) shows the lags where it departs",
                       if (identical(e$model, "two")) "two timescales" else "one timescale",
                       fmt(f$check_p %||% NA_real_), fmt(s$check_alpha)),
    no_model_fits = {
      p_one <- if (identical(e$model, "two")) f$check_p_one else f$check_p
      p_two <- if (identical(e$model, "two")) f$check_p else f$check_p_two
      sprintf("neither one timescale (p = %s) nor two (p = %s) pass the model check (limit %s, check_alpha), so a decay does not describe this autocovariance: look at plot(res)",
              fmt(p_one %||% NA_real_), fmt(p_two %||% NA_real_), fmt(s$check_alpha))
    },
    silent_starts = sprintf("%s of %s trials start with a silence longer than the neuron's firing explains (p < %s, extent_p; at least %s%% of the trial, extent_gap): session-clock times or a wrong trial_start? Give times from each trial's start or a trial table",
                            num(f$silent_start_trials %||% NA_integer_), num(f$extent_trials %||% NA_integer_),
                            fmt(s$extent_p), fmt(100 * s$extent_gap)),
    silent_ends = sprintf("%s of %s trials end with a silence longer than the neuron's firing explains (p < %s, extent_p; at least %s%% of the trial, extent_gap): unequal trials given one length, or a stray spike? Give each trial's length",
                          num(f$silent_end_trials %||% NA_integer_), num(f$extent_trials %||% NA_integer_),
                          fmt(s$extent_p), fmt(100 * s$extent_gap)),
    flag_text[[nm]])
}

# A p-value for reading: three significant digits, in powers of ten below
# 0.0001 ("9.75e-07" rather than "0.000000975").
fmt_p <- function(p) {
  ifelse(is.finite(p) & p < 1e-4, formatC(p, digits = 2, format = "e"), fmt(p))
}

# The precision of an interval: the factor it spans around the estimate,
# the larger of upper / estimate and estimate / lower (NA without one).
interval_precision <- function(estimate, lower, upper) {
  out <- pmax(upper / estimate, estimate / lower)
  out[!is.finite(out)] <- NA_real_
  out
}

# The precision in words, for print: the interval's factor around tau
# against `max_interval_ratio`, and how more data would narrow it.
precision_text <- function(x) {
  r <- x$precision
  if (!is.finite(r %||% NA_real_)) return(NA_character_)
  limit <- x$settings$max_interval_ratio
  if (x$precise) {
    sprintf("interval spans %s\u00d7 around tau (precise: \u2264 %s\u00d7, max_interval_ratio)", fmt(r), fmt(limit))
  } else {
    sprintf("interval spans %s\u00d7 around tau (precise: \u2264 %s\u00d7, max_interval_ratio): %s, and about 4\u00d7 the spikes halve its log width",
            fmt(r), fmt(limit), if (isTRUE(x$usable)) "trustworthy but wide" else "wide")
  }
}

#' Flags of a timescale estimate
#'
#' Marks fits that failed, ran into their limits or never moved. For the
#' neuron's own fit:
#' \describe{
#'   \item{`fit_warning`}{the optimiser warned (failure code, or it threw and
#'     the starting values were kept).}
#'   \item{`fit_not_finite`}{`A` or `tau` is not a finite number.}
#'   \item{`tau_below_bin`}{`tau` is shorter than one bin.}
#'   \item{`tau_at_one_bin`}{`tau` is one bin, within a relative 1e-6 (a fit
#'     left at a starting value of one bin comes back a rounding error from
#'     it).}
#'   \item{`tau_beyond_window`}{`tau` is longer than the lag window.}
#'   \item{`tau_at_window_edge`}{`tau` equals the lag window's length, within
#'     a relative 1e-6.}
#'   \item{`A_not_positive`}{the fitted amplitude is 0 or negative.}
#'   \item{`tau_at_start`}{`tau` did not move from its starting value: within
#'     a relative 1e-6 of it (a stopped optimiser moves it by about 1e-8), so
#'     the estimate is the starting value.}
#'   \item{`start_fallback`}{a starting value came from a fallback rule, not
#'     from the data or the user (see [edf_start_values()]).}
#' }
#' and, counted over the surrogate rows: `surrogate_fit_warnings`,
#' `surrogate_nan_rows` (rows holding NaN or infinite values),
#' `surrogate_tau_below_bin`, `surrogate_tau_beyond_window` and
#' `surrogate_A_not_positive`.
#'
#' @param x A `tessaly_timescale` result.
#' @return A named list of logical flags and counts.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- estimate_timescale(neuron_from_spikes(raster, t_per_bin = 5),
#'                           max_lag = 200, n_sims = 3)
#' str(timescale_flags(res))
#' @export
timescale_flags <- function(x) {
  if (!inherits(x, "tessaly_timescale")) {
    abort_arg("x", sprintf("must be a tessaly_timescale result, not %s",
                           describe_value(x)), sys.call())
  }
  tb <- x$tau_bins
  window <- x$settings$max_lag_bins
  # A fit left at a starting value of exactly one bin (or the window) comes
  # back a rounding error away from it, and a stopped optimiser moves tau by
  # about 1e-8 relative: both count as staying, within a relative 1e-6.
  edge <- 1e-6
  near <- function(a, b) isTRUE(abs(a - b) <= edge * max(1, abs(b)))
  s <- x$surrogates
  s_tau_bins <- s$tau / x$neuron$t_per_bin
  finite_row <- if (nrow(s)) apply(as.matrix(s), 1L, function(r) all(is.finite(r))) else logical()
  list(
    fit_warning = length(x$warnings$fit) > 0L,
    fit_not_finite = !all(is.finite(x$edf[c("A", "tau")])),
    tau_below_bin = isTRUE(tb < 1 - edge),
    tau_at_one_bin = near(tb, 1),
    tau_beyond_window = isTRUE(tb > window * (1 + edge)),
    tau_at_window_edge = near(tb, window),
    A_not_positive = isTRUE(x$edf[["A"]] <= 0),
    tau_at_start = near(tb, x$start$tau0),
    start_fallback = any(startsWith(as.character(x$start$source), "fallback"), na.rm = TRUE),
    surrogate_fit_warnings = length(x$warnings$surrogates),
    surrogate_nan_rows = sum(!finite_row),
    surrogate_tau_below_bin = sum(s_tau_bins < 1 - edge, na.rm = TRUE),
    surrogate_tau_beyond_window = sum(s_tau_bins > window * (1 + edge), na.rm = TRUE),
    surrogate_A_not_positive = sum(s$A <= 0, na.rm = TRUE))
}

# What each flag means, in words: one vocabulary for the default analysis
# and the compiled pipeline's result (a flag both raise has one meaning and
# one text). Where a setting of tessaly_control() sets a flag's threshold,
# the columns help page (?tessaly_columns) names it.
flag_text <- c(
  few_spikes = "too few spikes for a reliable timescale",
  few_trials = "too few trials for a reliable interval",
  single_trial = "a single trial: no trial bootstrap, so no interval",
  no_excess = "no clear excess of the autocovariance over the squared mean (no timescale to measure)",
  refractory = "the autocovariance is below the offset at the first lags (refractoriness): not an exponential decay",
  oscillation = "the autocovariance changes sign repeatedly (oscillation or regular firing): not an exponential decay",
  tau_below_bin = "tau is shorter than one bin",
  tau_beyond_window = "tau is longer than the lag window: the window does not resolve its decay",
  interval_at_bound = "the interval reaches the search bound: the data set no upper limit on tau",
  unstable_bootstrap = "the bootstrap is unstable: many resampled timescales lie far from the estimate (wide spread or a second mode)",
  poor_fit = "the model check rejects the fitted model: the autocovariance's shape is not the model's",
  no_model_fits = "neither one nor two timescales fit the autocovariance's shape",
  locked_profile = "the rate follows a profile locked to the trial start (task-locked rate): remove it with remove_profile",
  rate_variance = "the rate varies from trial to trial beyond chance (gain or drift): fit an offset with offset = TRUE",
  trial_trend = "the rate drifts across trials: fit an offset with offset = TRUE",
  short_lags = "the shortest fitted lags depart from the decay (bursts or refractoriness): fit from a later first_lag",
  check_failed = "the surrogate check failed",
  # checks of the trials' extents against the spikes (R/data.R)
  silent_starts = "trials start with silences longer than the neuron's firing explains (session-clock times or a wrong trial_start?): give times from each trial's start or a trial table",
  silent_ends = "trials end with silences longer than the neuron's firing explains (unequal trials given one length, or a stray spike?): give each trial's length",
  fit_warning = "the optimiser warned on the neuron's fit",
  fit_not_finite = "the fitted A or tau is not a finite number",
  tau_at_one_bin = "tau is exactly one bin (the fit sat at its lower limit or start)",
  tau_at_window_edge = "tau is exactly the lag window's length",
  A_not_positive = "the fitted A is not positive",
  tau_at_start = "tau stayed at its starting value (the optimiser stopped at once)",
  start_fallback = "a starting value came from a fallback rule, not from the data",
  surrogate_fit_warnings = "surrogate fits with an optimiser warning",
  surrogate_nan_rows = "surrogate rows with NaN or infinite values",
  surrogate_tau_below_bin = "surrogates with tau shorter than one bin",
  surrogate_tau_beyond_window = "surrogates with tau longer than the lag window",
  surrogate_A_not_positive = "surrogates with A not positive")

# Lines naming the raised flags, for print and summary; counts are given
# out of the `n_sims` surrogates.
raised_flags <- function(flags, n_sims) {
  on <- vapply(flags, function(v) isTRUE(v) || (is.numeric(v) && v > 0), logical(1))
  vapply(names(flags)[on], function(nm) {
    v <- flags[[nm]]
    if (is.logical(v)) flag_text[[nm]] else sprintf("%d of %d %s", v, n_sims, flag_text[[nm]])
  }, character(1), USE.NAMES = FALSE)
}

# A trend of the trials' mean counts per bin over the trial order, for
# trials too short to hold the blocks of ten timescales that rate_tests()
# needs (a drift lengthens the first fit's timescale until that test is
# off). The slope of the trial means (net of their condition's mean) on the
# trial order is tested against their own scatter about the line: trials of
# a stationary neuron are independent draws of the same process, so the
# test holds whatever the timescale, also one longer than the trial. (Their
# scatter cannot tell a gain from such a timescale: the first fit's
# prediction of it, a long timescale, takes the gain in.) Returns the
# p-value, NA with fewer than 4 trials.
count_trend_test <- function(data) {
  N <- data$n_trials
  m <- if (is.null(data$mask)) rep(nrow(data$counts), N) else colSums(data$mask)
  used <- m > 0
  if (sum(used) < 4L) return(NA_real_)
  y <- colSums(data$counts)[used] / m[used]
  group <- if (is.null(data$condition)) rep(1L, N) else match(data$condition, unique(data$condition))
  group <- group[used]
  df <- length(y) - length(unique(group)) - 1L
  j <- seq_len(N)[used]
  x <- j - stats::ave(j, group)
  r <- y - stats::ave(y, group)
  if (df < 2L || sum(x^2) <= 0) return(NA_real_)
  slope <- sum(x * r) / sum(x^2)
  se <- sqrt(sum((r - slope * x)^2) / df / sum(x^2))
  if (!(se > 0)) return(NA_real_)
  2 * stats::pt(-abs(slope / se), df)
}
