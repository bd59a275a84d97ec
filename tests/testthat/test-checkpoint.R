# Checkpoint files that cannot hurt: every record framed with its length and
# checksum, damaged records skipped (and their neurons analysed again) with a
# warning naming the file and the record, a checkpoint of another batch
# refused.

# A checkpoint of a header and three neuron records with small rows; returns
# its path and the offsets at which each record starts.
small_checkpoint <- function() {
  path <- tempfile(fileext = ".ckpt")
  ckpt <- list(path = path, batch = "batch-a")
  for (k in c("a", "b", "c")) {
    tessaly:::append_checkpoint(ckpt, paste0("print-", k), k, data.frame(neuron = k, tau = match(k, letters)))
  }
  path
}

read_bytes <- function(path) readBin(path, "raw", file.size(path))

test_that("damaged bytes are skipped record by record, never read by R's unserialize", {
  path <- small_checkpoint()
  on.exit(unlink(path))
  bytes <- read_bytes(path)
  starts <- grepRaw(tessaly:::checkpoint_marker, bytes, all = TRUE, fixed = TRUE)
  expect_length(starts, 4L)            # header and three records
  head <- tessaly:::record_head_bytes
  ends <- c(starts[-1] - 1L, length(bytes))
  flip <- function(b, at, bit = 1L) { b[at] <- xor(b[at], as.raw(bitwShiftL(1L, bit))); b }
  # a record whose tau was edited, with the digest of the old one
  edited <- local({
    rec <- tessaly:::decode_record(bytes, starts[3])$value
    rec$row$tau <- rec$row$tau * 10
    new <- tessaly:::encode_record(rec)
    new[13:28] <- bytes[starts[3] + 12:27]
    c(bytes[seq_len(starts[3] - 1L)], new, bytes[(ends[3] + 1L):length(bytes)])
  })
  huge_length <- bytes
  huge_length[starts[2] + 8:11] <- as.raw(c(0xff, 0xff, 0xff, 0x7f))
  cases <- list(
    # case: damaged bytes, the neuron records kept, the header kept, record numbers reported
    payload_bit = list(flip(bytes, ends[3] - 5L), c("a", "c"), TRUE, 3L),
    digest_bit  = list(flip(bytes, starts[2] + 14L, 7L), c("b", "c"), TRUE, 2L),
    marker_bit  = list(flip(bytes, starts[4]), c("a", "b"), TRUE, 4L),
    header_bit  = list(flip(bytes, starts[2] - 3L), c("a", "b", "c"), FALSE, 1L),
    length_huge = list(huge_length, c("b", "c"), TRUE, 2L),
    edited_tau  = list(edited, c("a", "c"), TRUE, 3L),
    truncated   = list(bytes[seq_len(ends[4] - 7L)], c("a", "b"), TRUE, 4L),
    appended    = list(c(bytes, as.raw(c(0x74, 1:40))), c("a", "b", "c"), TRUE, 5L),
    doubled     = list(c(bytes, bytes[starts[2]:(starts[2] + head + 3L)]), c("a", "b", "c"), TRUE, 5L))
  for (nm in names(cases)) {
    case <- cases[[nm]]
    writeBin(case[[1]], path)
    f <- tessaly:::read_checkpoint_file(path)
    expect_identical(vapply(f$records, `[[`, "", "key"), case[[2]], info = nm)
    expect_identical(!is.null(f$header), case[[3]], info = nm)
    expect_identical(f$damaged$record, case[[4]], info = nm)
    # the sound records are the ones written
    for (r in f$records) expect_identical(r$row$tau, match(r$key, letters), info = nm)
  }
  # an intact file has no damage
  writeBin(bytes, path)
  expect_identical(nrow(tessaly:::read_checkpoint_file(path)$damaged), 0L)
})

# Three neurons, small and fast, sequentially.
checkpoint_table <- function() {
  do.call(rbind, lapply(1:3, function(i) {
    cbind(neuron = sprintf("n%d", i), small_spikes(tau = 15 + 10 * i, trials = 20L, seed = 10 + i))
  }))
}
checkpoint_args <- list(t_per_bin = 5, seed = 4,
                        control = tessaly_control(max_lag = 100, n_boot = 20, n_sims = 0))
run_batch <- function(spikes, ...) {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  do.call(analyse_neurons, c(list(spikes), utils::modifyList(checkpoint_args, list(...))))
}

test_that("a damaged checkpoint gives back the uninterrupted rows, naming the file and record, and is mended", {
  spikes <- checkpoint_table()
  reference <- run_batch(spikes)
  ckpt <- tempfile(fileext = ".ckpt")
  on.exit(unlink(ckpt))
  expect_identical(run_batch(spikes, checkpoint = ckpt), reference)
  bytes <- read_bytes(ckpt)
  starts <- grepRaw(tessaly:::checkpoint_marker, bytes, all = TRUE, fixed = TRUE)
  damaged <- bytes
  damaged[starts[3] + 40L] <- xor(damaged[starts[3] + 40L], as.raw(4))
  writeBin(damaged, ckpt)
  # the rows that come from the file are marked, to see which ones were
  # taken from it and which analysed again
  w <- NULL
  res <- withCallingHandlers(run_batch(spikes, checkpoint = ckpt),
                             tessaly_damaged_checkpoint = function(c) {
                               w <<- conditionMessage(c)
                               invokeRestart("muffleWarning")
                             })
  expect_identical(res, reference)
  expect_match(w, ckpt, fixed = TRUE)
  expect_match(w, "record 3 (bytes", fixed = TRUE)
  # rewritten with its sound records and the neuron analysed again: a third
  # run reads every neuron from it without a word
  f <- tessaly:::read_checkpoint_file(ckpt)
  expect_identical(vapply(f$records, `[[`, "", "key"), c("n1", "n3", "n2"))
  expect_identical(nrow(f$damaged), 0L)
  expect_no_warning(again <- run_batch(spikes, checkpoint = ckpt))
  expect_identical(again, reference)
})

test_that("rows are matched to their neurons whatever the order they were written in", {
  spikes <- checkpoint_table()
  reference <- run_batch(spikes)
  ckpt <- tempfile(fileext = ".ckpt")
  on.exit(unlink(ckpt))
  run_batch(spikes, checkpoint = ckpt)
  f <- tessaly:::read_checkpoint_file(ckpt)
  # two of the three, written last to first (as parallel workers may finish),
  # each row marked so that its origin shows
  kept <- rev(f$records[2:3])
  kept <- lapply(kept, function(r) { r$row$warnings <- paste("from", r$key); r })
  tessaly:::write_checkpoint(list(path = ckpt, batch = f$header$batch), kept)
  res <- run_batch(spikes, checkpoint = ckpt)
  expect_identical(res$warnings, c(NA, "from n2", "from n3"))
  res$warnings <- reference$warnings
  expect_identical(res, reference)
})

test_that("a checkpoint of another batch or of other settings is refused, and left as it was", {
  spikes <- checkpoint_table()[checkpoint_table()$neuron == "n1", ]
  ckpt <- tempfile(fileext = ".ckpt")
  on.exit(unlink(ckpt))
  run_batch(spikes, checkpoint = ckpt)
  before <- read_bytes(ckpt)
  for (other in list(list(seed = 5), list(t_per_bin = 4),
                     list(control = tessaly_control(max_lag = 100, n_boot = 20, n_sims = 0, level = 0.8)))) {
    e <- expect_arg_error(do.call(run_batch, c(list(spikes), other, list(checkpoint = ckpt))),
                          "checkpoint", "the checkpoint of another batch")
    expect_match(conditionMessage(e), ckpt, fixed = TRUE)
  }
  expect_identical(read_bytes(ckpt), before)
  # the same settings read it: nothing to compute
  expect_identical(run_batch(spikes, checkpoint = ckpt)$tau, run_batch(spikes)$tau)
})

test_that("what a damaged or foreign checkpoint tells the user", {
  path <- small_checkpoint()
  on.exit(unlink(path))
  bytes <- read_bytes(path)
  bytes[length(bytes) - 3L] <- xor(bytes[length(bytes) - 3L], as.raw(1))
  writeBin(c(bytes, as.raw(1:5)), path)
  ckpt <- list(path = path, batch = "batch-a")
  hide <- function(x) gsub(path, "<checkpoint>", x, fixed = TRUE)
  expect_snapshot(invisible(tessaly:::checkpoint_saved_rows(ckpt, c("print-a", "print-b"), c("a", "b"))),
                  transform = hide)
  expect_snapshot(tessaly:::check_checkpoint(path, "batch-b", call = NULL), error = TRUE, transform = hide)
})
