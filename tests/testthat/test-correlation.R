# Autocorrelation and cross-correlation, against a plain computation in R.

# ---- Independent reference, written straight from the definitions --------

ref_bin <- function(x, t_per_bin, bins, trials, action) {
  w <- trunc(t_per_bin)
  B <- matrix(0, bins, trials)
  for (k in seq_len(trials)) for (j in seq_len(bins)) {
    s <- sum(x[(j - 1) * w + seq_len(w), k])
    B[j, k] <- switch(action, sum = s, boolean = as.numeric(s > 0),
                      mean = s / t_per_bin)
  }
  B
}

ref_corr <- function(x, y, raw) {
  n <- length(x)
  if (raw) return(sum(x * y) / n)
  mx <- sum(x) / n
  my <- sum(y) / n
  # A radicand below 0 through rounding gives NaN, as in the library.
  root <- function(v) suppressWarnings(sqrt(v))
  (sum(x * y) / n - mx * my) /
    (root(sum(y^2) / n - my^2) * root(sum(x^2) / n - mx^2))
}

# Lag i: every trial of X against Y shifted i rows earlier, zero-filled;
# trials with a non-finite value drop out of the average.
ref_lagged <- function(X, Y, L, raw) {
  n <- nrow(X)
  P <- rbind(Y, matrix(0, max(0, n + L - nrow(Y)), ncol(Y)))
  vapply(seq_len(L) - 1, function(i) {
    c <- vapply(seq_len(ncol(X)),
                function(k) ref_corr(X[, k], P[i + seq_len(n), k], raw), 0)
    mean(c[is.finite(c)])
  }, 0)
}

# Trailing mean over w entries.
ref_roll <- function(x, w) {
  vapply(seq_along(x), function(i) mean(x[max(1, i - w + 1):i]), 0)
}

# The autocorrelation keeps lag 0 out of the other lags' windows.
ref_smooth_after_lag0 <- function(x, w) {
  if (length(x) < 2) return(x)
  c(x[1], ref_roll(x[-1], w))
}

ref_autocorr <- function(td, unit_time, t_per_bin, action, max_lag, raw) {
  if (unit_time == "bin") {
    L <- max_lag; B <- td
  } else {
    L <- trunc(max_lag / t_per_bin)
    B <- ref_bin(td, t_per_bin, trunc(nrow(td) / t_per_bin), ncol(td), action)
  }
  ref_smooth_after_lag0(ref_lagged(B, B, L, raw), trunc(t_per_bin))
}

ref_crosscorr <- function(tr, tc, unit_time, t_per_bin, action, max_lag, raw) {
  if (unit_time == "bin") {
    L <- max_lag; R <- tr; C <- tc
  } else {
    L <- trunc(max_lag / t_per_bin)
    trials <- min(ncol(tr), ncol(tc))
    R <- ref_bin(tr, t_per_bin, trunc(nrow(tr) / t_per_bin), trials, action)
    C <- ref_bin(tc, t_per_bin, trunc(nrow(tc) / t_per_bin), trials, action)
  }
  steps <- nrow(R) - L
  total <- numeric(L)
  good <- steps
  for (k in 0:steps) {
    m <- min(k + 2 * L - 1, nrow(C) - 1) - k + 1
    c <- ref_lagged(R[k + seq_len(L), , drop = FALSE],
                    C[k + seq_len(m), , drop = FALSE], L, raw)
    if (all(is.finite(c))) total <- total + c else good <- good - 1
  }
  list(value = ref_roll(total / (steps + 1), trunc(t_per_bin)), good = good)
}

# ---- Fixtures -------------------------------------------------------------

# Poisson counts; trial `silent` (if any) has no spike at all.
spikes <- function(rows, trials, rate, seed, silent = 0) {
  set.seed(seed)
  m <- matrix(rpois(rows * trials, rate), rows, trials)
  if (silent > 0) m[, silent] <- 0
  m
}

with_data <- function(td, unit_time = "ms", t_per_bin = 1, id = 1L) {
  n <- make_neuron(id = id, unit_time = unit_time, t_per_bin = t_per_bin)
  n$load_trial_data_R(td)
  n
}

shapes <- list(
  list(td = spikes(100, 5, 0.3, 1), max_lag = 20L),
  list(td = spikes(57, 3, 0.6, 2, silent = 2), max_lag = 15L),
  list(td = spikes(30, 1, 1.2, 3), max_lag = 10L)
)
grid <- expand.grid(shape = seq_along(shapes), unit_time = c("ms", "bin"),
                    t_per_bin = c(1, 2.5, 5), action = c("sum", "boolean", "mean"),
                    raw = c(FALSE, TRUE), stringsAsFactors = FALSE)

# ---- Autocorrelation ------------------------------------------------------

test_that("the autocorrelation agrees with the plain computation", {
  grid <- memcheck_cases(grid)
  for (g in seq_len(nrow(grid))) {
    p <- grid[g, ]
    s <- shapes[[p$shape]]
    n <- with_data(s$td, p$unit_time, p$t_per_bin)
    n$compute_autocorrelation(p$action, s$max_lag, p$raw)
    expect_equal(n$fetch_autocorr_R(),
                 ref_autocorr(s$td, p$unit_time, p$t_per_bin, p$action,
                              s$max_lag, p$raw),
                 tolerance = 1e-12, label = paste(p, collapse = " "))
  }
})

test_that("bins, lags and the binning actions follow t_per_bin", {
  td <- spikes(100, 5, 0.3, 1)
  # 100 rows in bins of 5 and a max_lag of 20: 4 lags.
  n <- with_data(td, t_per_bin = 5)
  n$compute_autocorrelation("sum", 20L, FALSE)
  expect_length(n$fetch_autocorr_R(), 4)
  # max_lag equal to the trial length is accepted; max_lag 0 gives nothing.
  n$compute_autocorrelation("sum", 100L, FALSE)
  expect_length(n$fetch_autocorr_R(), 20)
  n$compute_autocorrelation("sum", 0L, FALSE)
  expect_length(n$fetch_autocorr_R(), 0)
  # "bin" data with t_per_bin 1: the lagged kernel unchanged.
  b <- with_data(td, "bin", 1)
  b$compute_autocorrelation("sum", 7L, FALSE)
  expect_equal(b$fetch_autocorr_R(), ref_lagged(td, td, 7, FALSE),
               tolerance = 1e-12)

  # One trial whose bins of 5 sum to (0, 2, 1); with raw products, lag 0 is
  # the mean square of the binned values.
  one <- matrix(c(0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0), 15, 1)
  expected <- c(sum = 5 / 3, boolean = 2 / 3, mean = (0.4^2 + 0.2^2) / 3)
  for (action in names(expected)) {
    n <- with_data(one, t_per_bin = 5)
    n$compute_autocorrelation(action, 5L, TRUE)
    expect_equal(n$fetch_autocorr_R(), expected[[action]], tolerance = 1e-15)
  }
  # t_per_bin 2.5 on 100 rows: 40 bins of 2 rows (rows 1 to 80); spikes in
  # rows 81 to 100 are never read.
  tail_only <- matrix(0, 100, 2); tail_only[81:100, ] <- 1
  n <- with_data(tail_only, t_per_bin = 2.5)
  n$compute_autocorrelation("mean", 10L, TRUE)
  expect_identical(n$fetch_autocorr_R(), c(0, 0, 0, 0))
})

test_that("lag 0 stays out of the smoothing windows of the other lags", {
  # A neuron without any timescale: independent Poisson counts per ms.
  td <- spikes(2000, 20, 0.05, 11)
  n <- with_data(td, t_per_bin = 10)
  n$compute_autocorrelation("sum", 100L, FALSE)
  ac <- n$fetch_autocorr_R()
  B <- ref_bin(td, 10, 200, 20, "sum")
  lagged <- ref_lagged(B, B, 10, FALSE)
  expect_identical(ac[1], lagged[1])
  # Lag 1 is the lag-1 correlation itself (about 0), not its mean with the
  # lag-0 value 1 (about 0.5).
  expect_equal(ac[2], lagged[2], tolerance = 1e-12)
  expect_lt(abs(ac[2]), 0.05)
  unmended <- ref_roll(lagged, 10)
  expect_gt(unmended[2], 0.45)
  expect_equal(ac, ref_smooth_after_lag0(lagged, 10), tolerance = 1e-12)
  # Lags 1 to 9 average only lags >= 1.
  expect_equal(ac[10], mean(lagged[2:10]), tolerance = 1e-12)
})

test_that("autocorrelation refusals come in order and change nothing", {
  td <- spikes(100, 5, 0.3, 1)
  msg_lag <- "max_lag (101) must be less than or equal to the trial length (100)"
  msg_action <- "bin_count_action must be 'sum', 'boolean', or 'mean'"
  cases <- list(
    list("ms", 5, "sum", 101L, msg_lag),
    list("ms", 5, "Sum", 101L, msg_lag),
    list("ms", 0, "Sum", 101L, msg_lag),
    list("ms", 0, "Sum", -1L, "max_lag must be 0 or more, not -1"),
    list("bin", 1, "sum", -3L, "max_lag must be 0 or more, not -3"),
    list("ms", 0, "Sum", 20L, "t_per_bin must be a finite number of at least 1, not 0"),
    list("ms", 0.5, "sum", 20L, "t_per_bin must be a finite number of at least 1, not 0.5"),
    list("bin", 0, "sum", 20L, "t_per_bin must be a finite number of at least 1, not 0"),
    list("ms", 5, "Sum", 20L, msg_action),
    list("bin", 1, "Sum", 20L, msg_action),
    list("ms", 5, "", 20L, msg_action)
  )
  for (cs in cases) {
    n <- with_data(td, cs[[1]], cs[[2]])
    if (is.finite(cs[[2]]) && cs[[2]] >= 1) n$compute_autocorrelation("sum", 10L, FALSE)
    before <- n$fetch_autocorr_R()
    e <- catch_error(n$compute_autocorrelation(cs[[3]], cs[[4]], FALSE))
    expect_identical(conditionMessage(e), cs[[5]])
    expect_identical(class(e)[1], "Rcpp::exception")
    expect_identical(n$fetch_autocorr_R(), before)
  }
  # An empty record has length 0: only max_lag 0 passes.
  n <- make_neuron()
  expect_identical(conditionMessage(catch_error(n$compute_autocorrelation("sum", 1L, FALSE))),
                   "max_lag (1) must be less than or equal to the trial length (0)")
  n$compute_autocorrelation("sum", 0L, FALSE)
  expect_length(n$fetch_autocorr_R(), 0)
})

# ---- Cross-correlation ----------------------------------------------------

test_that("the cross-correlation agrees with the plain computation", {
  grid <- memcheck_cases(grid)
  for (g in seq_len(nrow(grid))) {
    p <- grid[g, ]
    s <- shapes[[p$shape]]
    tc <- spikes(nrow(s$td) + 7, ncol(s$td), 0.4, 100 + g)
    ref <- with_data(s$td, p$unit_time, p$t_per_bin)
    cmp <- with_data(tc, p$unit_time, p$t_per_bin, id = 2L)
    expect_equal(ref$compute_crosscorrelation_R(cmp, p$action, s$max_lag, p$raw, FALSE),
                 ref_crosscorr(s$td, tc, p$unit_time, p$t_per_bin, p$action,
                               s$max_lag, p$raw)$value,
                 tolerance = 1e-12, label = paste(p, collapse = " "))
  }
  # Neither neuron is changed.
  ref <- with_data(shapes[[1]]$td, t_per_bin = 5)
  before <- list(ref$fetch_trial_data_R(), ref$fetch_lambda(), ref$fetch_autocorr_R())
  ref$compute_crosscorrelation_R(ref, "sum", 20L, FALSE, FALSE)
  expect_identical(list(ref$fetch_trial_data_R(), ref$fetch_lambda(),
                        ref$fetch_autocorr_R()), before)
})

verbose_lines <- function(expr) {
  out <- capture.output(value <- tryCatch(expr, error = function(e) e))
  list(lines = out, value = value)
}

test_that("verbose output prints the thirteen lines in order", {
  td <- spikes(100, 5, 0.3, 1)
  ref <- with_data(td, t_per_bin = 5, id = 3L)
  cmp <- with_data(td, t_per_bin = 5, id = 8L)
  run <- verbose_lines(ref$compute_crosscorrelation_R(cmp, "boolean", 20L, FALSE, TRUE))
  expect_identical(run$lines, c(
    "Computing cross-correlation between neuron 3 (ref) and neuron 8 (comparison)",
    "Both neurons have unit_time = ms",
    "Both neurons have t_per_bin = 5 ms",
    "Reference neuron trial length: 100 ms",
    "Comparison neuron trial length: 100 ms",
    "Converting to bins for cross-correlation calculation",
    "max_lag in bins: 4",
    "Reference neuron trial length in bins: 20",
    "Comparison neuron trial length in bins: 20",
    "Using bin_count_action = boolean",
    "Computing cross-correlation vector of length 4 bins",
    "Possible lag steps: 16, good lag steps: 16",
    "Cross-correlation calculation complete"))
  expect_length(run$value, 4)
  expect_identical(capture.output(quiet <- ref$compute_crosscorrelation_R(
    cmp, "boolean", 20L, FALSE, FALSE)), character(0))
  expect_identical(quiet, run$value)
  # t_per_bin prints with six significant digits.
  a <- with_data(td, t_per_bin = 2.5); b <- with_data(td, t_per_bin = 2.5)
  run <- verbose_lines(a$compute_crosscorrelation_R(b, "sum", 20L, FALSE, TRUE))
  expect_identical(run$lines[3], "Both neurons have t_per_bin = 2.5 ms")
  # Data in bins: no conversion lines.
  a <- with_data(td, "bin", 1); b <- with_data(td, "bin", 1)
  run <- verbose_lines(a$compute_crosscorrelation_R(b, "mean", 20L, TRUE, TRUE))
  expect_identical(run$lines, c(
    "Computing cross-correlation between neuron 1 (ref) and neuron 1 (comparison)",
    "Both neurons have unit_time = bin",
    "Both neurons have t_per_bin = 1 bin",
    "Reference neuron trial length: 100 bin",
    "Comparison neuron trial length: 100 bin",
    "Using bin_count_action = mean",
    "Computing cross-correlation vector of length 20 bins",
    "Possible lag steps: 80, good lag steps: 80",
    "Cross-correlation calculation complete"))
})

test_that("a rejected window counts as zeros in the average", {
  # No trial of the reference spikes in its first 4 bins: the first of the
  # 17 windows has no finite correlation and is rejected.
  td <- spikes(100, 5, 0.5, 21)
  td[1:20, ] <- 0
  tc <- spikes(100, 5, 0.5, 22)
  ref <- with_data(td, t_per_bin = 5)
  cmp <- with_data(tc, t_per_bin = 5)
  run <- verbose_lines(ref$compute_crosscorrelation_R(cmp, "sum", 20L, FALSE, TRUE))
  expect_identical(run$lines[12], "Possible lag steps: 16, good lag steps: 15")
  expected <- ref_crosscorr(td, tc, "ms", 5, "sum", 20L, FALSE)
  expect_identical(expected$good, 15)
  expect_equal(run$value, expected$value, tolerance = 1e-12)
})

test_that("window counts and trial counts at the edges", {
  td <- spikes(100, 5, 0.3, 1)
  # max_lag equal to the reference length: one window.
  a <- with_data(td, t_per_bin = 5); b <- with_data(spikes(120, 5, 0.3, 2), t_per_bin = 5)
  run <- verbose_lines(a$compute_crosscorrelation_R(b, "sum", 100L, FALSE, TRUE))
  expect_identical(run$lines[12], "Possible lag steps: 0, good lag steps: 0")
  expect_length(run$value, 20)
  # max_lag below t_per_bin: no lag at all.
  expect_identical(a$compute_crosscorrelation_R(b, "sum", 4L, FALSE, FALSE), numeric(0))
  # Binned neurons with 10 and 12 trials use the first 10 of each.
  t10 <- spikes(100, 10, 0.3, 5); t12 <- spikes(100, 12, 0.3, 6)
  a <- with_data(t10, t_per_bin = 2.5); b <- with_data(t12, t_per_bin = 2.5)
  expect_equal(a$compute_crosscorrelation_R(b, "sum", 20L, FALSE, FALSE),
               ref_crosscorr(t10, t12[, 1:10], "ms", 2.5, "sum", 20L, FALSE)$value,
               tolerance = 1e-12)
  # The same data in bins keeps all columns, and the kernel refuses.
  a <- with_data(t10, "bin", 1); b <- with_data(t12, "bin", 1)
  e <- catch_error(a$compute_crosscorrelation_R(b, "sum", 20L, FALSE, FALSE))
  expect_identical(conditionMessage(e),
                   "Time series must have same number of trials (columns)")
})

test_that("cross-correlation refusals come in order, after the lines before them", {
  td <- spikes(100, 5, 0.3, 1)
  msg <- list(
    unit = "Both neurons must have the same unit_time for cross-correlation calculation",
    tpb = "Both neurons must have the same t_per_bin for cross-correlation calculation",
    len = "Comparison neuron must have trial length at least as long as reference neuron for cross-correlation calculation",
    lag = "max_lag must be less than or equal to the trial length of the reference neuron for cross-correlation calculation",
    action = "bin_count_action must be 'sum', 'boolean', or 'mean'")
  # reference (unit, t_per_bin, rows), comparison (unit, t_per_bin, rows),
  # action, max_lag, message, number of lines printed before it
  cases <- list(
    list("ms", 5, 100, "s", 0, 80, "Sum", 200L, msg$unit, 1),
    list("ms", 5, 100, "ms", 5.000001, 80, "Sum", 200L, msg$tpb, 2),
    list("ms", 5, 100, "ms", 5, 80, "Sum", 200L, msg$len, 5),
    list("ms", 5, 100, "ms", 5, 100, "Sum", 101L, msg$lag, 5),
    list("ms", 5, 100, "ms", 5, 100, "Sum", -1L, "max_lag must be 0 or more, not -1", 5),
    list("ms", 0, 100, "ms", 0, 100, "Sum", 20L,
         "t_per_bin must be a finite number of at least 1, not 0", 5),
    list("ms", 5, 100, "ms", 5, 100, "Sum", 20L, msg$action, 9),
    list("bin", 1, 100, "bin", 1, 100, "Sum", 20L, msg$action, 5)
  )
  for (cs in cases) {
    ref <- with_data(td, cs[[1]], cs[[2]])
    cmp <- with_data(spikes(cs[[6]], 5, 0.3, 2), cs[[4]], cs[[5]])
    run <- verbose_lines(ref$compute_crosscorrelation_R(cmp, cs[[7]], cs[[8]], FALSE, TRUE))
    expect_identical(conditionMessage(run$value), cs[[9]])
    expect_length(run$lines, cs[[10]])
  }
  # The lengths are printed before the trial-length refusal.
  ref <- with_data(td, t_per_bin = 5)
  cmp <- with_data(spikes(80, 5, 0.3, 2), t_per_bin = 5)
  run <- verbose_lines(ref$compute_crosscorrelation_R(cmp, "sum", 20L, FALSE, TRUE))
  expect_identical(run$lines[4:5], c("Reference neuron trial length: 100 ms",
                                     "Comparison neuron trial length: 80 ms"))
})

test_that("the comparison must be a live neuron of this package", {
  td <- spikes(100, 5, 0.3, 1)
  ref <- with_data(td, t_per_bin = 5)
  not_neuron <- "comparison must be a neuron object created by this package"
  other_class <- setRefClass("Rcpp_neuron_lookalike", fields = list(.pointer = "ANY"))
  for (x in list(1, "neuron", NULL, list(.pointer = 1), new.env(), other_class$new())) {
    e <- catch_error(ref$compute_crosscorrelation_R(x, "sum", 20L, FALSE, FALSE))
    expect_identical(conditionMessage(e), not_neuron)
  }
  # A neuron saved and restored holds a null record pointer.
  cmp <- with_data(td, t_per_bin = 5)
  file <- tempfile(fileext = ".rds")
  saveRDS(cmp, file)
  restored <- readRDS(file)
  unlink(file)
  e <- catch_error(ref$compute_crosscorrelation_R(restored, "sum", 20L, FALSE, FALSE))
  expect_identical(conditionMessage(e), "external pointer is not valid")
  expect_length(ref$compute_crosscorrelation_R(cmp, "sum", 20L, FALSE, FALSE), 4)
})
