# The batch's checkpoint file: a header, then one record per analysed
# neuron, so that an interrupted batch resumes where it stopped.

# --- Checkpoint files ----------------------------------------------------------

# A checkpoint is a file of serialized records: a header, then one record
# per finished neuron (the task's fingerprint, its key and its row), each
# appended as the neuron finishes. A record cut short by a crash is dropped
# when the file is read.
checkpoint_header <- list(format = "tessaly checkpoint", version = 1L)

check_checkpoint <- function(path, call = sys.call(-1)) {
  path <- check_string(path, "checkpoint", allow_empty = FALSE, call = call)
  path <- path.expand(path)
  dir <- dirname(path)
  if (!dir.exists(dir)) {
    abort_arg("checkpoint", sprintf("is in a folder that does not exist (%s)", dir), call)
  }
  if (dir.exists(path)) abort_arg("checkpoint", sprintf("is a folder (%s), not a file", path), call)
  if (file.exists(path)) {
    if (file.access(path, 6L) != 0L) {
      abort_arg("checkpoint", sprintf("names a file that cannot be read and written (%s)", path), call)
    }
    if (file.size(path) > 0 && !identical(read_records(path, 1L)$records[1], list(checkpoint_header))) {
      abort_arg("checkpoint", sprintf("names a file that is not a checkpoint of analyse_neurons() (%s); give a new file name",
                                      path), call)
    }
  } else if (file.access(dir, 2L) != 0L) {
    abort_arg("checkpoint", sprintf("is in a folder that cannot be written (%s)", dir), call)
  }
  path
}

# Reads up to `most` records; `complete` is FALSE when the file ends in a
# record cut short.
read_records <- function(path, most = Inf) {
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  records <- list()
  at <- 0
  while (at < size && length(records) < most) {
    rec <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.null(rec)) break
    records[[length(records) + 1L]] <- rec
    at <- seek(con)
  }
  list(records = records, complete = at >= size || length(records) >= most)
}

# The rows of a checkpoint, named by their tasks' fingerprints. A file cut
# short is rewritten without its last, partial record, so that records
# appended later can be read.
read_checkpoint <- function(path) {
  if (!file.exists(path) || file.size(path) == 0) return(list())
  r <- read_records(path)
  recs <- r$records[-1L]
  recs <- recs[vapply(recs, function(x) is.list(x) && is.character(x$fingerprint), logical(1))]
  if (!r$complete) write_records(path, c(list(checkpoint_header), recs))
  rows <- lapply(recs, `[[`, "row")
  names(rows) <- vapply(recs, `[[`, character(1), "fingerprint")
  rows
}

# Writes records to a new file beside `path`, then renames it over `path`.
write_records <- function(path, records) {
  tmp <- paste0(path, ".tmp", Sys.getpid())
  con <- file(tmp, "wb")
  for (rec in records) serialize(rec, con)
  close(con)
  if (!file.rename(tmp, path)) {
    unlink(tmp)
    stop(sprintf("could not replace the checkpoint %s", path), call. = FALSE)
  }
}

append_checkpoint <- function(path, fingerprint, key, row) {
  new <- !file.exists(path) || file.size(path) == 0
  con <- file(path, "ab")
  on.exit(close(con))
  if (new) serialize(checkpoint_header, con)
  serialize(list(fingerprint = fingerprint, key = key, row = row), con)
}

# What identifies a task's result: its spikes, identity, seed and the
# batch's settings, hashed (MD5) from their serialized form.
task_fingerprints <- function(tasks, settings) {
  dir <- tempfile("tessaly-tasks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, seq_along(tasks))
  for (i in seq_along(tasks)) {
    con <- file(files[i], "wb")
    serialize(list(tasks[[i]], settings), con, version = 2L)
    close(con)
  }
  unname(tools::md5sum(files))
}
