# The default estimator: the autocovariance against a plain computation, the
# exponential fit, unit conversions, the seeded bootstrap and the flags.

# Mean lagged products over the pairs of bins that exist, computed plainly.
plain_products <- function(x, max_lag) {
  n <- nrow(x)
  vapply(0:max_lag, function(k) {
    sum(x[1:(n - k), , drop = FALSE] * x[(1 + k):n, , drop = FALSE]) / (ncol(x) * (n - k))
  }, numeric(1))
}

test_that("the autocovariance equals a plain computation and does not sink at long lags", {
  set.seed(4)
  fixtures <- list(
    counts = matrix(rpois(30 * 4, 0.7), 30),             # counts above 1, uneven trials
    one_trial = matrix(rbinom(25, 1, 0.3), 25),
    constant = matrix(2, 20, 3))                         # zero-filling would sink to 4 (n-k)/n
  for (x in fixtures) {
    K <- nrow(x) - 1
    ac <- autocovariance(x, K)
    expect_equal(ac$product, plain_products(x, K), tolerance = 1e-12)
    expect_equal(attr(ac, "mean"), mean(x))
    # lags from 1: the products of deviations from the overall mean
    centred <- plain_products(x - mean(x), K)
    expect_equal(ac$excess, c(ac$product[1] - mean(x)^2, centred[-1]), tolerance = 1e-12)
  }
  expect_identical(autocovariance(matrix(2, 20, 3), 19)$excess, rep(0, 20))
  # per-trial sums (two trials share a transform) and the pooled sums
  x <- fixtures$counts
  per_trial <- t(vapply(1:4, function(j) plain_products(x[, j, drop = FALSE], 10) * (30 - 0:10),
                        numeric(11)))
  for (method in c("fft", "pairs")) {
    sums <- function(...) tessaly:::trial_lag_sums(..., method = method)
    expect_equal(sums(x, 10), per_trial, info = method)
    expect_equal(sums(x[, 1:3], 10), per_trial[1:3, ], info = method)
    expect_equal(sums(cbind(x, 0, x[, 1]), 10), rbind(per_trial, 0, per_trial[1, ]), info = method)
    expect_equal(sums(x[, 1:3], 10, pooled = TRUE), rbind(colSums(per_trial[1:3, ])), info = method)
    expect_equal(sums(x[, 1, drop = FALSE], 29), rbind(plain_products(x[, 1, drop = FALSE], 29) * (30 - 0:29)), info = method)
  }
})

test_that("the fit finds the least-squares exponential, and nothing where there is no excess", {
  k <- 1:60
  cases <- rbind(c(A = 0.02, tau = 0.4), c(0.01, 3), c(0.5, 12.5), c(1e-4, 45))
  fit <- tessaly:::fit_decay(t(apply(cases, 1, function(p) p[1] * exp(-k / p[2]))), 0.1, 600)
  expect_equal(fit$tau, cases[, "tau"], tolerance = 1e-4)
  expect_equal(fit$A, cases[, "A"], tolerance = 1e-4)
  # on noisy excess: the same minimum as a plain one-dimensional search
  set.seed(2)
  y <- 0.01 * exp(-k / 7) + rnorm(60, sd = 0.002)
  rss <- function(lt) { e <- exp(-k / exp(lt)); a <- max(sum(y * e), 0) / sum(e^2); sum((y - a * e)^2) }
  best <- exp(optimize(rss, log(c(0.1, 600)), tol = 1e-10)$minimum)
  expect_equal(tessaly:::fit_decay(rbind(y, deparse.level = 0), 0.1, 600)$tau, best, tolerance = 1e-4)
  # a window: lags beyond it take no part
  y2 <- c(y[1:20], rep(5, 40))
  expect_equal(tessaly:::fit_decay(rbind(y2, deparse.level = 0), 0.1, 600, window = 20L)$tau,
               tessaly:::fit_decay(rbind(y[1:20], deparse.level = 0), 0.1, 600)$tau)
  # the lag bases kept between fits: a longer one made first, a shorter one
  # reused, then grown again, all give the fits of fresh bases
  fresh <- function(...) { rm(list = ls(tessaly:::decay_bases), envir = tessaly:::decay_bases)
                           tessaly:::fit_decay(...) }
  rows <- rbind(y, 0.5 * y, deparse.level = 0)
  for (K in c(60, 25, 60, 40)) {
    expect_identical(tessaly:::fit_decay(rows[, 1:K], 0.1, 600), fresh(rows[, 1:K], 0.1, 600))
  }
  none <- tessaly:::fit_decay(rbind(-abs(y), deparse.level = 0), 0.1, 600)
  expect_true(is.na(none$tau))
  expect_identical(none$A, 0)
})

test_that("tau, its interval and the windows are converted from bins with t_per_bin", {
  sp <- simulate_ou_neuron(tau = 40, rate = 30, trials = 30, trial_length = 1000, seed = 3)
  ctl <- tessaly_control(n_sims = 0, n_boot = 50, max_lag = 300)
  res <- analyse_neuron(sp, t_per_bin = 5, seed = 9, control = ctl)
  # spikes counted in bins of 5 ms from each trial's start, up to the last spike's bin
  n_bins <- floor(max(sp$time) / 5) + 1
  binned <- unclass(table(factor(floor(sp$time / 5), levels = seq_len(n_bins) - 1),
                          factor(sp$trial, levels = 1:30)))
  dimnames(binned) <- NULL
  same <- analyse_neuron(neuron_from_trials(binned, unit_time = "bin"), seed = 9,
                         control = tessaly_control(n_sims = 0, n_boot = 50, max_lag = 60))
  expect_identical(res$estimate$max_lag_bins, 60L)
  expect_equal(coef(res)[["tau"]], 5 * coef(same)[["tau"]])
  expect_equal(coef(res)[["A"]], coef(same)[["A"]])
  expect_equal(confint(res, "tau"), 5 * confint(same, "tau"))
  row <- as.data.frame(res)
  expect_equal(c(row$tau, row$tau_lower, row$tau_upper), 5 * c(coef(same)[["tau"]], confint(same, "tau")))
  expect_equal(c(row$window, row$max_lag), 5 * c(same$estimate$window_bins, 60))
  expect_equal(row$tau_bins, coef(same)[["tau"]])
})

test_that("the bootstrap is reproducible from its seed and leaves R's stream alone", {
  sp <- small_spikes(trials = 20L)
  ctl <- tessaly_control(n_sims = 0, n_boot = 40)
  set.seed(11)
  before <- .Random.seed
  a <- analyse_neuron(sp, t_per_bin = 5, seed = 3, control = ctl)
  expect_identical(.Random.seed, before)
  b <- analyse_neuron(sp, t_per_bin = 5, seed = 3, control = ctl)
  c <- analyse_neuron(sp, t_per_bin = 5, seed = 4, control = ctl)
  expect_identical(a$boot, b$boot)
  expect_false(identical(a$boot$tau_bins, c$boot$tau_bins))
  expect_identical(coef(a), coef(c))
})

test_that("the shipped example gives one timescale at every bin width", {
  raster <- example_raster()
  fits <- lapply(c(1, 2, 5, 10, 20), function(w) {
    analyse_neuron(raster, t_per_bin = w, control = tessaly_control(n_sims = 0))
  })
  tau <- vapply(fits, function(r) coef(r)[["tau"]], numeric(1))
  ci <- t(vapply(fits, function(r) confint(r, "tau")[1, ], numeric(2)))
  expect_true(all(ci[, 1] <= 50 & 50 <= ci[, 2]))       # true timescale 50 ms
  expect_lt(max(tau) / min(tau), 1.15)
  expect_true(all(vapply(fits, `[[`, logical(1), "usable")))
})

test_that("confint takes a level and parameters; results give the usual forms", {
  res <- analyse_neuron(small_spikes(), t_per_bin = 5,
                        control = tessaly_control(n_sims = 0, interval = "percentile", max_interval_ratio = 10))
  ci <- confint(res, level = 0.5)
  expect_identical(dimnames(ci), list(c("tau", "A"), c("25 %", "75 %")))
  expect_equal(ci["tau", ], quantile(res$boot$tau_bins * 5, c(0.25, 0.75), type = 6),
               ignore_attr = TRUE)
  expect_true(ci["tau", 1] > confint(res)["tau", 1])
  expect_arg_error(confint(res, "B"), "parm")
  expect_arg_error(confint(res, level = 2), "level")
  row <- as.data.frame(res)
  flag_cols <- grep("^flag_", names(row), value = TRUE)
  expect_identical(row$usable, !any(unlist(row[setdiff(flag_cols, "flag_check_failed")]), na.rm = TRUE))
  expect_output(print(res), "90% interval")
  expect_output(print(summary(res)), sprintf("Usable: %s", if (res$usable) "yes" else "no"))
})

test_that("a single analysis reports its estimate, bootstrap and surrogates as progress", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  count_steps <- function(control) {
    steps <- 0
    total <- NA
    withCallingHandlers(
      analyse_neuron(small_spikes(trials = 20L), t_per_bin = 5, control = control),
      progression = function(p) {
        if (identical(p$type, "initiate")) total <<- p$steps
        if (identical(p$type, "update")) steps <<- steps + p$amount
      })
    c(steps = steps, total = total)
  }
  cases <- list(
    # control, steps reported (estimate + bootstrap + one per surrogate)
    list(tessaly_control(n_sims = 0, n_boot = 20), 2),
    list(tessaly_control(n_sims = 0, n_boot = 0), 1),
    list(tessaly_control(n_sims = 3, n_boot = 20), 5))
  for (case in cases) {
    got <- count_steps(case[[1]])
    expect_equal(got[["steps"]], case[[2]])
    expect_equal(got[["total"]], case[[2]])
  }
})

test_that("the surrogate check is reproducible from the seed and reaches the result's columns", {
  sp <- small_spikes(trials = 20L)
  ctl <- tessaly_control(n_sims = 4, n_boot = 30, match = TRUE)
  a <- analyse_neuron(sp, t_per_bin = 5, seed = 3, control = ctl)
  b <- analyse_neuron(sp, t_per_bin = 5, seed = 3, control = ctl)
  c <- analyse_neuron(sp, t_per_bin = 5, seed = 4, control = ctl)
  expect_identical(a$check$estimates, b$check$estimates)
  expect_false(identical(a$check$estimates, c$check$estimates))
  # the model is the neuron's fit, in bins, with its own trials
  expect_equal(a$check$model$tau, a$estimate$tau_bins)
  expect_identical(c(a$check$n_bins, a$check$n_trials), c(200L, 20L))
  row <- as.data.frame(a)
  expect_equal(row$surrogate_tau_median, 5 * median(a$check$estimates, na.rm = TRUE))
  expect_equal(row$matched_tau, 5 * a$check$match$tau)
  expect_identical(row$n_sims + row$surrogate_failed, 4L)
})

test_that("large neurons are checked on smaller surrogates, scaled to the neuron's size", {
  size <- tessaly:::surrogate_size
  data <- function(N, n, mask = NULL) list(n_trials = N, n_bins = n, mask = mask, condition = NULL)
  cases <- list(
    # trials, bins, window, check_bins -> surrogate trials, bins, scale
    list(data(40, 500), 10, 5000, c(10, 500, 0.25)),
    list(data(40, 500), 10, 20000, c(40, 500, 1)),
    list(data(1, 20000), 10, 5000, c(1, 5000, 0.25)),
    list(data(1, 20000), 200, 5000, c(1, 10000, 0.5)),     # at least 50 windows
    list(data(3, 20000), 10, 5000, c(2, 2500, 1 / 12)))    # two trials kept for the profile
  for (cs in cases) {
    s <- size(cs[[1]], cs[[2]], cs[[3]])
    expect_equal(c(s$n_trials, s$n_bins, s$scale), cs[[4]], info = paste(cs[[4]], collapse = " "))
  }
  # trials spread over the recording; the scale counts observed bins only
  mask <- matrix(1, 100, 8); mask[51:100, 1:4] <- 0
  s <- size(data(8, 100, mask), 2, 400)
  expect_identical(s$trials, c(1, 3, 6, 8))
  expect_identical(dim(s$mask), c(100L, 4L))
  expect_equal(s$scale, 300 / 600)

  # Surrogates of a tenth of the neuron, scaled, give the discrepancies of
  # full-size ones (unscaled they would be about ten times larger)
  sp <- simulate_ou_neuron(tau = 10, rate = 40, trials = 100, trial_length = 500, seed = 2)
  # (every surrogate drawn: the medians are of 40 each)
  ctl <- tessaly_control(n_sims = 40, n_boot = 0, model = "one", remove_profile = FALSE, offset = FALSE,
                         check_exceed = Inf)
  full <- analyse_neuron(sp, t_per_bin = 1, control = ctl)
  small <- analyse_neuron(sp, t_per_bin = 1, control = tessaly_control(n_sims = 40, n_boot = 0, model = "one",
                                                                      remove_profile = FALSE, offset = FALSE,
                                                                      check_bins = 5000, check_exceed = Inf))
  expect_identical(c(small$check$n_trials, full$check$n_trials), c(10L, 100L))
  ratio <- median(small$check$values[, "discrepancy"]) / median(full$check$values[, "discrepancy"])
  expect_gt(ratio, 1 / 1.6)
  expect_lt(ratio, 1.6)
  expect_identical(small$estimate, full$estimate)
})

test_that("the fit with an offset is exact on noiseless curves, and lags below first_lag take no part", {
  k <- 1:60
  cases <- rbind(c(A = 1, tau = 5, c = 0.3), c(A = 0.2, tau = 20, c = -0.05), c(A = 2, tau = 2, c = 0))
  y <- t(apply(cases, 1, function(p) p[["A"]] * exp(-k / p[["tau"]]) + p[["c"]]))
  fit <- tessaly:::fit_decay(y, 0.1, 600, offset = TRUE)
  expect_equal(fit$tau, cases[, "tau"], tolerance = 1e-3)
  expect_equal(fit$A, cases[, "A"], tolerance = 1e-3)
  expect_equal(fit$offset, cases[, "c"], tolerance = 1e-3)
  # without the offset the constant pulls tau up
  expect_gt(tessaly:::fit_decay(y[1, , drop = FALSE], 0.1, 600)$tau, cases[1, "tau"] * 1.2)
  # garbage at the first lags changes nothing from first_lag on, with or without a window
  spoiled <- y
  spoiled[, 1:3] <- spoiled[, 1:3] + 5
  for (window in list(NULL, c(40L, 40L, 40L))) {
    a <- tessaly:::fit_decay(spoiled, 0.1, 600, window = window, offset = TRUE, first_lag = 4L)
    expect_equal(a$tau, cases[, "tau"], tolerance = 1e-3)
  }
})

test_that("lagged sums of values that are not whole counts are not rounded", {
  set.seed(1)
  x <- matrix(runif(50 * 3), 50)
  plain <- sapply(0:3, function(k) sum(x[1:(50 - k), ] * x[(1 + k):50, ]) / (3 * (50 - k)))
  expect_equal(autocovariance(x, 3)$product, plain)
})
