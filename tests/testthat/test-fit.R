# The adaptive fit window: about `window_taus` timescales from the first
# fitted lag, within `min_window` lags and the longest window.

test_that("the adaptive window keeps within min_window and the longest window", {
  decay <- function(tau, K) matrix(0.01 * exp(-seq_len(K) / tau), 1L)
  place <- function(tau, K, first = 1L, ...) {
    s <- tessaly:::decay_settings(tessaly_control(n_sims = 0, ...), K)
    tessaly:::place_window(decay(tau, K), first, s)
  }
  taus <- formals(tessaly_control)$window_taus
  # about window_taus timescales, counted from the first lag
  # (the window's first fit is a coarse search: within 15 % of the timescale)
  expect_true(abs(place(10, 400) / (taus * 10) - 1) < 0.15)
  expect_identical(place(10, 400, first = 5L) - place(10, 400), 4L)
  # a short timescale still gets min_window lags (from the first lag)
  expect_identical(place(0.5, 400, min_window = 10L), 10L)
  expect_identical(place(0.5, 400, first = 3L, min_window = 10L), 12L)
  expect_identical(place(0.5, 400, min_window = 25L), 25L)
  # ... but never more than the longest window
  expect_identical(place(0.5, 8L, min_window = 10L), 8L)
  # a timescale the longest window cannot hold window_taus times keeps it
  expect_identical(place(300, 400), 400L)
  expect_equal(place(20, 400, window = "longest"), 400)
})

test_that("the robust interval takes t quantiles: long tails on a wide spread, the normal's on large data", {
  # resamples whose log quartiles are exactly +-s * qnorm(0.75) around the
  # estimate: their spread read off the quartiles is s
  reps <- function(s) 40 * exp(s * qnorm(c(0.1, 0.25, 0.5, 0.75, 0.9)))
  reach <- function(s, level = 0.9, scale = 1) {
    iv <- tessaly:::tau_interval(rep(reps(s), c(1, 1, 3, 1, 1)), 40, level, "robust", scale)
    log(iv / 40)
  }
  # hand-worked quantiles: t with 2 / s^2 degrees of freedom
  cases <- data.frame(s = c(0.5, 0.5, 1, 0.05), level = c(0.9, 0.5, 0.9, 0.9),
                      t = c(1.859548, 0.7063866, 2.919986, 1.646761))
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], expect_equal(reach(s, level), c(-1, 1) * t * s, tolerance = 1e-6))
  }
  # the scale multiplies the reach; the degrees of freedom stay the unscaled spread's
  expect_equal(reach(0.5, scale = 1.3), 1.3 * reach(0.5))
  # on large data the t quantile is the normal's
  expect_lt(reach(0.05)[2] / (0.05 * qnorm(0.95)), 1.002)
  # a spread over orders of magnitude takes at least one degree of freedom:
  # a wide but finite interval
  expect_equal(reach(3), c(-1, 1) * qt(0.95, 1) * 3, tolerance = 1e-6)
  # resamples all alike: the interval is the estimate itself
  expect_equal(tessaly:::tau_interval(rep(40, 10), 40, 0.9, "robust"), c(40, 40))
  # percentile intervals are the replicates' quantiles, whatever their spread
  expect_equal(tessaly:::tau_interval(reps(0.5), 40, 0.5, "percentile", 1.3),
               unname(quantile(reps(0.5), c(0.25, 0.75), type = 6)))
})

test_that("the single timescale is fitted on fit_taus of its timescales, its resamples on the same lags", {
  sp <- simulate_ou_neuron(tau = 150, rate = 40, trials = 200, trial_length = 2000, seed = 11)
  counts <- tessaly:::reference_counts(sp, 200, 2000, 5)
  d <- tessaly:::lag_data(counts, 200L)
  run <- function(...) {
    ctl <- tessaly_control(n_sims = 0, model = "one", ...)
    list(est = tessaly:::estimate_decay(d, ctl, 3L, list(first = 2L, max_first = 2L)),
         s = tessaly:::decay_settings(ctl, 200L))
  }
  lags <- function(e) tessaly:::fit_decay(rbind(e$excess), e$lower, e$upper, window = e$fit_window,
                                            first_lag = e$first_lag, offset = e$fit_offset)$tau
  # (tau about 30 bins: the adaptive window about 150 lags, the fit window
  # about 60 from the first lag)
  # (the jackknife's log spread is about 0.13: shortened at fit_spread 0.15,
  # not at 0.05)
  cases <- list(list(fit_taus = 2, short = TRUE), list(fit_taus = 3, short = TRUE),
                list(fit_taus = 2, fit_spread = 0.05, short = FALSE),
                list(fit_taus = Inf, short = FALSE), list(fit_taus = 2, offset = TRUE, short = FALSE),
                list(fit_taus = 2, remove_profile = TRUE, short = FALSE),
                list(fit_taus = 2, window = "longest", short = FALSE))
  for (case in cases) {
    r <- do.call(run, case[setdiff(names(case), "short")])
    e <- r$est
    expect_identical(e$fit_window < e$window, case$short)
    # the estimate is the single fit on its own fit window ...
    expect_equal(e$one$tau, lags(e))
    if (case$short) {
      # ... of about fit_taus times the fit on the whole window, from lag 2
      whole <- tessaly:::fit_decay(rbind(e$excess), e$lower, e$upper, window = e$window, first_lag = 2L)$tau
      expect_identical(e$fit_window, as.integer(ceiling(case$fit_taus * whole) + 1L))
      expect_false(isTRUE(all.equal(e$tau, whole)))
    }
    # every robust resample on the estimate's fit window
    expect_identical(unique(e$boot$fit_window), e$fit_window)
  }
  # the choice is the data's alone: the same estimate without resamples or
  # with other ones
  e <- run()$est
  expect_lt(e$fit_window, e$window)
  expect_identical(run(n_boot = 0)$est[c("tau", "fit_window")], e[c("tau", "fit_window")])
  expect_identical(tessaly:::estimate_decay(d, tessaly_control(n_sims = 0, model = "one", n_boot = 30), 8L,
                                            list(first = 2L, max_first = 2L))$tau, e$tau)
  # the jackknife leaves out groups of trials: one group per trial with fewer trials
  s <- run()$s
  expect_equal(tessaly:::jackknife_spread(d, e$window, 2L, utils::modifyList(s, list(fit_groups = 400L))),
               tessaly:::jackknife_spread(d, e$window, 2L, utils::modifyList(s, list(fit_groups = 200L))))
  one <- tessaly:::lag_data(counts[, 1, drop = FALSE], 200L)
  expect_false(tessaly:::shorten_fit(one, e$window, 2L, s))
  # percentile resamples place their own windows, and their fit windows from their own fits
  e <- run(fit_taus = 2, interval = "percentile")$est
  b <- e$boot
  expect_gt(length(unique(b$fit_window)), 1L)
  expect_true(all(b$fit_window <= b$window))
  i <- which(b$fit_window < b$window)[1]
  whole <- tessaly:::fit_decay(b$excess[i, , drop = FALSE], e$lower, e$upper, window = b$window[i], first_lag = 2L)$tau
  expect_identical(b$fit_window[i], as.integer(ceiling(2 * whole) + 1L))
  expect_equal(b$tau[i], tessaly:::fit_decay(b$excess[i, , drop = FALSE], e$lower, e$upper,
                                             window = b$fit_window[i], first_lag = 2L)$tau)
  # at least min_window lags, never beyond the adaptive window
  s <- run(fit_taus = 2, min_window = 25L)$s
  expect_identical(tessaly:::single_window(c(1, 30, NA, 500), rep(120L, 4), 3L, s), c(27L, 62L, 120L, 120L))
  expect_error(tessaly_control(fit_taus = 0.5), class = "tessaly_bad_argument")
  expect_error(tessaly_control(fit_spread = -1), class = "tessaly_bad_argument")
  expect_error(tessaly_control(fit_groups = 1), class = "tessaly_bad_argument")
})

test_that("a single trial's block bootstrap keeps the estimate's whole window", {
  # the estimate of one trial has no resamples to judge a shorter fit by:
  # its blocks' resamples must be fitted on its lags, not shortened
  sp <- simulate_ou_neuron(tau = 50, rate = 40, trials = 1, trial_length = 4e5, seed = 5)
  run <- function(fit_taus) {
    analyse_neuron(sp, t_per_bin = 5, seed = 2,
                   control = tessaly_control(n_sims = 0, max_lag = 1000, fit_taus = fit_taus))
  }
  short <- run(2)
  expect_false(is.null(short$boot))
  expect_identical(confint(short, "tau"), confint(run(Inf), "tau"))
})

test_that("an empty lag of sparse counts is no departure from the decay, a refractory gap still is", {
  pairs <- c(20000, 20000 - 1:30)
  noise <- tessaly:::coincidence_spread(pairs)
  expect_equal(noise[1:2], 1 / (20000 - 1:2))
  expect_identical(tessaly:::coincidence_spread(c(5, 2, 0)), c(1 / 2, 0))
  decay <- function(A) A * exp(-(1:30) / 10)
  set.seed(1)
  # lag 1 holds no coincidence: its excess is -m^2 in every resample, which
  # then spread only by the squared mean's noise (1e-7). With m = 0.002 a
  # bin less than one coincidence (20000 m^2 = 0.08) is expected there: no
  # departure. With m = 0.03, 18 are expected: a gap. A burst of 20
  # coincidences beyond the decay departs whatever the floor.
  cases <- list(list(m = 0.002, A = 4e-6, lag1 = -0.002^2, noise = 0, departs = TRUE),
                list(m = 0.002, A = 4e-6, lag1 = -0.002^2, noise = noise, departs = FALSE),
                list(m = 0.03, A = 2e-4, lag1 = -0.03^2, noise = noise, departs = TRUE),
                list(m = 0.002, A = 4e-6, lag1 = decay(4e-6)[1] + 20 / 20000, noise = noise, departs = TRUE))
  for (case in cases) {
    excess <- rbind(c(case$lag1, decay(case$A)[-1]))
    boot <- matrix(rep(excess, each = 200), 200) +
      cbind(stats::rnorm(200, 0, 1e-7), matrix(stats::rnorm(200 * 29, 0, case$A / 2), 200))
    fit <- list(tau = 10, A = case$A, offset = 0)
    t <- tessaly:::short_lag_test(excess, boot, fit, 1L, 0.001, case$noise)
    expect_identical(t$departs, case$departs, info = paste(case$m, case$lag1, length(case$noise)))
  }
})

test_that("sparse stationary neurons keep their first lag", {
  # about 40 and 80 spikes at 1 ms bins: most lags hold no coincidence, and
  # each of these neurons once lost its first 12 and 20 lags to them
  for (case in list(list(tau = 30, trial_length = 1000, seed = 91014L),
                    list(tau = 10, trial_length = 2000, seed = 91025L))) {
    sp <- simulate_ou_neuron(tau = case$tau, rate = 2, trials = 20, trial_length = case$trial_length,
                             seed = case$seed)
    res <- analyse_neuron(sp, t_per_bin = 1, trials = 20, min_trial_length = case$trial_length,
                          seed = case$seed, control = tessaly_control(n_sims = 0))
    expect_identical(res$estimate$first_lag_bins, 1L, info = case$seed)
  }
})

test_that("a decay's amplitude never exceeds the counts' variance", {
  # excess at the first lag alone (a resample's noise), and a plain decay
  K <- 40L
  spike <- c(0.01, rep(0, K - 1L))
  decay <- 0.004 * exp(-seq_len(K) / 6)
  y <- unname(rbind(spike, decay))
  free <- tessaly:::fit_decay(y, 0.1, 400)
  capped <- tessaly:::fit_decay(y, 0.1, 400, max_amp = c(0.05, 0.05))
  # unbounded, the lone first lag is a decay at the lower search bound with
  # an amplitude of thousands of variances
  expect_equal(free$tau[1], 0.1)
  expect_gt(free$A[1], 100)
  # held at the variance, it is the best fit the counts can have: the cap
  # reached, off the bound, and no timescale of capped amplitude fits better
  expect_equal(capped$A[1], 0.05)
  expect_gt(capped$tau[1], 0.15)
  rss <- function(tau) {
    e <- exp(-seq_len(K) / tau)
    a <- min(max(sum(spike * e), 0) / sum(e^2), 0.05)
    sum((spike - a * e)^2)
  }
  best <- optimize(function(lt) rss(exp(lt)), log(c(0.1, 400)), tol = 1e-10)$minimum
  expect_equal(capped$tau[1], exp(best), tolerance = 1e-3)
  expect_equal(capped$rss[1], rss(exp(best)), tolerance = 1e-6)
  # a decay within the variance is fitted as without a cap
  expect_equal(capped$tau[2], free$tau[2])
  expect_equal(capped$A[2], free$A[2])
  expect_equal(capped$tau[2], 6, tolerance = 1e-4)
})

test_that("resamples do not pile up at the lower search bound and carry the interval to both bounds", {
  # 400 trials at 10 spikes/s, true 10 ms at 5 ms bins: without the cap 44 %
  # of the resamples sat at 0.1 bin with amplitudes above the variance, and
  # the interval ran from 1.6e-4 to 2e4 ms
  sp <- simulate_ou_neuron(tau = 10, rate = 10, trials = 400, trial_length = 1000, seed = 7014)
  res <- analyse_neuron(sp, t_per_bin = 5, seed = 14, control = tessaly_control(n_sims = 0))
  expect_lt(mean(res$boot$tau_bins <= 0.1 * (1 + 1e-6)), 0.05)
  expect_false(as.data.frame(res)$flag_interval_at_bound)
  expect_true(res$interval$lower <= 10 && 10 <= res$interval$upper)
  expect_lt(res$interval$upper, 100)
})
