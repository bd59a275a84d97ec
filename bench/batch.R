# A batch of neurons of the first workload (100 trials of 2 s at 30
# spikes/s, timescale 50 ms, 1 ms bins, the full default analysis) through
# analyse_neurons() on 1, 2, 4 and 8 workers of a multisession plan, three
# lines per number of workers k:
#   mode=started  the plan's workers started inside the timing (worker start
#                 and package load count), as a script that sets its plan
#                 and runs one batch;
#   mode=running  (k > 1) the plan set before the timing, as in a user's session
#                 after `plan()` (the workers' package load still counts:
#                 a started worker has not loaded it);
#   mode=ceiling  (k > 1) the same neurons in k independent R processes, no runner
#                 and no `future`, each analysing every k-th neuron with
#                 analyse_neuron() (times from after its package load): what
#                 k analyses at once get from this machine's cores.
# Efficiency at k workers is the one-worker time (mode=started) over k times
# the k-worker time; for the ceiling, the one-worker time over the analyses'
# summed time in the k processes (k equally fast cores give 1). Each line
# carries the machine's load average before it (other processes compete for
# the cores), and for the batch the seconds from its start to its first
# future sent (`first_task_s`: the plan's start, the session's set-up and
# the workers' package load, side by side) and to its last (`last_task_s`:
# what follows is the tail, the last neurons running while the other
# workers have nothing left).
#   Rscript bench/batch.R [neurons] [workers...]
suppressMessages(library(tessaly))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n_neurons <- if (length(args)) args[1] else 200L
plans <- if (length(args) > 1L) args[-1] else c(1L, 2L, 4L, 8L)

neuron_spikes <- function(i) {
  simulate_ou_neuron(tau = 50, rate = 30, trials = 100, trial_length = 2000, seed = i)
}
# n_neurons neurons: the spike table with a neuron column, each neuron its
# own seed's spikes
spikes <- do.call(rbind, lapply(seq_len(n_neurons), function(i) cbind(neuron = i, neuron_spikes(i))))
load <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

# k independent R processes, process j analysing neurons j, j + k, ...;
# returns each process's seconds spent analysing.
independent <- function(k) {
  dir <- tempfile("batch-ceiling")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "share.R")
  writeLines(c(
    "suppressMessages(library(tessaly))",
    "a <- as.integer(commandArgs(TRUE)[1:2])",
    "ids <- seq(a[1], a[2], by = as.integer(commandArgs(TRUE)[3]))",
    "data <- lapply(ids, function(i) simulate_ou_neuron(tau = 50, rate = 30, trials = 100, trial_length = 2000, seed = i))",
    "t <- system.time(for (i in seq_along(ids)) analyse_neuron(data[[i]], t_per_bin = 1, seed = neuron_seed(1L, ids[i])))[['elapsed']]",
    "writeLines(format(t, digits = 10), commandArgs(TRUE)[4])"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- file.path(dir, sprintf("share%d", seq_len(k)))
  for (j in seq_len(k)) {
    system2(rscript, c("--vanilla", shQuote(script), j, n_neurons, k, shQuote(out[j])),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
  }
  while (!all(file.exists(out))) Sys.sleep(0.2)
  Sys.sleep(0.2)
  vapply(out, function(f) as.numeric(readLines(f)), numeric(1), USE.NAMES = FALSE)
}

# the times of the batch's futures sent, from `launched$start`
launched <- new.env()
for (f in c("launch_chunk", "launch_task")) local({
  orig <- get(f, asNamespace("tessaly"))
  utils::assignInNamespace(f, function(...) {
    launched$at <- c(launched$at, proc.time()[["elapsed"]] - launched$start)
    orig(...)
  }, "tessaly")
})
sent <- function() sprintf(" first_task_s=%.1f last_task_s=%.1f", min(launched$at), max(launched$at))

line <- function(mode, k, t, efficiency, before, extra = "") {
  cat(sprintf("workload=batch mode=%s neurons=%d workers=%d elapsed_s=%.1f per_neuron_s=%.3f efficiency=%.2f load_before=%.1f%s\n",
              mode, n_neurons, k, t, t * k / n_neurons, efficiency, before, extra))
}
base <- NA_real_
for (k in plans) {
  before <- load()
  launched$at <- NULL
  launched$start <- proc.time()[["elapsed"]]
  t <- system.time({
    future::plan(future::multisession, workers = k)
    res <- analyse_neurons(spikes, t_per_bin = 1)
  })[["elapsed"]]
  future::plan(future::sequential)
  if (k == plans[1]) base <- t * plans[1]
  line("started", k, t, base / (k * t), before, sprintf(" usable=%d%s", sum(res$usable, na.rm = TRUE), sent()))

  # (one worker: the plan's start is all that differs, about a second)
  if (k > 1L) {
    future::plan(future::multisession, workers = k)
    # the workers up and waiting, as after a user's `plan()`
    invisible(future::value(lapply(seq_len(k), function(i) future::future(NULL))))
    before <- load()
    launched$at <- NULL
    launched$start <- proc.time()[["elapsed"]]
    t <- system.time(res <- analyse_neurons(spikes, t_per_bin = 1))[["elapsed"]]
    future::plan(future::sequential)
    line("running", k, t, base / (k * t), before, sent())

    before <- load()
    shares <- independent(k)
    line("ceiling", k, max(shares), base / sum(shares), before,
         sprintf(" busy_s=%s", paste(sprintf("%.1f", shares), collapse = ",")))
  }
}
