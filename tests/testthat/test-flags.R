# Flags on synthetic neurons whose trouble is known, and `usable`.

test_that("each awkward neuron gets its verdict, a flag explained in print and a column", {
  # the flag each verdict needs; "usable" needs none raised
  verdict_flag <- c(usable = NA, not_exponential = "refractory", oscillation = "oscillation",
                    too_few_spikes = "few_spikes", single_trial = "single_trial",
                    dg_failed = "check_failed")
  ctl <- tessaly_control(n_sims = 10, n_boot = 100)
  for (case in awkward_neurons()) {
    res <- analyse_neuron(case$spikes, t_per_bin = case$t_per_bin, control = ctl)
    raised <- names(res$flags)[vapply(res$flags, isTRUE, logical(1))]
    if (check_failed <- tessaly:::check_failed(res)) raised <- c(raised, "check_failed")
    info <- sprintf("%s: %s", case$name, paste(raised, collapse = ", "))
    want <- verdict_flag[[case$expect]]
    if (case$expect == "usable") {
      expect_true(res$usable, info = info)
      expect_length(raised, 0L)
    } else {
      expect_true(want %in% raised, info = info)
    }
    if (case$expect %in% c("not_exponential", "oscillation", "too_few_spikes", "single_trial")) {
      expect_false(res$usable, info = info)
    }
    if (case$expect == "dg_failed") {
      # the estimate and the rate stay; the failure's message is kept
      expect_true(is.finite(coef(res)[["tau"]]) && is.finite(res$rate), info = info)
      expect_true(nzchar(res$check$error))
    }
    # each raised flag is explained in print and has its column
    row <- as.data.frame(res)
    flag_cols <- grep("^flag_", names(row), value = TRUE)
    expect_setequal(flag_cols[unlist(row[flag_cols]) %in% TRUE], sprintf("flag_%s", raised))
    out <- paste(capture.output(print(res)), collapse = "\n")
    for (f in setdiff(raised, "check_failed")) {
      expect_match(out, tessaly:::flag_message(f, res), fixed = TRUE, info = info)
    }
  }
})

test_that("neurons without correlation are flagged for their weak excess and get no precise timescale", {
  for (w in c(1, 5)) {
    sp <- simulate_ou_neuron(tau = 50, rate = 30, trials = 60, trial_length = 1000, depth = 0, seed = 1)
    res <- analyse_neuron(sp, t_per_bin = w, control = tessaly_control(n_sims = 0))
    expect_true(res$flags$no_excess)
    # the weak excess is information: the interval says how little is known
    expect_false(res$precise)
    expect_gt(res$precision, 3)
  }
})

test_that("sparse data with empty first lags are not called refractory", {
  sp <- simulate_ou_neuron(tau = 50, rate = 2, trials = 100, trial_length = 1000, seed = 1)
  res <- analyse_neuron(sp, t_per_bin = 1, control = tessaly_control(n_sims = 0))
  expect_false(res$flags$refractory)
})

test_that("a failed surrogate check keeps the estimate and says why, alone and in a batch", {
  # 80 spikes/s in 20 ms bins: 1.6 spikes per bin, more than a 0/1 model holds
  spikes <- rbind(
    cbind(neuron = "slow", simulate_ou_neuron(tau = 60, rate = 20, trials = 30, trial_length = 1000, seed = 1)),
    cbind(neuron = "fast", simulate_ou_neuron(tau = 60, rate = 80, trials = 30, trial_length = 1000, seed = 2)))
  ctl <- tessaly_control(n_sims = 5, n_boot = 50, check_exceed = Inf)
  fast <- analyse_neuron(spikes[spikes$neuron == "fast", -1], t_per_bin = 20, control = ctl)
  expect_true(is.finite(coef(fast)[["tau"]]) && all(is.finite(confint(fast, "tau"))))
  expect_match(fast$check$error, "spike probability per bin below 1")
  expect_output(print(fast), "the surrogate check failed: the model needs")
  res <- analyse_neurons(spikes, t_per_bin = 20, control = ctl)
  expect_identical(res$flag_check_failed, c(FALSE, TRUE))
  expect_true(all(is.na(res$error)))
  expect_true(all(is.finite(res$tau) & is.finite(res$rate)))
  expect_identical(res$n_trials, c(30L, 30L))
  expect_identical(res$n_sims[1], 5L)
  expect_true(is.finite(res$surrogate_tau_median[1]) && is.na(res$surrogate_tau_median[2]))
  expect_match(res$check_error[2], "use narrower bins")
  expect_identical(res$usable[2], fast$usable)
})

test_that("each diagnostic of the data is raised alone by the neuron built for it", {
  diagnostics <- c("locked_profile", "rate_variance", "trial_trend", "short_lags")
  cases <- list(
    list(condition = "stationary", rate = 40, bin = 5, control = list(), raised = character()),
    list(condition = "locked", rate = 40, bin = 5, control = list(), raised = "locked_profile"),
    list(condition = "ramp", rate = 40, bin = 5, control = list(), raised = "locked_profile"),
    list(condition = "gain", rate = 40, bin = 5, control = list(offset = TRUE),
         raised = "rate_variance"),
    list(condition = "drift", rate = 40, bin = 5, control = list(offset = TRUE),
         raised = "trial_trend"),
    list(condition = "bursts", rate = 40, bin = 1, control = list(first_lag = 1),
         raised = "short_lags"))
  for (case in cases) {
    s <- simulate_recording(case$condition, tau = 50, rate = case$rate, seed = 31)
    ctl <- do.call(tessaly_control, c(list(n_sims = 0), case$control))
    res <- analyse_neuron(s, t_per_bin = case$bin, control = ctl)
    raised <- diagnostics[vapply(res$flags[diagnostics], isTRUE, logical(1))]
    expect_identical(raised, case$raised, info = case$condition)
    row <- as.data.frame(res)
    expect_identical(unlist(row[paste0("flag_", diagnostics)], use.names = FALSE),
                     diagnostics %in% case$raised, info = case$condition)
  }
})

test_that("a remedied diagnostic is reported but leaves the estimate usable; unremedied it does not", {
  cases <- list(
    list(condition = "locked", control = list(), remedy = "profile", usable = TRUE),
    list(condition = "locked", control = list(remove_profile = FALSE), remedy = NULL, usable = FALSE),
    list(condition = "gain", control = list(), remedy = "offset", usable = TRUE),
    list(condition = "gain", control = list(offset = FALSE), remedy = NULL, usable = FALSE))
  for (case in cases) {
    s <- simulate_recording(case$condition, tau = 50, rate = 40, seed = 32)
    res <- analyse_neuron(s, t_per_bin = 5,
                          control = do.call(tessaly_control, c(list(n_sims = 0), case$control)))
    info <- paste(case$condition, names(case$control))
    expect_identical(res$usable, case$usable, info = info)
    if (!is.null(case$remedy)) {
      expect_true(res$remedy[[case$remedy]], info = info)
      expect_match(grep("^  remedies", capture.output(print(res)), value = TRUE), if (case$remedy == "profile") "profile removed" else "offset",
                   info = info)
      iv <- confint(res)["tau", ]
      expect_true(iv[1] <= 50 && 50 <= iv[2], info = info)
    }
  }
})

test_that("a long single trial gets an interval from a block bootstrap; a short one is flagged", {
  long <- simulate_recording("single", tau = 200, rate = 20, trials = 1, trial_length = 300000, seed = 4)
  res <- analyse_neuron(long, t_per_bin = 5, control = tessaly_control(n_sims = 0, max_lag = 4000))
  iv <- confint(res)["tau", ]
  expect_true(is.finite(iv[1]) && iv[1] < 200 && 200 < iv[2])
  expect_false(res$flags$single_trial)
  expect_match(paste(capture.output(print(res)), collapse = "\n"), "block bootstrap over")
  # fewer segments than min_blocks: no interval
  short <- simulate_recording("single", tau = 200, rate = 20, trials = 1, trial_length = 20000, seed = 4)
  res <- analyse_neuron(short, t_per_bin = 5, control = tessaly_control(n_sims = 0, min_blocks = 20))
  expect_identical(confint(res)["tau", ], c(NA_real_, NA_real_), ignore_attr = TRUE)
  expect_true(res$flags$single_trial)
  expect_false(res$usable)
})

test_that("the trend of the trial means holds whatever the timescale and sees a drift", {
  # 60 trials of 200 bins, each at a level of its own (a timescale far longer
  # than the trial makes the trial means scatter so), with and without a
  # rise over the trial order
  set.seed(5)
  level <- 0.1 * exp(rnorm(60, sd = 0.4))
  trials <- function(lv) list(n_trials = 60L, counts = matrix(rpois(200 * 60, rep(lv, each = 200)), 200, 60))
  rise <- level * (1 + 2 * (0:59) / 59)
  p_flat <- tessaly:::count_trend_test(trials(level))
  expect_gt(p_flat, 0.05)
  expect_lt(tessaly:::count_trend_test(trials(rise)), 1e-4)
  # a scatter of the trial means alone is no trend: the block test's
  # within-trial scatter would call these trials' spread a variance far
  # beyond chance
  p_blocks <- tessaly:::rate_tests(trials(level)$counts, NULL, NULL, profile_block = 10L, trial_block = 50L)
  expect_lt(p_blocks[["variance"]], 1e-6)
  # conditions in runs (first half one, second half another at twice the
  # rate) are no trend: each trial is held against its condition's mean
  runs <- trials(rep(c(0.1, 0.2), each = 30))
  expect_lt(tessaly:::count_trend_test(runs), 1e-4)
  expect_gt(tessaly:::count_trend_test(c(runs, list(condition = rep(c("a", "b"), each = 30)))), 0.01)
  # unobserved bins do not count: trials cut short at a rate of their own
  # keep the trend of their observed bins
  cut <- trials(rise)
  cut$mask <- matrix(1, 200, 60)
  cut$mask[101:200, seq(2, 60, 2)] <- 0
  cut$counts[cut$mask == 0] <- 0
  expect_lt(tessaly:::count_trend_test(cut), 1e-4)
  expect_true(is.na(tessaly:::count_trend_test(list(n_trials = 3L, counts = matrix(1, 10, 3)))))
})

test_that("a drift with a timescale too long for the block tests is flagged and remedied", {
  s <- simulate_recording("drift", tau = 150, rate = 40, seed = 33)
  res <- analyse_neuron(s, t_per_bin = 5, control = tessaly_control(n_sims = 0, offset = FALSE))
  # the block test cannot run (ten timescales exceed half a trial)
  expect_true(is.na(res$tests[["trend"]]))
  expect_lt(res$tests[["count_trend"]], 0.001)
  expect_true(res$flags$trial_trend)
  expect_false(res$usable)
  auto <- analyse_neuron(s, t_per_bin = 5, control = tessaly_control(n_sims = 0))
  expect_true(auto$remedy$offset)
  expect_true(auto$usable)
})
