# How soon long steps (native, and vectorised steps of the R layer) stop after SIGINT (R's interrupt, as Ctrl-C
# sends it): each step runs in a child R process, the interrupt is sent 1.5 s
# into the step, and the child notes when the step returned to R. The tests
# check that these steps stop and leave the record usable; this measures how
# fast.
#
#   Rscript bench/interrupt.R [RUNS [STEP ...]]   (./run bench interrupt: 3 runs each,
#                                                  every step)
#
# Prints one line: workload=interrupt and, per step, the longest and the
# shortest time from the signal to the step's return, in seconds.

runs <- suppressWarnings(as.integer(commandArgs(trailingOnly = TRUE)[1]))
if (is.na(runs)) runs <- 3L
`%||%` <- function(a, b) if (is.null(a)) b else a

record <- c(
  "n <- new(neuron, 1L, 'r', '', '', '', '', '', '', FALSE, 'bin', 'Hz', 'spike', 2, 1000)",
  "set.seed(1)",
  "n$load_trial_data_R(matrix(rbinom(20 * 8200, 1, 0.1), 8200, 20))")
steps <- list(
  # the lagged kernel on counts (off its fast path for spike indicators) over
  # a window of 100,000 lags: minutes
  autocorr = c(
    "n <- new(neuron, 1L, 'r', '', '', '', '', '', '', FALSE, 'bin', 'Hz', 'spike', 1, 1000)",
    "set.seed(1); n$load_trial_data_R(matrix(rpois(4e6, 0.1), 4e5, 10))",
    "go()",
    "r <- tryCatch({n$compute_autocorrelation('sum', 100000L, FALSE); 'finished'},",
    "  interrupt = function(e) 'interrupted')"),
  # the positive-definite repair of a 2,000 x 2,000 indefinite matrix: over a
  # minute, each eigen decomposition several seconds
  repair = c(
    "k <- 1:1999; x <- stats::toeplitz(c(1e-3, 0.95^k * cos(k / 3)))",
    "go()",
    "r <- tryCatch({tessaly:::makePositiveDefinite_test(x, TRUE, TRUE, TRUE); 'finished'},",
    "  interrupt = function(e) 'interrupted')"),
  # the unit-diagonal factor of a 4,000-bin lag window: two Cholesky
  # factorisations of 4,000 x 4,000 matrices
  factor4000 = c(
    record,
    "go()",
    "r <- tryCatch({n$estimate_autocorr_params(20L, 0L, 4000L, 'sum', 0.02, 5, 1e-7,",
    "  500L, TRUE, FALSE, 1); 'finished'}, interrupt = function(e) 'interrupted')"),
  # Long vectorised steps of the R layer. A bootstrap of 5,000 resamples
  # over a 2,000-lag window (lagged products and fits of every resample)
  bootstrap = c(
    "set.seed(1); d <- tessaly:::lag_data(matrix(rbinom(100 * 4001, 1, 0.03), 4001, 100), 2000L)",
    "ctl <- tessaly_control(n_boot = 5000L, n_sims = 0L, window = 'longest')",
    "go()",
    "r <- tryCatch({tessaly:::estimate_decay(d, ctl, 1L); 'finished'},",
    "  interrupt = function(e) 'interrupted')"),
  # surrogate draws: 10 surrogates of 10,000 trials of 2,000 bins
  surrogates = c(
    "rho <- dg_latent_correlation(0.03, 0.3 * 0.03 * 0.97 * exp(-(1:1999) / 50))",
    "go()",
    "r <- tryCatch({simulate_dg_counts(0.03, rho, 2000, 10000, n_sims = 10, seed = 1); 'finished'},",
    "  interrupt = function(e) 'interrupted')"),
  # the whole default analysis (without surrogates) of 20 trials of 60 s at
  # 1 ms bins with 3,000 resamples: a 10,000-lag window, so each step of the
  # bootstrap and of the flags works on 3,000 x 10,000 matrices. Sent at
  # several delays to land in each of its steps (see `delays` below).
  long_trials = c(
    "sp <- simulate_ou_neuron(tau = 50, rate = 10, trials = 20L, trial_length = 60000, seed = 1)",
    "go()",
    "r <- tryCatch({analyse_neuron(sp, t_per_bin = 1, control = tessaly_control(n_boot = 3000, n_sims = 0)); 'finished'},",
    "  interrupt = function(e) 'interrupted')"),
  # per-trial lagged sums of 10,000 trials of 2,000 bins of values that are
  # not counts (by transforms), over 1,000 lags, three times
  lag_sums = c(
    "set.seed(1); x <- matrix(rnorm(2e7), 2000, 10000)",
    "go()",
    "r <- tryCatch({for (i in 1:3) tessaly:::trial_lag_sums(x, 1000L, whole = FALSE); 'finished'},",
    "  interrupt = function(e) 'interrupted')"))

# When the signal is sent, in seconds after the step starts: 1.5 s, or for
# a step of several stages a spread of delays (each run one of them) so that
# the signal lands in each stage.
delays <- list(long_trials = seq(0.4, 4.8, by = 0.4))

# Seconds from the signal to the step's return: NA when the step finished
# before the signal (left out of the figures), Inf when it did not stop
# within a minute.
latency <- function(lines, delay = 1.5) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, c("pid", "out"))
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessaly)",
    "args <- commandArgs(TRUE)",
    "go <- function() writeLines(as.character(Sys.getpid()), args[1])",
    lines,
    "writeLines(c(r, format(as.numeric(Sys.time()), digits = 15)), args[2])"), child)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(child), shQuote(files)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  wait_for <- function(f) {
    waited <- 0
    while (!file.exists(f) && waited < 60) { Sys.sleep(0.02); waited <- waited + 0.02 }
    file.exists(f)
  }
  if (!wait_for(files[1])) return(NA_real_)
  Sys.sleep(delay)
  pid <- as.integer(readLines(files[1]))
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  if (!wait_for(files[2])) {
    tools::pskill(pid, tools::SIGKILL)
    return(Inf)
  }
  Sys.sleep(0.1)
  out <- readLines(files[2])
  if (out[1] != "interrupted") return(NA_real_)
  as.numeric(out[2]) - sent
}

only <- commandArgs(trailingOnly = TRUE)[-1]
if (length(only)) steps <- steps[only]
res <- vapply(names(steps), function(nm) {
  d <- delays[[nm]] %||% rep(1.5, runs)
  s <- vapply(d, function(delay) latency(steps[[nm]], delay), 1)
  c(max = max(s, na.rm = TRUE), min = min(s, na.rm = TRUE))
}, c(max = 0, min = 0))
cat("workload=interrupt",
    sprintf("%s_max_s=%.3f %s_min_s=%.3f", colnames(res), res["max", ], colnames(res), res["min", ]),
    "\n")
