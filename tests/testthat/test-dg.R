# Latent correlations, circulant draws and the surrogate check.

# Covariance of two 0/1 indicators of standard normals with correlation rho
# cut at qnorm(1 - p), from mvtnorm as an independent reference.
reference_cov <- function(p, rho) {
  h <- qnorm(p, lower.tail = FALSE)
  P <- mvtnorm::pmvnorm(lower = c(h, h), upper = c(Inf, Inf),
                        corr = matrix(c(1, rho, rho, 1), 2))
  as.numeric(P) - pnorm(h, lower.tail = FALSE)^2
}

# Mean over independent trials (columns) of a per-trial statistic, with its
# standard error from the spread between trials.
trial_mean <- function(per_trial) {
  c(mean = mean(per_trial), se = sd(per_trial) / sqrt(length(per_trial)))
}
lag_products <- function(x, k, centre) {
  n <- nrow(x)
  colMeans((x[seq_len(n - k), , drop = FALSE] - centre) *
           (x[k + seq_len(n - k), , drop = FALSE] - centre))
}

latent_draws <- function(rho, n, trials, seed) {
  plan <- tessaly:::latent_plan(rho, n)
  set.seed(seed)
  list(plan = plan, x = tessaly:::draw_latent(plan, trials))
}

test_that("latent correlations reproduce bivariate normal covariances", {
  skip_if_not_installed("mvtnorm")
  # Sparse neurons included: at p = 0.005 a latent correlation of 0.05 gives
  # a covariance of about 1e-6, far below a fixed 1e-4 residual tolerance.
  cases <- expand.grid(p = c(0.005, 0.05, 0.3, 0.5, 0.8),
                       rho = c(-0.4, 0.05, 0.3, 0.8, 0.98))
  acov <- mapply(reference_cov, cases$p, cases$rho)
  got <- mapply(function(p, a) dg_latent_correlation(p, a), cases$p, acov)
  expect_equal(got, cases$rho, tolerance = 1e-6)
  # And back: the recovered correlation gives the target covariance to a
  # small fraction of the covariance itself.
  back <- mapply(reference_cov, cases$p, got)
  expect_lt(max(abs(back - acov) / abs(acov)), 1e-6)
  # Tiny correlations (the far lags of a long trial) keep their relative
  # accuracy; the reference is the start of the Hermite series
  # cov = dnorm(h)^2 * (rho + h^2 rho^2 / 2 + ...).
  p <- 0.005
  h <- qnorm(1 - p)
  rho <- c(1e-12, 1e-9, 1e-6)
  got <- dg_latent_correlation(p, dnorm(h)^2 * (rho + h^2 * rho^2 / 2))
  expect_equal(as.vector(got), rho, tolerance = 1e-9)
})

test_that("all lags are solved together, zeros stay zero and extremes are clipped", {
  p <- 0.02
  rho <- c(0.6, 0.2, 0, 0.01)
  acov <- vapply(rho, function(r) if (r == 0) 0 else reference_cov(p, r), numeric(1))
  got <- dg_latent_correlation(p, acov)
  expect_equal(as.vector(got), rho, tolerance = 1e-6)
  expect_identical(got[[3]], 0)
  expect_equal(attr(got, "threshold"), qnorm(0.98))
  expect_identical(attr(got, "unreachable"), integer(0))
  # A covariance above p(1 - p), or below -p^2, is out of reach: clipped
  # to 1 or -1, listed, and warned about.
  expect_warning(
    out <- dg_latent_correlation(p, c(0.001, 0.03, -0.01, p * (1 - p))),
    class = "tessaly_dg_warning")
  expect_identical(as.vector(out[2:4]), c(1, -1, 1))
  expect_identical(attr(out, "unreachable"), 2:3)
})

test_that("circulant draws have the target latent autocorrelation", {
  p <- 0.05
  # Given for 60 lags only: the correlation is 0 beyond, also between bins
  # that a too small embedding would wrap round to short distances.
  rho <- dg_latent_correlation(p, 0.4 * p * (1 - p) * exp(-(1:60) / 8))
  d <- latent_draws(rho, 256, 1000, seed = 3)
  expect_identical(d$plan$method, "circulant")
  expect_identical(dim(d$x), c(256L, 1000L))
  target <- c(1, rho, rep(0, 195))
  for (k in c(0, 1, 2, 5, 10, 30, 250)) {
    est <- trial_mean(lag_products(d$x, k, 0))
    expect_lt(abs(est[["mean"]] - target[k + 1]), 5 * est[["se"]])
  }
  expect_lt(abs(mean(d$x)), 5 * sd(colMeans(d$x)) / sqrt(1000))
})

test_that("dichotomised counts have the model's rate and autocovariance", {
  p <- 0.1
  A <- 0.3 * p * (1 - p)
  acov <- A * exp(-(1:299) / 6)
  rho <- dg_latent_correlation(p, acov)
  x <- simulate_dg_counts(p, rho, n_bins = 300, n_trials = 600, seed = 11)[[1]]
  expect_identical(dim(x), c(300L, 600L))
  expect_true(is.integer(x) && all(x == 0L | x == 1L))
  rate <- trial_mean(colMeans(x))
  expect_lt(abs(rate[["mean"]] - p), 5 * rate[["se"]])
  for (k in c(1, 3, 10)) {
    est <- trial_mean(lag_products(x, k, p))
    expect_lt(abs(est[["mean"]] - acov[k]), 5 * est[["se"]])
  }
})

# Requests of more than 2^20 normals are drawn in blocks of trial pairs (so
# that an interrupt is seen between them): every block, real and imaginary
# halves alike, must hold the model's trials in the right columns.
test_that("huge requests drawn in blocks keep the model in every block", {
  p <- 0.1
  A <- 0.3 * p * (1 - p)
  acov <- A * exp(-(1:99) / 4)
  rho <- dg_latent_correlation(p, acov)
  m <- attr(simulate_dg_counts(p, rho, n_bins = 100, n_trials = 1, n_sims = 0), "embedding")$size
  per <- as.integer(2^20 %/% m)
  n_trials <- 2L * (per + 400L) + 1L      # two blocks and a spare odd trial
  x <- simulate_dg_counts(p, rho, n_bins = 100, n_trials = n_trials, seed = 5)[[1]]
  expect_identical(dim(x), c(100L, n_trials))
  pairs <- (n_trials + 1L) %/% 2L
  groups <- list(1:per, (per + 1):pairs, pairs + 1:per, (pairs + per + 1):n_trials)
  for (g in groups) {
    rate <- trial_mean(colMeans(x[, g, drop = FALSE]))
    expect_lt(abs(rate[["mean"]] - p), 5 * rate[["se"]])
    est <- trial_mean(lag_products(x[, g, drop = FALSE], 1, p))
    expect_lt(abs(est[["mean"]] - acov[1]), 5 * est[["se"]])
  }
})

test_that("draws are reproducible from the seed and leave R's stream alone", {
  rho <- 0.5^(1:20)
  a <- simulate_dg_counts(0.2, rho, 100, 7, n_sims = 2, seed = 5)
  expect_length(a, 2)
  expect_identical(simulate_dg_counts(0.2, rho, 100, 7, n_sims = 2, seed = 5), a)
  expect_false(identical(simulate_dg_counts(0.2, rho, 100, 7, n_sims = 2, seed = 6), a))
  expect_false(identical(a[[1]], a[[2]]))
  # An odd number of trials: every trial is its own draw.
  expect_identical(ncol(a[[1]]), 7L)
  expect_false(any(duplicated(t(a[[1]]))))
  set.seed(99)
  u <- runif(3)
  set.seed(99)
  simulate_dg_counts(0.2, rho, 100, 7, seed = 1)
  expect_identical(runif(3), u)
  # Indicators cut straight from the transform are the latent trials cut
  # at the threshold, trial for trial (an odd count drops the spare one).
  plan <- tessaly:::latent_plan(rho, 100)
  h <- qnorm(0.8)
  for (trials in c(6L, 7L)) {
    set.seed(3)
    direct <- tessaly:::draw_counts(plan, trials, h)
    set.seed(3)
    expect_identical(direct, tessaly:::dichotomise(tessaly:::draw_latent(plan, trials), h))
  }
})

test_that("the check's latent correlations are the model's, cut after the last of 1e-13", {
  # Lags that cannot reach 1e-13 are not solved for; what remains must be
  # every lag solved and the negligible tail cut.
  models <- list(list(p = 0.03, A = 0.006, tau = 40), list(p = 0.005, A = 1e-4, tau = 300),
                 list(p = 0.3, A = 0.01, tau = 2))
  for (model in models) {
    h <- qnorm(model$p, lower.tail = FALSE)
    rho <- dg_latent_correlation(model$p, model$A * exp(-(1:1999) / model$tau))
    want <- as.vector(rho[seq_len(max(which(abs(rho) >= 1e-13)))])
    expect_identical(as.vector(tessaly:::model_latent_correlation(model, h, 2000)), want)
  }
})

test_that("targets the minimal embedding cannot hold take a sound fallback", {
  # A Gaussian-shaped correlation known beyond the trial: a larger circulant
  # embedding holds it exactly.
  rho <- exp(-((1:800) / 40)^2)
  d <- latent_draws(rho, 100, 4000, seed = 2)
  expect_identical(d$plan$method, "circulant")
  expect_gt(d$plan$m, 2 * 99)
  # A moving average with lag-1 correlation just above 1/2: a valid
  # correlation for 20 bins, but no circulant of any size holds it.
  ma <- 0.505
  d <- latent_draws(ma, 20, 20000, seed = 4)
  expect_identical(d$plan$method, "cholesky")
  expect_identical(d$plan$error, 0)
  for (k in 0:2) {
    est <- trial_mean(lag_products(d$x, k, 0))
    expect_lt(abs(est[["mean"]] - c(1, ma, 0)[k + 1]), 5 * est[["se"]])
  }
  # Too long for a factor and not a correlation at all: clipped eigenvalues,
  # unit variance kept, the error reported and warned about.
  expect_warning(
    x <- simulate_dg_counts(0.3, c(0.9, 0.6), n_bins = 600, n_trials = 400, seed = 8),
    class = "tessaly_dg_warning")
  emb <- attr(x, "embedding")
  expect_identical(emb$method, "circulant-clipped")
  expect_gt(emb$error, 0.01)
  d <- latent_draws(c(0.9, 0.6), 600, 400, seed = 8)
  est <- trial_mean(lag_products(d$x, 0, 0))
  expect_lt(abs(est[["mean"]] - 1), 5 * est[["se"]])
  est <- trial_mean(lag_products(d$x, 1, 0))
  expect_lt(abs(est[["mean"]] - 0.9), emb$error + 5 * est[["se"]])
})

test_that("bad arguments are refused with the argument's name", {
  analyse <- function(x) 1
  model <- list(p = 0.1, A = 0.01, tau = 5)
  cases <- list(
    list(quote(dg_latent_correlation(0, 0.1)), "p"),
    list(quote(dg_latent_correlation(1, 0.1)), "p"),
    list(quote(dg_latent_correlation(0.1, c(0.01, NA))), "acov"),
    list(quote(dg_latent_correlation(0.1, numeric(0))), "acov"),
    list(quote(simulate_dg_counts(0.1, 1.5, 10, 2)), "rho"),
    list(quote(simulate_dg_counts(0.1, 0.5, 0, 2)), "n_bins"),
    list(quote(simulate_dg_counts(0.1, 0.5, 10, 2.5)), "n_trials"),
    list(quote(simulate_dg_counts(0.1, 0.5, 10, 2, seed = -1)), "seed"),
    list(quote(surrogate_check(list(p = 0.1, A = 0.01), 10, 2, analyse)), "model"),
    list(quote(surrogate_check(list(p = 2, A = 0.01, tau = 5), 10, 2, analyse)), "model$p"),
    list(quote(surrogate_check(list(p = 0.1, A = 0.01, tau = 0), 10, 2, analyse)), "model$tau"),
    list(quote(surrogate_check(model, 10, 2, "analyse")), "analyse"),
    list(quote(surrogate_check(model, 10, 2, analyse, n_sims = 0)), "n_sims"),
    list(quote(surrogate_check(model, 10, 2, analyse, level = 1)), "level"),
    list(quote(surrogate_check(model, 10, 2, analyse, match = TRUE, grid = 3)), "grid"))
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]])
})

# A fast timescale estimate (in bins) from the ratio of the lag-1 and lag-4
# autocovariances of the pooled bins.
ratio_tau <- function(x) {
  n <- nrow(x)
  x <- x - mean(x)
  c1 <- sum(x[-1, ] * x[-n, ]) / (n - 1)
  c4 <- sum(x[-(1:4), ] * x[-((n - 3):n), ]) / (n - 4)
  3 / log(c1 / c4)
}

test_that("the surrogate check is reproducible and counts failed analyses", {
  model <- list(p = 0.2, A = 0.3 * 0.16, tau = 4)
  a <- surrogate_check(model, n_bins = 150, n_trials = 40, ratio_tau,
                       n_sims = 30, seed = 7)
  expect_identical(surrogate_check(model, 150, 40, ratio_tau, n_sims = 30, seed = 7), a)
  expect_length(a$estimates, 30)
  expect_identical(a$n_failed, 0L)
  expect_identical(names(a$quantiles), c("lower", "median", "upper"))
  expect_equal(unname(a$quantiles),
               unname(quantile(a$estimates, c(0.05, 0.5, 0.95))))
  # The estimator is close to unbiased here: the median near the model's 4.
  expect_lt(abs(a$quantiles[["median"]] - 4), 0.6)
  expect_null(a$match)
  # An analysis that fails on some surrogates (an error, a non-number)
  # leaves NA there and counts them; the rest are the same estimates.
  flaky <- function(x) {
    s <- sum(x)
    if (s %% 3 == 0) stop("no fit") else if (s %% 3 == 1) NA_real_ else ratio_tau(x)
  }
  b <- surrogate_check(model, 150, 40, flaky, n_sims = 30, seed = 7)
  failed <- is.na(b$estimates)
  expect_gt(sum(failed), 0)
  expect_lt(sum(failed), 30)
  expect_identical(b$n_failed, sum(failed))
  expect_setequal(b$failures, c("no fit", "the analysis did not return one finite number"))
  expect_identical(b$estimates[!failed], a$estimates[!failed])
  # A model no dichotomized Gaussian can give (A above p(1 - p)) still gets
  # its check, with notes saying what was clipped, and no warnings leak.
  expect_silent(bad <- surrogate_check(list(p = 0.2, A = 0.5, tau = 4), 150, 40,
                                       ratio_tau, n_sims = 5, seed = 1))
  expect_identical(bad$unreachable_lags, 1:4)
  expect_gt(bad$embedding$error, 0)
  expect_length(bad$notes, 2)
})

test_that("matching calibrates a biased estimate over the grid", {
  # An analysis that reports half the timescale: a neuron of timescale 6
  # shows 3, and matching must give back about 6 with an interval around it.
  half_tau <- function(x) ratio_tau(x) / 2
  model <- list(p = 0.2, A = 0.3 * 0.16, tau = 3)
  chk <- surrogate_check(model, n_bins = 200, n_trials = 100, half_tau,
                         n_sims = 40, seed = 3, match = TRUE,
                         grid = c(2, 3, 4, 6, 9, 13))
  m <- chk$match
  expect_identical(m$observed, 3)
  expect_identical(m$grid$tau, c(2, 3, 4, 6, 9, 13))
  expect_true(all(diff(m$grid$median) > 0))
  # Every grid point uses the check's own seed: the model's timescale gives
  # the check's own distribution.
  expect_identical(m$grid$median[2], chk$quantiles[["median"]])
  expect_lt(abs(m$tau - 6), 1)
  expect_true(m$lower < m$tau && m$tau < m$upper)
  expect_true(m$lower < 6 && 6 < m$upper)
})

test_that("the grid is inverted on a log scale, nearest crossing, NA when none", {
  invert <- tessaly:::invert_grid
  tau <- c(1, 2, 4, 8)
  cases <- list(
    list(value = c(0.5, 1, 2, 4), target = 1, want = 2),            # a grid point
    list(value = c(0.5, 1, 2, 4), target = sqrt(2), want = 2 * sqrt(2)),  # log midpoint
    list(value = c(0.5, 1, 2, 4), target = 10, want = NA_real_),   # beyond the grid
    list(value = c(1, 3, 1, 3), target = 1.5,                      # nearest of three
         want = 2^(log(1.5) / log(3))),
    list(value = c(0.5, NA, 2, 4), target = 1, want = 2))          # a failed point skipped
  for (case in cases) {
    expect_equal(invert(tau, case$value, case$target), case$want,
                 label = paste(case$value, collapse = ","))
  }
})

test_that("single-trial surrogates are the two independent halves of each draw", {
  model <- list(p = 0.1, A = 0.02, tau = 5)
  n <- 300L
  rho <- tessaly:::model_latent_correlation(model, qnorm(0.9), n)
  pairs <- simulate_dg_counts(0.1, rho, n, 2L, n_sims = 2L, seed = 8)
  kept <- list()
  chk <- surrogate_check(model, n, 1L, function(x) {
    kept[[length(kept) + 1L]] <<- x
    mean(x)
  }, n_sims = 4L, seed = 8)
  expect_identical(do.call(cbind, kept), cbind(pairs[[1]], pairs[[2]]))
  expect_false(any(duplicated(t(do.call(cbind, kept)))))
})

test_that("the draws' transform is R's own, column by column", {
  set.seed(8)
  for (dims in list(c(3200L, 5L), c(7L, 1L), c(1L, 2L))) {
    z <- matrix(complex(real = stats::rnorm(prod(dims)), imaginary = stats::rnorm(prod(dims))), dims[1])
    for (n in unique(c(1L, dims[1]))) {
      expect_equal(tessaly:::column_fft(z, dims[1], n), stats::mvfft(z)[seq_len(n), , drop = FALSE],
                   tolerance = 1e-12)
      expect_equal(tessaly:::column_fft(as.vector(z), dims[1], n), stats::mvfft(z)[seq_len(n), , drop = FALSE],
                   tolerance = 1e-12)
    }
  }
})
