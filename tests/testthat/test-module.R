test_that("the library exposes exactly its registered routines", {
  routines <- getDLLRegisteredRoutines("tessaly")$.Call
  expected <- c("_tessaly_bvn_cdf_uppertail_test",
                "_tessaly_makePositiveDefinite_test",
                "_tessaly_dg_mvn_draw_cholesky_test",
                "_rcpp_module_boot_neuron")
  expect_identical(names(routines), expected)
  expect_identical(unname(vapply(routines, `[[`, 0L, "numParameters")),
                   c(3L, 4L, 3L, 0L))
  for (sym in c("R_init_tessaly", "neuron", "roll_mean", "to_eMat"))
    expect_error(getNativeSymbolInfo(sym, "tessaly"), "no such symbol")
})

test_that("the constructor stores its 14 arguments with their native types", {
  n <- new(neuron, 7, "rec1", "pyr", "wt", "f", "left", "ca1", "p30", 0L,
           "ms", "Hz", "spike", 1L, 20000L)
  id <- n$fetch_id_data()
  expect_identical(names(id), c(
    "id_num", "recording_name", "type", "genotype", "sex", "hemi", "region",
    "age", "sim", "unit_time", "unit_sample_rate", "unit_data", "t_per_bin",
    "sample_rate"))
  expect_identical(id$id_num, 7L)
  expect_identical(id$sim, FALSE)
  expect_identical(id$t_per_bin, 1.0)
  expect_identical(id$sample_rate, 20000.0)
  expect_identical(unlist(id[2:8]), c(recording_name = "rec1", type = "pyr",
    genotype = "wt", sex = "f", hemi = "left", region = "ca1", age = "p30"))
})

test_that("the binding refuses bad argument lists with Rcpp's messages", {
  args <- list(1L, "r", "t", "g", "s", "h", "reg", "a", FALSE, "ms", "Hz",
               "spike", 1, 1000)
  for (k in c(13L, 15L)) {
    a <- if (k == 13L) args[-14] else c(args, 1)
    e <- catch_error(do.call(new, c(list(neuron), a)))
    expect_identical(conditionMessage(e),
                     "no valid constructor available for the argument list")
  }
  a <- args; a[[13]] <- c(1, 2)
  e <- catch_error(do.call(new, c(list(neuron), a)))
  expect_identical(conditionMessage(e), "Expecting a single value: [extent=2].")
  n <- make_neuron()
  expect_error(n$fetch_lambda(1), "unused argument|could not find valid method")
  expect_error(n$set_edf_initials(1), "could not find valid method")
})

test_that("a fresh record answers every accessor with its defaults", {
  n <- make_neuron()
  expect_identical(n$fetch_lambda(), c(lambda = 0, lambda_bin = 0))
  expect_identical(n$fetch_EDF_parameters(), c(A = 0, tau = 0, bias_term = 0))
  for (f in c("fetch_autocorr_R", "fetch_autocorr_edf_R", "fetch_sigma_gauss_R"))
    expect_identical(do.call(`$`, list(n, f))(), numeric(0))
  td <- n$fetch_trial_data_R()
  expect_identical(dim(td), c(0L, 0L))
  expect_null(dimnames(td))
  e <- catch_error(n$fetch_spike_raster_R())
  expect_identical(conditionMessage(e),
                   "dimension extent is '0' while length of names is '2'")
  expect_identical(class(e),
                   c("Rcpp::exception", "C++Error", "error", "condition"))
})

test_that("setters return nothing and take any value", {
  n <- make_neuron()
  expect_null(n$set_edf_initials(0.5, 4))
  expect_null(n$set_edf_termination(1e-9, 1000L))
})

test_that("trial data come back with time and trial dimnames", {
  n <- make_neuron(unit_data = "counts")
  n$load_trial_data_R(matrix(c(0, 1, 0, 1, 1, 0), 3, 2))
  td <- n$fetch_trial_data_R()
  expect_identical(dimnames(td), list(c("time1", "time2", "time3"),
                                      c("trial1", "trial2")))
  expect_identical(unname(td), matrix(c(0, 1, 0, 1, 1, 0), 3, 2))
  # Row names are assigned last, so no rows means no dimnames at all, while
  # rows without columns keep their row names.
  n$load_trial_data_R(matrix(numeric(0), 0, 2))
  expect_null(dimnames(n$fetch_trial_data_R()))
  n$load_trial_data_R(matrix(numeric(0), 2, 0))
  expect_identical(dimnames(n$fetch_trial_data_R()),
                   list(c("time1", "time2"), NULL))
})
