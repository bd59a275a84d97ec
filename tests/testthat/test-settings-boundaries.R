# Settings that must be obeyed, tried at values other than their defaults
# and on both sides of their thresholds: a setting ignored, or a threshold
# moved by one step, changes results without failing anything else.

test_that("the locked-profile residuals are rescaled by the rate profile", {
  # counts whose fluctuations follow the rate: trial j holds r(t) * g_j, so
  # once scaled each bin's residuals are the same along the trial
  r <- c(200, 400, 600, 800)
  g <- c(1, 2, 3, 6)
  x <- outer(r, g)
  res <- tessaly:::remove_locked_profile(x)
  expect_equal(apply(res, 2, function(v) diff(range(v))), rep(0, length(g)), tolerance = 1e-12)
  # each the trial's deviation from the other trials, at the mean rate
  expect_equal(res[1, ], mean(r) * (g - (sum(g) - g) / (length(g) - 1)))
})

test_that("the remedies follow their rate tests: the profile at `diagnostic_p`, the offset the variance and the trend test at `offset_p`", {
  spikes <- small_spikes(tau = 20, trials = 20L, seed = 3)
  tests_of <- function(profile, variance, trend) {
    force(profile); force(variance); force(trend)
    function(data, tau) c(profile = profile, variance = variance, trend = trend)
  }
  real <- tessaly:::data_tests
  on.exit(utils::assignInNamespace("data_tests", real, "tessaly"), add = TRUE)
  cases <- list(
    # rate test p-values, diagnostic_p, the remedies expected (profile, offset)
    list(c(0.5, 0.5, 0.5), 0.001, c(FALSE, FALSE)),
    list(c(0.5, 0.5, 1e-4), 0.001, c(FALSE, TRUE)),     # the trend alone
    list(c(0.5, 1e-4, 0.5), 0.001, c(FALSE, TRUE)),     # the variance alone
    list(c(0.5, 0.5, 0.011), 0.001, c(FALSE, FALSE)),   # above offset_p ...
    list(c(0.5, 0.009, 0.5), 0.001, c(FALSE, TRUE)),    # ... below it (not diagnostic_p)
    list(c(0.004, 0.5, 0.5), 0.001, c(FALSE, FALSE)),
    list(c(0.004, 0.5, 0.5), 0.01, c(TRUE, FALSE)))
  for (case in cases) {
    utils::assignInNamespace("data_tests", do.call(tests_of, as.list(case[[1]])), "tessaly")
    res <- analyse_neuron(spikes, t_per_bin = 5,
                          control = tessaly_control(max_lag = 100, n_boot = 20, n_sims = 0,
                                                    diagnostic_p = case[[2]]))
    expect_identical(c(res$remedy$profile, res$remedy$offset), case[[3]],
                     info = paste(c(case[[1]], case[[2]]), collapse = " "))
  }
})

test_that("the offset follows the covariance beyond `tail_taus` timescales at `offset_p`, its flag at `diagnostic_p`", {
  spikes <- small_spikes(tau = 20, trials = 80L, seed = 3)
  real_data <- tessaly:::data_tests
  real_tail <- tessaly:::tail_test
  on.exit({
    utils::assignInNamespace("data_tests", real_data, "tessaly")
    utils::assignInNamespace("tail_test", real_tail, "tessaly")
  }, add = TRUE)
  utils::assignInNamespace("data_tests", function(data, tau) c(profile = 0.5, variance = 0.5, trend = 0.5), "tessaly")
  cases <- list(
    # tail p-value, settings, then the offset fitted, the flag raised, usable
    list(0.5, list(), c(FALSE, FALSE, TRUE)),
    list(0.011, list(), c(FALSE, FALSE, TRUE)),                     # above offset_p
    list(0.009, list(), c(TRUE, FALSE, TRUE)),                      # an offset, no flag
    list(0.009, list(offset_p = 0.005), c(FALSE, FALSE, TRUE)),
    list(0.0009, list(), c(TRUE, TRUE, TRUE)),                      # flagged, remedied
    list(0.0009, list(offset = FALSE), c(FALSE, TRUE, FALSE)),      # flagged, not remedied
    list(0.002, list(diagnostic_p = 0.005, offset_p = 0.001), c(FALSE, TRUE, FALSE)))
  for (case in cases) {
    p <- case[[1]]
    utils::assignInNamespace("tail_test", function(est, tau, control) p, "tessaly")
    ctl <- do.call(tessaly_control, c(list(max_lag = 100, n_boot = 20, n_sims = 0), case[[2]]))
    res <- analyse_neuron(spikes, t_per_bin = 5, control = ctl)
    expect_identical(c(res$remedy$offset, isTRUE(res$flags$rate_variance), res$usable), case[[3]],
                     info = paste(p, paste(names(case[[2]]), case[[2]], collapse = " ")))
  }
})

test_that("the tail test sees covariance that stays above zero beyond `tail_taus` timescales", {
  # an excess decaying with tau = 4 bins over 100 lags, with or without a
  # constant beside it, and 200 resamples scattered about it
  k <- 1:100
  set.seed(5)
  noise <- matrix(rnorm(200 * 100, sd = 0.002), 200)
  est_of <- function(excess, first_lag = 1L) {
    list(excess = excess, max_lag = 100L, first_lag = first_lag,
         boot = list(excess = sweep(noise, 2, excess, "+")))
  }
  decay <- 0.05 * exp(-k / 4)
  ctl <- tessaly_control
  # the constant is found; the decay alone is not, on the lags from 5 tau
  expect_lt(tessaly:::tail_test(est_of(decay + 0.001), 4, ctl()), 1e-4)
  expect_gt(tessaly:::tail_test(est_of(decay), 4, ctl()), 0.01)
  # the lags from `tail_taus` timescales on: from one the decay itself shows
  expect_lt(tessaly:::tail_test(est_of(decay), 4, ctl(tail_taus = 1)), 1e-4)
  # a covariance only on lags 30 to 40: seen from lags before 30 on, not after 40
  bump <- decay + ifelse(k >= 30 & k <= 40, 0.02, 0)
  expect_lt(tessaly:::tail_test(est_of(bump), 4, ctl(tail_taus = 7)), 1e-6)
  expect_gt(tessaly:::tail_test(est_of(bump), 4, ctl(tail_taus = 10.25)), 0.01)
  # no lags beyond the window, no resamples, no timescale: not tested
  expect_identical(tessaly:::tail_test(est_of(decay), 4, ctl(tail_taus = 26)), NA_real_)
  expect_identical(tessaly:::tail_test(list(excess = decay, max_lag = 100L), 4, ctl()), NA_real_)
  expect_identical(tessaly:::tail_test(est_of(decay), NA_real_, ctl()), NA_real_)
})

test_that("a slow second timescale stays within `max_tau_window` windows", {
  # a fast decay on a constant: the slow term would run off to the search
  # bound, standing in for the constant
  k <- 1:100
  excess <- matrix(0.5 * exp(-k / 3) + 0.2, 1)
  for (ratio in c(1, 0.5)) {
    s <- tessaly:::decay_settings(tessaly_control(model = "two", n_sims = 10, max_tau_window = ratio,
                                                  window = "longest"), 100L)
    f <- tessaly:::fit_models(excess, 100L, 1L, s)
    expect_lte(f$two$tau[1, 2], ratio * 100 * (1 + 1e-9))
    expect_gt(f$two$tau[1, 2], 10)
  }
})

test_that("a single long trial's blocks hold `block_taus` timescales and at least two windows", {
  data <- list(n_trials = 1L, n_bins = 20000L, counts = matrix(rpois(20000, 0.1)), mask = NULL)
  cases <- list(
    # tau, window, block_taus, block length
    list(2, 100L, 20, 200L),     # twice the window beats 20 timescales
    list(20, 10L, 20, 400L),
    list(20, 10L, 5, 100L),
    list(20, 60L, 5, 120L))
  for (case in cases) {
    seg <- tessaly:::trial_segments(data, case[[1]], case[[2]],
                                    tessaly_control(block_taus = case[[3]]))
    expect_identical(seg$length, case[[4]], info = paste(unlist(case), collapse = " "))
    expect_identical(dim(seg$counts), c(case[[4]], 20000L %/% case[[4]]))
  }
})

test_that("robust intervals fit every resample on the estimate's window, percentile ones on their own", {
  data <- tessaly:::spike_data(small_spikes(tau = 20, trials = 30L, seed = 5), t_per_bin = 2)
  for (method in c("robust", "percentile")) {
    ctl <- tessaly_control(max_lag = 200, n_boot = 40, n_sims = 0, interval = method, offset = FALSE,
                           remove_profile = FALSE)
    data <- tessaly:::with_window(data, ctl, call = NULL)
    d <- tessaly:::lag_input(data$counts, data$max_lag, data$mask, data$condition, ctl)
    est <- tessaly:::estimate_decay(d, ctl, 1L)
    expect_identical(est$interval_method, method)
    same <- all(est$boot$window == est$window)
    expect_identical(same, method == "robust", info = method)
  }
})

test_that("the oscillation flag counts sign changes up to and including `oscillation_changes`", {
  K <- 100L
  # resamples whose spread is known: every lag +-d
  d <- 0.01
  b <- rbind(rep(d, K), rep(-d, K))
  sd_block <- tessaly:::column_sd(matrix(c(2 * d, -2 * d)))   # blocks of two lags
  # clear positive, clear negative, then a third stretch at z = 3 that only
  # the looser alpha counts (critical values 3.72 at 0.01, 2.58 at 0.5)
  y <- c(rep(1, 30), rep(-1, 30), rep(3 * sd_block / 2, 40))
  flag <- function(changes, alpha) {
    tessaly:::oscillation_flag(y, b, K, tessaly_control(oscillation_changes = changes,
                                                        oscillation_alpha = alpha))
  }
  cases <- list(
    # oscillation_changes, oscillation_alpha, flag
    list(1L, 0.01, TRUE),
    list(2L, 0.01, FALSE),    # one change among the blocks clearly away from zero
    list(2L, 0.5, TRUE),      # two: exactly the threshold
    list(3L, 0.5, FALSE))
  for (case in cases) {
    expect_identical(as.vector(flag(case[[1]], case[[2]])), case[[3]], info = paste(case[1:2], collapse = " "))
  }
})

test_that("no_excess is judged at `excess_z`", {
  spikes <- small_spikes(tau = 20, trials = 20L, seed = 3)
  z_flag <- function(z) {
    analyse_neuron(spikes, t_per_bin = 5,
                   control = tessaly_control(max_lag = 100, n_boot = 30, n_sims = 0, excess_z = z))$flags$no_excess
  }
  expect_false(z_flag(0.5))
  expect_true(z_flag(1e4))
})

test_that("the model choice is tested at `two_alpha`, apart from the check's `check_alpha`", {
  # enough spikes that the fast term is resolved and the choice is tested
  spikes <- simulate_ou_neuron(tau = c(4, 60), weights = c(0.5, 0.5), rate = 40, trials = 60L,
                               trial_length = 2000, seed = 7)
  # every surrogate drawn: the sequential test's stopping count follows the
  # levels, so its p-value would move with them
  run <- function(...) {
    analyse_neuron(spikes, t_per_bin = 2,
                   control = tessaly_control(max_lag = 300, n_boot = 20, n_sims = 19, model = "auto",
                                             check_exceed = Inf, ...))
  }
  p <- run()$check$choice_p
  expect_true(is.finite(p) && p < 0.9)
  # the two set on opposite sides of the test's p-value; the choice
  # follows two_alpha (two timescales when p < two_alpha, strictly)
  expect_identical(run(two_alpha = p + 0.01, check_alpha = p / 2)$estimate$model, "two")
  expect_identical(run(two_alpha = p, check_alpha = min(0.99, p + 0.05))$estimate$model, "one")
})

test_that("matching spans half the interval's lower end to twice its upper end, at `level`", {
  reps <- c(2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 40)
  for (level in c(0.5, 0.9)) {
    est <- list(boot = list(tau = reps), tau = 8, lower = 0.1, upper = 1e4)
    iv <- tessaly:::boot_interval(reps, level)
    g <- tessaly:::match_grid(est, level)
    expect_length(g, 13L)
    expect_equal(range(g), c(iv[1] / 2, iv[2] * 2), info = level)
    expect_equal(diff(log(g)), rep(diff(log(g))[1], 12))
  }
  # the grid never leaves the search range
  est$lower <- 2
  expect_equal(min(tessaly:::match_grid(est, 0.9)), 2)
})

test_that("the bootstrap's spread flags follow `level`, `boot_factor` and `max_boot_off`", {
  # 17 resamples spread about the estimate, 3 (15 %) a factor 2.5 above it
  bulk <- 10 * exp(seq(-0.1, 0.1, length.out = 17))
  est <- list(model = "one", tau = 10, boot = list(tau = c(bulk, rep(25, 3))), upper = 25,
              interval_method = "percentile")
  # how many times the reach of the bulk's 90 % interval the far ones lie
  q <- stats::quantile(log(est$boot$tau), c(0.25, 0.75), type = 6, names = FALSE)
  far <- log(2.5) / (stats::qnorm(0.95) * diff(q) / (2 * stats::qnorm(0.75)))
  cases <- list(
    # settings; interval_at_bound, unstable_bootstrap
    list(list(), c(TRUE, TRUE)),                         # the 90 % interval reaches 25, the bound
    list(list(max_boot_off = 0.15), c(TRUE, FALSE)),     # 15 % off is not more than 15 %
    list(list(max_boot_off = 0.14), c(TRUE, TRUE)),
    list(list(boot_factor = far * 1.01), c(TRUE, FALSE)),  # none beyond that factor
    list(list(boot_factor = far * 0.99), c(TRUE, TRUE)),
    list(list(level = 0.5), c(FALSE, TRUE)),             # the central half stays below the bound
    list(list(max_interval_ratio = 1.01), c(TRUE, TRUE)))  # width alone flags nothing
  for (case in cases) {
    f <- tessaly:::spread_flags(est, do.call(tessaly_control, case[[1]]))
    expect_identical(c(f$interval_at_bound, f$unstable_bootstrap), case[[2]],
                     info = paste(names(case[[1]]), unlist(case[[1]])))
  }
})

test_that("the model check rejects below `check_alpha`, strictly, and names no fitting model only when both fail", {
  cases <- list(
    # p-value of the chosen model (one), of the two-timescale model, check_alpha; poor_fit, no_model_fits
    list(0.03, 0.02, 0.05, c(TRUE, TRUE)),
    list(0.03, 0.20, 0.05, c(TRUE, FALSE)),
    list(0.03, 0.02, 0.03, c(FALSE, FALSE)),
    list(0.03, 0.02, 0.01, c(FALSE, FALSE)))
  for (case in cases) {
    check <- list(model_name = "one", p_value = case[[1]], p_value_two = case[[2]], error = NA_character_)
    v <- tessaly:::check_verdict(check, tessaly_control(check_alpha = case[[3]]))
    expect_identical(c(v$poor_fit, v$no_model_fits), case[[4]], info = paste(unlist(case[1:3])))
  }
})
