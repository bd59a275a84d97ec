# The compiled pipeline through the R layer's steps: their reuse rules and
# the estimation call, checked against the module's methods.

test_that("the compiled pipeline on the shipped example equals the module methods called by hand", {
  raster <- example_raster()
  n <- neuron_from_spikes(raster, id = 1, recording = "example", unit_time = "ms",
                          t_per_bin = 5)
  res <- estimate_timescale(n, max_lag = 200, n_sims = 4, seed = 42)
  expect_s3_class(res, "tessaly_timescale")

  m <- cbind(time = raster$time, trial = raster$trial)
  # the starting values are those read off the neuron's own autocorrelation
  a <- new(neuron, 1L, "example", "", "", "", "", "", "", FALSE, "ms", "Hz",
           "spike", 5, NA_real_)
  a$load_spike_raster_R(m, 0L, 0L)
  a$compute_autocorrelation("sum", 200L, TRUE)
  start <- edf_start_values(a$fetch_autocorr_R(), a$fetch_lambda()[["lambda_bin"]])
  expect_identical(res$start$A0, start$A0)
  expect_identical(res$start$tau0, start$tau0)
  expect_identical(unname(res$start$source), c("data", "data"))

  # by hand: an unfitted record fitted and simulated by the pipeline itself
  b <- new(neuron, 1L, "example", "", "", "", "", "", "", FALSE, "ms", "Hz",
           "spike", 5, NA_real_)
  b$load_spike_raster_R(m, 0L, 0L)
  sur <- b$estimate_autocorr_params(100L, 4L, 200L, "sum", start$A0, start$tau0,
                                    1e-7, 500L, TRUE, FALSE, 42L)
  expect_identical(unname(as.matrix(res$surrogates)), sur)
  expect_identical(res$edf, b$fetch_EDF_parameters())
  expect_identical(res$lambda, b$fetch_lambda())
  expect_identical(res$autocorr, b$fetch_autocorr_R())
  expect_identical(res$autocorr_edf, b$fetch_autocorr_edf_R())
  expect_identical(res$settings[c("max_lag", "max_lag_bins", "n_sims", "surrogate_trials", "seed")],
                   list(max_lag = 200L, max_lag_bins = 40, n_sims = 4L, surrogate_trials = 100L, seed = 42L))
  expect_identical(res$data[c("n_trials", "trial_length")], list(n_trials = 100L, trial_length = 2000L))
})

test_that("the steps chain, and estimation reuses a stored fit only when its settings match", {
  sp <- small_spikes()
  n <- neuron_from_spikes(sp, t_per_bin = 5)
  expect_identical(neuron_info(n)$stage, "loaded")
  out <- n |> autocorrelation(max_lag = 100) |> fit_edf() |> dg_model()
  expect_identical(out, n)
  expect_identical(neuron_info(n)$stage, "dg_model")
  expect_length(n$fetch_sigma_gauss_R(), 20L)
  fitted <- n$fetch_EDF_parameters()

  res <- estimate_timescale(n, n_sims = 3, seed = 7)
  expect_identical(res$edf, fitted)                 # the stored fit, reused
  whole <- estimate_timescale(neuron_from_spikes(sp, t_per_bin = 5), max_lag = 100,
                              n_sims = 3, seed = 7)
  expect_identical(res$surrogates, whole$surrogates)
  expect_identical(res$edf, whole$edf)

  # another lag window: the autocorrelation and the fit are made again
  res2 <- estimate_timescale(n, n_sims = 0, max_lag = 150)
  expect_length(res2$autocorr, 30L)
  expect_identical(res2$settings$max_lag, 150L)
  expect_identical(nrow(res2$surrogates), 0L)
  # a new autocorrelation makes the stored fit stale: estimation refits
  autocorrelation(n, max_lag = 100)
  expect_identical(neuron_info(n)$stage, "autocorrelation")
  res3 <- estimate_timescale(n, n_sims = 3, seed = 7)
  expect_identical(res3$surrogates, whole$surrogates)
})

test_that("given starting values reach the native fit and are recorded", {
  n <- neuron_from_spikes(small_spikes(), t_per_bin = 5) |> autocorrelation(max_lag = 100)
  # one evaluation: the optimiser returns its starting point
  # tau0 in ms, like tau: 20 ms are 4 bins of 5 ms
  fit_edf(n, A0 = 0.02, tau0 = 20, edf_maxeval = 1)
  expect_equal(n$fetch_EDF_parameters()[c("A", "tau")], c(A = 0.02, tau = 20))
  # the same starting value given again reuses the stored fit
  res <- estimate_timescale(n, n_sims = 0, tau0 = 20)
  expect_identical(res$start[c("A0", "tau0")], list(A0 = 0.02, tau0 = 4))
  expect_identical(unname(res$start$source), c("user", "user"))
  expect_true(res$flags$tau_at_start)
  # only tau0 given: A0 still from the data
  res <- estimate_timescale(n, n_sims = 0, tau0 = 15)
  expect_identical(unname(res$start$source), c("data", "user"))
  expect_identical(res$start$tau0, 3)
  expect_arg_error(estimate_timescale(n, n_sims = 0, tau0 = "5"), "tau0")
})

test_that("the surrogate trial count is `surrogate_trials`; the old name still works, with a warning", {
  n <- neuron_from_spikes(small_spikes(trials = 20L), t_per_bin = 5) |> autocorrelation(max_lag = 100)
  res <- estimate_timescale(n, n_sims = 1, surrogate_trials = 7)
  expect_identical(res$settings$surrogate_trials, 7L)
  expect_identical(res$data$n_trials, 20L)
  expect_warning(old <- estimate_timescale(n, n_sims = 1, n_trials = 7),
                 "use `surrogate_trials`", class = "tessaly_deprecated")
  expect_identical(old$surrogates, res$surrogates)
  expect_arg_error(estimate_timescale(n, n_sims = 1, n_trials = 7, surrogate_trials = 7),
                   "n_trials", "give only `surrogate_trials`")
  expect_arg_error(suppressWarnings(estimate_timescale(n, n_trials = 0)), "n_trials", "at least 1")
})

test_that("steps refuse to run out of order or with settings that do not fit the neuron", {
  n <- neuron_from_spikes(small_spikes(), t_per_bin = 5)
  expect_arg_error(fit_edf(n), "n", "run autocorrelation(n) first")
  expect_arg_error(dg_model(n), "n", "run fit_edf(n) first")
  expect_arg_error(autocorrelation(n, max_lag = 2000), "max_lag", "must not exceed the trial length (1000 ms)")
  expect_arg_error(autocorrelation(n, max_lag = 9), "max_lag", "at least 2 bins (10 ms)")
  expect_arg_error(autocorrelation(n, max_lag = 100, bin_count_action = "max"), "bin_count_action")
  autocorrelation(n, max_lag = 100)
  expect_arg_error(fit_edf(n, A0 = 0), "A0", "greater than 0")
  expect_arg_error(fit_edf(n, edf_maxeval = 0), "edf_maxeval", "at least 1")
  fit_edf(n)
  expect_arg_error(dg_model(n, raw = FALSE), "raw", "must match the autocorrelation's setting (TRUE)")
  expect_arg_error(estimate_timescale(n, n_sims = -1), "n_sims")
  expect_arg_error(estimate_timescale(n, seed = 1.5), "seed")
  expect_arg_error(analyse_neuron(n, recording = "x"), "...", "already a neuron")
})

test_that("the default lag window is a quarter of the trial, and neurons cross-correlate", {
  a <- neuron_from_spikes(small_spikes(seed = 1), id = 1, t_per_bin = 5) |> autocorrelation()
  expect_length(a$fetch_autocorr_R(), 20L)     # 100 ms of 1000, in 5 ms bins
  b <- neuron_from_spikes(small_spikes(seed = 2), id = 2, t_per_bin = 5)
  cc <- cross_correlation(a, b, max_lag = 100)
  expect_identical(names(cc), c("lag", "lag_bins", "value"))
  expect_identical(cc$lag, seq(0, 95, by = 5))
  expect_identical(cc$value, a$compute_crosscorrelation_R(b, "sum", 100L, TRUE, FALSE))
})

test_that("a neuron built from binned trials matches one built from the same spikes", {
  a <- neuron_from_spikes(small_spikes(), t_per_bin = 5)
  counts <- a$fetch_trial_data_R()
  b <- neuron_from_trials(counts, t_per_bin = 5)
  expect_identical(b$fetch_lambda(), a$fetch_lambda())
  ra <- estimate_timescale(a, max_lag = 100, n_sims = 2, seed = 3)
  rb <- estimate_timescale(b, max_lag = 100, n_sims = 2, seed = 3)
  expect_identical(rb$surrogates, ra$surrogates)
  info <- neuron_info(b)
  expect_identical(c(info$trial_length, info$n_trials), dim(counts))
})
