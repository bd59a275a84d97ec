# Helpers for the tests of the R interface.

# A small simulated neuron: 40 trials of 1 s, 30 Hz, timescale `tau` ms.
small_spikes <- function(tau = 50, trials = 40L, seed = 1L, trial_length = 1000) {
  simulate_ou_neuron(tau = tau, rate = 30, trials = trials,
                     trial_length = trial_length, seed = seed)
}

# The shipped example neuron as a data frame.
example_raster <- function() {
  utils::read.csv(system.file("extdata", "example_raster.csv", package = "tessaly"))
}

# Expects an argument error that names `arg` in its message and its field.
expect_arg_error <- function(expr, arg, pattern = NULL) {
  e <- tryCatch(expr, error = function(e) e)
  testthat::expect_s3_class(e, "tessaly_bad_argument")
  testthat::expect_identical(e$arg, arg)
  testthat::expect_match(conditionMessage(e), paste0("`", arg, "`"), fixed = TRUE)
  if (!is.null(pattern)) testthat::expect_match(conditionMessage(e), pattern, fixed = TRUE)
  invisible(e)
}

# The texts a plot drew (titles, legend entries, labels), read back from the
# device's display list.
drawn_text <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  txt <- character()
  walk <- function(x) {
    if (is.character(x)) txt <<- c(txt, x) else if (is.list(x)) for (e in x) walk(e)
  }
  walk(grDevices::recordPlot()[[1]])
  unique(txt)
}
