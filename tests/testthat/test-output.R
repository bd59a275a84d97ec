# What users read: printed results and summaries, the compiled pipeline's
# print and the command-line script's output and error messages, kept as
# snapshots so that any change to them is seen in review.

# Figures that come from fits (and their bootstrap resamples) may differ
# between machines and linear algebra libraries in their last digits, and
# a resample at the edge of its search may move a quantile more: they are
# masked, as are all decimals. The counts of the data and settings and every
# word are kept; the coefficient tables keep their rows, not their spacing.
mask_fitted <- function(lines) {
  num <- "[0-9][0-9,]*(\\.[0-9]+)?(e[-+]?[0-9]+)?"
  table <- grepl("^ *(tau|A|tau_fast|A_fast|tau_slow|A_slow)( +([0-9.,]+|NA))+ *$", lines)
  lines <- gsub("[0-9][0-9,]*\\.[0-9]+(e[-+]?[0-9]+)?", "<x>", lines)
  lines[!table] <- gsub(paste0("(interval |to |tau +|fast +|slow +|window |\\()", num), "\\1<x>",
                        lines[!table])
  lines[table] <- gsub(" +", " ", gsub(num, "<x>", lines[table]))
  lines
}

# Small seeded results, one per kind of print: one timescale with a model
# check, two timescales, no estimate, a remedied neuron, a single long
# trial with a block bootstrap and a neuron analysed without a bootstrap.
output_results <- local({
  kept <- NULL
  function() {
    if (is.null(kept)) kept <<- make_output_results()
    kept
  }
})

make_output_results <- function() {
  ctl <- function(...) tessaly_control(n_boot = 40, n_sims = 0, ...)
  list(
    one = analyse_neuron(simulate_ou_neuron(tau = 20, rate = 30, trials = 30, trial_length = 1000, seed = 1),
                         id = 7, recording = "rec A", t_per_bin = 2, seed = 3,
                         control = tessaly_control(n_boot = 40, n_sims = 19, model = "one")),
    two = analyse_neuron(simulate_ou_neuron(tau = c(3, 60), rate = 40, trials = 60, trial_length = 1000, seed = 2),
                         seed = 3, control = ctl(model = "two")),
    none = tessaly:::plain_estimate(est = list(tau = NA_real_, boot = NULL)),
    remedied = analyse_neuron(simulate_recording("locked", tau = 30, rate = 20, trials = 40,
                                                 trial_length = 1000, seed = 4),
                              t_per_bin = 2, seed = 3, control = ctl()),
    block = analyse_neuron(simulate_ou_neuron(tau = 20, rate = 30, trials = 1, trial_length = 30000, seed = 5),
                           t_per_bin = 2, seed = 3, control = ctl()),
    no_boot = analyse_neuron(simulate_ou_neuron(tau = 20, rate = 30, trials = 30, trial_length = 1000, seed = 1),
                             t_per_bin = 2, seed = 3, control = tessaly_control(n_boot = 0, n_sims = 0)))
}

test_that("print and summary of the default result read as they did", {
  skip_across_valgrind()
  res <- output_results()
  # the fixtures are the kinds they stand for
  expect_identical(res$two$estimate$model, "two")
  expect_false(is.finite(res$none$estimate$tau))
  expect_true(res$remedied$remedy$profile)
  expect_false(is.null(res$block$remedy$blocks))
  expect_null(res$no_boot$boot)
  for (kind in names(res)) {
    expect_snapshot(print(res[[kind]]), transform = mask_fitted)
    expect_snapshot(print(summary(res[[kind]])), transform = mask_fitted)
  }
})

test_that("the compiled pipeline's print reads as it did", {
  skip_across_valgrind()
  x <- simulate_ou_neuron(tau = 20, rate = 30, trials = 30, trial_length = 1000, seed = 1)
  res <- estimate_timescale(neuron_from_spikes(x, t_per_bin = 5), n_sims = 3,
                            max_lag = 200, seed = 1)
  expect_snapshot(print(res), transform = mask_fitted)
})

test_that("every text of a result says where its intervals come from", {
  skip_across_valgrind()
  res <- output_results()
  cases <- list(
    # kind, `interval` column, in print, in summary, in neither
    list("one", "percentile, trial bootstrap",
         "90% interval .* \\(percentile interval from a trial bootstrap of 40 resamples, seed 3\\)",
         c("with 90% trial-bootstrap intervals", "Intervals: percentile; trial bootstrap of 40 resamples, seed 3"),
         "block"),
    list("two", "robust, trial bootstrap",
         "tau slow .*\\(robust interval from a trial bootstrap of 40 resamples, seed 3\\)",
         "Intervals: robust for the timescales, percentile for the amplitudes; trial bootstrap of 40 resamples",
         "block"),
    list("block", "percentile, block bootstrap",
         "\\(percentile interval from a block bootstrap of 40 resamples, seed 3\\)",
         c("with 90% block-bootstrap intervals", "Intervals: percentile; block bootstrap of 40 resamples"),
         "trial.bootstrap"),
    list("no_boot", "none", "tau .* ms, no interval \\(no bootstrap: n_boot = 0\\)",
         c("One timescale, without intervals", "Intervals: none \\(no bootstrap: n_boot = 0\\)"),
         c("resample", "lower", "bootstrap interval")))
  for (case in cases) {
    x <- res[[case[[1]]]]
    printed <- paste(capture.output(print(x)), collapse = "\n")
    summarised <- paste(capture.output(print(summary(x))), collapse = "\n")
    expect_identical(as.data.frame(x)$interval, case[[2]], info = case[[1]])
    expect_identical(glance(x)$interval, case[[2]], info = case[[1]])
    expect_match(printed, case[[3]], info = case[[1]])
    for (pattern in case[[4]]) expect_match(summarised, pattern, info = case[[1]])
    for (pattern in case[[5]]) {
      expect_no_match(printed, pattern, info = case[[1]])
      expect_no_match(summarised, pattern, info = case[[1]])
    }
  }
  # the number of resamples is the number drawn, not the setting
  expect_identical(glance(res$no_boot)$n_boot, 0L)
  expect_identical(as.data.frame(res$block)$n_boot, 40L)
  # one trial is one trial
  expect_match(grep("^  data", capture.output(print(res$block)), value = TRUE), "data +1 trial of ")
})
