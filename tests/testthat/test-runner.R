# The batch's task runner: batches that lose nothing. A dead worker costs
# only its neuron, a checkpoint lets a killed batch resume, and an interrupt
# stops the workers.

# Twelve neurons of about half a second of work each, so that a batch on
# three workers is still running when the first neuron is kept.
recovery_table <- function() {
  parts <- lapply(1:12, function(i) {
    cbind(neuron = sprintf("u%02d", i),
          small_spikes(tau = 20 + 5 * i, trials = 20L, seed = 100 + i, trial_length = 1000))
  })
  do.call(rbind, parts)
}
recovery_args <- list(t_per_bin = 4, seed = 2,
                      control = tessaly_control(max_lag = 200, n_boot = 50, n_sims = 20))

# The uninterrupted batch, run sequentially once for the tests that compare
# with it.
recovery_reference <- local({
  ref <- NULL
  function() {
    if (is.null(ref)) {
      old <- future::plan(future::sequential)
      on.exit(future::plan(old))
      ref <<- do.call(analyse_neurons, c(list(recovery_table()), recovery_args))
    }
    ref
  }
})

# Starts a shell command in the background (it outlives nothing: each one
# waits for a file, does one thing and ends).
background <- function(script) {
  system2("sh", c("-c", shQuote(script)), wait = FALSE, stdout = FALSE, stderr = FALSE)
}

# A batch run by a child R process on the recovery table (`body`: lines of R
# run after `f <- commandArgs(TRUE)`, where f[1] and f[2] are the spikes and
# the arguments, f[3] gets the child's process id, f[4] is the checkpoint
# and f[5] a file for what the child reports); returns the files.
child_batch <- function(dir, body) {
  files <- file.path(dir, c("spikes.rds", "args.rds", "pid", "batch.ckpt", "out"))
  saveRDS(recovery_table(), files[1])
  saveRDS(recovery_args, files[2])
  child <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "library(tessaly)", "f <- commandArgs(TRUE)", body), child)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(child), shQuote(files)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  files
}

# Waits (at most two minutes) until the checkpoint holds `n` neurons.
wait_for_records <- function(checkpoint, n) {
  waited <- 0
  while ((!file.exists(checkpoint) || length(tessaly:::read_checkpoint(checkpoint)) < n) &&
         waited < 120) {
    Sys.sleep(0.02)
    waited <- waited + 0.02
  }
}

# The tests that start, kill or interrupt R processes of their own: not on
# CRAN, not on Windows (signals), not across valgrind.
skip_without_processes <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_across_valgrind()
}

test_that("a worker killed mid-batch costs nothing: its neuron is run again and the plan still works", {
  skip_without_processes()
  spikes <- recovery_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  reference <- recovery_reference()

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
  utils::assignInNamespace("launch_task", function(task, settings, work) {
    if (task$key == "u02") {
      calls <<- calls + 1
      return(future::future(stop(future::FutureError("worker lost"))))
    }
    launch(task, settings, work)
  }, "tessaly")
  on.exit(utils::assignInNamespace("launch_task", launch, "tessaly"), add = TRUE)
  res <- do.call(analyse_neurons, c(list(spikes), recovery_args))
  expect_identical(calls, 2)
  expect_match(res$error[2], "stopped twice.*worker lost")
  expect_true(is.na(res$tau[2]) && !res$usable[2])
  expect_true(all(is.finite(res$tau[-2])) && all(is.na(res$error[-2])))
})

test_that("a batch killed mid-way resumes from its checkpoint, computing only the missing neurons", {
  skip_without_processes()
  spikes <- recovery_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  reference <- recovery_reference()

  dir <- tempfile("resume")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- child_batch(dir, c(
    "writeLines(as.character(Sys.getpid()), f[3])",
    "do.call(analyse_neurons, c(list(readRDS(f[1])), readRDS(f[2]), list(checkpoint = f[4])))"))
  # killed without warning once a few neurons are kept
  wait_for_records(files[4], 4)
  tools::pskill(as.integer(readLines(files[3])), tools::SIGKILL)
  Sys.sleep(0.2)
  kept <- tessaly:::read_checkpoint(files[4])
  expect_gte(length(kept), 3L)
  expect_lt(length(kept), 12L)
  # mark the kept rows, to see which ones the rerun takes from the file
  r <- tessaly:::read_checkpoint_file(files[4])
  marked <- lapply(r$records, function(rec) { rec$row$warnings <- "from the checkpoint"; rec })
  tessaly:::write_checkpoint(list(path = files[4], batch = r$header$batch), marked)
  # a cut-off last record (a crash mid-write) is dropped, not fatal
  cat("partial", file = files[4], append = TRUE)

  expect_warning(res <- do.call(analyse_neurons, c(list(spikes), recovery_args, list(checkpoint = files[4]))),
                 class = "tessaly_damaged_checkpoint")
  from_file <- res$warnings %in% "from the checkpoint"
  expect_identical(sum(from_file), length(kept))
  res$warnings[from_file] <- reference$warnings[from_file]
  expect_identical(res, reference)
  # every neuron is in the file now; a third run computes nothing
  expect_length(tessaly:::read_checkpoint(files[4]), 12L)
  third <- do.call(analyse_neurons, c(list(spikes), recovery_args, list(checkpoint = files[4])))
  expect_identical(sum(third$warnings %in% "from the checkpoint"), length(kept))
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

test_that("an interrupt stops the workers and hands its caller the neurons finished, kept in the checkpoint", {
  skip_without_processes()
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- child_batch(dir, c(
    "future::plan(future::multisession, workers = 2)",
    "pids <- unlist(future::value(lapply(1:2, function(i) future::future({Sys.sleep(0.5); Sys.getpid()}))))",
    "writeLines(as.character(Sys.getpid()), f[3])",
    "said <- character()",
    "res <- tryCatch(",
    "  do.call(analyse_neurons, c(list(readRDS(f[1])), readRDS(f[2]), list(checkpoint = f[4]))),",
    "  tessaly_interrupted = function(e) { said <<- conditionMessage(e); e$batch })",
    # a stopped worker may stay a zombie where nothing reaps orphans; on a
    # loaded machine a killed process can take a moment to go
    "running <- function(p) { st <- sprintf('/proc/%d/status', p)",
    "  if (file.exists(st)) !any(grepl('^State:[[:space:]]+Z', readLines(st))) else tools::pskill(p, 0L) }",
    "for (i in 1:100) { alive <- vapply(pids, running, logical(1)); if (!any(alive)) break; Sys.sleep(0.1) }",
    "after <- do.call(analyse_neurons, c(list(readRDS(f[1])[1:300, ]), readRDS(f[2])))",
    "writeLines(c(said, sum(is.finite(res$tau)), sum(res$error %in% 'not analysed: the batch was interrupted'),",
    "  length(tessaly:::read_checkpoint(f[4])), sum(alive), is.finite(after$tau)), f[5])"))
  wait_for_records(files[4], 3)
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


test_that("stopping the workers with no task registered still stops the plan's workers", {
  skip_without_processes()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  pids <- unlist(future::value(lapply(1:2, function(i) future::future({Sys.sleep(0.3); Sys.getpid()}))))
  # an interrupt while a task is being sent: no running future names a worker
  tessaly:::stop_workers(list())
  gone <- function(p) !tools::pskill(p, 0L) ||
    any(grepl("^State:[[:space:]]+Z", readLines(sprintf("/proc/%d/status", p))))
  for (i in 1:100) if (all(vapply(pids, gone, logical(1)))) break else Sys.sleep(0.1)
  expect_true(all(vapply(pids, gone, logical(1))))
  # and the plan has workers again
  expect_false(any(unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid())))) %in% pids))
})

test_that("an interrupted batch stops the script that runs it, its finished neurons in the checkpoint", {
  skip_without_processes()
  dir <- tempfile("script")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # sequential, as a plain script runs it: the interrupt lands inside a
  # neuron's analysis
  files <- child_batch(dir, c(
    "writeLines(as.character(Sys.getpid()), f[3])",
    "res <- do.call(analyse_neurons, c(list(readRDS(f[1])), readRDS(f[2]), list(checkpoint = f[4])))",
    "writeLines('the next line ran', f[5])"))
  wait_for_records(files[4], 2)
  pid <- as.integer(readLines(files[3]))
  tools::pskill(pid, tools::SIGINT)
  for (i in 1:600) if (tools::pskill(pid, 0L)) Sys.sleep(0.1) else break
  expect_false(tools::pskill(pid, 0L))
  expect_false(file.exists(files[5]))
  kept <- length(tessaly:::read_checkpoint(files[4]))
  expect_gte(kept, 2L)
  expect_lt(kept, 12L)
})

test_that("chunks are about four per worker of what is left, one task on one worker", {
  cases <- list(list(queued = 200, workers = 8, size = 7L), list(queued = 12, workers = 2, size = 2L),
                list(queued = 3, workers = 8, size = 1L), list(queued = 200, workers = 1, size = 1L),
                list(queued = 1, workers = 4, size = 1L))
  for (case in cases) {
    expect_identical(tessaly:::chunk_size(case$queued, case$workers), case$size,
                     info = paste(case$queued, case$workers))
  }
})

test_that("a batch in chunks on several workers gives the table of the sequential batch", {
  skip_without_processes()
  spikes <- recovery_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  reference <- recovery_reference()
  chunks <- 0L
  launch <- tessaly:::launch_chunk
  utils::assignInNamespace("launch_chunk", function(tasks, settings, work) {
    chunks <<- chunks + 1L
    launch(tasks, settings, work)
  }, "tessaly")
  on.exit(utils::assignInNamespace("launch_chunk", launch, "tessaly"), add = TRUE)
  for (k in 2:3) {
    future::plan(future::multisession, workers = k)
    ckpt <- tempfile(fileext = ".ckpt")
    res <- do.call(analyse_neurons, c(list(spikes), recovery_args, list(checkpoint = ckpt)))
    expect_identical(res, reference, info = k)
    # every neuron is in the checkpoint, and a second run reads them all back
    expect_length(tessaly:::read_checkpoint(ckpt), 12L)
    expect_identical(do.call(analyse_neurons, c(list(spikes), recovery_args, list(checkpoint = ckpt))),
                     reference)
    unlink(ckpt)
  }
  expect_gt(chunks, 0L)
})

test_that("the neurons of a chunk whose worker was lost are run again one by one", {
  skip_without_processes()
  spikes <- recovery_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  reference <- recovery_reference()
  future::plan(future::multisession, workers = 2)
  # the first chunk's worker is lost
  lost <- NULL
  launch <- tessaly:::launch_chunk
  utils::assignInNamespace("launch_chunk", function(tasks, settings, work) {
    if (is.null(lost)) {
      lost <<- vapply(tasks, `[[`, character(1), "key")
      return(future::future(stop(future::FutureError("worker lost"))))
    }
    launch(tasks, settings, work)
  }, "tessaly")
  on.exit(utils::assignInNamespace("launch_chunk", launch, "tessaly"), add = TRUE)
  alone <- character(0)
  single <- tessaly:::launch_task
  utils::assignInNamespace("launch_task", function(task, settings, work) {
    alone <<- c(alone, task$key)
    single(task, settings, work)
  }, "tessaly")
  on.exit(utils::assignInNamespace("launch_task", single, "tessaly"), add = TRUE)
  res <- do.call(analyse_neurons, c(list(spikes), recovery_args))
  expect_gt(length(lost), 1L)
  expect_true(all(lost %in% alone))
  expect_identical(res, reference)
})

# Each of two workers' process id and whether it has loaded the package,
# as c(pid1, loaded1, pid2, loaded2) (each future holds its worker a moment,
# so that the two land on different workers).
workers_loaded <- function() {
  unlist(future::value(lapply(1:2, function(i) future::future({
    Sys.sleep(0.3)
    c(Sys.getpid(), isNamespaceLoaded("tessaly"))
  }, packages = character(0)))))
}

test_that("a batch on several workers loads the package in all of them before its first task", {
  skip_without_processes()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  loaded <- workers_loaded
  # fresh workers have not loaded it
  expect_equal(loaded()[c(2, 4)], c(0, 0))
  # each task's future is launched once both workers hold the package
  seen <- NULL
  launch <- tessaly:::launch_chunk
  utils::assignInNamespace("launch_chunk", function(tasks, settings, work) {
    if (is.null(seen)) seen <<- loaded()
    launch(tasks, settings, work)
  }, "tessaly")
  on.exit(utils::assignInNamespace("launch_chunk", launch, "tessaly"), add = TRUE)
  res <- tessaly:::run_tasks(lapply(1:20, function(i) list(key = i)), list(), NULL,
                             work = function(task, settings) task$key, lost = function(...) NA)
  expect_identical(unlist(res), 1:20)
  expect_length(unique(seen[c(1, 3)]), 2L)
  expect_equal(seen[c(2, 4)], c(1, 1))
})

test_that("the workers load the package while the batch's set-up runs in the session", {
  skip_without_processes()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  expect_equal(workers_loaded()[c(2, 4)], c(0, 0))
  # at the end of the set-up (the tasks made), both workers are already
  # busy loading it, or have loaded it
  free <- NULL
  seen <- NULL
  make_tasks <- tessaly:::batch_tasks
  utils::assignInNamespace("batch_tasks", function(...) {
    free <<- future::nbrOfFreeWorkers()
    waited <- 0
    while (future::nbrOfFreeWorkers() < 2 && waited < 60) {
      Sys.sleep(0.05)
      waited <- waited + 0.05
    }
    seen <<- workers_loaded()
    make_tasks(...)
  }, "tessaly")
  on.exit(utils::assignInNamespace("batch_tasks", make_tasks, "tessaly"), add = TRUE)
  spikes <- recovery_table()[1:400, ]
  res <- do.call(analyse_neurons, c(list(spikes), recovery_args))
  expect_lt(free, 2)
  expect_equal(seen[c(2, 4)], c(1, 1))
  expect_true(all(is.na(res$error)))
})

test_that("on several workers the costliest tasks start first; one worker keeps task order", {
  cases <- list(
    list(cost = c(1, 5, 3, 5, 2), workers = 4, queue = 1:5, order = c(2L, 4L, 3L, 5L, 1L)),
    list(cost = c(1, 5, 3, 5, 2), workers = 4, queue = c(1L, 3L, 5L), order = c(3L, 5L, 1L)),
    list(cost = c(1, 5, 3, 5, 2), workers = 1, queue = 1:5, order = 1:5),
    list(cost = NULL, workers = 4, queue = 1:5, order = 1:5))
  for (case in cases) {
    expect_identical(tessaly:::start_order(case$cost, case$queue, case$workers), case$order,
                     info = paste(case$workers, toString(case$queue)))
  }
})

test_that("a batch on several workers sends the costliest tasks first and returns rows in task order", {
  skip_without_processes()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  sent <- integer()
  launch <- tessaly:::launch_task
  utils::assignInNamespace("launch_task", function(task, settings, work) {
    sent <<- c(sent, task$key)
    launch(task, settings, work)
  }, "tessaly")
  on.exit(utils::assignInNamespace("launch_task", launch, "tessaly"), add = TRUE)
  tasks <- lapply(1:5, function(i) list(key = i))
  rows <- tessaly:::run_tasks(tasks, list(), NULL, work = function(task, settings) task$key * 10L,
                              lost = function(...) NA, cost = c(1, 5, 3, 5, 2))
  expect_identical(sent, c(2L, 4L, 3L, 5L, 1L))
  expect_identical(unlist(rows), (1:5) * 10L)
})
