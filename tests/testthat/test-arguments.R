# Wrong types, missing columns and bad units are refused at the R boundary
# with messages that name the argument (or the column and the argument that
# names it), before any native work.

test_that("building a neuron refuses bad tables, columns and units", {
  sp <- data.frame(time = c(10, 20.5, 33), trial = c(1, 1, 2))
  cases <- list(
    list(quote(neuron_from_spikes(list(1, 2))), "spikes", "data frame or a matrix"),
    list(quote(neuron_from_spikes(sp, time = "t")), "spikes", "no column \"t\" (set `time`"),
    list(quote(neuron_from_spikes(sp, trial = "trl")), "spikes", "no column \"trl\" (set `trial`"),
    list(quote(neuron_from_spikes(sp, time = 1)), "time", "single string"),
    list(quote(neuron_from_spikes(transform(sp, time = as.character(time)))), "spikes", "column \"time\" must be numeric"),
    list(quote(neuron_from_spikes(transform(sp, time = c(1, NA, 3)))), "spikes", "column \"time\" (spike times) has missing"),
    list(quote(neuron_from_spikes(transform(sp, trial = c(1, 1.5, 2)))), "spikes", "whole numbers from 1"),
    list(quote(neuron_from_spikes(transform(sp, trial = c(0, 1, 2)))), "spikes", "whole numbers from 1"),
    list(quote(neuron_from_spikes(sp[0, ])), "spikes", "holds no spikes"),
    list(quote(neuron_from_spikes(sp, unit_time = "s")), "unit_time", "one of \"ms\", \"us\", \"bin\""),
    list(quote(neuron_from_spikes(sp, unit_time = c("ms", "ms"))), "unit_time", "length 2"),
    list(quote(neuron_from_spikes(sp, t_per_bin = 0)), "t_per_bin", "at least 1"),
    list(quote(neuron_from_spikes(sp, t_per_bin = 2.5)), "t_per_bin", "whole number"),
    list(quote(neuron_from_spikes(sp, t_per_bin = "5")), "t_per_bin", "single finite number"),
    list(quote(neuron_from_spikes(sp, unit_time = "bin", t_per_bin = 5)), "t_per_bin", "must be 1 when"),
    list(quote(neuron_from_spikes(sp, id = "a")), "id", "whole number"),
    list(quote(neuron_from_spikes(sp, recording = NA_character_)), "recording", "single string"),
    list(quote(neuron_from_spikes(sp, genotype = c("wt", "ko"))), "genotype", "single string"),
    list(quote(neuron_from_spikes(sp, sample_rate = -1)), "sample_rate", "positive number or NA"),
    list(quote(neuron_from_spikes(sp, min_trial_length = -1)), "min_trial_length", "at least 0"),
    list(quote(neuron_from_spikes(sp, trial_start = 0.5)), "trial_start", "whole number"),
    list(quote(neuron_from_trials(1:10)), "counts", "numeric matrix"),
    list(quote(neuron_from_trials(matrix(-1, 3, 2))), "counts", "non-negative"),
    list(quote(neuron_from_trials(matrix(0.5, 3, 2))), "counts", "whole numbers"),
    list(quote(neuron_from_trials(matrix(0, 0, 2))), "counts", "at least one row"),
    list(quote(neuron_from_trials(data.frame(a = 1:3, b = letters[1:3]))), "counts", "column \"b\" must be numeric"),
    list(quote(neuron_from_trials(matrix(1, 3, 2), unit_data = "")), "unit_data", "must not be empty"))
  for (case in cases) {
    expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
  }
})

test_that("the steps refuse what is not a usable neuron", {
  for (f in list(autocorrelation, fit_edf, dg_model, estimate_timescale, neuron_info)) {
    expect_arg_error(f(data.frame(time = 1)), "n", "must be a neuron")
  }
  # a record that did not survive saving and reloading
  n <- make_neuron()
  file <- tempfile(fileext = ".rds")
  saveRDS(n, file)
  expect_arg_error(neuron_info(readRDS(file)), "n", "no longer exists")
})

test_that("other exported functions check their arguments", {
  ok <- data.frame(neuron = 1, time = 1, trial = 1)
  cases <- list(
    list(quote(edf_start_values("a", 0.1)), "autocorr", "at least 2 lags"),
    list(quote(edf_start_values(c(1, 2), c(0.1, 0.2))), "lambda_bin", "single number"),
    list(quote(edf_start_values(c(1, 2), 0.1, smooth = 4)), "smooth", "must be odd"),
    list(quote(simulate_ou_neuron(tau = 0)), "tau", "greater than 0"),
    list(quote(simulate_ou_neuron(tau = 10, trials = 2.5)), "trials", "whole number"),
    list(quote(simulate_ou_neuron(tau = 10, rate = -1)), "rate", "at least 0"),
    list(quote(simulate_ou_neuron(tau = 10, trial_length = 5, dt = 10)), "dt", "must not exceed"),
    list(quote(simulate_ou_neuron(tau = 10, seed = -1)), "seed", "at least 0"),
    list(quote(simulate_renewal_neuron(rate = 50, refractory = 20)), "refractory", "shorter than the mean interval"),
    list(quote(simulate_renewal_neuron(cv = 0)), "cv", "greater than 0"),
    list(quote(simulate_renewal_neuron(cv = 1e-160)), "cv", "too small"),
    list(quote(simulate_renewal_neuron(trials = 0)), "trials", "at least 1"),
    list(quote(neuron_seed("x", 1)), "seed", "whole number"),
    list(quote(analyse_neurons(ok, neuron = "cell")), "spikes", "no column \"cell\" (set `neuron`"),
    list(quote(analyse_neurons(ok, control = list(n_sims = 1))), "control", "tessaly_control()"),
    list(quote(analyse_neuron(small_spikes(trials = 5L), control = tessaly_control(max_lag = 5000))), "control", "trial less one bin"),
    list(quote(tessaly_control(n_sims = -1)), "n_sims", "at least 0"),
    list(quote(tessaly_control(level = 1)), "level", "below 1"),
    list(quote(tessaly_control(window = "half")), "window", "one of \"adaptive\""),
    list(quote(tessaly_control(n_boot = 2.5)), "n_boot", "whole number"),
    list(quote(analyse_neurons(ok, unit_time = "minutes")), "unit_time", "one of"),
    list(quote(analyse_neurons(ok, seed = 2^40)), "seed", "at least 0"),
    list(quote(analyse_neurons(ok, metadata = data.frame(id = 1))), "metadata", "no column \"neuron\""),
    list(quote(analyse_neurons(ok, metadata = data.frame(neuron = c(1, 1)))), "metadata", "more than one row"),
    list(quote(analyse_neurons(rbind(cbind(ok, g = "a"), cbind(ok, g = "b")))), "spikes", "column \"g\" holds more than one value"),
    list(quote(analyse_neurons(cbind(ok, tau = 3))), "spikes", "\"tau\" named like a result column"),
    list(quote(plot_tau_by_group(data.frame(tau = 1), "genotype")), "results", "no column \"genotype\" (set `group`"),
    list(quote(timescale_flags(list())), "x", "tessaly_timescale"))
  for (case in cases) {
    expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
  }
})

test_that("an edited settings object is checked where it is used, with the constructor's messages", {
  sp <- small_spikes(trials = 5L)
  edit <- function(...) {
    ctl <- tessaly_control()
    fields <- list(...)
    for (f in names(fields)) ctl[f] <- list(fields[[f]])
    ctl
  }
  cases <- list(
    # edited fields, argument named, text (as tessaly_control() words it)
    list(edit(n_boot = -5), "n_boot", "at least 0"),
    list(edit(window = "x"), "window", "one of \"adaptive\""),
    list(edit(n_sims = NA), "n_sims", "single whole number, not NA"),
    list(edit(level = NA_real_), "level", "single finite number, not NA"),
    list(edit(max_lag = NA), "max_lag", "single finite number, not NA"),
    list(edit(match = NA), "match", "TRUE or FALSE"),
    list(edit(nboot = 10), "control", "does not know (\"nboot\")"))
  for (case in cases) {
    for (f in list(function(ctl) analyse_neuron(sp, control = ctl),
                   function(ctl) analyse_neurons(cbind(neuron = 1, sp), control = ctl))) {
      e <- expect_arg_error(f(case[[1]]), case[[2]], case[[3]])
      expect_false(grepl("tessaly_control(", deparse(e$call)[1], fixed = TRUE))
    }
  }
  # a field an older object lacks takes its default
  old <- tessaly_control(n_sims = 0, n_boot = 10)
  old$window_taus <- NULL
  expect_identical(tessaly:::check_control(old), tessaly_control(n_sims = 0, n_boot = 10))
})
