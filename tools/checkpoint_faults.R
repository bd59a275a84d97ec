# Damaged checkpoints, each resumed in its own R process: a batch's
# checkpoint with one random flipped bit (100 files by default) and with a
# random truncation or random bytes appended (20 files). Every resumed batch
# must end, without a crash or a hang, with the rows of an uninterrupted run
# or with an error naming the checkpoint.
#
#   Rscript tools/checkpoint_faults.R [--lib=DIR] [--flips=100] [--cuts=20] [--jobs=3] [--seed=1]
#
# Prints one line per outcome and a summary; exits with status 1 when any
# run crashed, hung, ended with other rows or failed without naming the
# checkpoint.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) as.integer(sub("^[^=]*=", "", hit[1])) else default
}
flips <- opt("flips", 100L)
cuts <- opt("cuts", 20L)
jobs <- opt("jobs", 3L)
seed <- opt("seed", 1L)
lib <- sub("^--lib=", "", grep("^--lib=", args, value = TRUE))
if (length(lib)) .libPaths(c(lib[1], .libPaths()))

suppressPackageStartupMessages(library(tessaly))
future::plan(future::sequential)

dir <- tempfile("checkpoint-faults")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

# Six small neurons; the batch's arguments travel to the child processes.
spikes <- do.call(rbind, lapply(1:6, function(i) {
  cbind(neuron = sprintf("n%d", i),
        simulate_ou_neuron(tau = 10 + 8 * i, rate = 30, trials = 20L, trial_length = 1000, seed = i))
}))
batch_args <- list(t_per_bin = 5, seed = 2,
                   control = tessaly_control(max_lag = 100, n_boot = 30, n_sims = 5))
saveRDS(list(spikes = spikes, args = batch_args), file.path(dir, "batch.rds"))
reference <- do.call(analyse_neurons, c(list(spikes), batch_args))
good <- file.path(dir, "good.ckpt")
invisible(do.call(analyse_neurons, c(list(spikes), batch_args, list(checkpoint = good))))
bytes <- readBin(good, "raw", file.size(good))

# The damaged files: one flipped bit each, then cuts and appended bytes.
set.seed(seed)
cases <- c(
  lapply(seq_len(flips), function(i) {
    at <- sample.int(length(bytes), 1L)
    bit <- sample.int(8L, 1L) - 1L
    b <- bytes
    b[at] <- xor(b[at], as.raw(bitwShiftL(1L, bit)))
    list(kind = sprintf("bit %d of byte %d", bit, at), bytes = b)
  }),
  lapply(seq_len(cuts), function(i) {
    if (i %% 2L) {
      n <- sample.int(length(bytes) - 1L, 1L)
      list(kind = sprintf("cut to %d bytes", n), bytes = bytes[seq_len(n)])
    } else {
      n <- sample.int(200L, 1L)
      list(kind = sprintf("%d bytes appended", n), bytes = c(bytes, as.raw(sample.int(256L, n, TRUE) - 1L)))
    }
  }))

child <- file.path(dir, "child.R")
writeLines(c(
  sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
  "suppressPackageStartupMessages(library(tessaly))",
  "f <- commandArgs(TRUE)",
  "b <- readRDS(f[1])",
  "out <- tryCatch(",
  "  withCallingHandlers(",
  "    list(rows = do.call(analyse_neurons, c(list(b$spikes), b$args, list(checkpoint = f[2])))),",
  "    warning = function(w) { cat('warning: ', conditionMessage(w), '\\n', sep = ''); invokeRestart('muffleWarning') }),",
  "  error = function(e) list(error = conditionMessage(e)))",
  "saveRDS(out, f[3])"), child)

run_case <- function(i) {
  ckpt <- file.path(dir, sprintf("case%03d.ckpt", i))
  out <- file.path(dir, sprintf("case%03d.rds", i))
  writeBin(cases[[i]]$bytes, ckpt)
  log <- suppressWarnings(system2("timeout", c("300", file.path(R.home("bin"), "Rscript"), "--vanilla",
                                               shQuote(child), shQuote(file.path(dir, "batch.rds")),
                                               shQuote(ckpt), shQuote(out)),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(log, "status") %||% 0L
  warned <- any(grepl("^warning: the checkpoint .* is damaged", log))
  outcome <- if (status == 124L) "hang"
    else if (status != 0L || !file.exists(out)) sprintf("crash (status %d)", status)
    else {
      r <- readRDS(out)
      if (!is.null(r$error)) {
        if (grepl(ckpt, r$error, fixed = TRUE)) "refused, naming the checkpoint" else paste("error:", r$error)
      } else if (identical(r$rows, reference)) {
        if (warned) "rows identical, damage reported" else "rows identical"
      } else "rows differ"
    }
  unlink(c(ckpt, out))
  c(kind = cases[[i]]$kind, outcome = outcome)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

res <- do.call(rbind, parallel::mclapply(seq_along(cases), run_case, mc.cores = jobs))
for (i in seq_len(nrow(res))) cat(sprintf("%-28s %s\n", res[i, "kind"], res[i, "outcome"]))
cat("\nsummary:\n")
print(table(res[, "outcome"]))
ok <- res[, "outcome"] %in% c("rows identical", "rows identical, damage reported",
                              "refused, naming the checkpoint")
cat(sprintf("%d of %d damaged checkpoints handled (%d flipped bits, %d cuts or appended bytes)\n",
            sum(ok), length(ok), flips, cuts))
if (!all(ok)) quit(status = 1L)
