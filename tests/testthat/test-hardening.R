# Malformed and extreme inputs: refused with a clear error before anything
# is allocated or stored, never a crash, a silent NaN or a half-written record.

spiking_neuron <- function(t_per_bin = 5) {
  n <- make_neuron(t_per_bin = t_per_bin)
  set.seed(3)
  raster <- cbind(time = sort(runif(600, 0, 1000)), trial = rep(1:6, 100))
  n$load_spike_raster_R(raster, 0L, 0L)
  n
}

# Everything a record reports to R, for before/after comparisons.
snapshot <- function(n) {
  list(trial = n$fetch_trial_data_R(), raster = n$fetch_spike_raster_R(),
       lambda = n$fetch_lambda(), autocorr = n$fetch_autocorr_R(),
       edf = n$fetch_autocorr_edf_R(), sigma = n$fetch_sigma_gauss_R(),
       pars = n$fetch_EDF_parameters())
}

test_that("a record without its 14 arguments is refused, not made", {
  expect_error(new(neuron), "no valid constructor available for the argument list")
})

test_that("the constructor refuses bins and sample rates that are no numbers", {
  cases <- data.frame(
    t_per_bin = c(NaN, Inf, -1, 5, 5, 5),
    sample_rate = c(1000, 1000, 1000, NaN, -Inf, -1),
    arg = c(rep("t_per_bin", 3), rep("sample_rate", 3)))
  for (i in seq_len(nrow(cases))) {
    expect_error(new(neuron, 1L, "r", "", "", "", "", "", "", FALSE, "ms", "Hz",
                     "spike", cases$t_per_bin[i], cases$sample_rate[i]),
                 paste0("^", cases$arg[i], " must be"), info = i)
  }
  # NA is the sample rate nobody knows
  n <- new(neuron, 1L, "r", "", "", "", "", "", "", FALSE, "ms", "Hz", "spike",
           5, NA_real_)
  expect_true(is.na(n$fetch_id_data()$sample_rate))
})

test_that("NA flags, NA or out-of-range integers and bad seeds are refused", {
  n <- spiking_neuron()
  calls <- list(
    raw = function() n$compute_autocorrelation("sum", 100L, NA),
    max_lag = function() n$compute_autocorrelation("sum", NA_integer_, FALSE),
    max_lag = function() n$compute_autocorrelation("sum", 2^31, FALSE),
    min_trial_length = function() n$load_spike_raster_R(
      cbind(time = 1:3, trial = 1), NA_integer_, 0L),
    verbose = function() n$dg_parameters(FALSE, NA),
    sim = function() new(neuron, 1L, "r", "", "", "", "", "", "", NA, "ms", "Hz",
                         "spike", 5, 1000),
    edf_maxeval = function() n$set_edf_termination(1e-7, NA_integer_))
  for (i in seq_along(calls)) {
    expect_error(calls[[i]](), paste0("^", names(calls)[i], " must be"), info = i)
  }
  n$compute_autocorrelation("sum", 100L, FALSE)
  n$fit_autocorrelation()
  est <- function(seed) n$estimate_autocorr_params(6L, 1L, 100L, "sum", 0.1, 10,
                                                   1e-7, 500L, FALSE, FALSE, seed)
  for (seed in list(-1, NA, NaN, 2^32, 1.5, Inf)) {
    expect_error(est(seed), "^seed must be a whole number", info = format(seed))
  }
  expect_identical(est(2^32 - 1), est(4294967295))
  expect_error(tessaly:::dg_mvn_draw_cholesky_test(diag(2), 2L, -1), "^seed must")
})

test_that("the bivariate upper tail reads opposite signs of tiny thresholds", {
  # the product of the thresholds underflows to 0; the value is the limit at 0
  for (hk in list(c(-1e-170, 1e-170), c(1e-170, -1e-170), c(-1e-200, 1e-300))) {
    expect_equal(tessaly:::bvn_cdf_uppertail_test(hk[1], hk[2], 0.5), 1 / 3,
                 tolerance = 1e-12, info = format(hk))
  }
})

test_that("refusals leave the record as it was", {
  n <- spiking_neuron()
  n$compute_autocorrelation("sum", 100L, FALSE)
  n$fit_autocorrelation()
  n$dg_parameters(FALSE, FALSE)
  before <- snapshot(n)
  refusals <- list(
    "zero or negative duration" = function()
      n$load_spike_raster_R(cbind(time = c(5, 5), trial = c(1, 1)), 0L, 0L),
    "tessaly.max_bytes" = function()
      n$load_spike_raster_R(cbind(time = c(0, 2e9), trial = c(1, 100)), 0L, 0L),
    "whole spike" = function() n$load_trial_data_R(matrix(0.5, 10, 2)),
    "must be a whole number" = function() n$compute_autocorrelation("sum", NA, FALSE),
    "no spikes" = function() {
      silent <- make_neuron(t_per_bin = 5)
      silent$load_trial_data_R(matrix(0, 100, 3))
      n$compute_crosscorrelation_R(silent, "sum", 50L, FALSE, FALSE)
    },
    "not finite" = function() {
      n$set_edf_initials(0.1, 1e308)
      on.exit(n$set_edf_initials(0.1, 10))
      n$fit_autocorrelation()
    },
    "surrogates" = function() n$estimate_autocorr_params(
      6L, .Machine$integer.max, 100L, "sum", 0.1, 10, 1e-7, 500L, FALSE, FALSE, 1))
  for (what in names(refusals)) {
    expect_error(refusals[[what]](), what, info = what)
    expect_identical(snapshot(n), before, info = what)
  }
})

test_that("a refused estimation on an unfitted neuron keeps its fit options", {
  # refusals of the arguments come before the settings are stored: a later
  # fit still starts from the neuron's own options
  n <- spiking_neuron()
  n$compute_autocorrelation("sum", 100L, FALSE)
  n$fit_autocorrelation()
  expected <- n$fetch_EDF_parameters()
  fresh <- spiking_neuron()
  expect_error(fresh$estimate_autocorr_params(6L, 2L, 100L, "sum", 5, 200, 1e-3,
                                              3L, FALSE, FALSE, -1), "seed")
  fresh$compute_autocorrelation("sum", 100L, FALSE)
  fresh$fit_autocorrelation()
  expect_identical(fresh$fetch_EDF_parameters(), expected)
})

test_that("a neuron without spikes has no correlations to compute", {
  silent <- make_neuron(t_per_bin = 5)
  silent$load_trial_data_R(matrix(0, 100, 3))
  expect_error(silent$compute_autocorrelation("sum", 50L, FALSE),
               "neuron 1, rec1: .*no spikes")
  expect_error(silent$compute_crosscorrelation_R(silent, "sum", 50L, FALSE, FALSE),
               "no spikes")
})

test_that("requests above the memory limit are refused with their size and cause", {
  n <- make_neuron(t_per_bin = 5)
  expect_error(n$load_spike_raster_R(cbind(time = c(1, 3e8), trial = 1), 0L, 0L),
               "needs 2.4 GB.*a spike at 3e\\+08 ms in a trial: are times in ms relative to the trial start")
  # the limit is an option; under it, a small raster asks too much
  withr_limit <- function(bytes, code) {
    old <- options(tessaly.max_bytes = bytes)
    on.exit(options(old))
    code
  }
  raster <- cbind(time = c(1, 100), trial = c(1, 1000))
  expect_error(withr_limit(1e5, n$load_spike_raster_R(raster, 0L, 0L)),
               "\\(100 rows x 1000 trials\\) needs 800000 bytes.*are trials numbered from 1")
  expect_silent(withr_limit(1e6, n$load_spike_raster_R(raster, 0L, 0L)))
  expect_error(withr_limit(1e5, n$load_trial_data_R(matrix(100, 100, 10))),
               "A spike raster of 100000 spikes needs 1.6 MB")
  expect_error(tessaly:::dg_mvn_draw_cholesky_test(diag(2), 1e9, 1), "needs 32.0 GB")
  expect_error(simulate_ou_neuron(50, rate = 1e9, trials = 10), "needs .* GB")
  expect_error(simulate_renewal_neuron(rate = 30, trials = 10, trial_length = 1e9), "needs .* GB")
  expect_error(validate_timescales(tau = 20, trials = 1e9), "needs .* GB")
  # surrogates and resamples: refused before R allocates (or, where memory
  # is overcommitted, fills) gigabytes
  rho <- 0.3 * exp(-(1:20) / 5)
  expect_error(simulate_dg_counts(0.1, rho, n_bins = 100, n_trials = 3, n_sims = 1e9),
               "Simulating 1000000000 surrogates of 3 trials of 100 bins needs 1264.0 GB.*are n_sims")
  expect_error(simulate_dg_counts(0.1, rho, n_bins = 1e9, n_trials = 3), "needs .* GB")
  model <- list(p = 0.1, A = 0.03, tau = 10)
  ratio <- function(x) 1
  expect_error(surrogate_check(model, n_bins = 200, n_trials = 5, analyse = ratio,
                               n_sims = .Machine$integer.max), "surrogate check .* needs .* GB")
  expect_error(surrogate_check(model, n_bins = 1e9, n_trials = 5, analyse = ratio), "needs .* GB")
  spikes <- simulate_ou_neuron(tau = 20, rate = 40, trials = 20, trial_length = 1000, seed = 1)
  expect_error(analyse_neuron(spikes, t_per_bin = 2, control = tessaly_control(n_boot = 1e9, n_sims = 0)),
               "A bootstrap of 1000000000 resamples of 20 trials needs .* GB.*is n_boot")
})

# Runs `lines` in a child R process that writes its pid to `args[1]` and
# then, after a step that runs for several seconds, its results to `args[2]`;
# sends SIGINT 1.5 s after the pid appears and returns the results ("busy",
# and the child killed, when there are none a minute after the interrupt).
interrupt_child <- function(lines) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, c("pid", "out"))
  child <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "library(tessaly)", "args <- commandArgs(TRUE)", lines), child)
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", shQuote(child), shQuote(files)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  waited <- 0
  while (!file.exists(files[1]) && waited < 60) { Sys.sleep(0.1); waited <- waited + 0.1 }
  Sys.sleep(1.5)
  pid <- as.integer(readLines(files[1]))
  tools::pskill(pid, tools::SIGINT)
  waited <- 0
  while (!file.exists(files[2]) && waited < 60) { Sys.sleep(0.1); waited <- waited + 0.1 }
  Sys.sleep(0.2)
  if (!file.exists(files[2])) {
    tools::pskill(pid, tools::SIGKILL)
    return("busy")
  }
  readLines(files[2])
}

# How soon these steps stop after the interrupt is measured by
# `./run bench interrupt` (bench/interrupt.R), not asserted here.
test_that("a long native step stops on SIGINT, and the record still works", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("TESSALY_MEMCHECK")), "no child processes under valgrind")
  out <- interrupt_child(c(
    "n <- new(neuron, 1L, 'r', '', '', '', '', '', '', FALSE, 'bin', 'Hz', 'spike', 1, 1000)",
    # counts up to 2 or 3 per bin keep the lagged kernel off its fast path for
    # 0/1 spike indicators, so the step runs for minutes
    "set.seed(1); n$load_trial_data_R(matrix(rpois(4e6, 0.1), 4e5, 10))",
    "writeLines(as.character(Sys.getpid()), args[1])",
    "r <- tryCatch({n$compute_autocorrelation('sum', 100000L, FALSE); 'finished'},",
    "  interrupt = function(e) 'interrupted')",
    "n$compute_autocorrelation('sum', 20L, FALSE)",
    "writeLines(c(r, length(n$fetch_autocorr_R())), args[2])"))
  expect_identical(out, c("interrupted", "20"))
})

test_that("a long bootstrap of the R layer stops on SIGINT, and the next analysis is unchanged", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("TESSALY_MEMCHECK")), "no child processes under valgrind")
  # 8,000 resamples over a 2,000-lag window: tens of seconds of products
  # and fits; afterwards a small analysis in the same session
  small <- paste("analyse_neuron(simulate_ou_neuron(tau = 10, rate = 40, trials = 20, trial_length = 500, seed = 1),",
                 "t_per_bin = 1, control = tessaly_control(n_boot = 20L, n_sims = 0L))$estimate$tau")
  out <- interrupt_child(c(
    "set.seed(1); d <- tessaly:::lag_data(matrix(rbinom(100 * 4001, 1, 0.03), 4001, 100), 2000L)",
    "ctl <- tessaly_control(n_boot = 8000L, n_sims = 0L, window = 'longest')",
    "writeLines(as.character(Sys.getpid()), args[1])",
    "r <- tryCatch({tessaly:::estimate_decay(d, ctl, 1L); 'finished'},",
    "  interrupt = function(e) 'interrupted')",
    sprintf("tau <- %s", small),
    "writeLines(c(r, format(tau, digits = 15)), args[2])"))
  expect_identical(out, c("interrupted", format(eval(str2lang(small)), digits = 15)))
})

test_that("the latent factor's long factorisations stop on SIGINT and leave the record usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("TESSALY_MEMCHECK")), "no child processes under valgrind")
  record <- c(
    "n <- new(neuron, 1L, 'r', '', '', '', '', '', '', FALSE, 'bin', 'Hz', 'spike', 2, 1000)",
    "set.seed(1)",
    "n$load_trial_data_R(matrix(rbinom(20 * 8200, 1, 0.1), 8200, 20))",
    "seen <- function() list(n$fetch_autocorr_R(), n$fetch_autocorr_edf_R(),",
    "  n$fetch_sigma_gauss_R(), n$fetch_EDF_parameters(), n$fetch_lambda())",
    "before <- seen()")
  report <- c(
    # untouched by the repair; the pipeline has stored its steps before the
    # factor, as it does when the factor fails
    "same <- identical(seen(), before)",
    "sigma <- length(n$fetch_sigma_gauss_R())",
    "n$compute_autocorrelation('sum', 20L, FALSE)",
    "p <- tessaly:::makePositiveDefinite_test(stats::toeplitz(c(0, .9, .9, -.9)), TRUE, TRUE, TRUE)",
    "writeLines(c(r, same, sigma,",
    "  length(n$fetch_autocorr_R()), all(diag(p) == 1)), args[2])")
  steps <- list(
    # the iteration on a 2,000 x 2,000 indefinite matrix: over a minute,
    # each eigen decomposition several seconds
    repair = c(
      "k <- 1:1999; x <- stats::toeplitz(c(1e-3, 0.95^k * cos(k / 3)))",
      "writeLines(as.character(Sys.getpid()), args[1])",
      "r <- tryCatch({tessaly:::makePositiveDefinite_test(x, TRUE, TRUE, TRUE); 'finished'},",
      "  interrupt = function(e) 'interrupted')"),
    # the unit-diagonal factor of a 4,000-bin lag window: two Cholesky
    # factorisations of 4,000 x 4,000 matrices, about 1 s each
    shortcut = c(
      "writeLines(as.character(Sys.getpid()), args[1])",
      "r <- tryCatch({n$estimate_autocorr_params(20L, 0L, 4000L, 'sum', 0.02, 5, 1e-7,",
      "  500L, TRUE, FALSE, 1); 'finished'}, interrupt = function(e) 'interrupted')"))
  expected <- list(repair = c("TRUE", "0"), shortcut = c("FALSE", "4000"))
  for (step in names(steps)) {
    out <- interrupt_child(c(record, steps[[step]], report))
    expect_identical(out, c("interrupted", expected[[step]], "20", "TRUE"), label = step)
  }
})

test_that("long recordings and many trials give a result or a refusal naming the size", {
  poisson <- function(trials, trial_length, rate, seed = 1) {
    withr_seed(seed, {
      n <- stats::rpois(trials, rate * trial_length / 1000)
      data.frame(time = round(stats::runif(sum(n), 0, trial_length), 1),
                 trial = rep(seq_len(trials), n))
    })
  }
  quick <- tessaly_control(n_boot = 0, n_sims = 0)
  # windows times spikes beyond 2^31: results
  ones <- autocovariance(matrix(1, 1e5, 25), max_lag = 1000)
  expect_identical(ones$excess, rep(0, 1001))
  # one trial of 1,000 s at 50 Hz: 50,000 spikes in a trial, 10^5 lags of 5 ms
  long <- analyse_neuron(poisson(1, 1e6, 50), t_per_bin = 5, control = quick)
  expect_gt(long$data$n_bins, 1.99e5)
  expect_true(is.finite(long$estimate$tau))

  # trials times rows beyond 2^31, or beyond the memory limit: refusals
  sp <- poisson(10, 2000, 20)
  refusals <- list(
    list(quote(analyse_neuron(sp, trials = 1e6, control = quick)),
         "1,000,000 trials of 1,9.. ms .* needs [0-9.]+ GB"),
    list(quote(analyse_neuron(sp, trials = 1e6, trial_length = 1e6, control = quick)),
         "1,000,000 trials of 1,000,000 ms .* needs 16000.0 GB"),
    list(quote(analyse_neurons(cbind(neuron = rep(1:2, length.out = nrow(sp)), sp), trials = 1e6, trial_length = 2000)),
         "1,000,000 trials of 2,000 ms"),
    list(quote(analyse_neuron(transform(poisson(1100, 2000, 20), time = time * 1000),
                              unit_time = "us", control = quick)),
         "1,100 trials of 1,99.,... us .* needs 35.. GB"),
    list(quote(analyse_neuron(transform(sp, trial = trial * 1e5), control = quick)),
         "1,000,000 trials .* needs"))
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], class = "tessaly_too_large")
  }
  # lag sums under a lowered limit, by either method
  old <- options(tessaly.max_bytes = 2e5)
  on.exit(options(old))
  x <- matrix(stats::rpois(2000 * 20, 0.05), 2000)
  for (method in c("fft", "pairs")) {
    expect_error(tessaly:::trial_lag_sums(x, 1000, method = method),
                 "Lagged sums of 20 trials of 2,000 bins over 1,000 lags needs .*max_lag",
                 class = "tessaly_too_large")
  }
})

# Evaluates `code` with the namespace's block sizes set as given.
with_block_sizes <- function(code, ...) {
  ns <- asNamespace("tessaly")
  sizes <- list(...)
  old <- mget(names(sizes), envir = ns)
  set <- function(values) for (nm in names(values)) {
    unlockBinding(nm, ns)
    assign(nm, values[[nm]], envir = ns)
    lockBinding(nm, ns)
  }
  set(sizes)
  on.exit(set(old))
  force(code)
}

test_that("lag sums in blocks of trials equal those of one block", {
  set.seed(5)
  x <- matrix(stats::rpois(300 * 9, 0.8), 300)
  whole <- tessaly:::fft_lag_sums(x, 40, stats::nextn(340), pooled = FALSE)
  pooled <- tessaly:::fft_lag_sums(x, 40, stats::nextn(340), pooled = TRUE)
  # blocks of 4 trials, and a last one of 1
  with_block_sizes(lag_block_cells = 700, lag_work_cells = 700, code = {
    expect_identical(tessaly:::trial_lag_sums(x, 40, method = "fft"), whole)
    expect_identical(tessaly:::trial_lag_sums(x, 40, pooled = TRUE, method = "fft"), pooled)
  })
  expect_identical(whole, tessaly:::trial_lag_sums(x, 40, method = "pairs"))
})

test_that("per-trial lag data read a few trials at a time are those of the whole matrix", {
  set.seed(6)
  ns <- asNamespace("tessaly")
  # Sums of values that are not counts depend on which trials share a
  # transform: trials pair as (1, 2), (3, 4), ... and a last odd trial is
  # transformed alone only when it is alone in a block of `lag_block_cells`
  # (9 trials with blocks of 8: alone; 11 trials: paired with zeros), also
  # when the per-trial sums run in blocks of 2.
  for (N in c(9, 11)) {
    v <- matrix(stats::rpois(300 * N, 0.8), 300) * 0.37 - 0.01
    ref <- with_block_sizes(lag_block_cells = 1500, code = ns$trial_lag_sums(v, 40, whole = FALSE))
    small <- with_block_sizes(lag_block_cells = 1500, lag_work_cells = 700,
                              code = ns$trial_lag_sums(v, 40, whole = FALSE))
    expect_identical(small, ref, info = N)
  }
  # The analysis's lag data, from blocks of 3 trials of 300 bins (and 23
  # lags of observed pairs): counts, the residuals of a locked profile (per
  # condition, a condition missing, bins not observed), their pooled sums,
  # and trials of 30 to 300 bins observed in one piece.
  counts <- matrix(stats::rpois(300 * 13, 0.5), 300)
  mask <- (matrix(stats::runif(300 * 13), 300) > 0.1) + 0
  piece <- outer(1:300, seq(30, 300, length.out = 13), "<=") + 0
  cond <- c(rep(c("a", "b"), 6), NA)
  on <- list(remove_profile = TRUE)
  off <- list(remove_profile = FALSE)
  cases <- list(
    counts        = list(counts, NULL, NULL, off, FALSE),
    counts_mask   = list(counts * mask, mask, NULL, off, FALSE),
    unequal       = list(counts * piece, piece, NULL, off, FALSE),
    residuals     = list(counts, NULL, NULL, on, FALSE),
    by_condition  = list(counts, NULL, cond, on, FALSE),
    masked        = list(counts * mask, mask, cond, on, FALSE),
    masked_pooled = list(counts * mask, mask, cond, on, TRUE))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    lag <- function() ns$lag_input(a[[1]], 60L, a[[2]], a[[3]], a[[4]], pooled = a[[5]])
    whole <- lag()
    blocks <- with_block_sizes(trial_block_cells = 900, lag_work_cells = 1000, code = lag())
    expect_identical(blocks, whole, info = nm)
    blocks <- with_block_sizes(trial_block_cells = 300, code = lag())
    expect_identical(blocks, whole, info = nm)
    # a trial of L bins observed in one piece has max(L - k, 0) pairs at lag k
    if (nm == "unequal") expect_identical(whole$pairs, pmax(outer(colSums(piece), 0:60, "-"), 0))
  }
  # the residuals of any trials are those columns of the whole residuals
  r <- ns$remove_locked_profile(counts * mask, mask, cond)
  cols <- c(13, 2, 5, 6)
  expect_identical(ns$locked_residuals(counts * mask, mask, cond)$get(cols), r[, cols])
  # the coincidences of the counts at the first lags
  expect_identical(with_block_sizes(trial_block_cells = 900, code = ns$count_lag_sums(counts, 1:3)),
                   ns$count_lag_sums(counts, 1:3))
  expect_identical(ns$count_lag_sums(counts, 1:3),
                   vapply(1:3, function(k) sum(counts[1:(300 - k), ] * counts[(1 + k):300, ]), numeric(1)))
})
