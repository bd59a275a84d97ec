# The exponential decay fit through the module, on loaded data.

# Spike counts whose log-rate follows an AR(1) process with time constant
# `decay` (in time units), so that the autocorrelation decays roughly
# exponentially: `units` time units by `trials` trials.
correlated_counts <- function(seed, units, trials, rate, decay, sd = 1) {
  set.seed(seed)
  phi <- exp(-1 / decay)
  drive <- replicate(trials, as.numeric(stats::filter(
    rnorm(units, sd = sd * sqrt(1 - phi^2)), phi, method = "recursive")))
  matrix(rpois(units * trials, rate * exp(drive)), units)
}

test_that("the fit agrees with an independent minimisation of the same objective", {
  skip_if_not_installed("nloptr")
  cases <- list(
    list(seed = 1, unit = "ms", t_per_bin = 5, rate = 0.01, decay = 40,
         sd = 1.5, action = "sum", max_lag = 150L, raw = FALSE),
    list(seed = 2, unit = "ms", t_per_bin = 2, rate = 0.1, decay = 10,
         sd = 1, action = "sum", max_lag = 60L, raw = TRUE),
    list(seed = 3, unit = "bin", t_per_bin = 1, rate = 0.1, decay = 6,
         sd = 1.2, action = "boolean", max_lag = 25L, raw = FALSE),
    list(seed = 4, unit = "ms", t_per_bin = 4, rate = 0.05, decay = 30,
         sd = 1, action = "mean", max_lag = 120L, raw = TRUE))
  for (p in cases) {
    n <- make_neuron(unit_time = p$unit, t_per_bin = p$t_per_bin)
    n$load_trial_data_R(correlated_counts(p$seed, 600, 20, p$rate, p$decay, p$sd))
    n$compute_autocorrelation(p$action, p$max_lag, p$raw)
    expect_silent(n$fit_autocorrelation())
    ac <- n$fetch_autocorr_R()
    ref <- edf_reference(ac, n$fetch_lambda()[["lambda"]], p$t_per_bin)
    par <- n$fetch_EDF_parameters()
    expect_equal(par[["A"]], ref[["A"]], tolerance = 1e-5)
    expect_equal(par[["tau"]] / p$t_per_bin, ref[["decay"]], tolerance = 1e-5)
    expect_identical(par[["bias_term"]],
                     (n$fetch_lambda()[["lambda"]] * p$t_per_bin)^2)
    edf <- n$fetch_autocorr_edf_R()
    expect_length(edf, length(ac))
    expect_identical(edf[1], par[["A"]] + par[["bias_term"]])
    expect_equal(edf, par[["A"]] * exp(-(seq_along(ac) - 1) /
                                         (par[["tau"]] / p$t_per_bin)) +
                   par[["bias_term"]], tolerance = 1e-13)
  }
})

test_that("initials and termination options reach the optimiser without warnings", {
  skip_if_not_installed("nloptr")
  n <- make_neuron(unit_time = "ms", t_per_bin = 2)
  n$load_trial_data_R(correlated_counts(5, 500, 15, 0.1, 12))
  n$compute_autocorrelation("sum", 60L, FALSE)
  ac <- n$fetch_autocorr_R()
  lambda <- n$fetch_lambda()[["lambda"]]

  n$set_edf_initials(0.5, 4)
  n$set_edf_termination(1e-7, 1L)
  expect_silent(n$fit_autocorrelation())
  # One evaluation: the starting point, tau in time units.
  expect_identical(n$fetch_EDF_parameters()[c("A", "tau")], c(A = 0.5, tau = 8))

  results <- list()
  for (setting in list(c(1e-7, 2), c(1e-4, 10), c(1e-7, 500))) {
    n$set_edf_termination(setting[1], as.integer(setting[2]))
    expect_silent(n$fit_autocorrelation())
    ref <- edf_reference(ac, lambda, 2, 0.5, 4, setting[1], setting[2])
    par <- n$fetch_EDF_parameters()
    expect_equal(par[["A"]], ref[["A"]], tolerance = 1e-5)
    expect_equal(par[["tau"]] / 2, ref[["decay"]], tolerance = 1e-5)
    results[[length(results) + 1]] <- par
  }
  expect_false(identical(results[[1]], results[[3]]))
})

test_that("the fit refuses a neuron without at least two autocorrelation lags", {
  n <- make_neuron()
  e <- catch_error(n$fit_autocorrelation())
  expect_s3_class(e, "Rcpp::exception")
  expect_identical(conditionMessage(e),
                   "autocorr must have at least two lags before fit_autocorrelation")
  expect_identical(n$fetch_EDF_parameters(), c(A = 0, tau = 0, bias_term = 0))
  expect_identical(n$fetch_autocorr_edf_R(), numeric(0))

  n$load_trial_data_R(matrix(c(0, 1, 0, 1, 1, 0), 3))
  n$compute_autocorrelation("sum", 1L, FALSE)
  expect_length(n$fetch_autocorr_R(), 1L)
  expect_identical(conditionMessage(catch_error(n$fit_autocorrelation())),
                   "autocorr must have at least two lags before fit_autocorrelation")
  expect_identical(n$fetch_EDF_parameters()[["bias_term"]], 0)
})
