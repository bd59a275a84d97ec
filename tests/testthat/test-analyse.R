# Many neurons at once: one tidy row per neuron, the same for every plan.

# Six neurons in one long table with a genotype column, plus neuron "silent"
# listed with a missing time (no spikes).
batch_table <- function() {
  taus <- c(n1 = 20, n2 = 40, n3 = 60, n4 = 30, n5 = 50, n6 = 80)
  parts <- lapply(seq_along(taus), function(i) {
    sp <- small_spikes(tau = taus[[i]], trials = 20L, seed = i)
    cbind(neuron = names(taus)[i], genotype = if (i <= 3) "wt" else "ko", sp)
  })
  silent <- data.frame(neuron = "silent", genotype = "ko", time = NA_real_, trial = NA_real_)
  do.call(rbind, c(parts, list(silent)))
}

batch_args <- list(t_per_bin = 5, control = tessaly_control(max_lag = 100, n_sims = 3), seed = 5)

test_that("a batch gives one complete row per neuron and an error row for a neuron without spikes", {
  spikes <- batch_table()
  res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  expect_identical(res$neuron, c(paste0("n", 1:6), "silent"))
  expect_identical(res$genotype, c(rep("wt", 3), rep("ko", 4)))
  expect_identical(names(res)[1:3], c("neuron", "genotype", "id_num"))
  ok <- res[1:6, ]
  expect_true(all(is.na(ok$error)))
  expect_true(all(is.finite(ok$tau) & is.finite(ok$tau_lower) & is.finite(ok$tau_upper)))
  expect_identical(ok$n_trials, rep(20L, 6))
  expect_identical(ok$seed, neuron_seed(5, paste0("n", 1:6)))
  bad <- res[7, ]
  expect_identical(bad$error, "the neuron has no spikes")
  expect_false(bad$usable)
  expect_true(is.na(bad$tau))

  # each row is what the single-neuron analysis gives with the derived seed
  one <- analyse_neuron(spikes[spikes$neuron == "n2", c("time", "trial")], id = 2,
                        t_per_bin = 5, control = batch_args$control,
                        seed = neuron_seed(5, "n2"))
  row <- as.data.frame(one)
  shared <- setdiff(intersect(names(row), names(res)), c("id_num", "genotype", "recording"))
  expect_equal(res[2, shared], row[, shared], ignore_attr = TRUE)
})

test_that("the result is identical under sequential and multisession plans", {
  skip_if_not_installed("future")
  skip_across_valgrind()
  spikes <- batch_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  future::plan(future::multisession, workers = 2)
  par_res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  future::plan(future::sequential)
  expect_identical(par_res, seq_res)
})

test_that("the result is identical for any row order", {
  spikes <- batch_table()
  res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  # shuffled spikes and neurons: same row per neuron
  set.seed(3)
  shuffled <- spikes[sample(nrow(spikes)), ]
  shuf_res <- do.call(analyse_neurons, c(list(shuffled), batch_args))
  shuf_res <- shuf_res[match(res$neuron, shuf_res$neuron), ]
  rownames(shuf_res) <- NULL
  expect_identical(shuf_res[, -which(names(shuf_res) == "id_num")],
                   res[, -which(names(res) == "id_num")])
})

test_that("metadata come from the spike table or from a second table", {
  spikes <- batch_table()
  spikes <- spikes[spikes$neuron %in% c("n1", "n4"), ]
  from_spikes <- do.call(analyse_neurons, c(list(spikes), batch_args))
  meta <- data.frame(neuron = c("n4", "n1", "n9"), genotype = c("ko", "wt", "wt"),
                     region = c("ca1", "ca3", "ca1"))
  from_meta <- do.call(analyse_neurons, c(list(spikes[c("neuron", "time", "trial")], metadata = meta),
                                          batch_args))
  expect_identical(from_meta$neuron, c("n4", "n1", "n9"))
  expect_identical(from_meta$region, c("ca1", "ca3", "ca1"))
  expect_identical(from_meta$tau[match(c("n1", "n4"), from_meta$neuron)], from_spikes$tau)
  expect_identical(from_meta$error[3], "the neuron has no spikes")
  # numeric ids become the records' id numbers
  num <- transform(spikes, neuron = ifelse(neuron == "n1", 11, 14))
  res <- do.call(analyse_neurons, c(list(num), batch_args))
  expect_identical(res$id_num, c(11L, 14L))
})

test_that("a named list of neurons, each a list of per-trial spike times, is a batch", {
  spikes <- batch_table()
  spikes <- spikes[spikes$neuron %in% c("n1", "n2", "silent"), ]
  per_trial <- function(s, n) split(s$time, factor(s$trial, levels = seq_len(n)))
  n1 <- spikes[spikes$neuron == "n1", ]
  n2 <- spikes[spikes$neuron == "n2", ]
  # n1 with three more trials without spikes at the end, n2 as a spike table
  neurons <- list(n1 = per_trial(n1, 23), n2 = n2[c("time", "trial")], silent = list())
  meta <- data.frame(neuron = c("n1", "n2", "silent"), genotype = c("wt", "wt", "ko"))
  res <- do.call(analyse_neurons, c(list(neurons, metadata = meta), batch_args))
  expect_identical(res$neuron, c("n1", "n2", "silent"))
  expect_identical(res$genotype, c("wt", "wt", "ko"))
  expect_identical(res$n_trials[1:2], c(23L, 20L))
  expect_identical(res$error[3], "the neuron has no spikes")
  # each neuron as analyse_neuron() gives it from the same list
  one <- analyse_neuron(per_trial(n1, 23), id = 1, t_per_bin = 5, control = batch_args$control,
                        seed = neuron_seed(5, "n1"))
  expect_identical(res$tau[1], one$estimate$tau)
  # and the table and the list give the same batch when no trial is empty
  listed <- do.call(analyse_neurons, c(list(list(n1 = per_trial(n1, 20), n2 = per_trial(n2, 20))),
                                       batch_args))
  table <- do.call(analyse_neurons, c(list(spikes[spikes$neuron != "silent", c("neuron", "time", "trial")]),
                                      batch_args))
  expect_identical(listed[c("tau", "tau_lower", "tau_upper", "usable")],
                   table[c("tau", "tau_lower", "tau_upper", "usable")])
  # stated trials apply to every neuron, as for a table
  stated <- do.call(analyse_neurons, c(list(neurons[1:2], trials = 25), batch_args))
  expect_identical(stated$n_trials, c(25L, 25L))
  bad <- list(
    # spikes, words of the message
    list(list(per_trial(n1, 20)), "not all named"),
    list(list(a = list(1, 2), a = list(3)), "names neuron \"a\" twice"),
    list(list(a = c(1, 2, 3)), "element \"a\" is a double vector"),
    list(list(a = list(1, "2")), "element \"a\" is a list"),
    list(list(a = data.frame(time = 1)), "element \"a\" is a spike table without column \"trial\""),
    list(list(), "an empty list"))
  for (case in bad) expect_arg_error(analyse_neurons(case[[1]]), "spikes", case[[2]])
})

test_that("a neuron whose analysis fails keeps its row, its error text and what was known", {
  spikes <- batch_table()[batch_table()$neuron %in% c("n1", "n2"), ]
  # neuron n2 spans only 80 ms: shorter than the 100 ms lag window
  spikes <- spikes[spikes$neuron == "n1" | spikes$time < 80, ]
  res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  expect_true(is.na(res$error[1]))
  expect_match(res$error[2], "max_lag")
  expect_true(is.finite(res$tau[1]))
  expect_identical(res$n_trials[2], 20L)
  expect_equal(res$trial_length[2], 80, tolerance = 1)
  expect_true(is.finite(res$rate[2]) && res$rate[2] > 0)
  expect_true(is.na(res$tau[2]) && !res$usable[2])
})

test_that("stated trials and trial length reach every neuron; times in seconds are refused first", {
  spikes <- batch_table()[batch_table()$neuron %in% c("n1", "n2"), ]
  res <- analyse_neurons(spikes, t_per_bin = 5, trials = 25, trial_length = 1200,
                         control = tessaly_control(n_sims = 0, n_boot = 20))
  expect_identical(res$n_trials, c(25L, 25L))
  expect_identical(res$trial_length, c(1200, 1200))
  # the default lag window is half of the stated trial, in ms
  expect_identical(res$max_lag, c(600, 600))
  single <- neuron_info(neuron_from_spikes(spikes[spikes$neuron == "n1", c("time", "trial")],
                                           t_per_bin = 5, trials = 25, trial_length = 1200))
  expect_equal(res$rate[1], single$rate)

  cases <- list(
    # call, argument named, remedy in the text
    list(quote(analyse_neurons(cbind(neuron = 1, transform(spikes[c("time", "trial")], time = time / 1000)),
                               t_per_bin = 5, control = tessaly_control(max_lag = 100))),
         "spikes", "multiply them by 1000"),
    list(quote(analyse_neurons(spikes, trials = 0)), "trials", "at least 1"),
    list(quote(analyse_neurons(spikes, trial_length = 1000, min_trial_length = 1000)),
         "trial_length", "give one of them"))
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("progress is reported once per neuron", {
  spikes <- batch_table()[batch_table()$neuron %in% c("n1", "n2", "silent"), ]
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  steps <- 0
  withCallingHandlers(
    do.call(analyse_neurons, c(list(spikes), utils::modifyList(batch_args, list(control = tessaly_control(max_lag = 100, n_sims = 0))))),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_identical(steps, 3)
})

test_that("neuron seeds depend on the seed and the id only", {
  s <- neuron_seed(1, c("a", "b", "c"))
  expect_identical(neuron_seed(1, c("c", "a")), s[c(3, 1)])
  expect_identical(length(unique(s)), 3L)
  expect_false(any(neuron_seed(2, c("a", "b", "c")) == s))
  expect_true(all(s >= 0 & s < 2^31 - 1))
  expect_identical(neuron_seed(1, 3), neuron_seed(1, "3"))
})

# --- Batches that lose nothing ---------------------------------------------

# Twelve neurons of a few hundred ms of work each, so that a batch on three
# workers runs for a few seconds.
recovery_table <- function() {
  parts <- lapply(1:12, function(i) {
    cbind(neuron = sprintf("u%02d", i),
          small_spikes(tau = 20 + 5 * i, trials = 20L, seed = 100 + i, trial_length = 1000))
  })
  do.call(rbind, parts)
}
recovery_args <- list(t_per_bin = 4, seed = 2,
                      control = tessaly_control(max_lag = 200, n_boot = 100, n_sims = 100))

# Starts a shell command in the background (it outlives nothing: each one
# waits for a file, does one thing and ends).
background <- function(script) {
  system2("sh", c("-c", shQuote(script)), wait = FALSE, stdout = FALSE, stderr = FALSE)
}

test_that("a worker killed mid-batch costs nothing: its neuron is run again and the plan still works", {
  skip_on_cran()
  skip_on_os("windows")
  skip_across_valgrind()
  spikes <- recovery_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  reference <- do.call(analyse_neurons, c(list(spikes), recovery_args))

  future::plan(future::multisession, workers = 3)
  pids <- unlist(future::value(lapply(1:3, function(i) future::future({Sys.sleep(0.5); Sys.getpid()}))))
  expect_length(unique(pids), 3L)
  ckpt <- tempfile(fileext = ".ckpt")
  on.exit(unlink(ckpt), add = TRUE)
  # once the first neuron is kept, the other workers are mid-way through theirs
  background(sprintf("while [ ! -s %s ]; do sleep 0.02; done; kill -9 %d",
                     ckpt, pids[2]))
  res <- do.call(analyse_neurons, c(list(spikes), recovery_args, list(checkpoint = ckpt)))
  expect_false(pids[2] %in% unlist(future::value(lapply(1:3, function(i) future::future({Sys.sleep(0.3); Sys.getpid()})))))
  expect_identical(res, reference)
  # the plan is still usable for the next batch
  again <- do.call(analyse_neurons, c(list(spikes[spikes$neuron %in% c("u01", "u02"), ]), recovery_args))
  expect_identical(again, reference[1:2, ])
})

test_that("a neuron whose worker dies twice gets an error row; the others keep their results", {
  spikes <- recovery_table()[recovery_table()$neuron %in% c("u01", "u02", "u03"), ]
  # a worker that dies on neuron u02 whenever it runs it
  calls <- 0
  launch <- tessaly:::launch_task
  utils::assignInNamespace("launch_task", function(task, settings) {
    if (task$key == "u02") {
      calls <<- calls + 1
      return(future::future(stop(future::FutureError("worker lost"))))
    }
    launch(task, settings)
  }, "tessaly")
  on.exit(utils::assignInNamespace("launch_task", launch, "tessaly"), add = TRUE)
  res <- do.call(analyse_neurons, c(list(spikes), recovery_args))
  expect_identical(calls, 2)
  expect_match(res$error[2], "stopped twice.*worker lost")
  expect_true(is.na(res$tau[2]) && !res$usable[2])
  expect_true(all(is.finite(res$tau[-2])) && all(is.na(res$error[-2])))
})

test_that("a batch killed mid-way resumes from its checkpoint, computing only the missing neurons", {
  skip_on_cran()
  skip_on_os("windows")
  skip_across_valgrind()
  spikes <- recovery_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  reference <- do.call(analyse_neurons, c(list(spikes), recovery_args))

  dir <- tempfile("resume")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- file.path(dir, c("spikes.rds", "args.rds", "pid", "batch.ckpt"))
  saveRDS(spikes, files[1])
  saveRDS(recovery_args, files[2])
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessaly)",
    "f <- commandArgs(TRUE)",
    "writeLines(as.character(Sys.getpid()), f[3])",
    "do.call(analyse_neurons, c(list(readRDS(f[1])), readRDS(f[2]), list(checkpoint = f[4])))"),
    child)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(child), shQuote(files)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  # killed without warning once a few neurons are kept
  waited <- 0
  while ((!file.exists(files[4]) || length(tessaly:::read_records(files[4])$records) < 4) &&
         waited < 120) {
    Sys.sleep(0.02)
    waited <- waited + 0.02
  }
  tools::pskill(as.integer(readLines(files[3])), tools::SIGKILL)
  Sys.sleep(0.2)
  kept <- tessaly:::read_checkpoint(files[4])
  expect_gte(length(kept), 3L)
  expect_lt(length(kept), 12L)
  # mark the kept rows, to see which ones the rerun takes from the file
  r <- tessaly:::read_records(files[4])
  marked <- lapply(r$records[-1], function(rec) { rec$row$warnings <- "from the checkpoint"; rec })
  tessaly:::write_records(files[4], c(r$records[1], marked))
  # a cut-off last record (a crash mid-write) is dropped, not fatal
  cat("partial", file = files[4], append = TRUE)

  res <- do.call(analyse_neurons, c(list(spikes), recovery_args, list(checkpoint = files[4])))
  from_file <- res$warnings %in% "from the checkpoint"
  expect_identical(sum(from_file), length(kept))
  res$warnings[from_file] <- reference$warnings[from_file]
  expect_identical(res, reference)
  # every neuron is in the file now; a third run computes nothing
  expect_length(tessaly:::read_checkpoint(files[4]), 12L)
  third <- do.call(analyse_neurons, c(list(spikes), recovery_args, list(checkpoint = files[4])))
  expect_identical(sum(third$warnings %in% "from the checkpoint"), length(kept))
  # other settings are other tasks: nothing is taken from the file
  other <- utils::modifyList(recovery_args, list(seed = 3))
  expect_false(any(do.call(analyse_neurons, c(list(spikes[spikes$neuron == "u01", ]), other,
                                              list(checkpoint = files[4])))$warnings %in% "from the checkpoint"))
})

test_that("a checkpoint must be a checkpoint file in a folder that exists", {
  spikes <- recovery_table()[recovery_table()$neuron == "u01", ]
  not_ours <- tempfile()
  writeLines("neuron,tau", not_ours)
  on.exit(unlink(not_ours))
  for (case in list(list(file.path(tempfile(), "x.ckpt"), "does not exist"),
                    list(tempdir(), "is a folder"),
                    list(not_ours, "not a checkpoint"),
                    list(NA_character_, "single string"))) {
    expect_arg_error(analyse_neurons(spikes, checkpoint = case[[1]]), "checkpoint", case[[2]])
  }
  expect_identical(readLines(not_ours), "neuron,tau")
})

test_that("an interrupt stops the workers and returns the neurons finished, kept in the checkpoint", {
  skip_on_cran()
  skip_on_os("windows")
  skip_across_valgrind()
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- file.path(dir, c("spikes.rds", "args.rds", "pid", "batch.ckpt", "out"))
  saveRDS(recovery_table(), files[1])
  saveRDS(recovery_args, files[2])
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessaly)",
    "f <- commandArgs(TRUE)",
    "future::plan(future::multisession, workers = 2)",
    "pids <- unlist(future::value(lapply(1:2, function(i) future::future({Sys.sleep(0.5); Sys.getpid()}))))",
    "writeLines(as.character(Sys.getpid()), f[3])",
    "said <- character()",
    "res <- withCallingHandlers(",
    "  do.call(analyse_neurons, c(list(readRDS(f[1])), readRDS(f[2]), list(checkpoint = f[4]))),",
    "  tessaly_interrupted = function(w) { said <<- conditionMessage(w); invokeRestart('muffleWarning') })",
    # a stopped worker may stay a zombie where nothing reaps orphans; on a
    # loaded machine a killed process can take a moment to go
    "running <- function(p) { st <- sprintf('/proc/%d/status', p)",
    "  if (file.exists(st)) !any(grepl('^State:[[:space:]]+Z', readLines(st))) else tools::pskill(p, 0L) }",
    "for (i in 1:100) { alive <- vapply(pids, running, logical(1)); if (!any(alive)) break; Sys.sleep(0.1) }",
    "after <- do.call(analyse_neurons, c(list(readRDS(f[1])[1:300, ]), readRDS(f[2])))",
    "writeLines(c(said, sum(is.finite(res$tau)), sum(res$error %in% 'not analysed: the batch was interrupted'),",
    "  length(tessaly:::read_checkpoint(f[4])), sum(alive), is.finite(after$tau)), f[5])"),
    child)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(child), shQuote(files)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  waited <- 0
  while ((!file.exists(files[4]) || length(tessaly:::read_records(files[4])$records) < 3) &&
         waited < 120) {
    Sys.sleep(0.02)
    waited <- waited + 0.02
  }
  tools::pskill(as.integer(readLines(files[3])), tools::SIGINT)
  waited <- 0
  while (!file.exists(files[5]) && waited < 120) { Sys.sleep(0.1); waited <- waited + 0.1 }
  Sys.sleep(0.2)
  out <- readLines(files[5])
  expect_match(out[1], "interrupted: [0-9]+ of 12 neurons analysed; run it again with the same `checkpoint`")
  finished <- as.integer(out[2])
  expect_gte(finished, 2L)
  expect_lt(finished, 12L)
  expect_identical(as.integer(out[3]), 12L - finished)   # the others say why they have no result
  expect_identical(as.integer(out[4]), finished)         # every finished neuron is in the file
  expect_identical(out[5], "0")                          # no worker left computing
  expect_identical(out[6], "TRUE")                       # and the plan works for the next batch
})
