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
