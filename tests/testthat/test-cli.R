# The command-line entry installed with the package.

# Runs the script as a child process; `output` holds stdout and stderr
# together, `stderr` stderr alone.
run_cli <- function(...) {
  script <- system.file("scripts", "tessaly", package = "tessaly")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  err <- tempfile()
  on.exit(unlink(err))
  out <- suppressWarnings(system2(rscript, c(shQuote(script), ...), stdout = TRUE,
                                  stderr = err, env = paste0("R_LIBS=", shQuote(libs))))
  stderr <- readLines(err)
  list(status = attr(out, "status") %||% 0L, output = c(out, stderr), stderr = stderr)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("--help explains the usage, and bad calls fail with a message", {
  r <- run_cli("--help")
  expect_identical(r$status, 0L)
  expect_match(r$output[1], "^Usage: tessaly \\[options\\] SPIKES.csv RESULTS.csv")
  expect_true(any(grepl("--t-per-bin=N", r$output, fixed = TRUE)))
  expect_true(any(grepl("1  some neurons failed", r$output, fixed = TRUE)))
  for (args in list(c("--frobnicate", "a.csv", "b.csv"), c("--n-sims=many", "a.csv", "b.csv"),
                    "only-one.csv", c(tempfile(fileext = ".csv"), tempfile()))) {
    r <- run_cli(args)
    expect_identical(r$status, 3L)
    expect_match(paste(r$stderr, collapse = "\n"), "^tessaly: ")
  }
})

test_that("the exit status says whether all, some or no neurons were analysed", {
  good <- small_spikes(tau = 20, trials = 20L, seed = 1)
  # no spikes at all (a missing time lists the neuron), and a single spike
  silent <- data.frame(time = NA_real_, trial = 1)
  lone <- good[1, ]
  tables <- list(
    all_ok = list(data = list(a = good), status = 0L, failed = character()),
    some = list(data = list(a = good, b = silent, c = lone), status = 1L,
                failed = c("b", "c")),
    none = list(data = list(b = silent, c = lone), status = 2L, failed = c("b", "c")))
  dir <- tempfile()
  dir.create(dir)
  for (nm in names(tables)) {
    tb <- tables[[nm]]
    spikes <- do.call(rbind, Map(function(id, sp) cbind(neuron = id, sp),
                                 names(tb$data), tb$data))
    f_in <- file.path(dir, paste0(nm, ".csv"))
    f_out <- file.path(dir, paste0(nm, "-out.csv"))
    write.csv(spikes, f_in, row.names = FALSE)
    r <- run_cli("--t-per-bin=5", "--max-lag=100", "--n-sims=2", "--quiet", f_in, f_out)
    expect_identical(r$status, tb$status, info = nm)
    # failures reach stderr even with --quiet, one line each
    failures <- grep("^tessaly: neuron .* failed: ", r$stderr, value = TRUE)
    expect_identical(sub("^tessaly: neuron (.*) failed: .*$", "\\1", failures), tb$failed,
                     info = nm)
    got <- read.csv(f_out, stringsAsFactors = FALSE)
    expect_identical(got$neuron, names(tb$data), info = nm)
    expect_identical(!is.na(got$error), names(tb$data) %in% tb$failed, info = nm)
  }
  expect_match(failures[2], "single spike", fixed = TRUE)
})

test_that("the CLI reads a spike CSV and writes the batch result as CSV", {
  spikes <- do.call(rbind, lapply(1:2, function(i) {
    cbind(cell = i, small_spikes(tau = 20 * i, trials = 20L, seed = i))
  }))
  meta <- data.frame(cell = 1:2, genotype = c("wt", "ko"))
  dir <- tempfile()
  dir.create(dir)
  f_in <- file.path(dir, "spikes.csv")
  f_meta <- file.path(dir, "meta.csv")
  f_out <- file.path(dir, "results.csv")
  write.csv(spikes, f_in, row.names = FALSE)
  write.csv(meta, f_meta, row.names = FALSE)
  r <- run_cli("--neuron=cell", paste0("--metadata=", f_meta), "--t-per-bin=5",
               "--max-lag=100", "--n-sims=2", "--level=0.8", "--seed=3", "--quiet",
               "--trials=25", "--trial-length=1200", f_in, f_out)
  expect_identical(r$status, 0L)
  got <- read.csv(f_out, stringsAsFactors = FALSE)
  want <- as.data.frame(analyse_neurons(spikes, neuron = "cell", metadata = meta, t_per_bin = 5,
                                        control = tessaly_control(max_lag = 100, n_sims = 2, level = 0.8),
                                        seed = 3, trials = 25, trial_length = 1200))
  expect_identical(names(got), names(want))
  num <- names(want)[vapply(want, function(v) is.double(v) && !all(is.na(v)), logical(1))]
  if (!under_valgrind()) expect_equal(got[num], want[num], tolerance = 1e-12)
  expect_identical(got$genotype, c("wt", "ko"))
  expect_identical(got$n_trials, c(25L, 25L))
  expect_equal(got$trial_length, c(1200, 1200))
})

test_that("the result path is checked before any work, written whole, and the checkpoint kept", {
  spikes <- cbind(neuron = "a", small_spikes(tau = 20, trials = 20L, seed = 1))
  dir <- tempfile()
  dir.create(dir)
  f_in <- file.path(dir, "spikes.csv")
  f_out <- file.path(dir, "results.csv")
  ckpt <- file.path(dir, "batch.ckpt")
  write.csv(spikes, f_in, row.names = FALSE)
  args <- c("--t-per-bin=5", "--max-lag=100", "--n-sims=2", "--quiet",
            paste0("--checkpoint=", ckpt), f_in)
  r <- run_cli(args, file.path(dir, "no-such-folder", "results.csv"))
  expect_identical(r$status, 3L)
  expect_match(paste(r$stderr, collapse = "\n"), "no-such-folder does not exist")
  expect_false(file.exists(ckpt))          # stopped before the analysis

  writeLines("old results", f_out)
  r <- run_cli(args, f_out)
  expect_identical(r$status, 0L)
  expect_identical(read.csv(f_out)$neuron, "a")
  expect_setequal(list.files(dir), c("spikes.csv", "results.csv", "batch.ckpt"))
  expect_length(tessaly:::read_checkpoint(ckpt), 1L)
})

test_that("the CLI reads files with other separators and decimal marks, and names the fix for bad ones", {
  spikes <- cbind(neuron = 1L, small_spikes(tau = 20, trials = 20L, seed = 1))
  spikes$time <- spikes$time + 0.25                 # a decimal part to write
  dir <- tempfile()
  dir.create(dir)
  f_comma <- file.path(dir, "comma.csv")
  f_semi <- file.path(dir, "semicolon.csv")
  write.csv(spikes, f_comma, row.names = FALSE)
  write.csv2(spikes, f_semi, row.names = FALSE)     # ";" and decimal commas
  args <- c("--t-per-bin=5", "--max-lag=100", "--n-sims=0", "--n-boot=20", "--quiet")
  out <- file.path(dir, c("a.csv", "b.csv"))
  expect_identical(run_cli(args, f_comma, out[1])$status, 0L)
  expect_identical(run_cli(args, f_semi, out[2])$status, 0L)
  expect_identical(read.csv(out[2]), read.csv(out[1]))
  # trials numbered from 0: the message says to add 1, nothing is written
  zero <- spikes
  zero$trial <- zero$trial - 1L
  f_zero <- file.path(dir, "zero.csv")
  write.csv(zero, f_zero, row.names = FALSE)
  r <- run_cli(args, f_zero, file.path(dir, "c.csv"))
  expect_identical(r$status, 3L)
  expect_match(paste(r$stderr, collapse = " "), "add 1")
  expect_false(file.exists(file.path(dir, "c.csv")))
})

test_that("the CLI analyses unequal session-clock trials in seconds from a trials table", {
  # one neuron, no neuron column: trials of 1-2 s starting every 10 s
  sp <- small_spikes(tau = 30, trials = 20L, seed = 5, trial_length = 2000)
  set.seed(5)
  len <- round(runif(20, 1000, 2000), 1)
  sp <- sp[sp$time < len[sp$trial], ]
  starts <- 10000 * seq_len(20) + 0.25
  session <- data.frame(trial = sp$trial, time = (starts[sp$trial] + sp$time) / 1000)
  trials <- data.frame(trial = 1:20, start = starts / 1000, stop = (starts + len) / 1000)
  dir <- tempfile()
  dir.create(dir)
  f_in <- file.path(dir, "spikes.csv")
  f_trials <- file.path(dir, "trials.csv")
  f_out <- file.path(dir, "out.csv")
  write.csv(session, f_in, row.names = FALSE)
  write.csv(trials, f_trials, row.names = FALSE)
  r <- run_cli("--unit-time=s", "--t-per-bin=0.005", paste0("--trials-table=", f_trials),
               "--n-sims=0", "--n-boot=20", "--quiet", f_in, f_out)
  expect_identical(r$status, 0L)
  got <- read.csv(f_out)
  want <- analyse_neurons(cbind(neuron = 1L, transform(session, time = time * 1000)), t_per_bin = 5,
                          trials = transform(trials, start = start * 1000, stop = stop * 1000),
                          control = tessaly_control(n_sims = 0, n_boot = 20))
  expect_equal(got$tau, want$tau, tolerance = 1e-10)
  # (whole bins of each trial)
  expect_lt(abs(got$trial_length - mean(len)), 5)
  expect_false(got$flag_silent_starts || got$flag_silent_ends)

  # the same file without the trials table: the session clock is named, in
  # the CLI's terms
  r <- run_cli("--unit-time=s", "--t-per-bin=0.005", "--n-sims=0", "--n-boot=20", f_in, f_out)
  expect_identical(r$status, 0L)
  expect_match(paste(r$stderr, collapse = " "), "session clock")
  expect_true(read.csv(f_out)$flag_silent_starts)
  expect_false(read.csv(f_out)$usable)
})

test_that("CLI messages name the CLI's options and inputs", {
  dir <- tempfile()
  dir.create(dir)
  f_in <- file.path(dir, "spikes.csv")
  write.csv(small_spikes(tau = 20, trials = 20L, seed = 1), f_in, row.names = FALSE)
  f_out <- file.path(dir, "out.csv")
  cases <- list(
    list(args = c("--trial-length=0", f_in, f_out), says = "--trial-length must be greater than 0"),
    list(args = c("--neuron=cell", f_in, f_out), says = "no column \"cell\".*--neuron=COLUMN"),
    list(args = c("--trials-table=nothere.csv", f_in, f_out), says = "--trials-table: no such file"),
    list(args = c("--trials=3", paste0("--trials-table=", f_in), f_in, f_out),
         says = "--trials-table sets the trials"),
    # (the neuron's own failure: its row is written)
    list(args = c("--t-per-bin=5", "--trial-start=-1e7", f_in, f_out),
         says = "neuron 1 failed: --trial-start \\(-1e\\+07\\) lies", status = 2L))
  for (cs in cases) {
    r <- run_cli(cs$args)
    err <- paste(r$stderr, collapse = " ")
    expect_identical(r$status, cs$status %||% 3L, info = cs$says)
    expect_match(err, cs$says, info = cs$says)
    expect_no_match(err, "`(trial_length|trial_start|trials|neuron)`", info = cs$says)
  }
})

test_that("the CLI reads an NWB file by its extension and names the reader for HDF5 files without it", {
  skip_if_not_installed("hdf5r")
  dir <- tempfile()
  dir.create(dir)
  spikes <- do.call(rbind, lapply(1:2, function(i) cbind(neuron = i, small_spikes(tau = 20, trials = 20L, seed = i))))
  nwb <- file.path(dir, "session.nwb")
  nwb_from_spikes(nwb, spikes, starts = 2 + 1.5 * (0:19), length_ms = 1000)
  f_out <- file.path(dir, "out.csv")
  r <- run_cli("--t-per-bin=5", "--n-sims=0", "--n-boot=20", "--quiet", nwb, f_out)
  expect_identical(r$status, 0L)
  want <- analyse_neurons(suppressMessages(read_nwb_units(nwb)), t_per_bin = 5,
                          control = tessaly_control(n_sims = 0, n_boot = 20))
  expect_equal(read.csv(f_out)$tau, want$tau, tolerance = 1e-10)
  hidden <- file.path(dir, "session.csv")
  file.copy(nwb, hidden)
  r <- run_cli(hidden, f_out)
  expect_identical(r$status, 3L)
  expect_match(paste(r$stderr, collapse = " "), "HDF5 file.*\\.nwb.*read_nwb_units")
})

test_that("the script's output and error messages read as they did (snapshots)", {
  skip_on_cran()
  dir <- tempfile()
  dir.create(dir)
  in_dir <- function(f) file.path(dir, f)
  hide_dir <- function(lines) gsub(dir, "<dir>", lines, fixed = TRUE)
  good <- small_spikes(tau = 20, trials = 20L, seed = 1)
  write.csv(rbind(cbind(neuron = "a", good), data.frame(neuron = "b", time = NA, trial = 1)),
            in_dir("two.csv"), row.names = FALSE)
  zero <- good
  zero$trial <- zero$trial - 1
  write.csv(zero, in_dir("zero.csv"), row.names = FALSE)
  micro <- good
  micro$time <- micro$time * 1000
  write.csv(micro, in_dir("micro.csv"), row.names = FALSE)
  writeLines("neuron;trial;time", in_dir("header.csv"))
  writeLines(character(), in_dir("empty.csv"))
  cli <- function(...) {
    r <- run_cli(...)
    cat(hide_dir(r$output), sep = "\n")
    cat("exit status:", r$status, "\n")
  }
  opts <- c("--t-per-bin=5", "--n-sims=0", "--n-boot=20", "--quiet")
  expect_snapshot(cli(opts, in_dir("two.csv"), in_dir("out.csv")))
  expect_snapshot({
    cli("--n-sims=x", in_dir("two.csv"), in_dir("out.csv"))
    cli("--frobnicate", in_dir("two.csv"), in_dir("out.csv"))
    cli(in_dir("two.csv"))
    cli(opts, in_dir("missing.csv"), in_dir("out.csv"))
    cli(opts, in_dir("two.csv"), in_dir("no-such-folder/out.csv"))
    cli(opts, in_dir("empty.csv"), in_dir("out.csv"))
    cli(opts, in_dir("header.csv"), in_dir("out.csv"))
    cli(opts, in_dir("zero.csv"), in_dir("out.csv"))
    cli(opts, in_dir("micro.csv"), in_dir("out.csv"))
  })
})

test_that("an interrupted CLI writes nothing: an existing result file stays as it was", {
  skip_on_cran()
  skip_on_os("windows")
  skip_across_valgrind()
  skip_if_not_installed("processx")
  spikes <- do.call(rbind, lapply(1:8, function(i) {
    cbind(neuron = sprintf("u%d", i), small_spikes(tau = 20 + 5 * i, trials = 20L, seed = i))
  }))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  f_in <- file.path(dir, "spikes.csv")
  f_out <- file.path(dir, "results.csv")
  ckpt <- file.path(dir, "batch.ckpt")
  write.csv(spikes, f_in, row.names = FALSE)
  writeLines("old results", f_out)
  p <- processx::process$new(
    file.path(R.home("bin"), "Rscript"),
    c(system.file("scripts", "tessaly", package = "tessaly"), "--t-per-bin=4", "--max-lag=200",
      "--n-sims=20", "--n-boot=50", "--quiet", paste0("--checkpoint=", ckpt), f_in, f_out),
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    stderr = "|")
  on.exit(p$kill(), add = TRUE)
  waited <- 0
  while (length(tessaly:::read_checkpoint(ckpt)) < 1L && p$is_alive() && waited < 120) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(p$is_alive())
  p$signal(tools::SIGINT)
  p$wait(60000)
  expect_identical(p$get_exit_status(), 130L)
  expect_match(paste(p$read_all_error_lines(), collapse = "\n"), "interrupted.*nothing written")
  expect_identical(readLines(f_out), "old results")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("spikes.csv", "results.csv", "batch.ckpt"))
  kept <- length(tessaly:::read_checkpoint(ckpt))
  expect_gte(kept, 1L)
  expect_lt(kept, 8L)
})
