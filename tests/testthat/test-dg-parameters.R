# dg_parameters through the module: the progress line and the refusal of a
# neuron without a fitted autocorrelation.

test_that("dg_parameters prints its progress line and refuses an unfitted neuron", {
  n <- make_neuron(id = 7L, recording = "rec1")
  out <- capture.output(e <- catch_error(n$dg_parameters(FALSE, TRUE)))
  expect_identical(out, "Finding dichotomized Gaussian parameters for neuron 7, rec1 ...")
  expect_s3_class(e, "Rcpp::exception")
  expect_identical(conditionMessage(e),
                   "autocorr_edf must be computed before dg_parameters")
  expect_identical(n$fetch_sigma_gauss_R(), numeric(0))

  expect_identical(capture.output(e <- catch_error(n$dg_parameters(TRUE, FALSE))),
                   character(0))
  expect_s3_class(e, "Rcpp::exception")
})

test_that("each latent correlation reproduces the fitted covariance, checked with mvtnorm", {
  skip_if_not_installed("mvtnorm")
  # 0/1 data in 1 ms bins with an AR(1) log-rate: sparse (p about 0.03) and
  # dense (p about 0.35) firing. The fit starts at the data's scale.
  for (rate in c(0.02, 0.25)) {
    set.seed(11)
    drive <- replicate(30, as.numeric(stats::filter(
      rnorm(900, sd = sqrt(1 - 0.9^2)), 0.9, method = "recursive")))
    spikes <- matrix(rbinom(length(drive), 1, pmin(1, rate * exp(drive))), 900)
    n <- make_neuron(unit_time = "ms", t_per_bin = 1)
    n$load_trial_data_R(spikes)
    n$compute_autocorrelation("boolean", 30L, TRUE)
    n$set_edf_initials(n$fetch_autocorr_R()[2] - n$fetch_lambda()[[2]]^2, 5)
    n$fit_autocorrelation()
    n$dg_parameters(TRUE, FALSE)

    lambda_bin <- n$fetch_lambda()[["lambda_bin"]]
    gamma <- qnorm(1 - lambda_bin)
    q <- min(lambda_bin, 1 - lambda_bin)
    scale <- min(1, 100 * q^2)
    target <- n$fetch_autocorr_edf_R() - lambda_bin^2
    sigma <- n$fetch_sigma_gauss_R()
    expect_length(sigma, length(target))
    expect_true(all(sigma[-1] >= 0 & sigma[-1] < 0.9))
    for (i in seq_along(target)[-1]) {
      both <- mvtnorm::pmvnorm(lower = c(gamma, gamma), upper = c(Inf, Inf),
                               corr = matrix(c(1, sigma[i], sigma[i], 1), 2))[1]
      covariance <- both - (1 - pnorm(gamma))^2
      expect_lt(abs(covariance - target[i]) / scale, 1e-4)
    }
  }
})
