# A neuron of binned spike indicators with correlated neighbouring bins.
estimate_fixture <- function(unit_time = "bin", t_per_bin = 1, bins = 120L,
                             trials = 40L, id = 5L) {
  set.seed(11)
  a <- exp(-1 / 5)
  counts <- sapply(seq_len(trials), function(k) {
    x <- as.numeric(stats::filter(rnorm(bins), a, method = "recursive"))
    rbinom(bins, 1, plogis(-1.8 + 0.7 * x))
  })
  n <- make_neuron(id = id, recording = "recA", unit_time = unit_time,
                   t_per_bin = t_per_bin)
  n$load_trial_data_R(counts)
  n
}

estimate <- function(n, n_sims = 3L, max_lag = 20L, seed = 1L, A0 = 0.02,
                     tau0 = 4, ftol = 1e-7, maxeval = 500L, verbose = FALSE,
                     n_trials = 30L, action = "sum", raw = TRUE) {
  n$estimate_autocorr_params(n_trials, n_sims, max_lag, action, A0, tau0, ftol,
                             maxeval, raw, verbose, seed)
}

test_that("estimates are reproducible from the seed and differ between seeds", {
  n <- estimate_fixture()
  first <- estimate(n, seed = 42L)
  expect_identical(dim(first), c(3L, 9L))
  expect_null(dimnames(first))
  expect_identical(estimate(n, seed = 42L), first)
  expect_false(identical(estimate(n, seed = 43L), first))
  # Surrogates have t_per_bin 1: rate per time unit equals rate per bin, and
  # the fitted curve at lag 0 is amplitude plus offset.
  expect_identical(first[, 1], first[, 2])
  expect_equal(first[, 6], first[, 3] + first[, 5], tolerance = 1e-14)
  expect_true(all(first[, 7] >= first[, 8] & first[, 8] >= first[, 9]))
})

test_that("no surrogates still leaves the neuron fitted with its DG model", {
  n <- estimate_fixture()
  out <- estimate(n, n_sims = 0L)
  expect_identical(dim(out), c(0L, 9L))
  expect_length(n$fetch_autocorr_edf_R(), 20L)
  expect_length(n$fetch_sigma_gauss_R(), 20L)
  expect_gt(n$fetch_EDF_parameters()[["A"]], 0)
})

test_that("a stored fit is reused while the arguments govern the surrogate fits", {
  n <- estimate_fixture()
  n$set_edf_initials(0.02, 4)
  n$compute_autocorrelation("sum", 20L, TRUE)
  n$fit_autocorrelation()
  fitted <- n$fetch_EDF_parameters()
  curve <- n$fetch_autocorr_edf_R()
  limited <- estimate(n, A0 = 0.5, tau0 = 1, ftol = 1e-2, maxeval = 2L)
  expect_identical(n$fetch_EDF_parameters(), fitted)
  expect_identical(n$fetch_autocorr_edf_R(), curve)
  # The record's own settings were left alone: refitting reproduces the fit.
  n$fit_autocorrelation()
  expect_identical(n$fetch_EDF_parameters(), fitted)
  # The settings passed do govern the surrogates.
  full <- estimate(n, A0 = 0.5, tau0 = 1)
  expect_false(isTRUE(all.equal(limited[, 3:4], full[, 3:4])))
})

test_that("the lag window converts to bins for surrogates of a fitted neuron", {
  n <- estimate_fixture(unit_time = "ms", t_per_bin = 3, bins = 360L)
  n$compute_autocorrelation("sum", 60L, TRUE)  # 20 bins
  n$fit_autocorrelation()
  expect_length(n$fetch_sigma_gauss_R(), 0L)
  e <- catch_error(estimate(n, max_lag = 100L))
  expect_identical(conditionMessage(e),
                   "max_lag (33) must be less than or equal to the trial length (20)")
  # The failure comes on the first surrogate, after the DG step ran.
  expect_length(n$fetch_sigma_gauss_R(), 20L)

  m <- estimate_fixture(unit_time = "ms", t_per_bin = 3, bins = 360L)
  out <- estimate(m, max_lag = 100L, n_sims = 2L)
  expect_length(m$fetch_autocorr_edf_R(), 33L)
  expect_true(all(is.finite(out)))
})

test_that("verbose prints exactly one progress line and nothing else", {
  n <- estimate_fixture(id = 9L)
  lines <- capture.output(estimate(n, verbose = TRUE), type = "output")
  expect_identical(lines[1],
    "Estimating autocorrelation parameters for neuron 9, recA ...")
  printed <- capture.output(invisible(estimate(n, verbose = TRUE)))
  expect_identical(printed,
    "Estimating autocorrelation parameters for neuron 9, recA ...")
  expect_identical(capture.output(invisible(estimate(n, verbose = FALSE))),
                   character(0))
})

test_that("bad requests are refused before any work", {
  n <- estimate_fixture()
  e <- catch_error(estimate(n, n_sims = -1L))
  expect_identical(conditionMessage(e),
    "estimate_autocorr_params(): n_sims must be 0 or more (got -1)")
  # surrogates without trials: formerly zero-sized products (undefined
  # behaviour) or std::bad_alloc
  for (nt in c(0L, -1L)) {
    e <- catch_error(estimate(n, n_trials = nt))
    expect_identical(conditionMessage(e), sprintf(
      "estimate_autocorr_params(): n_trials must be 1 or more (got %d)", nt))
  }
  expect_length(n$fetch_autocorr_edf_R(), 0L)  # nothing was fitted

  m <- estimate_fixture(unit_time = "ms", t_per_bin = 5, bins = 200L)
  m$compute_autocorrelation("sum", 50L, TRUE)
  m$fit_autocorrelation()
  for (lag in c(4L, 9L)) {  # 0 and 1 bins
    e <- catch_error(estimate(m, max_lag = lag))
    expect_identical(conditionMessage(e), sprintf(paste(
      "estimate_autocorr_params(): max_lag (%d) gives fewer than two lags",
      "in bins; surrogate fits need at least two"), lag))
  }
  expect_length(m$fetch_sigma_gauss_R(), 0L)  # refused before the DG step

  e <- catch_error(estimate(n, action = "Sum"))
  expect_identical(conditionMessage(e),
                   "bin_count_action must be 'sum', 'boolean', or 'mean'")
})

# The result object: summaries, flags, the one-row form and the plots, on
# results assembled from plain values.

fake_result <- function(edf = c(0.01, 50, 0.0225), tau0 = 9, surrogates = NULL,
                        source = c(A0 = "data", tau0 = "data"),
                        fit_warnings = character(), surrogate_warnings = character(),
                        n_sims = NULL) {
  if (is.null(surrogates)) {
    tau <- c(30, 35, 40, 42, 45, 47, 50, 55, 60, 80)
    surrogates <- cbind(0.15, 0.15, 0.009, tau, 0.0225, 0.0315, 0.03, 0.025, 0.0226)
  }
  lags <- 0:99
  tessaly:::new_tessaly_timescale(
    neuron = list(id_num = 7L, recording_name = "rec1", type = "", genotype = "wt",
                  sex = "", hemi = "", region = "", age = "", sim = FALSE,
                  unit_time = "ms", unit_sample_rate = "Hz", unit_data = "spike",
                  t_per_bin = 5, sample_rate = NA_real_),
    data = list(n_trials = 100L, trial_length = 2000, n_spikes = 6000),
    lambda = c(0.03, 0.15), edf = edf,
    autocorr = 0.01 * exp(-lags / 10) + 0.0225 + (lags %% 3 - 1) * 2e-4,
    autocorr_edf = 0.01 * exp(-lags / 10) + 0.0225,
    settings = list(max_lag = 500, max_lag_bins = 100L, bin_count_action = "sum",
                    raw = TRUE, n_sims = n_sims %||% nrow(surrogates), surrogate_trials = 100L,
                    edf_ftol_rel = 1e-7, edf_maxeval = 500L, seed = 11L),
    start = list(A0 = 0.012, tau0 = tau0, source = source),
    surrogates = surrogates,
    warnings = list(fit = fit_warnings, surrogates = surrogate_warnings))
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("summary puts the fitted tau beside the surrogates' mean, sd and quantiles", {
  x <- fake_result()
  tau <- x$surrogates$tau
  expect_identical(names(x$surrogates), c("lambda", "lambda_bin", "A", "tau", "bias_term",
    "autocorr_edf_lag0", "autocorr_edf_max", "autocorr_edf_mean", "autocorr_edf_min"))
  p <- summary(x)$parameters
  expect_identical(rownames(p), c("A", "tau", "bias_term"))
  expect_equal(unlist(p["tau", ]), c(fitted = 50, surrogate_mean = mean(tau),
    surrogate_sd = sd(tau), surrogate_q05 = unname(quantile(tau, 0.05)),
    surrogate_q95 = unname(quantile(tau, 0.95))))
  # NaN rows do not enter the summaries
  s <- rbind(as.matrix(x$surrogates), c(0.15, 0.15, NaN, NaN, 0.0225, NaN, NaN, NaN, NaN))
  y <- fake_result(surrogates = s)
  expect_equal(summary(y)$parameters["tau", "surrogate_mean"], mean(tau))
  expect_identical(y$flags$surrogate_nan_rows, 1L)
})

test_that("print and summary say what the surrogates measure and never call them a correction", {
  x <- fake_result()
  out <- paste(capture.output(print(x)), collapse = "\n")
  expect_match(out, "tau = 50 ms (10 bins)", fixed = TRUE)
  expect_match(out, sprintf("tau mean %.3g, sd %.3g", mean(x$surrogates$tau),
                            sd(x$surrogates$tau)), fixed = TRUE)
  expect_match(out, "flags       none", fixed = TRUE)
  sout <- paste(capture.output(print(summary(x))), collapse = " ")
  for (text in list(out, sout)) {
    flat <- gsub("\\s+", " ", text)
    expect_match(flat, "each trial as long as the lag window (100 bins)", fixed = TRUE)
    expect_match(flat, "without the smoothing over 5 lags", fixed = TRUE)
    expect_match(flat, "not a bias correction", fixed = TRUE)
    expect_false(grepl("corrected|bias-corrected", flat))
  }
  none <- fake_result(surrogates = matrix(numeric(), 0, 9))
  expect_match(paste(capture.output(print(none)), collapse = "\n"), "surrogates  none")
})

test_that("flags mark fits that failed or ran into their limits", {
  sur <- cbind(0.15, 0.15, c(0.01, -0.002, 0.01, 0.01), c(40, 50, 3, 600),
               0.0225, 0.03, 0.03, 0.025, 0.0226)
  cases <- list(
    list(fake_result(), character()),
    list(fake_result(fit_warnings = "fit_autocorrelation(): nlopt_optimize() returned failure code -4 for neuron 7 (rec1); result may not be fully converged."),
         "fit_warning"),
    list(fake_result(edf = c(0.5, 1.5, 0.0225)), "tau_below_bin"),
    # a fit left at one bin comes back a rounding error below it: at one bin
    list(fake_result(edf = c(0.5, 5 * (1 - 1e-12), 0.0225)), "tau_at_one_bin"),
    list(fake_result(edf = c(0.5, 5 * (1 + 1e-9), 0.0225)), "tau_at_one_bin"),
    list(fake_result(edf = c(0.01, 501, 0.0225)), "tau_beyond_window"),
    list(fake_result(edf = c(0.01, 500 * (1 - 1e-8), 0.0225)), "tau_at_window_edge"),
    list(fake_result(edf = c(0, 50, 0.0225)), "A_not_positive"),
    list(fake_result(edf = c(0.01, NaN, 0.0225)), "fit_not_finite"),
    list(fake_result(edf = c(0.01, 45, 0.0225), tau0 = 9), "tau_at_start"),
    # a stopped optimiser moves tau by about 1e-8 relative
    list(fake_result(edf = c(0.01, 45 * (1 + 3e-8), 0.0225), tau0 = 9), "tau_at_start"),
    list(fake_result(edf = c(0.01, 45 * (1 + 1e-4), 0.0225), tau0 = 9), character()),
    list(fake_result(edf = c(0.5, 5, 0.0225), tau0 = 1,
                     source = c(A0 = "fallback: no excess over the offset at lag 1",
                                tau0 = "fallback: no excess over the offset at lag 1")),
         c("tau_at_one_bin", "tau_at_start", "start_fallback")),
    list(fake_result(surrogates = sur, surrogate_warnings = c("w", "w")),
         c("surrogate_fit_warnings", "surrogate_tau_below_bin",
           "surrogate_tau_beyond_window", "surrogate_A_not_positive")))
  for (case in cases) {
    f <- case[[1]]$flags
    raised <- names(f)[vapply(f, function(v) isTRUE(v) || (is.numeric(v) && v > 0), logical(1))]
    expect_identical(raised, case[[2]])
  }
  f <- cases[[length(cases)]][[1]]$flags
  expect_identical(c(f$surrogate_fit_warnings, f$surrogate_tau_below_bin,
                     f$surrogate_tau_beyond_window, f$surrogate_A_not_positive), c(2L, 1L, 1L, 1L))
  out <- capture.output(print(cases[[3]][[1]]))
  expect_true(any(grepl("flags .*tau is shorter than one bin", out)))
  out <- capture.output(print(cases[[length(cases)]][[1]]))
  expect_true(any(grepl("1 of 4 surrogates with tau shorter than one bin", out, fixed = TRUE)))
})

test_that("the one-row form holds identity, settings, fit, surrogate summary and flags", {
  x <- fake_result(fit_warnings = "w1")
  row <- as.data.frame(x)
  expect_identical(nrow(row), 1L)
  expect_identical(row$id_num, 7L)
  expect_identical(row$genotype, "wt")
  expect_identical(c(row$A0, row$tau0_bins, row$tau, row$tau_bins, row$rate),
                   c(0.012, 9, 50, 10, 30))
  expect_equal(row$surrogate_tau_mean, mean(x$surrogates$tau))
  expect_identical(row$seed, 11L)
  expect_true(row$flag_fit_warning)
  expect_identical(row$warnings, "w1")
  expect_false(row$flag_error)
  expect_identical(row$error, NA_character_)
})

test_that("the plots draw from the stored vectors, titled by recording, with legends for what is drawn", {
  x <- fake_result()
  no_sur <- fake_result(surrogates = matrix(numeric(), 0, 9))
  pdf(NULL)
  expect_identical(plot(x), x)
  expect_identical(plot_autocorrelation(x, lag0 = TRUE), x)
  expect_identical(plot_tau_distribution(no_sur), no_sur)
  dev.off()
  unnamed <- x
  unnamed$neuron$recording_name <- ""
  no_fit <- no_sur
  no_fit$edf[["tau"]] <- NaN
  unfitted <- autocorrelation(neuron_from_spikes(small_spikes(), recording = "rec2", t_per_bin = 5),
                              max_lag = 100)
  cases <- list(
    # plot, texts drawn, texts not drawn
    list(quote(plot_autocorrelation(x)), c("rec1, neuron 7: autocorrelation", "fit, tau = 50 ms"),
         "neuron 7: autocorrelation"),
    list(quote(plot_tau_distribution(x)), c("rec1, neuron 7: surrogate fits of tau", "surrogates' 5% and 95%"),
         character()),
    list(quote(plot_tau_distribution(unnamed)), "neuron 7: surrogate fits of tau",
         "rec1, neuron 7: surrogate fits of tau"),
    list(quote(plot_tau_distribution(no_sur)), c("no surrogates", "neuron's fit, 50 ms"),
         "surrogates' 5% and 95%"),
    list(quote(plot_tau_distribution(no_fit)), "no surrogates and no fitted tau",
         c("surrogates' 5% and 95%", "neuron's fit, NaN ms")),
    list(quote(plot_autocorrelation(unfitted)), c("rec2, neuron 1: autocorrelation", "autocorrelation"),
         "fit, tau = NA ms"))
  for (case in cases) {
    txt <- drawn_text(eval(case[[1]]))
    expect_true(all(case[[2]] %in% txt), info = deparse(case[[1]]))
    expect_false(any(case[[3]] %in% txt), info = deparse(case[[1]]))
  }
})
