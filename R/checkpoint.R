# The batch's checkpoint file: a header, then one record per analysed
# neuron, so that an interrupted batch resumes where it stopped.

# --- Checkpoint files ----------------------------------------------------------

# A checkpoint is a sequence of framed records: a marker, the payload's
# length (4 bytes, little-endian), the MD5 digest of the length and the
# payload, then the payload, a value serialized by R. The first record is
# the header (the format, its version and the batch's fingerprint), each
# further one a finished neuron (its task's fingerprint, its key and its
# row), appended as the neuron finishes. Only payloads whose digest matches
# are unserialized, so damaged bytes never reach R's reader: a record that
# fails its digest is skipped (and its neuron analysed again), the reader
# finds the next record by its marker, and a length beyond the file's end
# is refused before anything is read.
checkpoint_marker <- charToRaw("tessaly\n")
checkpoint_format <- list(format = "tessaly checkpoint", version = 2L)
# marker, length and digest
record_head_bytes <- length(checkpoint_marker) + 4L + 16L

md5_raw <- function(bytes) digest::digest(bytes, algo = "md5", serialize = FALSE, raw = TRUE)

# The bytes of one record holding `value`.
encode_record <- function(value) {
  payload <- serialize(value, NULL, xdr = TRUE, version = 3L)
  if (length(payload) > .Machine$integer.max - record_head_bytes) {
    stop("a checkpoint record is too large to be written", call. = FALSE)
  }
  len <- writeBin(length(payload), raw(), size = 4L, endian = "little")
  c(checkpoint_marker, len, md5_raw(c(len, payload)), payload)
}

# The record starting at byte `at` of `bytes` (a marker found there): its
# value and the byte after its end, or NULL when it is cut short or its
# digest does not match.
decode_record <- function(bytes, at) {
  n <- length(bytes)
  head_end <- at + record_head_bytes - 1
  if (head_end > n) return(NULL)
  len_bytes <- bytes[at + 8:11]
  len <- readBin(len_bytes, "integer", size = 4L, endian = "little")
  if (is.na(len) || len < 1L || len > n - head_end) return(NULL)
  payload <- bytes[head_end + seq_len(len)]
  if (!identical(md5_raw(c(len_bytes, payload)), bytes[at + 12:27])) return(NULL)
  value <- tryCatch(unserialize(payload), error = function(e) NULL)
  if (is.null(value)) return(NULL)
  list(value = value, end = head_end + len + 1)
}

is_header <- function(x) {
  is.list(x) && identical(x$format, checkpoint_format$format) &&
    is.character(x$batch) && length(x$batch) == 1L && !is.na(x$batch)
}

is_row_record <- function(x) {
  is.list(x) && is_text(x$fingerprint) && is_text(x$key) &&
    is.data.frame(x$row) && nrow(x$row) == 1L
}

is_text <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

# Reads a checkpoint file whole: `header` (NULL when the first record is
# not a sound header), `records` (the sound neuron records, in file order),
# `damaged` (a table of the stretches of bytes that hold no sound record:
# their record number in the file, first and last byte).
read_checkpoint_file <- function(path) {
  size <- file.size(path)
  bytes <- if (is.na(size) || size == 0) raw() else readBin(path, "raw", n = size)
  starts <- if (length(bytes)) grepRaw(checkpoint_marker, bytes, all = TRUE, fixed = TRUE) else integer()
  header <- NULL
  records <- list()
  damaged <- data.frame(record = integer(), from = double(), to = double())
  number <- 0L
  free <- 1  # the first byte not yet accounted for
  gap <- function(to) {
    if (to >= free) {
      number <<- number + 1L
      damaged[nrow(damaged) + 1L, ] <<- list(number, free, to)
    }
  }
  for (at in starts) {
    if (at < free) next  # a marker inside a record already read
    rec <- decode_record(bytes, at)
    if (is.null(rec)) next
    value <- rec$value
    first <- at == 1 && is_header(value)
    if (!first && !is_row_record(value)) next
    gap(at - 1)
    number <- number + 1L
    if (first) header <- value else records[[length(records) + 1L]] <- value
    free <- rec$end
  }
  gap(length(bytes))
  list(header = header, records = records, damaged = damaged)
}

# The rows of a checkpoint's sound records, named by their tasks'
# fingerprints (each with attribute "key", its neuron's key).
read_checkpoint <- function(path) {
  if (!file.exists(path) || file.size(path) == 0) return(list())
  checkpoint_rows_of(read_checkpoint_file(path)$records)
}

checkpoint_rows_of <- function(records) {
  rows <- lapply(records, function(r) structure(r$row, key = r$key))
  names(rows) <- vapply(records, `[[`, character(1), "fingerprint")
  rows
}

# The fingerprint of a batch: its settings and seed, and this version of
# the package (whose rows another version may not share).
checkpoint_batch <- function(settings, seed) {
  digest::digest(list(settings = settings, seed = seed,
                      version = as.character(utils::packageVersion("tessaly"))),
                 algo = "md5")
}

# Checks the checkpoint's path and that an existing file is a checkpoint of
# this batch. Returns the checkpoint (`path`, the batch's fingerprint
# `batch`) that the runner reads and appends to.
check_checkpoint <- function(path, batch, call = sys.call(-1)) {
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
    if (file.size(path) > 0) {
      f <- read_checkpoint_file(path)
      if (is.null(f$header) && !length(f$records)) {
        abort_arg("checkpoint", sprintf(
          "names a file that is not a checkpoint of this version of analyse_neurons() and holds no readable record (%s); give a new file name",
          path), call)
      }
      if (!is.null(f$header) && !identical(f$header$batch, batch)) {
        abort_arg("checkpoint", sprintf(
          "names the checkpoint of another batch (%s): it was written with other settings, another seed or another version of tessaly; give a new file name, or run the batch it was written for",
          path), call)
      }
    }
  } else if (file.access(dir, 2L) != 0L) {
    abort_arg("checkpoint", sprintf("is in a folder that cannot be written (%s)", dir), call)
  }
  list(path = path, batch = batch)
}

# The rows of the checkpoint for the tasks with fingerprints `prints` and
# keys `keys` (NULL for a task without one). A damaged file is reported,
# naming it and its damaged records, and rewritten with only its sound
# records (and a sound header), so that records appended later follow
# sound ones.
checkpoint_saved_rows <- function(checkpoint, prints, keys) {
  rows <- vector("list", length(prints))
  if (!file.exists(checkpoint$path) || file.size(checkpoint$path) == 0) return(rows)
  f <- read_checkpoint_file(checkpoint$path)
  if (nrow(f$damaged) || is.null(f$header)) {
    d <- f$damaged
    parts <- c(if (is.null(f$header) && !any(d$from == 1)) "its header",
               sprintf("record %d (bytes %.0f-%.0f)", d$record, d$from, d$to))
    warning(structure(class = c("tessaly_damaged_checkpoint", "warning", "condition"), list(
      message = sprintf("the checkpoint %s is damaged (unreadable: %s); its sound records are used and the neurons of the others are analysed again",
                        checkpoint$path, paste(parts, collapse = ", ")),
      call = NULL)))
    write_checkpoint(checkpoint, f$records)
  }
  saved <- checkpoint_rows_of(f$records)
  hit <- match(prints, names(saved))
  for (i in which(!is.na(hit))) {
    row <- saved[[hit[i]]]
    if (!identical(attr(row, "key"), keys[i])) next
    attr(row, "key") <- NULL
    rows[[i]] <- row
  }
  rows
}

# Writes the header and `records` to a new file beside the checkpoint, then
# renames it over the checkpoint.
write_checkpoint <- function(checkpoint, records) {
  tmp <- paste0(checkpoint$path, ".tmp", Sys.getpid())
  # gone once renamed; left by an error or an interrupt, it is removed
  on.exit(unlink(tmp))
  con <- file(tmp, "wb")
  tryCatch({
    writeBin(encode_record(c(checkpoint_format, list(batch = checkpoint$batch))), con)
    for (rec in records) writeBin(encode_record(rec), con)
  }, finally = close(con))
  if (!file.rename(tmp, checkpoint$path)) {
    stop(sprintf("could not replace the checkpoint %s", checkpoint$path), call. = FALSE)
  }
}

# Appends a neuron's record (after the header, in a new file) with one write.
append_checkpoint <- function(checkpoint, fingerprint, key, row) {
  bytes <- encode_record(list(fingerprint = fingerprint, key = key, row = row))
  if (!file.exists(checkpoint$path) || file.size(checkpoint$path) == 0) {
    bytes <- c(encode_record(c(checkpoint_format, list(batch = checkpoint$batch))), bytes)
  }
  con <- file(checkpoint$path, "ab")
  on.exit(close(con))
  writeBin(bytes, con)
}

# What identifies a task's result: its spikes, identity, seed and the
# batch's settings, hashed (MD5) from their serialized form.
task_fingerprints <- function(tasks, settings) {
  vapply(tasks, function(task) digest::digest(list(task, settings), algo = "md5"), character(1))
}
