# The exponential decay fit through the module.

test_that("the fit refuses a neuron without at least two autocorrelation lags", {
  n <- make_neuron()
  e <- catch_error(n$fit_autocorrelation())
  expect_s3_class(e, "Rcpp::exception")
  expect_identical(conditionMessage(e),
                   "autocorr must have at least two lags before fit_autocorrelation")
  expect_identical(n$fetch_EDF_parameters(), c(A = 0, tau = 0, bias_term = 0))
  expect_identical(n$fetch_autocorr_edf_R(), numeric(0))
})
