# The validation grid's code path on a few neurons with known timescales.

test_that("validation tabulates estimates beside the truth and summarises them by spike count", {
  v <- validate_timescales(tau = c(20, 100), rate = c(5, 30), trials = 40, trial_length = 1000,
                           t_per_bin = 5, native = TRUE, seed = 2)
  expect_identical(nrow(v), 4L)
  expect_identical(v$true_tau, c(20, 100, 20, 100))
  expect_identical(v$covered, v$tau_lower <= v$true_tau & v$true_tau <= v$tau_upper)
  expect_equal(v$rel_error, v$tau / v$true_tau - 1)
  expect_true(all(is.finite(v$native_tau)))
  s <- validation_summary(v)
  expect_identical(s$spikes, c("1e4 and more", "1e3 to 1e4", "below 1e3"))
  expect_identical(sum(s$neurons), 4L)
  band <- v$n_spikes >= 1e3 & v$n_spikes < 1e4
  expect_equal(s$coverage[2], if (any(band)) mean(v$covered[band]) else NaN)
})

test_that("the two-timescale summary counts choices, accuracy of both timescales and rejections per group", {
  v <- data.frame(
    truth = rep(c("two timescales", "one timescale"), each = 4), trials = 100,
    n_spikes = 8000, model = c("two", "two", "two", "one", "one", "two", "one", "one"),
    fast_rel_error = c(0.1, 0.29, -0.31, NA, NA, 0, NA, NA),
    slow_rel_error = c(-0.2, 0.1, 0.1, NA, NA, 5, NA, NA),
    check_p_one = c(0.01, 0.04, 0.05, 0.3, 0.5, 0.01, NA, 0.2),
    check_p = c(0.5, 0.01, 0.6, 0.3, 0.5, 0.7, 0.9, 0.2))
  s <- two_timescale_summary(v)
  expect_identical(s$truth, c("two timescales", "one timescale"))
  expect_equal(s$two_chosen, c(0.75, 0.25))
  expect_equal(s$both_within_30, c(0.5, 0))
  # p below the level rejects; a model not checked is left out
  expect_equal(s$one_rejected, c(0.5, 1 / 3))
  expect_equal(s$chosen_rejected, c(0.25, 0))
})

test_that("neurons with two timescales are simulated and tabulated against both", {
  v <- validate_timescales(tau = 5, tau2 = 80, rate = 40, trials = 30, trial_length = 1000,
                           t_per_bin = 1, seed = 3, control = tessaly_control(n_sims = 0, model = "two", n_boot = 20))
  expect_identical(c(v$true_tau, v$true_tau2, v$model), c(5, 80, "two"))
  expect_equal(v$fast_rel_error, v$tau_fast / 5 - 1)
  expect_equal(v$slow_rel_error, v$tau_slow / 80 - 1)
  expect_equal(v$rel_error, v$tau / 80 - 1)
  expect_error(simulate_ou_neuron(tau = c(5, 80), weights = c(0.5, 0.6)), class = "tessaly_bad_argument")
})

test_that("the reference estimator fits the same deviation products as the analysis, with a symmetric interval", {
  set.seed(5)
  spikes <- simulate_ou_neuron(tau = 40, rate = 30, trials = 40, trial_length = 1000, seed = 3)
  counts <- tessaly:::reference_counts(spikes, 40, 1000, 5)
  # binned as the analysis bins them
  expect_equal(unname(counts + 0), unname(tessaly:::spike_data(spikes, t_per_bin = 5, trials = 40,
                                                               min_trial_length = 1000)$counts + 0))
  ref <- reference_timescale(spikes, trials = 40, trial_length = 1000, t_per_bin = 5, n_boot = 50)
  K <- nrow(counts) %/% 2
  excess <- autocovariance(counts, K)$excess[-1]
  expect_equal(ref[["tau"]], 5 * unname(tessaly:::fit_decay(rbind(excess), 0.1, 10 * K)$tau), tolerance = 1e-3)
  expect_equal(ref[["tau"]] - ref[["tau_lower"]], ref[["tau_upper"]] - ref[["tau"]])
  expect_gt(ref[["tau_upper"]], ref[["tau"]])
  # without resamples there is no interval
  expect_true(all(is.na(reference_timescale(spikes, 40, 1000, 5, n_boot = 0)[2:3])))
})

test_that("the bound falls as one over the trials and the efficiency reads errors in its units", {
  b <- vapply(c(50, 200), function(n) timescale_bound(tau = 30, rate = 20, trials = n, trial_length = 500,
                                                      t_per_bin = 5, sim_trials = 400, seed = 2),
              numeric(1))
  expect_true(all(is.finite(b) & b > 0))
  expect_equal(b[2], b[1] / 4)
  # log errors of 0.1 against a bound of 0.01: |z| = 1 for every neuron
  v <- data.frame(n_spikes = c(5e4, 5e4, 5e4, 5e4, 2e3, 2e3), t_per_bin = 5, true_tau = 50,
                  tau = 50 * exp(c(0.1, -0.1, 0.1, -0.1, 0.2, NA)), bound = 0.01,
                  ref_tau = 50 * exp(c(0.05, -0.05, 0.05, -0.05, 0.1, 0.1)),
                  covered = c(TRUE, TRUE, TRUE, TRUE, TRUE, NA), ref_covered = c(TRUE, FALSE),
                  width = 0.3, ref_width = 0.4)
  v$tau_lower <- v$tau * 0.8
  v$ref_tau_lower <- v$ref_tau * 0.8
  v$rel_error <- v$tau / v$true_tau - 1
  v$ref_rel_error <- v$ref_tau / v$true_tau - 1
  e <- efficiency_summary(v)
  expect_identical(e$spikes, c("1e4 and more", "1e3 to 1e4"))
  expect_equal(e$efficiency, c(1, 1 / 4))
  expect_equal(e$ref_efficiency, c(4, 1))
  # a neuron without an estimate is counted apart
  expect_equal(e$missing, c(0, 0.5))
  expect_equal(e$ref_coverage[1], 0.5)
  # ... and not as an interval that misses the truth
  expect_equal(e$coverage, c(1, 1))
  expect_error(efficiency_summary(v[setdiff(names(v), "bound")]), "reference = TRUE")
})

test_that("the efficiency and the comparison with the reference carry their Monte Carlo uncertainty", {
  # medians of resamples: each row draws value j w[, j] times
  w <- rbind(c(2, 0, 1, 1), c(0, 3, 0, 1), c(1, 1, 1, 1))
  x <- c(0.4, 0.1, 0.3, 0.2)
  expect_equal(tessaly:::weighted_row_medians(w, x),
               apply(w, 1L, function(n) median(rep(x, n))))
  # errors of log tau normal with the bound's variance: efficiency 1, its
  # interval about 1 -+ qnorm(0.95) sqrt(2 / n)
  set.seed(3)
  n <- 400
  v <- data.frame(n_spikes = 5e4, t_per_bin = 5, true_tau = 50, bound = 0.01,
                  tau = 50 * exp(rnorm(n, 0, 0.1)), ref_tau = 50 * exp(rnorm(n, 0, 0.2)),
                  covered = TRUE, ref_covered = TRUE, width = 0.3, ref_width = 0.4)
  v$tau_lower <- v$tau * 0.8
  v$ref_tau_lower <- v$ref_tau * 0.8
  v$rel_error <- v$tau / v$true_tau - 1
  v$ref_rel_error <- v$ref_tau / v$true_tau - 1
  e <- efficiency_summary(v)
  half <- qnorm(0.95) * sqrt(2 / n)
  expect_equal(c(e$efficiency_lower, e$efficiency_upper) / e$efficiency, 1 + c(-1, 1) * half, tolerance = 0.25)
  expect_equal(c(e$ref_efficiency_lower, e$ref_efficiency_upper) / e$ref_efficiency, 1 + c(-1, 1) * half, tolerance = 0.25)
  # a wider level, a wider interval; the seed makes it reproducible
  e99 <- efficiency_summary(v, level = 0.99)
  expect_lt(e99$efficiency_lower, e$efficiency_lower)
  expect_identical(efficiency_summary(v)$efficiency_lower, e$efficiency_lower)
  # the comparison is paired: errors that exceed the reference's by 0.01 on
  # every neuron differ by exactly 0.01 in every resample, however much
  # the errors themselves vary from neuron to neuron
  v$ref_rel_error <- abs(v$rel_error) + 0.01
  v$ref_width <- v$width + 0.05 * (seq_len(n) %% 4 != 0)
  p <- precision_comparison(v)
  expect_equal(p$error_difference, -0.01)
  expect_equal(c(p$error_difference_lower, p$error_difference_upper), c(-0.01, -0.01))
  expect_equal(p$closer, 1)
  expect_equal(p$sign_p, binom.test(n, n)$p.value)
  expect_equal(c(p$median_width, p$width_difference), c(0.3, -0.05))
  expect_lt(p$width_difference_upper, 0)
  # the reference nearer on 30 of 40 neurons: the sign test tells it
  v2 <- v[1:40, ]
  v2$ref_rel_error <- ifelse(seq_len(40) <= 30, 0.5, -2) * abs(v2$rel_error)
  p2 <- precision_comparison(rbind(v2, transform(v2, n_spikes = 2000, t_per_bin = 20)), by_bin = TRUE)
  expect_identical(p2$spikes, c("1e4 and more", "1e3 to 1e4"))
  expect_identical(p2$t_per_bin, c(5, 20))
  expect_equal(p2$closer, c(10, 10) / 40)
  expect_equal(p2$sign_p, rep(binom.test(10, 40)$p.value, 2))
  expect_error(precision_comparison(v[setdiff(names(v), "ref_rel_error")]), "reference = TRUE")
})

test_that("validation with the reference adds its estimate and the bound to every row", {
  v <- validate_timescales(tau = 30, rate = 30, trials = c(30, 30), trial_length = 600,
                           t_per_bin = 5, seed = 4, reference = TRUE,
                           control = tessaly_control(n_sims = 0, n_boot = 50))
  expect_true(all(is.finite(v$ref_tau) & is.finite(v$bound)))
  # repeated settings share one bound
  expect_identical(v$bound[1], v$bound[2])
  expect_equal(v$ref_rel_error, v$ref_tau / 30 - 1)
  s <- validation_summary(v)
  expect_false(is.null(s$ref_median_abs_error))
})

test_that("the selection check compares the usable neurons with all resolvable ones", {
  # 5 ms bins and 2 s trials: 10 ms is resolvable (2 bins), 9 ms and 600 ms
  # are not (under 2 bins, over a quarter of the trial)
  v <- data.frame(true_tau = c(9, 10, 40, 160, 500, 600), t_per_bin = 5, trial_length = 2000,
                  n_spikes = c(5000, 5000, 5000, 5000, 20000, 5000),
                  tau = c(9, 30, 40, 150, 520, 600), covered = c(TRUE, FALSE, TRUE, TRUE, TRUE, TRUE),
                  usable = c(TRUE, TRUE, TRUE, FALSE, TRUE, TRUE),
                  precise = c(TRUE, TRUE, FALSE, FALSE, TRUE, TRUE),
                  flag_interval_at_bound = c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE))
  s <- selection_summary(v)
  expect_identical(s$spikes, c("1e4 and more", "1e3 to 1e4", "below 1e3"))
  expect_identical(s$resolvable, c(1L, 3L, 0L))
  mid <- s[2, ]
  expect_equal(mid$usable, 2 / 3)
  expect_equal(mid$usable_coverage, 1 / 2)
  # the usable ones (10 and 40 ms) against all three (10, 40, 160 ms)
  expect_equal(mid$tau_ratio, exp(mean(log(c(10, 40)))) / exp(mean(log(c(10, 40, 160)))))
  expect_equal(mid$usable_off_2x, 1 / 3)
  expect_equal(mid$precise, 1 / 2)
  expect_identical(mid$usable_at_bound, 0L)
  # exact binomial intervals of the shares: 2 of 3 usable, 1 of 2 covered
  expect_equal(c(mid$usable_lower, mid$usable_upper), c(qbeta(0.025, 2, 2), qbeta(0.975, 3, 1)))
  expect_equal(c(mid$usable_coverage_lower, mid$usable_coverage_upper),
               c(qbeta(0.025, 1, 2), qbeta(0.975, 2, 1)))
  expect_equal(selection_summary(v, level = 0.5)$usable_lower[2], qbeta(0.25, 2, 2))
  expect_identical(s$usable_at_bound[1], 0L)
  # other limits of what counts as resolvable
  expect_identical(selection_summary(v, min_bins = 1)$resolvable[2], 4L)
  expect_identical(selection_summary(v, max_share = 0.3)$resolvable[1:2], c(1L, 4L))
  # the ratio's interval over resamples of the neurons: a single neuron, or
  # every neuron usable, leaves no room; otherwise it brackets the ratio,
  # narrows with the level and leaves R's random state as it was
  expect_equal(unlist(s[1, c("tau_ratio_lower", "tau_ratio_upper")], use.names = FALSE), c(1, 1))
  big <- v[rep(2:4, 20), ]
  big$true_tau <- big$true_tau * exp(seq(-0.5, 0.5, length.out = 60))
  set.seed(9)
  before <- .Random.seed
  b <- selection_summary(big)[2, ]
  expect_identical(.Random.seed, before)
  expect_true(b$tau_ratio_lower < b$tau_ratio && b$tau_ratio < b$tau_ratio_upper)
  expect_lt(b$tau_ratio_upper, 1)
  b50 <- selection_summary(big, level = 0.5)[2, ]
  expect_gt(b50$tau_ratio_lower, b$tau_ratio_lower)
  expect_lt(b50$tau_ratio_upper, b$tau_ratio_upper)
  expect_identical(selection_summary(big, seed = 2)$tau_ratio_lower[2] == b$tau_ratio_lower, FALSE)
  all_usable <- transform(big, usable = TRUE)
  expect_equal(unlist(selection_summary(all_usable)[2, c("tau_ratio_lower", "tau_ratio_upper")], use.names = FALSE), c(1, 1))
})

test_that("the confound summary judges each cell by the binomial intervals of its shares", {
  # one row per neuron: `off` usable and off by 2x, `miss` usable and not
  # covered, `good` usable and covered, `out` not usable
  cell <- function(condition, off, miss, good, out) {
    n <- off + miss + good + out
    data.frame(condition = condition, rate = 10, true_tau = 50,
               tau = rep(c(200, 50, 50, 50), c(off, miss, good, out)),
               covered = rep(c(TRUE, FALSE, TRUE, FALSE), c(off, miss, good, out)),
               usable = rep(c(TRUE, TRUE, TRUE, FALSE), c(off, miss, good, out)),
               rel_error = 0)
  }
  v <- rbind(cell("fails_off", 20, 0, 70, 10),     # 20 % off of 100: interval above 10 %
             cell("unclear_off", 6, 0, 30, 4),     # 15 % of 40: interval reaches 10 %
             cell("meets", 2, 2, 34, 2),           # 5 % off, coverage 36 / 38
             cell("fails_coverage", 0, 12, 18, 10), # coverage 18 / 30: interval below 85 %
             cell("unclear_coverage", 0, 3, 12, 5), # coverage 12 / 15: interval reaches 85 %
             cell("none_usable", 0, 0, 0, 10))
  s <- confound_summary(v)
  expect_identical(s$judged, c("fails", "unclear", "meets", "fails", "unclear", "meets"))
  expect_equal(s$usable_off_2x[1:2], c(0.2, 0.15))
  expect_equal(s$usable_coverage[4], 0.6)
  expect_true(is.na(s$usable_coverage[6]) && is.na(s$usable_coverage_lower[6]))
  # none off of 10: the exact interval's upper end is 1 - 0.025^(1/10)
  expect_equal(c(s$usable_off_2x_lower[6], s$usable_off_2x_upper[6]), c(0, 1 - 0.025^(1 / 10)))
  # the targets are settings: looser ones pass the failing cells
  loose <- confound_summary(v, max_off = 0.25, min_coverage = 0.5)
  expect_identical(loose$judged, rep("meets", 6))
  # a narrower interval decides the unclear cell
  expect_identical(confound_summary(v, level = 0.5)$judged[2], "fails")
})

test_that("the flag table gives each raised flag's neurons, their coverage and their errors", {
  # 5 ms bins, 2 s trials, 5000 spikes unless said: all resolvable but the
  # 9 ms neuron (under 2 bins) and the one of 500 spikes
  v <- data.frame(true_tau = c(50, 50, 50, 50, 50, 9, 50), t_per_bin = 5, trial_length = 2000,
                  n_spikes = c(5000, 5000, 5000, 5000, 5000, 5000, 500),
                  tau = c(50, 120, 20, 60, 50, 9, 50),
                  covered = c(TRUE, FALSE, TRUE, TRUE, TRUE, FALSE, FALSE),
                  flag_poor_fit = c(FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, TRUE),
                  flag_no_excess = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE),
                  flag_refractory = c(FALSE, FALSE, NA, FALSE, FALSE, TRUE, TRUE))
  f <- flag_coverage(v)
  expect_identical(f$flag, c("poor_fit", "no_excess"))
  expect_identical(f$verdict, c(TRUE, FALSE))
  expect_identical(f$neurons, c(2L, 2L))
  # poor_fit is alone on the third neuron (no_excess does not feed the
  # verdict); no_excess is alone on the fourth only
  expect_identical(f$alone, c(2L, 1L))
  expect_equal(f$coverage, c(1 / 2, 1 / 2))
  expect_equal(f$off_2x, c(1, 1 / 2))
  expect_equal(c(f$coverage_lower[1], f$coverage_upper[1]), c(qbeta(0.025, 1, 2), qbeta(0.975, 2, 1)))
  # the neurons counted follow the settings
  expect_identical(flag_coverage(v, min_spikes = 100)$neurons[1:2], c(3L, 3L))
  expect_identical(flag_coverage(v, min_bins = 1)$flag, c("poor_fit", "no_excess", "refractory"))
  expect_identical(nrow(flag_coverage(v[1, ])), 0L)
})

test_that("the comparison's share of nearer neurons leaves ties out, as its sign test does", {
  # the estimate nearer on 4 neurons, the reference on 2, equally near on 4
  v <- data.frame(n_spikes = 5000, t_per_bin = 5,
                  rel_error = c(0.1, -0.1, 0.2, 0.05, 0.3, -0.4, 0.2, -0.2, 0.1, 0),
                  ref_rel_error = c(0.2, 0.3, -0.4, 0.1, 0.1, 0.2, -0.2, 0.2, 0.1, 0),
                  width = 0.5, ref_width = 0.4)
  p <- precision_comparison(v, n_boot = 50)
  expect_identical(p$ties, 4L)
  expect_equal(p$closer, 4 / 6)
  expect_equal(p$sign_p, binom.test(4, 6)$p.value)
  # all tied: no share and no test
  v$ref_rel_error <- v$rel_error
  p <- precision_comparison(v, n_boot = 50)
  expect_identical(p$ties, 10L)
  expect_true(is.na(p$closer) && is.na(p$sign_p))
})
