# The command-line entry installed with the package.

run_cli <- function(...) {
  script <- system.file("scripts", "tessaly", package = "tessaly")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(rscript, c(shQuote(script), ...), stdout = TRUE,
                                  stderr = TRUE, env = paste0("R_LIBS=", shQuote(libs))))
  list(status = attr(out, "status") %||% 0L, output = out)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("--help explains the usage, and bad calls fail with a message", {
  r <- run_cli("--help")
  expect_identical(r$status, 0L)
  expect_match(r$output[1], "^Usage: tessaly \\[options\\] SPIKES.csv RESULTS.csv")
  expect_true(any(grepl("--t-per-bin=N", r$output, fixed = TRUE)))
  for (args in list(c("--frobnicate", "a.csv", "b.csv"), c("--n-sims=many", "a.csv", "b.csv"),
                    "only-one.csv", c(tempfile(fileext = ".csv"), tempfile()))) {
    r <- run_cli(args)
    expect_identical(r$status, 1L)
    expect_match(paste(r$output, collapse = "\n"), "^tessaly: ")
  }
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
               "--max-lag=100", "--n-sims=2", "--seed=3", "--quiet", f_in, f_out)
  expect_identical(r$status, 0L)
  got <- read.csv(f_out, stringsAsFactors = FALSE)
  want <- analyse_neurons(spikes, neuron = "cell", metadata = meta, t_per_bin = 5,
                          control = tessaly_control(max_lag = 100, n_sims = 2), seed = 3)
  expect_identical(names(got), names(want))
  num <- names(want)[vapply(want, function(v) is.double(v) && !all(is.na(v)), logical(1))]
  expect_equal(got[num], want[num], tolerance = 1e-12)
  expect_identical(got$genotype, c("wt", "ko"))
})
