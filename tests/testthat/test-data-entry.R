# Spikes as users hand them over: one binning rule for every way of giving
# trials, times in seconds, checks of the trials' extents against the
# spikes, and the memory limit on the binned data.

quick <- tessaly_control(n_sims = 0, n_boot = 20)

# Sub-millisecond spike times of a stationary neuron, 40 trials of 1 s.
fine_spikes <- function(seed = 4) {
  s <- simulate_ou_neuron(tau = 40, rate = 30, trials = 40, trial_length = 1000, seed = seed)
  set.seed(seed)
  s$time <- pmin(999.99, pmax(0, s$time + runif(nrow(s), -0.05, 0.05)))
  s
}

test_that("a spike at time t of a trial from s falls in bin floor((t - s) / width)", {
  # on bin edges (5, 10) and just below them; the last spike sits at the
  # trial's end and counts in its last bin
  s <- data.frame(time = c(100, 104.999, 105, 109.99, 110, 120), trial = c(1, 1, 1, 1, 2, 2))
  d <- tessaly:::spike_data(s, t_per_bin = 5, trial_start = 100, trial_length = 20, trials = 2)
  expect_identical(d$n_bins, 4L)
  expect_equal(d$counts[, 1], c(2, 2, 0, 0))
  expect_equal(d$counts[, 2], c(0, 0, 1, 1))
  tab <- data.frame(trial = 1:2, start = c(100, 100), stop = c(120, 120))
  expect_identical(tessaly:::spike_data(s, t_per_bin = 5, trials = tab)$counts, d$counts)
  # the same spikes given in seconds
  sec <- transform(s, time = time / 1000)
  expect_identical(tessaly:::spike_data(sec, t_per_bin = 0.005, trial_start = 0.1,
                                        trial_length = 0.02, trials = 2, unit_time = "s")$counts,
                   d$counts)
})

test_that("every way of giving the trials gives the same timescale on sub-millisecond times", {
  s <- fine_spikes()
  ref <- analyse_neuron(s, t_per_bin = 5, trial_length = 1000, trials = 40, control = quick)
  tau <- coef(ref)[["tau"]]
  expect_true(is.finite(tau))
  shifted <- transform(s, time = time + 250 + 1500 * (trial - 1))
  starts <- 250 + 1500 * (0:39)
  tab <- data.frame(trial = 1:40, start = starts, stop = starts + 1000)
  seconds <- transform(shifted, time = time / 1000)
  paths <- list(
    start_length = function() analyse_neuron(transform(s, time = time + 250), t_per_bin = 5,
                                             trial_start = 250, trial_length = 1000,
                                             trials = 40, control = quick),
    per_trial_lengths = function() analyse_neuron(s, t_per_bin = 5, trial_length = rep(1000, 40),
                                                  control = quick),
    trial_table = function() analyse_neuron(shifted, t_per_bin = 5, trials = tab, control = quick),
    seconds = function() analyse_neuron(seconds, unit_time = "s", t_per_bin = 0.005,
                                        trials = transform(tab, start = start / 1000, stop = stop / 1000),
                                        control = quick),
    list = function() analyse_neuron(split(s$time, s$trial), t_per_bin = 5,
                                     trial_length = 1000, control = quick),
    batch = function() {
      b <- analyse_neurons(cbind(neuron = "a", seconds), unit_time = "s", t_per_bin = 0.005,
                           trials = transform(tab, start = start / 1000, stop = stop / 1000),
                           control = quick, seed = 1, keep_results = TRUE)
      attr(b, "results")[[1]]
    })
  if (requireNamespace("hdf5r", quietly = TRUE)) {
    paths$nwb <- function() {
      path <- tempfile(fileext = ".nwb")
      nwb_from_spikes(path, cbind(neuron = 1L, s), starts = 2 + 1.5 * (0:39), length_ms = 1000)
      analyse_neuron(suppressMessages(read_nwb_units(path)), t_per_bin = 5, control = quick)
    }
  }
  for (nm in names(paths)) {
    res <- paths[[nm]]()
    # the batch's seed comes from the neuron id; the others share seed 1
    if (nm == "batch") expect_equal(res$estimate$tau_bins * 5, tau, tolerance = 1e-8, info = nm)
    else expect_equal(coef(res)[["tau"]], tau, tolerance = 1e-8, info = nm)
  }
})

# The stationary spikes of `fine_spikes()` altered as users' data often are.
extent_cases <- function() {
  s <- simulate_ou_neuron(tau = 50, rate = 30, trials = 60, trial_length = 3000, seed = 8)
  s <- s[!duplicated(s), ]
  set.seed(8)
  ends <- runif(60, 1000, 3000)
  list(
    ragged = list(spikes = s[s$time <= ends[s$trial], ], args = list(trials = 60),
                  flag = "silent_ends", text = "unequal trials given one length"),
    stray = list(spikes = rbind(s, data.frame(time = 60000, trial = 7)), args = list(),
                 flag = "silent_ends", text = "isolated spike \\(trial 7"),
    session = list(spikes = transform(s, time = time + 10000 * trial), args = list(),
                   flag = "silent_starts", text = "session clock"),
    late_start = list(spikes = s, args = list(trial_start = -1500, trial_length = 4500),
                      flag = "silent_starts", text = "wrong `trial_start`"))
}

test_that("silent trial starts and ends are flagged, named, and leave stationary trials alone", {
  cases <- extent_cases()
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_warning(d <- do.call(tessaly:::spike_data, c(list(cs$spikes, t_per_bin = 5), cs$args)),
                   cs$text, class = "tessaly_implausible_input", info = nm)
    other <- setdiff(c("silent_starts", "silent_ends"), cs$flag)
    expect_true(d$extent[[cs$flag]], info = nm)
    # (session-clock trials end in silence too, and are said to be one problem)
    if (nm != "session") expect_false(d$extent[[other]], info = nm)
  }
  # stationary trials of different rates and lengths, with and without a stated length
  for (rate in c(3, 40)) for (len in c(500, 4000)) {
    s <- simulate_ou_neuron(tau = 100, rate = rate, trials = 100, trial_length = len, seed = rate + len)
    s <- s[!duplicated(s), ]
    for (args in list(list(), list(trial_length = len, trials = 100))) {
      expect_no_warning(d <- do.call(tessaly:::spike_data, c(list(s, t_per_bin = 5), args)))
      expect_false(any(d$extent), info = paste(rate, len))
    }
  }
})

test_that("the extent settings decide the flags", {
  ragged <- extent_cases()$ragged
  flagged <- function(...) {
    d <- suppressWarnings(tessaly:::spike_data(ragged$spikes, t_per_bin = 5, trials = 60,
                                               control = tessaly_control(...)))
    d$extent[["silent_ends"]]
  }
  # about half the trials end with a third or more of silence
  expect_true(flagged(extent_gap = 0.2))
  expect_false(flagged(extent_gap = 0.7))
  expect_true(flagged(extent_share = 0.3))
  expect_false(flagged(extent_share = 0.9))
  expect_false(flagged(extent_p = 1e-300))
})

test_that("a flagged neuron is not usable and its flag is named", {
  ragged <- extent_cases()$ragged
  res <- suppressWarnings(analyse_neuron(ragged$spikes, t_per_bin = 5, trials = 60, control = quick))
  expect_true(res$flags$silent_ends)
  expect_false(res$usable)
  expect_match(paste(capture.output(print(res)), collapse = "\n"), "[0-9]+ of 60 trials end with a silence")
  row <- as.data.frame(res)
  expect_true(row$flag_silent_ends)
  expect_false(row$flag_silent_starts)
})

test_that("trials far longer than the spikes, or binned data beyond the memory limit, are refused first", {
  s <- simulate_ou_neuron(tau = 50, rate = 20, trials = 100, trial_length = 2000, seed = 2)
  s <- s[!duplicated(s), ]
  for (start in c(-2147483647, -1e7)) {
    expect_error(analyse_neuron(s, t_per_bin = 5, trial_start = start, control = quick),
                 "`trial_start` .* lies .* before the first spike", class = "tessaly_bad_argument")
  }
  expect_error(analyse_neuron(s, t_per_bin = 5, trial_length = 1e6, trials = 100, control = quick),
               "`trial_length` .* is over 100 times the span", class = "tessaly_bad_argument")
  # within the ratio (a start 20 s early is flagged, not refused)
  expect_warning(tessaly:::spike_data(s, t_per_bin = 5, trial_start = -20000), "start with long silences")
  old <- options(tessaly.max_bytes = 1e5)
  on.exit(options(old), add = TRUE)
  expect_error(tessaly:::spike_data(s, t_per_bin = 1), class = "tessaly_too_large")
  tab <- data.frame(trial = 1:100, start = 0, stop = 2000)
  expect_error(tessaly:::spike_data(s, t_per_bin = 1, trials = tab), "Binned data of 100 trials",
               class = "tessaly_too_large")
  expect_no_error(tessaly:::spike_data(s, t_per_bin = 40, trials = tab))
})

test_that("spikes outside a trial table are counted in a warning", {
  s <- data.frame(time = c(5, 50, 150, 210, 260, 320), trial = c(1, 1, 1, 2, 2, 2))
  tab <- data.frame(trial = c(1, 2), start = c(0, 200), stop = c(100, 300))
  expect_warning(d <- tessaly:::spike_data(s, t_per_bin = 5, trials = tab),
                 "has 2 of 6 spike\\(s\\) outside the trials", class = "tessaly_implausible_input")
  expect_identical(d$n_spikes, 4)
})
