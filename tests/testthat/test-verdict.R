# The verdict: flags and `usable` on results built from plain values, the two
# decay models and their choice, the model check, intervals at any level, and
# the printed result.

# A result from plain values whose every flag is off: 20 trials of 100 bins,
# 5,000 spikes, an excess decaying with tau = 5 bins over lags 1..50, 100
# resamples within 10 % of the estimate, a model check that passes. Each
# case changes a part of it.
plain_result <- function(tau = 5, data = list(), est = list(), boot_tau = NULL,
                         boot_excess = NULL, check = list(), control = tessaly_control(n_sims = 0),
                         tests = NULL) {
  k <- 1:50
  excess <- 0.01 * exp(-k / 5)
  if (!is.null(est$excess)) excess <- est$excess
  set.seed(1)
  noise <- matrix(rnorm(100 * 50, sd = 1e-4), 100)
  base_data <- list(n_trials = 20L, n_bins = 100L, n_spikes = 5000, max_lag = 50L)
  e <- list(tau = tau, A = 0.01, excess = excess, product = c(0.05, 0.04 + excess), mean = 0.2,
            pairs = 1e6 + numeric(51), window = 25L, max_lag = 50L, upper = 500,
            one = list(tau = tau, A = 0.01, offset = 0, rss = 0),
            boot = list(tau = boot_tau %||% (tau * exp(seq(-0.09, 0.09, length.out = 100))),
                        A = rep(0.01, 100),
                        excess = boot_excess %||% sweep(noise, 2, excess, "+")))
  e[names(est)] <- est
  ch <- utils::modifyList(list(p_value = 0.5, model_name = "one", error = NA_character_,
                               estimates = rep(tau, 10), n_failed = 0L,
                               quantiles = c(lower = tau, median = tau, upper = tau)), check)
  tessaly:::plain_estimate(est = e, data = utils::modifyList(base_data, data), check = ch,
                           control = control, tests = tests)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("usable is FALSE exactly when one flag is raised: each flag alone, its text with its figures", {
  k <- 1:50
  wave <- 0.01 * exp(-k / 5) + 0.003 * sin(2 * pi * k / 12)
  dip <- 0.01 * exp(-k / 5)
  dip[1:3] <- -0.002
  strict_boot <- tessaly_control(n_sims = 0, max_boot_off = 0.05)
  tails <- c(rep(5 / 3, 4), rep(5, 92), rep(15, 4))
  # each case: the result's parts, and what its flag's text must say (the
  # measured figure against its threshold, and a next step)
  cases <- list(
    none = list(list(), NULL),
    few_spikes = list(list(data = list(n_spikes = 999)),
                      "999 spikes, fewer than the 1,000 .*\\(min_spikes\\): record longer"),
    few_trials = list(list(data = list(n_trials = 9L)), "9 trials, fewer than the 10 .*: record more trials"),
    single_trial = list(list(data = list(n_trials = 1L)),
                        "a single trial of 4 ms holds fewer than 8 segments of 20 timescales"),
    refractory = list(list(est = list(excess = dip, pairs = rep(0, 51))),
                      "at lag 1 ms lies [0-9.]+ bootstrap SDs below the offset \\(limit -2.94\\).*first_lag"),
    oscillation = list(list(est = list(excess = wave)),
                       "changes sign [0-9]+ times .*\\(limit 2, oscillation_changes\\)"),
    tau_below_bin = list(list(tau = 0.9), "tau 0.9 ms is 0.9 of a bin .*: use narrower bins"),
    tau_beyond_window = list(list(tau = 51),
                             "tau 51 ms is 1.02 times the lag window of 50 ms \\(limit 1, max_tau_window\\)"),
    interval_at_bound = list(list(tau = 40, boot_tau = c(rep(40, 90), rep(500, 10))),
                             "upper end reaches the search bound \\(500 ms"),
    unstable_bootstrap = list(list(boot_tau = tails, control = strict_boot),
                              "8% of the resampled timescales lie beyond 2 times the reach of their bulk's interval \\(limit 5%"),
    poor_fit = list(list(check = list(p_value = 0.01)),
                    "rejects one timescale \\(p = 0.01, limit 0.05, check_alpha\\)"))
  for (nm in names(cases)) {
    res <- do.call(plain_result, cases[[nm]][[1]])
    raised <- names(res$flags)[vapply(res$flags, isTRUE, logical(1))]
    expect_identical(raised, if (nm == "none") character() else nm, info = nm)
    expect_identical(res$usable, nm == "none", info = nm)
    row <- as.data.frame(res)
    expect_identical(row$usable, res$usable, info = nm)
    expect_identical(row$reason, if (nm == "none") "" else nm, info = nm)
    out <- capture.output(print(res))
    # the verdict comes first
    expect_match(out[2], if (nm == "none") "verdict   usable" else "verdict   not usable", info = nm)
    if (nm != "none") {
      expect_true(row[[paste0("flag_", nm)]], info = nm)
      expect_match(out[3], paste0("^  flag      .*", cases[[nm]][[2]]), info = nm)
      expect_match(row$flags, cases[[nm]][[2]], info = nm)
    }
  }
  # a rejected single model with a rejected two-timescale model too: neither fits
  both <- plain_result(check = list(p_value = 0.01, p_value_two = 0.02))
  expect_true(both$flags$poor_fit && both$flags$no_model_fits)
  expect_match(as.data.frame(both)$flags, "neither one timescale \\(p = 0.01\\) nor two \\(p = 0.02\\)")
  expect_false(plain_result(check = list(p_value = 0.01, p_value_two = 0.5))$flags$no_model_fits)
  # no check: its flags are unknown, not raised, and leave usable alone
  res <- plain_result(check = list(p_value = NA_real_))
  expect_identical(c(res$flags$poor_fit, res$flags$no_model_fits), c(NA, NA))
  expect_true(res$usable)
})

test_that("a weak excess is information: with a fitted tau the neuron stays usable, without one it is not", {
  set.seed(2)
  noisy <- matrix(rnorm(100 * 50, sd = 1), 100)
  weak <- plain_result(boot_excess = noisy)
  expect_true(weak$flags$no_excess)
  expect_true(weak$usable)
  row <- as.data.frame(weak)
  expect_true(row$usable && row$flag_no_excess)
  expect_identical(row$reason, "")
  expect_match(row$flags, "is -?[0-9.]+ bootstrap SDs above zero \\(clear above 2, excess_z\\).*information: it does not make the neuron unusable")
  out <- capture.output(print(weak))
  expect_match(out[2], "verdict   usable")
  # the other flags still decide: a weak excess beside a poor fit is not usable for the fit
  both <- plain_result(boot_excess = noisy, check = list(p_value = 0.01))
  expect_identical(c(both$usable, as.data.frame(both)$reason), c(FALSE, "poor_fit"))
  # without a fitted timescale nothing is usable, and the weak excess says why
  none <- plain_result(tau = NA_real_)
  expect_false(none$usable)
  expect_identical(as.data.frame(none)$reason, "no_excess")
})

test_that("a wide interval is shown as imprecision, not taken for untrustworthiness", {
  # 8 % of the resamples at 2.2 times the estimate: the 90 % interval's upper
  # end is 11, a factor 2.2 around tau = 5
  wide <- plain_result(boot_tau = c(rep(5, 92), rep(11, 8)))
  expect_true(wide$usable)
  expect_false(wide$precise)
  expect_equal(wide$precision, 2.2)
  row <- as.data.frame(wide)
  expect_identical(c(row$usable, row$precise), c(TRUE, FALSE))
  expect_equal(row$precision, 2.2)
  expect_output(print(wide), "interval spans 2.2\u00d7 around tau (precise: \u2264 1.45\u00d7", fixed = TRUE)
  # precise at the setting, on both sides of it, at either end of the interval
  ctl <- function(...) tessaly_control(n_sims = 0, ...)
  r <- tessaly_control()$max_interval_ratio
  cases <- list(
    list(list(boot_tau = c(rep(5, 90), rep(5 * r, 10))), list(boot_tau = c(rep(5, 90), rep(5 * r + 0.01, 10)))),
    list(list(boot_tau = c(rep(5 / r, 10), rep(5, 90))), list(boot_tau = c(rep(5 / r - 0.01, 10), rep(5, 90)))),
    list(list(boot_tau = c(rep(5, 90), rep(15, 10)), control = ctl(max_interval_ratio = 3)),
         list(boot_tau = c(rep(5, 90), rep(15.1, 10)), control = ctl(max_interval_ratio = 3))))
  for (i in seq_along(cases)) {
    expect_true(do.call(plain_result, cases[[i]][[1]])$precise, info = i)
    past <- do.call(plain_result, cases[[i]][[2]])
    expect_false(past$precise, info = i)
    expect_true(past$usable, info = i)
  }
})

test_that("thresholds are settings, applied at their boundaries", {
  ctl <- function(...) tessaly_control(n_sims = 0, ...)
  # resamples about 5: ten far below, forty at exp(-0.1), forty at exp(0.1),
  # ten far above
  far <- function(out) 5 * exp(c(rep(-out, 10), rep(-0.1, 40), rep(0.1, 40), rep(out, 10)))
  rates <- function(profile = 0.5, variance = 0.5, trend = 0.5) c(profile = profile, variance = variance, trend = trend)
  clustered <- matrix(c(rep(c(4, 0, 0, 0, 0, 0), length.out = 99), 0), 100, 20)
  cases <- list(
    # flag, result at the boundary (not raised), just past it (raised), and
    # the raised flag's text: its figure against the threshold in force
    list("few_spikes", list(data = list(n_spikes = 1000)), list(data = list(n_spikes = 999)),
         "999 spikes, fewer than the 1,000"),
    list("few_spikes", list(data = list(n_spikes = 200), control = ctl(min_spikes = 200)),
         list(data = list(n_spikes = 199), control = ctl(min_spikes = 200)), "199 spikes, fewer than the 200 "),
    list("few_trials", list(data = list(n_trials = 4L), control = ctl(min_trials = 4L)),
         list(data = list(n_trials = 3L), control = ctl(min_trials = 4L)), "3 trials, fewer than the 4 "),
    list("tau_beyond_window", list(tau = 50), list(tau = 50.01), "1 times the lag window of 50 ms \\(limit 1,"),
    list("tau_beyond_window", list(tau = 100, control = ctl(max_tau_window = 2)),
         list(tau = 100.01, control = ctl(max_tau_window = 2)), "2 times the lag window of 50 ms \\(limit 2,"),
    list("poor_fit", list(check = list(p_value = 0.05)), list(check = list(p_value = 0.049)),
         "p = 0.049, limit 0.05,"),
    list("poor_fit", list(check = list(p_value = 0.01), control = ctl(check_alpha = 0.01)),
         list(check = list(p_value = 0.0099), control = ctl(check_alpha = 0.01)), "p = 0.0099, limit 0.01,"),
    # the rate tests' p-values against diagnostic_p, default and not
    list("locked_profile", list(tests = rates(profile = 0.001)), list(tests = rates(profile = 0.00099)),
         "p = 0.00099, limit 0.001, diagnostic_p\\): remove it with remove_profile = TRUE"),
    list("rate_variance", list(tests = rates(variance = 0.01), control = ctl(diagnostic_p = 0.01)),
         list(tests = rates(variance = 0.0099), control = ctl(diagnostic_p = 0.01)),
         "p = 0.0099, limit 0.01, diagnostic_p\\): fit an offset"),
    list("trial_trend", list(tests = rates(trend = 0.001)), list(tests = rates(trend = 2e-7)),
         "p = 2.00e-07, limit 0.001,"),
    # the covariance beyond `tail_taus` timescales raises the variance flag
    # too, and its text says which test did
    list("rate_variance", list(tests = c(rates(), tail = 0.001)), list(tests = c(rates(), tail = 0.00099)),
         "stays above zero beyond 5 timescales.*\\(p = 0.00099, limit 0.001, diagnostic_p; tail_taus\\): fit an offset"),
    list("rate_variance", list(tests = c(rates(), tail = 0.01), control = ctl(diagnostic_p = 0.01, tail_taus = 8)),
         list(tests = c(rates(), tail = 0.0099), control = ctl(diagnostic_p = 0.01, tail_taus = 8)),
         "beyond 8 timescales.*p = 0.0099, limit 0.01"),
    # the trend of the trial means, run where the block test could not
    # (its p-value NA), raises the trend flag and says so
    list("trial_trend", list(tests = c(rates(trend = NA), count_trend = 0.001)),
         list(tests = c(rates(trend = NA), count_trend = 0.00099)),
         "trials' mean rates drift .*\\(p = 0.00099, limit 0.001, diagnostic_p\\), in trials too short"),
    list("trial_trend", list(tests = c(rates(trend = NA), count_trend = 0.02), control = ctl(diagnostic_p = 0.02)),
         list(tests = c(rates(trend = NA), count_trend = 0.0199), control = ctl(diagnostic_p = 0.02)),
         "mean rates drift .*p = 0.0199, limit 0.02"),
    # spikes in clusters at the lags left out count as their clusters:
    # windows of 3 bins holding 4 spikes or none, a Fano factor of 1.94
    list("few_spikes", list(data = list(n_spikes = 1900, counts = clustered)),
         list(data = list(n_spikes = 1900, counts = clustered), est = list(first_lag = 4L)),
         "1,900 spikes in clusters of 1.94 .*worth 978 single spikes, fewer than the 1,000"),
    list("few_spikes", list(data = list(n_spikes = 1999, counts = clustered), est = list(first_lag = 4L),
                            control = ctl(min_spikes = 1029)),
         list(data = list(n_spikes = 1999, counts = clustered), est = list(first_lag = 4L),
              control = ctl(min_spikes = 1030)), "worth 1,029 single spikes, fewer than the 1,030"),
    # the upper end at the search bound, however wide the interval may be
    list("interval_at_bound", list(tau = 40, boot_tau = c(rep(40, 90), rep(499, 10))),
         list(tau = 40, boot_tau = c(rep(40, 90), rep(500, 10))), "search bound \\(500 ms"),
    # resamples more than a factor 2 away: 10 % allowed, 11 % not
    list("unstable_bootstrap", list(boot_tau = c(rep(2.4, 5), rep(5, 90), rep(10.5, 5))),
         list(boot_tau = c(rep(2.4, 6), rep(5, 89), rep(10.5, 5))), "11% of .* beyond 2 times .*\\(limit 10%"),
    # far means beyond `boot_factor` times the reach of the bulk's interval:
    # quartiles at exp(-+0.1) give 1.645 * 0.2 / 1.349 = 0.2439 on the log
    # scale, so 2 times is 0.488 and 3 times 0.732
    list("unstable_bootstrap", list(boot_tau = far(0.48)), list(boot_tau = far(0.5)), "20% of .* beyond 2 times"),
    list("unstable_bootstrap", list(boot_tau = far(0.72), control = ctl(boot_factor = 3)),
         list(boot_tau = far(0.74), control = ctl(boot_factor = 3)), "20% of .* beyond 3 times"),
    list("unstable_bootstrap", list(boot_tau = far(0.5), control = ctl(max_boot_off = 0.2)),
         list(boot_tau = far(0.5), control = ctl(max_boot_off = 0.19)), "20% of .*\\(limit 19%"))
  for (i in seq_along(cases)) {
    flag <- cases[[i]][[1]]
    expect_false(isTRUE(do.call(plain_result, cases[[i]][[2]])$flags[[flag]]), info = i)
    past <- do.call(plain_result, cases[[i]][[3]])
    expect_true(isTRUE(past$flags[[flag]]), info = i)
    expect_match(as.data.frame(past)$flags, cases[[i]][[4]], info = i)
  }
  # every threshold is checked by the constructor, with the argument's name
  expect_arg_error(tessaly_control(check_alpha = 1), "check_alpha")
  expect_arg_error(tessaly_control(max_interval_ratio = 1), "max_interval_ratio")
  expect_arg_error(tessaly_control(model = "three"), "model")
  expect_arg_error(tessaly_control(window_cap = 0), "window_cap")
})

test_that("the two-exponential fit is the least-squares one, with a first lag and an offset", {
  k <- 1:120
  truth <- 0.02 * exp(-k / 3) + 0.01 * exp(-k / 40)
  f <- tessaly:::fit_decay2(rbind(truth, 2 * truth + 0.001, deparse.level = 0), 0.1, 1200, offset = FALSE)
  expect_equal(f$tau[1, ], c(3, 40), tolerance = 5e-3)
  expect_equal(f$A[1, ], c(0.02, 0.01), tolerance = 5e-3)
  # an offset is fitted exactly when asked for, and lags below the first are ignored
  g <- tessaly:::fit_decay2(rbind(truth + 0.003, deparse.level = 0), 0.1, 1200, offset = TRUE)
  expect_equal(c(g$tau[1, ], g$offset), c(3, 40, 0.003), tolerance = 1e-2)
  spoilt <- truth
  spoilt[1:2] <- -1
  h <- tessaly:::fit_decay2(rbind(spoilt, deparse.level = 0), 0.1, 1200, first_lag = 3)
  expect_equal(h$tau[1, ], c(3, 40), tolerance = 5e-3)
  one <- tessaly:::fit_decay(rbind(0.01 * exp(-k / 7) + 0.002, deparse.level = 0), 0.1, 1200,
                             offset = TRUE, first_lag = 2, window = 60)
  expect_equal(c(one$tau, one$A, one$offset), c(7, 0.01, 0.002), tolerance = 1e-4)
  # on noisy data, per-row windows: no pair of a fine grid fits better
  set.seed(3)
  y <- rbind(truth + rnorm(120, sd = 0.002), truth + rnorm(120, sd = 0.002), deparse.level = 0)
  w <- c(120, 70)
  fit <- tessaly:::fit_decay2(y, 0.1, 1200, window = w)
  for (r in 1:2) {
    lags <- 1:w[r]
    rss <- function(t) {
      X <- exp(-outer(lags, 1 / t))
      sum(stats::lm.fit(X, y[r, lags])$residuals^2)
    }
    brute <- min(apply(expand.grid(exp(seq(log(1), log(10), length.out = 60)),
                                   exp(seq(log(15), log(200), length.out = 60))), 1, rss))
    expect_lte(fit$rss[r], brute + 1e-12)
    expect_equal(fit$rss[r], rss(fit$tau[r, ]), tolerance = 1e-8)
  }
})

# A neuron drawn from a dichotomised Gaussian with the given exponential
# terms: the autocovariance is known exactly.
dg_neuron <- function(A, tau, seed, p = 0.2, n_bins = 400, n_trials = 150) {
  k <- seq_len(n_bins - 1)
  acov <- rowSums(vapply(seq_along(A), function(i) A[i] * exp(-k / tau[i]), numeric(length(k))))
  counts <- simulate_dg_counts(p, dg_latent_correlation(p, acov), n_bins, n_trials, seed = seed)[[1]]
  neuron_from_trials(counts, unit_time = "bin")
}

test_that("two timescales are chosen where the data have them, one where they do not; the check rejects one timescale for two", {
  ctl <- tessaly_control(n_sims = 39, n_boot = 50)
  size <- 0.4 * 0.16
  two <- analyse_neuron(dg_neuron(size * c(0.5, 0.5), c(2, 30), seed = 1), control = ctl)
  one <- analyse_neuron(dg_neuron(size, 20, seed = 1), control = ctl)
  expect_identical(c(two$estimate$model, one$estimate$model), c("two", "one"))
  expect_equal(coef(two)[c("tau_fast", "tau_slow")], c(tau_fast = 2, tau_slow = 30), tolerance = 0.3)
  expect_equal(coef(one)[["tau"]], 20, tolerance = 0.2)
  # one reported timescale, whatever the model: the same names in every form
  for (res in list(one, two)) {
    row <- as.data.frame(res)
    expect_identical(unname(confint(res, "tau")[1, ]), c(row$tau_lower, row$tau_upper))
    expect_identical(coef(res)[["tau"]], row$tau)
    expect_identical(tidy(res)$estimate[tidy(res)$term == "tau"], row$tau)
  }
  # the single model of the two-timescale neuron fails the check; the
  # chosen models pass
  expect_lt(as.data.frame(two)$check_p_one, 0.05)
  expect_false(two$flags$poor_fit)
  expect_false(one$flags$poor_fit)
  # both timescales with intervals in every form, and the batch's columns
  row <- as.data.frame(two)
  expect_identical(row$model, "two")
  expect_equal(row$tau, row$tau_slow)
  ci <- confint(two)
  expect_identical(rownames(ci), c("tau", "A", "tau_fast", "A_fast", "tau_slow", "A_slow"))
  # one reported timescale: tau is the slower one, in coef() and confint()
  expect_identical(coef(two)[["tau"]], coef(two)[["tau_slow"]])
  expect_identical(coef(two)[["tau"]], row$tau)
  expect_identical(confint(two, "tau"), confint(two, "tau_slow", level = 0.9) |> `rownames<-`("tau"))
  expect_equal(unname(ci["tau_fast", ]), c(row$tau_fast_lower, row$tau_fast_upper))
  expect_equal(unname(ci["tau_slow", ]), c(row$tau_lower, row$tau_upper))
  expect_true(all(ci[, 1] <= coef(two) & coef(two) <= ci[, 2]))
  expect_output(print(two), "tau fast")
  expect_output(print(summary(two)), "tau_slow")
  # forcing one timescale fitted from the first lag: the check rejects it
  forced <- analyse_neuron(dg_neuron(size * c(0.5, 0.5), c(2, 30), seed = 1),
                           control = tessaly_control(n_sims = 39, n_boot = 50, model = "one",
                                                     first_lag = 1))
  expect_identical(forced$estimate$model, "one")
  expect_true(forced$flags$poor_fit)
  expect_false(forced$usable)
})

test_that("a non-default level reaches every interval and quantile", {
  ctl <- tessaly_control(level = 0.5, n_sims = 9, n_boot = 40, model = "two")
  res <- analyse_neuron(dg_neuron(0.064 * c(0.5, 0.5), c(2, 30), seed = 2, n_trials = 60), control = ctl)
  q <- function(x) unname(stats::quantile(x, c(0.25, 0.75), type = 6))
  # the robust interval: the estimate times and divided by exp(t s), s from
  # the quartiles of the log resamples times the interval scale, t the
  # quantile of the level of Student's t with 2 / s^2 degrees of freedom
  robust <- function(x, est, level = 0.5, scale = ctl$interval_scale) {
    s <- diff(q(log(x))) / (2 * qnorm(0.75))
    est * exp(c(-1, 1) * qt((1 + level) / 2, df = 2 / s^2) * scale * s)
  }
  b <- res$boot
  expect_identical(res$interval$method, "robust")
  expect_equal(unname(confint(res)["tau_fast", ]), robust(b$tau2_bins[, 1], coef(res)[["tau_fast"]]))
  expect_equal(unname(confint(res)["A_slow", ]), q(b$A2[, 2]))
  expect_equal(res$interval$fast, robust(b$tau2_bins[, 1], coef(res)[["tau_fast"]]))
  expect_equal(c(res$interval$lower, res$interval$upper), robust(b$tau2_bins[, 2], coef(res)[["tau_slow"]]))
  expect_equal(unname(confint(res, level = 0.9)["tau_slow", ]),
               robust(b$tau2_bins[, 2], coef(res)[["tau_slow"]], level = 0.9))
  # the scale reaches the interval, confint and the precision alike
  unit <- analyse_neuron(dg_neuron(0.064 * c(0.5, 0.5), c(2, 30), seed = 2, n_trials = 60),
                         control = tessaly_control(level = 0.5, n_sims = 9, n_boot = 40, model = "two",
                                                   interval_scale = 1.3))
  expect_equal(c(unit$interval$lower, unit$interval$upper), robust(b$tau2_bins[, 2], coef(res)[["tau_slow"]], scale = 1.3))
  expect_equal(unname(confint(unit, level = 0.9)["tau_fast", ]),
               robust(b$tau2_bins[, 1], coef(res)[["tau_fast"]], level = 0.9, scale = 1.3))
  pct <- analyse_neuron(dg_neuron(0.064 * c(0.5, 0.5), c(2, 30), seed = 2, n_trials = 60),
                        control = tessaly_control(level = 0.5, n_sims = 0, n_boot = 40, model = "two", interval = "percentile"))
  expect_equal(unname(confint(pct)["tau_fast", ]), q(pct$boot$tau2_bins[, 1]))
  expect_equal(c(pct$interval$lower, pct$interval$upper), q(pct$boot$tau2_bins[, 2]))
  expect_identical(colnames(confint(res)), c("25 %", "75 %"))
  expect_equal(unname(res$check$quantiles),
               unname(stats::quantile(res$check$estimates, c(0.25, 0.5, 0.75), na.rm = TRUE)))
  expect_output(print(res), "50% interval")
  expect_output(print(summary(res)), "50% trial-bootstrap")
  # precision reads the interval at the analysis's level
  wide <- c(rep(5, 85), rep(12, 15))
  expect_false(plain_result(boot_tau = wide)$precise)
  expect_true(plain_result(boot_tau = wide, control = tessaly_control(n_sims = 0, level = 0.5))$precise)
  # and the robust interval at its scale: log resamples spread evenly over
  # +-0.276 give a ratio of 1.41 at scale 1 and 1.46 at scale 1.1
  spread <- 5 * exp(seq(-0.276, 0.276, length.out = 100))
  at <- function(scale) {
    plain_result(boot_tau = spread, est = list(interval_method = "robust"),
                 control = tessaly_control(n_sims = 0, max_interval_ratio = 1.42, interval_scale = scale))
  }
  expect_true(at(1)$precise)
  expect_false(at(1.1)$precise)
  expect_equal(at(1.1)$interval$upper / 5, exp(1.1 * log(at(1)$interval$upper / 5)))
})

test_that("print is honest: no interval without an estimate, the search bound named, readable numbers", {
  none <- plain_result(tau = NA_real_, est = list(one = list(tau = NA_real_, A = 0, offset = 0, rss = 0)))
  out <- paste(capture.output(print(none)), collapse = "\n")
  expect_match(out, "tau       none")
  expect_false(grepl("interval", out))
  expect_true(all(is.na(confint(none))))
  expect_match(paste(capture.output(print(summary(none))), collapse = "\n"), "No timescale could be fitted")
  big <- plain_result(tau = 2500, est = list(upper = 3000),
                      boot_tau = c(rep(2500, 90), rep(3000, 10)))
  out <- paste(capture.output(print(big)), collapse = "\n")
  expect_match(out, "tau       2,500 ms", fixed = TRUE)
  expect_match(out, "to 3,000 ms (the search bound)", fixed = TRUE)
  expect_false(grepl("e+", out, fixed = TRUE))
  expect_false(grepl("window's edge", out, fixed = TRUE))
  # the summary table: each row with one number of decimals
  tab <- tessaly:::format_coefficients(rbind(tau = c(12.345, 9.1, 20), A = c(0.000123, 0.0001, 0.0002)))
  expect_identical(unname(tab["tau", ]), c("12.3", "9.1", "20.0"))
  expect_identical(unname(tab["A", ]), c("0.000123", "0.000100", "0.000200"))
})

test_that("the default window is capped in time on a long single trial", {
  sp <- simulate_ou_neuron(tau = 50, rate = 10, trials = 1, trial_length = 600000, seed = 1)
  res <- analyse_neuron(sp, t_per_bin = 1, control = tessaly_control(n_sims = 0))
  expect_identical(res$estimate$max_lag_bins, 10000L)
  expect_equal(coef(res)[["tau"]], 50, tolerance = 0.25)
  capped <- analyse_neuron(sp, t_per_bin = 5, control = tessaly_control(n_sims = 0, window_cap = 2))
  expect_identical(capped$estimate$max_lag_bins, 400L)
})

test_that("two timescales are open to the choice only with a fast term the data hold apart", {
  # a fit of two terms, fast then slow (bins), with resamples about each
  fit <- function(fast = 3, slow = 30, fast_spread = 0.1, boot = TRUE) {
    b <- if (boot) cbind(fast * exp(seq(-fast_spread, fast_spread, length.out = 50)),
                         slow * exp(seq(-0.1, 0.1, length.out = 50)))
    list(two = list(tau = c(fast, slow), A = c(0.01, 0.01)), lower = 0.1, upper = 500, upper2 = 50,
         boot = list(tau2 = b), interval_method = "percentile")
  }
  ctl <- tessaly_control()
  cases <- list(
    list("sound", fit(), TRUE),
    list("sound without resamples", fit(boot = FALSE), TRUE),
    list("fast term of one bin", fit(fast = 1), TRUE),
    list("fast term below one bin", fit(fast = 0.99), FALSE),
    list("fast term at the search bound", fit(fast = 0.1), FALSE),
    list("slow term at its bound", fit(slow = 50), FALSE),
    # the fast term's interval reaches into the slow term's
    list("not told apart", fit(fast = 8, fast_spread = 1.5), FALSE))
  for (case in cases) {
    expect_identical(tessaly:::two_admissible(case[[2]], ctl), case[[3]], info = case[[1]])
  }
  # bursts in 5 ms bins: a fast term shorter than a bin fits the burst, and
  # the choice keeps one timescale
  s <- simulate_recording("bursts", tau = 50, rate = 40, seed = 2)
  res <- analyse_neuron(s, t_per_bin = 5, control = tessaly_control(n_sims = 39, n_boot = 100))
  expect_identical(res$estimate$model, "one")
  expect_true(is.na(as.data.frame(res)$tau_fast))
})
