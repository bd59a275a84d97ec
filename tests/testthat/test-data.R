# Binned data with each trial's observed bins, the overlap normalisation on
# them, and the removal of the trial-locked rate profile.

# The mean lagged product at each lag, the mean count and the mean product
# of deviations from it (the excess, lags 1..K), over pairs of observed bins
# only, by plain loops.
plain_products <- function(x, m, K, w = rep(1, ncol(x))) {
  num <- den <- dev <- numeric(K + 1)
  mean <- sum(w * colSums(x * m)) / sum(w * colSums(m))
  for (j in seq_len(ncol(x))) for (k in 0:K) for (t in seq_len(nrow(x) - k)) {
    if (m[t, j] == 1 && m[t + k, j] == 1) {
      num[k + 1] <- num[k + 1] + w[j] * x[t, j] * x[t + k, j]
      dev[k + 1] <- dev[k + 1] + w[j] * (x[t, j] - mean) * (x[t + k, j] - mean)
      den[k + 1] <- den[k + 1] + w[j]
    }
  }
  list(product = num / den, mean = mean, excess = (dev / den)[-1])
}

test_that("the overlap normalisation counts only pairs of observed bins, trial by trial", {
  set.seed(3)
  x <- matrix(rpois(12 * 4, 1.5), 12)
  x[, 3] <- x[, 3] + 3           # a trial far from the mean: its pairs' centring shows
  one_piece <- cbind(rep(1, 12), rep(c(1, 0), c(5, 7)), rep(c(1, 0), c(9, 3)), rep(1, 12))
  late_start <- one_piece
  late_start[1:2, 4] <- 0        # observed in one piece, from its third bin
  with_gap <- one_piece
  with_gap[4:6, 1] <- 0          # a trial observed in two pieces
  cases <- list(none = NULL, one_piece = one_piece, late_start = late_start,
                with_gap = with_gap)
  weights <- rbind(c(1, 1, 1, 1), c(2, 0, 1, 1))   # the plain estimate and a resample
  for (nm in names(cases)) {
    mask <- cases[[nm]]
    m <- if (is.null(mask)) matrix(1, 12, 4) else mask
    d <- tessaly:::lag_data(x, 4L, mask = mask)
    p <- tessaly:::lag_products(d, weights)
    for (r in 1:2) {
      ref <- plain_products(x, m, 4L, weights[r, ])
      expect_equal(p$product[r, ], ref$product, info = nm)
      expect_equal(p$mean[r], ref$mean, info = nm)
      expect_equal(p$excess[r, ], ref$excess, info = nm)
    }
    pooled <- tessaly:::lag_products(tessaly:::lag_data(x, 4L, pooled = TRUE, mask = mask),
                                     tessaly:::unit_weights(list(pooled = TRUE)))
    expect_equal(pooled$product[1, ], plain_products(x, m, 4L)$product, info = nm)
    expect_equal(pooled$excess[1, ], plain_products(x, m, 4L)$excess, info = nm)
  }
})

test_that("residuals of the locked profile: each trial less the other trials of its condition", {
  set.seed(4)
  # every bin holds the same spikes over the trials of a condition: a flat
  # rate, so the residuals are not rescaled
  cond <- c("a", "a", "b", "a", "b")
  x <- matrix(0, 6, 5)
  for (t in 1:6) {
    x[t, cond == "a"] <- sample(c(0, 1, 3))
    x[t, cond == "b"] <- sample(c(1, 2))
  }
  r <- tessaly:::remove_locked_profile(x, NULL, cond)
  for (j in 1:5) for (t in 1:6) {
    others <- setdiff(which(cond == cond[j]), j)
    expect_equal(r[t, j], x[t, j] - mean(x[t, others]))
  }
  # bins not observed stay out
  m <- matrix(1, 6, 5)
  m[5:6, 2] <- 0
  r <- tessaly:::remove_locked_profile(x * m, m, cond)
  expect_true(all(r[m == 0] == 0))
})

test_that("removing the locked profile leaves a stationary neuron's timescale unbiased", {
  ratio <- vapply(1:6, function(i) {
    s <- simulate_recording("stationary", tau = 50, rate = 40, trials = 60, seed = 100 + i)
    on <- analyse_neuron(s, t_per_bin = 5, control = tessaly_control(n_sims = 0, n_boot = 0,
                                                                     remove_profile = TRUE))
    off <- analyse_neuron(s, t_per_bin = 5, control = tessaly_control(n_sims = 0, n_boot = 0,
                                                                      remove_profile = FALSE))
    coef(on)[["tau"]] / coef(off)[["tau"]]
  }, numeric(1))
  expect_lt(abs(mean(log(ratio))), 0.05)
  # and on a locked 4 Hz modulation it recovers the timescale
  s <- simulate_recording("locked", tau = 50, rate = 40, seed = 7)
  res <- analyse_neuron(s, t_per_bin = 5, control = tessaly_control(n_sims = 0))
  expect_lt(abs(log(coef(res)[["tau"]] / 50)), log(1.3))
})

test_that("trials of 1-3 s give the estimate of the same trials cut to their first second", {
  s <- simulate_recording("unequal", tau = 50, rate = 40, trials = 100, seed = 21)
  cut <- s[s$time <= 1000, ]
  attr(cut, "trials") <- NULL
  # with and without the profile removal (which alone hides much of what
  # padding with silence does to the mean); no offset, whose choice is
  # tested elsewhere
  for (profile in c(TRUE, FALSE)) {
    ctl <- tessaly_control(n_sims = 0, remove_profile = profile, offset = FALSE)
    full <- analyse_neuron(s, t_per_bin = 5, control = ctl)
    first <- analyse_neuron(cut, t_per_bin = 5, trials = 100, trial_length = 1000, control = ctl)
    ci_full <- confint(full)["tau", ]
    ci_first <- confint(first)["tau", ]
    expect_true(ci_full[1] <= coef(first)[["tau"]] && coef(first)[["tau"]] <= ci_full[2], info = profile)
    expect_true(ci_first[1] <= coef(full)[["tau"]] && coef(full)[["tau"]] <= ci_first[2], info = profile)
  }
  ctl <- tessaly_control(n_sims = 0)
  full <- analyse_neuron(s, t_per_bin = 5, control = ctl)
  # the same lengths as one value per trial, as a trial table, and as the
  # attribute: one estimate
  lengths <- attr(s, "trials")$stop
  plain <- s
  attr(plain, "trials") <- NULL
  by_length <- analyse_neuron(plain, t_per_bin = 5, trial_length = lengths, control = ctl)
  by_table <- analyse_neuron(plain, t_per_bin = 5, trials = attr(s, "trials"), control = ctl)
  expect_equal(coef(by_table), coef(full))
  expect_equal(coef(by_length)[["tau"]], coef(full)[["tau"]], tolerance = 0.05)
  # the observed length of a trial is its whole bins
  expect_equal(full$data$trial_length, mean(lengths %/% 5 * 5))
})

test_that("a trial observed in two adjacent pieces is the trial observed whole", {
  s <- simulate_recording("stationary", tau = 50, rate = 30, trials = 30, seed = 5)
  whole <- data.frame(trial = 1:30, start = 0, stop = 2000)
  pieces <- rbind(data.frame(trial = 1:30, start = 0, stop = 1000),
                  data.frame(trial = 1:30, start = 1000, stop = 2000))
  ctl <- tessaly_control(n_sims = 0, n_boot = 20)
  a <- analyse_neuron(s, t_per_bin = 5, trials = whole, control = ctl)
  b <- analyse_neuron(s, t_per_bin = 5, trials = pieces, control = ctl)
  expect_equal(coef(a), coef(b))
  # a gap: spikes inside it are not counted, the rate is per observed time
  gap <- rbind(data.frame(trial = 1:30, start = 0, stop = 800),
               data.frame(trial = 1:30, start = 1200, stop = 2000))
  expect_warning(g <- analyse_neuron(s, t_per_bin = 5, trials = gap, control = ctl),
                 "outside the trials of the trial table", class = "tessaly_implausible_input")
  kept <- sum(s$time < 800 | (s$time >= 1200 & s$time <= 2000))
  expect_equal(g$data$n_spikes, kept)
  expect_equal(g$rate, kept / (30 * 1.6))
})

test_that("a batch takes each neuron's rows of a trial table", {
  a <- simulate_recording("unequal", tau = 50, rate = 30, trials = 30, seed = 8)
  b <- simulate_recording("unequal", tau = 50, rate = 30, trials = 30, seed = 9)
  spikes <- rbind(cbind(neuron = "a", a), cbind(neuron = "b", b))
  tab <- rbind(cbind(neuron = "a", attr(a, "trials")), cbind(neuron = "b", attr(b, "trials")))
  ctl <- tessaly_control(n_sims = 0, n_boot = 20)
  res <- analyse_neurons(spikes, t_per_bin = 5, trials = tab, control = ctl)
  one <- analyse_neuron(b, t_per_bin = 5, control = ctl)
  expect_equal(res$tau[res$neuron == "b"], coef(one)[["tau"]])
  attr(spikes, "trials") <- tab
  expect_equal(analyse_neurons(spikes, t_per_bin = 5, control = ctl)$tau, res$tau)
})

test_that("trial tables and per-trial lengths that cannot be used are refused", {
  s <- simulate_recording("stationary", rate = 30, trials = 5, seed = 1)
  cases <- list(
    list(args = list(trials = data.frame(trial = 1:5, start = 0)), pattern = "stop"),
    list(args = list(trials = data.frame(trial = 1:4, start = 0, stop = 2000)), pattern = "no row for trial 5"),
    list(args = list(trials = data.frame(trial = 1:5, start = 0, stop = 0)), pattern = "not after"),
    list(args = list(trial_length = c(2000, 2000, 100, 2000, 2000)), pattern = "past the end"),
    list(args = list(trial_length = c(2000, 2000), trials = 5), pattern = "number of trial lengths"))
  for (case in cases) {
    expect_error(do.call(analyse_neuron, c(list(s, t_per_bin = 5), case$args)),
                 case$pattern, class = "tessaly_bad_argument")
  }
})

test_that("the rate tests tell a locked profile, a trend and trial-to-trial gain apart", {
  set.seed(6)
  n <- 400; N <- 60
  rates <- list(
    none = matrix(0.2, n, N),
    profile = matrix(0.2 * (1 + 0.5 * sin(2 * pi * (1:n) / 100)), n, N),
    trend = matrix(rep(seq(0.12, 0.28, length.out = N), each = n), n, N),
    gain = matrix(rep(0.2 * rlnorm(N, 0, 0.3), each = n), n, N))
  for (nm in names(rates)) {
    x <- matrix(rpois(n * N, rates[[nm]]), n, N)
    p <- tessaly:::rate_tests(x, NULL, NULL, profile_block = 10L, trial_block = 50L)
    expect_identical(names(p)[p < 0.001], if (nm == "none") character() else
                       c(profile = "profile", trend = "trend", gain = "variance")[[nm]], info = nm)
  }
})

test_that("the lag window: half the trial, capped in time, and max_lag within its limits", {
  win <- function(n_bins, control, unit = "ms", width = 1, n_trials = 2L, mask = NULL) {
    d <- list(id = list(unit_time = unit, t_per_bin = width), width = width,
              n_bins = n_bins, n_trials = n_trials, mask = mask)
    tessaly:::data_window(d, control)
  }
  ctl <- tessaly_control
  # default: half the trial; the cap of `window_cap` seconds in bins of the width
  cases <- list(
    list(4L, ctl(), "ms", 1, 2L),             # the shortest trial allowed
    list(21L, ctl(), "ms", 1, 10L),           # half, rounded down
    list(30000L, ctl(), "ms", 1, 10000L),     # 10 s cap at 1 ms bins
    list(19999L, ctl(), "ms", 1, 9999L),      # just under the cap
    list(30000L, ctl(window_cap = 2), "ms", 5, 400L),   # 2 s in 5 ms bins
    list(3e6, ctl(), "us", 1000, 10000L),     # microseconds: 10 s of 1 ms bins
    list(30000L, ctl(), "bin", 1, 15000L),    # no clock: no cap
    # max_lag from 1 bin to the trial less one bin, in unit_time
    list(10L, ctl(max_lag = 1), "ms", 1, 1L),
    list(10L, ctl(max_lag = 9), "ms", 1, 9L),
    list(10L, ctl(max_lag = 45), "ms", 5, 9L),
    list(10L, ctl(max_lag = 9), "bin", 1, 9L))
  for (cs in cases) {
    expect_identical(win(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]],
                     info = paste(cs[[1]], cs[[3]], cs[[4]]))
  }
  # a trial of unequal length: half the median observed trial
  mask <- cbind(rep(1, 40), rep(c(1, 0), c(20, 20)), rep(c(1, 0), c(30, 10)))
  expect_identical(win(40L, ctl(), mask = mask, n_trials = 3L), 15L)
  # beyond the limits: refused, naming what to change
  expect_error(win(3L, ctl()), "at least 4 bins per trial")
  expect_error(win(10L, ctl(max_lag = 10)), "from 1 bin to the trial less one bin")
  expect_error(win(10L, ctl(max_lag = 4), width = 5), "from 1 bin to the trial less one bin")
  expect_error(win(10L, ctl(max_lag = 0.5)), "from 1 bin")
})
