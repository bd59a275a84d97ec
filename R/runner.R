# The batch's task runner: each task a future of the current plan, rows kept
# as they arrive (and in the checkpoint), a lost worker's task run again
# once, an interrupt stopping the workers. What a task computes is given to
# it (`work`), so that the runner knows nothing of the analysis.

# Chunks per worker of a batch on several workers: a future carries several
# tasks (fewer futures to start, send and collect), and the chunks shrink
# as the queue does, so that the workers finish together. Results do not
# depend on it: each task is run alone, with its own seed.
chunks_per_worker <- 4L

# Runs the tasks as futures on the current plan, one task or a chunk of
# tasks each, and returns their rows in task order. Rows are kept as they arrive (and appended to the
# checkpoint); rows already in the checkpoint for the same task and
# settings are taken from it. A task whose future fails (its worker died) is
# run again once, after the plan's workers have been started afresh; a
# second failure gives an error row naming the cause; the tasks of a chunk
# whose worker was lost are run again one by one (the loss counted against
# none of them), so that a neuron that kills its worker costs only itself.
# With one worker (or a sequential plan) each task is its own future, kept
# (and in the checkpoint) before the next starts. An interrupt stops the
# running workers and leaves error rows for the neurons not analysed; the
# rows then carry attribute "interrupted" (see unfinished_rows()).
# `work(task, settings)` gives a task's row; `lost(task, settings, message)`
# the row of a task that has none.
# `warming` are the futures of start_warming() begun by the caller before
# its own set-up, collected here before the first task; `cost` each task's
# predicted work (see start_order()), given beside the tasks so that it
# does not enter their fingerprints in the checkpoint.
run_tasks <- function(tasks, settings, checkpoint, work, lost, warming = NULL, cost = NULL) {
  n <- length(tasks)
  rows <- vector("list", n)
  progress <- progressr::progressor(steps = n)
  prints <- if (!is.null(checkpoint)) task_fingerprints(tasks, settings)
  rows <- checkpoint_rows(rows, tasks, prints, checkpoint, progress)
  keep <- function(i, row, save = TRUE) {
    rows[[i]] <<- row
    if (save && !is.null(checkpoint)) append_checkpoint(checkpoint, prints[i], tasks[[i]]$key, row)
    progress(sprintf("neuron %s", tasks[[i]]$key))
  }
  queue <- which(vapply(rows, is.null, logical(1)))
  # tasks to run alone: those of a chunk whose worker was lost
  alone <- logical(n)
  failures <- integer(n)
  running <- list()
  # TRUE once a worker was lost: no new task starts until the running ones
  # are collected and the workers are started afresh.
  broken <- FALSE
  # A sequential plan runs a future as it is made and still counts a free
  # worker: no more tasks are started than there are workers, so that each
  # row is kept before the next neuron starts.
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
  queue <- start_order(cost, queue, workers)
  interrupted <- tryCatch({
    if (length(queue)) warm_workers(workers, warming) else collect_warming(warming)
    warming <- NULL
    while (length(queue) || length(running)) {
      while (length(queue) && !broken && length(running) < workers && free_workers() > 0) {
        ids <- next_chunk(queue, alone, workers)
        queue <- queue[-seq_along(ids)]
        f <- tryCatch(launch_tasks(tasks, ids, settings, work), error = function(e) e)
        if (inherits(f, "error")) {
          # the worker it was sent to is gone: not the tasks' fault
          queue <- c(ids, queue)
          broken <- TRUE
          break
        }
        running[[paste(ids, collapse = " ")]] <- f
      }
      moved <- FALSE
      for (key in names(running)) {
        f <- running[[key]]
        done <- tryCatch(future::resolved(f), error = function(e) e)
        if (isFALSE(done)) next
        moved <- TRUE
        running[[key]] <- NULL
        ids <- as.integer(strsplit(key, " ", fixed = TRUE)[[1]])
        value <- if (inherits(done, "error")) done else tryCatch(future::value(f), error = function(e) e)
        if (!inherits(value, "error")) {
          if (length(ids) == 1L) keep(ids, value) else for (j in seq_along(ids)) keep(ids[j], value[[j]])
          next
        }
        broken <- TRUE
        if (length(ids) > 1L) {
          alone[ids] <- TRUE
          queue <- c(ids, queue)
          next
        }
        i <- ids
        failures[i] <- failures[i] + 1L
        if (failures[i] < 2L) {
          queue <- c(i, queue)
        } else {
          keep(i, lost(tasks[[i]], settings, sprintf(
            "the worker analysing this neuron stopped twice (%s)", conditionMessage(value))),
            save = FALSE)
        }
      }
      if (broken && !length(running)) {
        restart_workers()
        warm_workers(workers)
        broken <- FALSE
        moved <- TRUE
      }
      if (!moved) Sys.sleep(0.02)
    }
    FALSE
  }, interrupt = function(e) {
    stop_workers(c(running, Filter(Negate(is.null), warming)))
    TRUE
  })
  unfinished_rows(rows, tasks, settings, interrupted, checkpoint, lost)
}

# The rows of the tasks already in the checkpoint (by their fingerprints
# `prints` and keys), each reported as progress.
checkpoint_rows <- function(rows, tasks, prints, checkpoint, progress) {
  if (is.null(checkpoint)) return(rows)
  saved <- checkpoint_saved_rows(checkpoint, prints, vapply(tasks, `[[`, character(1), "key"))
  for (i in which(!vapply(saved, is.null, logical(1)))) {
    rows[[i]] <- saved[[i]]
    progress(sprintf("neuron %s", tasks[[i]]$key))
  }
  rows
}

# Rows for the tasks an interrupt left without one. After an interrupt the
# rows carry attribute "interrupted", the message that says how many
# neurons were analysed, for the caller to signal once it has made its
# table (see interrupted_batch()).
unfinished_rows <- function(rows, tasks, settings, interrupted, checkpoint, lost) {
  missing <- vapply(rows, is.null, logical(1))
  for (i in which(missing)) {
    rows[[i]] <- lost(tasks[[i]], settings, "not analysed: the batch was interrupted")
  }
  if (interrupted) {
    attr(rows, "interrupted") <- sprintf(
      "the batch was interrupted: %d of %d neurons analysed%s",
      sum(!missing), length(rows),
      if (is.null(checkpoint)) "" else "; run it again with the same `checkpoint` to analyse the others")
  }
  rows
}

# Signals that a batch was interrupted, as an interrupt (class
# "tessaly_interrupted", "interrupt"): a script stops as it would on the
# user's interrupt, and a caller that catches it finds the table of the
# neurons analysed (the others with error rows) in its `batch`.
interrupted_batch <- function(message, batch) {
  stop(structure(class = c("tessaly_interrupted", "interrupt", "condition"),
                 list(message = message, call = NULL, batch = batch)))
}

# One task's work as a future of the current plan. Only the work, the task
# and the settings travel, as one object (each object sent is a round trip
# to the worker, during which this session waits); the worker loads the
# package.
launch_task <- function(task, settings, work) {
  future::future(quote(job$work(job$task, job$settings)), substitute = FALSE,
                 globals = list(job = list(work = work, task = task, settings = settings)),
                 packages = "tessaly", seed = FALSE, lazy = FALSE)
}

# Loads the package in every worker of a plan of several, all at once,
# before the first task is sent. A task's work arrives as a function of the
# package, and a worker that receives it loads the package before it
# answers, while this session waits: sent cold, the first tasks would load
# the package one worker after another (about a second each) instead of
# side by side. A worker that fails here is left to the tasks' own
# recovery. `started`: futures of start_warming() already on their way
# (collected instead of starting new ones).
warm_workers <- function(workers, started = NULL) {
  collect_warming(if (is.null(started)) start_warming(workers) else started)
}

# Starts loading the package in every free worker of a plan of several
# and returns at once, with the futures doing it (an empty list on one
# worker or a sequential plan): a batch's serial set-up in this session
# runs while the workers load.
start_warming <- function(workers = tryCatch(future::nbrOfWorkers(), error = function(e) 1)) {
  if (!is.finite(workers) || workers <= 1) return(list())
  n <- min(workers, free_workers())
  lapply(seq_len(n), function(i) tryCatch(
    future::future(NULL, packages = "tessaly", seed = FALSE, lazy = FALSE),
    error = function(e) NULL))
}

# Waits for the futures of start_warming(), which frees their workers.
collect_warming <- function(started) {
  for (f in started) if (!is.null(f)) tryCatch(future::value(f), error = function(e) NULL)
  invisible(NULL)
}

# The order in which the tasks `queue` start. On several workers the
# costliest first (`cost`, the tasks' predicted work; ties in task order,
# none given: task order), so that the last to start are short and the
# workers end together. On one worker the order changes nothing of the
# batch's time and the tasks run (and are kept) in task order.
start_order <- function(cost, queue, workers) {
  if (is.null(cost) || !is.finite(workers) || workers <= 1) return(queue)
  queue[order(-cost[queue])]
}

# The tasks of the next future: the first queued and, unless it is to run
# alone, those after it up to a chunk's size that are not.
next_chunk <- function(queue, alone, workers) {
  size <- if (alone[queue[1L]]) 1L else chunk_size(length(queue), workers)
  ids <- queue[seq_len(size)]
  ids[cumsum(alone[ids]) == 0 | seq_along(ids) == 1L]
}

# Tasks `ids` as one future: a single task's row, or a chunk's rows in order.
launch_tasks <- function(tasks, ids, settings, work) {
  if (length(ids) == 1L) launch_task(tasks[[ids]], settings, work)
  else launch_chunk(tasks[ids], settings, work)
}

# Several tasks as one future: their rows, in order.
launch_chunk <- function(tasks, settings, work) {
  future::future(quote(lapply(job$tasks, function(task) job$work(task, job$settings))), substitute = FALSE,
                 globals = list(job = list(work = work, tasks = tasks, settings = settings)),
                 packages = "tessaly", seed = FALSE, lazy = FALSE)
}

# Tasks in the next future, of `queued` waiting on `workers` workers: one
# with a single worker, otherwise about `chunks_per_worker` chunks per
# worker of what is left.
chunk_size <- function(queued, workers) {
  if (!is.finite(workers) || workers <= 1) return(1L)
  as.integer(max(1, min(queued, ceiling(queued / (workers * chunks_per_worker)))))
}

free_workers <- function() {
  free <- tryCatch(future::nbrOfFreeWorkers(), error = function(e) 1)
  if (is.na(free)) 1 else free
}

# Starts the plan's workers afresh (the plan is set again, not skipped as
# unchanged), so that a dead worker is replaced.
restart_workers <- function() {
  strategies <- future::plan("list")
  future::plan(strategies, .skip = FALSE)
}

# Stops the workers of running futures: those on this machine whose process
# id is known are killed, then the plan's workers are started afresh (which
# stops the others once their task is done).
stop_workers <- function(running) {
  here <- c("localhost", "127.0.0.1", Sys.info()[["nodename"]])
  for (f in running) {
    pid <- tryCatch({
      node <- f$workers[[f$node]]
      if (!is.null(node) && !(node$host %||% "localhost") %in% here) NULL
      else node$session_info$process$pid %||% f$job$pid
    }, error = function(e) NULL)
    if (is.numeric(pid) && length(pid) == 1L && pid != Sys.getpid()) {
      tools::pskill(pid, tools::SIGTERM)
    }
  }
  # Always started afresh: an interrupt that lands while a task is being
  # sent leaves a busy worker that no running future names yet.
  tryCatch(restart_workers(), error = function(e) NULL)
}
