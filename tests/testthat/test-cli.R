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
