# The model check's parts: the p-value that joins the shape discrepancy and
# the gain of a second timescale, the lags the gain is measured on, and the
# gain itself.

test_that("the joined p-value holds its level and finds a misfit seen in either figure", {
  combined_p <- tessaly:::combined_p
  sims <- cbind(discrepancy = c(1, 2, 3, 4, 5, 6, 7, 8, 9), gain = c(9, 8, 7, 6, 5, 4, 3, 2, 1))
  n <- nrow(sims) + 1
  cases <- list(
    # beyond every surrogate in one figure: only the members that are the
    # largest of a figure (the neuron and one surrogate) are as extreme
    list(obs = c(10, 5), p = 2 / n),
    list(obs = c(5, 10), p = 2 / n),
    # in the middle of both: most members are as extreme
    list(obs = c(5, 5), p = 1),
    # a tie with the largest surrogate counts as reaching it: the neuron's
    # smaller p-value is 2 / n, and three surrogates' are as small
    list(obs = c(9, 0), p = 4 / n))
  for (case in cases) {
    expect_equal(combined_p(sims, case$obs), case$p, info = paste(case$obs, collapse = " "))
  }
  # surrogates without a figure are left out; a neuron without one has no p-value
  expect_equal(combined_p(rbind(sims, c(NA, 100)), c(10, 5)), 2 / n)
  expect_true(is.na(combined_p(sims, c(NA, 5))))
  expect_true(is.na(combined_p(NULL, c(1, 2))))
  # under the model the neuron is one more draw: rejections at the level's
  # rate, where the smaller of the two plain p-values would reject about
  # twice as often
  set.seed(11)
  p <- vapply(1:3000, function(i) {
    x <- matrix(stats::rnorm(80), 40)
    x[, 2] <- 0.3 * x[, 1] + x[, 2]
    combined_p(x[-1, ], x[1, ])
  }, numeric(1))
  expect_equal(mean(p <= 0.1), 0.1, tolerance = 0.15)
  expect_equal(mean(p <= 0.5), 0.5, tolerance = 0.06)
})

test_that("the gain of a second timescale is measured from the first lag over a few single timescales", {
  ctl <- tessaly_control()
  est <- function(tau, window = 400L, first = 1L) list(window = window, first_lag = first, one = list(tau = tau))
  cases <- list(
    list(est(60), 150L),                  # 2.5 timescales
    list(est(60, window = 100L), 100L),   # never beyond the fit window
    list(est(60, first = 4L), 153L),      # counted from the first lag
    list(est(2), 10L),                    # at least min_window lags
    list(est(NA_real_), 400L))            # no timescale: the fit window
  for (case in cases) expect_identical(tessaly:::choice_window(case[[1]], ctl), case[[2]])
  expect_identical(tessaly:::choice_window(est(60), tessaly_control(choice_taus = 4)), 240L)
  expect_identical(tessaly:::choice_window(est(60), tessaly_control(min_window = 200L)), 200L)
  expect_error(tessaly_control(choice_taus = 0), "choice_taus")

  # the gain: what two timescales explain beyond one, none on a single decay
  k <- 1:150
  e <- list(lower = 0.1, upper = 1500, upper2 = 150, first_lag = 1L, fit_offset = FALSE)
  single <- 0.01 * exp(-k / 30)
  double <- 0.01 * exp(-k / 3) + 0.01 * exp(-k / 40)
  g <- tessaly:::two_gain(rbind(single, double, deparse.level = 0), e, ctl)
  one <- tessaly:::fit_decay(rbind(double, deparse.level = 0), 0.1, 1500)
  expect_lt(g[1], 1e-12)
  expect_equal(g[2], one$rss, tolerance = 1e-3)
})

test_that("surrogate figures are scaled to the noise of the neuron's counts", {
  ratio <- function(counts, mask = NULL) {
    tessaly:::count_noise_ratio(list(counts = counts, mask = mask, n_bins = nrow(counts),
                                     n_trials = ncol(counts)))
  }
  set.seed(5)
  n <- 2e5
  binary <- matrix(stats::rbinom(n, 1, 0.2), 1000)
  poisson <- matrix(stats::rpois(n, 0.2), 1000)
  # the products of two independent bins vary by the ratio the check applies
  product_var <- function(x) stats::var(as.vector(x[-1, ] * x[-nrow(x), ]))
  expect_identical(ratio(binary), 1)
  expect_equal(ratio(poisson), product_var(poisson) / product_var(binary), tolerance = 0.05)
  expect_equal(ratio(poisson), 1.2^2, tolerance = 0.05)
  # bins outside the trials are not observed: the rate is that of the observed ones
  mask <- matrix(1, 1000, 200)
  mask[501:1000, ] <- 0
  expect_equal(ratio(poisson * mask, mask), ratio(poisson[1:500, ]))
  # no spikes: no scaling
  expect_identical(ratio(matrix(0, 10, 2)), 1)
})

test_that("the sequential p-value stops at the h-th surrogate reaching the neuron", {
  seq_p <- function(v, obs, h) {
    tessaly:::sequential_p(cbind(discrepancy = v), c(discrepancy = obs), "discrepancy", h)
  }
  v <- c(5, 1, 7, 2, NA, 9, 3)      # reaching 4: the 1st, 3rd and 6th
  cases <- list(
    list(h = 1, p = 1 / 1),          # the first surrogate already reaches it
    list(h = 2, p = 2 / 3),          # second at the 3rd surrogate
    list(h = 3, p = 3 / 5),          # a surrogate without a figure is not counted
    list(h = 4, p = (1 + 3) / 7),    # never stopped: the usual p-value
    list(h = Inf, p = (1 + 3) / 7))
  for (case in cases) expect_equal(seq_p(v, 4, case$h), case$p, info = case$h)
  # ties reach the neuron's figure
  expect_equal(seq_p(c(1, 4, 4), 4, 2), 2 / 3)
  expect_true(is.na(seq_p(v, NA, 2)))
  expect_true(is.na(tessaly:::sequential_p(NULL, c(discrepancy = 1), "discrepancy", 2)))
})

test_that("sequential p-values hold their level exactly, the joined one at most", {
  # under the model the neuron is one more draw: P(p <= x) = x at every
  # value the sequential p-value takes
  set.seed(31)
  n <- 19L
  h <- 3
  p <- vapply(1:20000, function(i) {
    x <- stats::runif(n + 1L)
    tessaly:::sequential_p(cbind(discrepancy = x[-1]), c(discrepancy = x[1]), "discrepancy", h)
  }, numeric(1))
  values <- c((1:3) / (n + 1), h / c(n, 12, 6, 4))
  se <- sqrt(values * (1 - values) / length(p))
  expect_true(all(abs(vapply(values, function(x) mean(p <= x + 1e-12), 0) - values) < 4 * se))
  pj <- vapply(1:3000, function(i) {
    x <- matrix(stats::rnorm(2 * (n + 1L)), n + 1L, dimnames = list(NULL, c("discrepancy", "gain")))
    tessaly:::sequential_p(x[-1, ], x[1, ], "combined", h)
  }, numeric(1))
  for (x in c(1 / (n + 1), h / c(n, 8))) expect_lte(mean(pj <= x + 1e-12), x + 4 * sqrt(x / 3000))
})

test_that("the default stopping count leaves every verdict as all surrogates give it", {
  cases <- expand.grid(n_sims = c(19L, 99L, 100L, 250L), alpha = c(0.05, 0.1, 0.2))
  set.seed(32)
  for (i in seq_len(nrow(cases))) {
    n <- cases$n_sims[i]
    a <- cases$alpha[i]
    h <- tessaly:::exceed_count(tessaly_control(n_sims = n, check_alpha = a, two_alpha = 0.01))
    expect_identical(h, max(1, ceiling(a * n * (1 - 1e-12))))
    same <- vapply(1:200, function(r) {
      v <- cbind(discrepancy = stats::runif(n))
      obs <- c(discrepancy = stats::runif(1, 0.7, 1))
      full <- tessaly:::sequential_p(v, obs, "discrepancy", Inf)
      stopped <- tessaly:::sequential_p(v, obs, "discrepancy", h)
      (stopped < a) == (full < a)
    }, logical(1))
    expect_true(all(same), info = paste(n, a))
  }
  # the setting itself
  expect_identical(tessaly:::exceed_count(tessaly_control(check_exceed = 12)), 12L)
  expect_identical(tessaly:::exceed_count(tessaly_control(check_exceed = Inf)), Inf)
  expect_error(tessaly_control(check_exceed = 0), "check_exceed")
  expect_error(tessaly_control(check_block = 0), "check_block")
})

test_that("a stopped check holds only the surrogates up to the stop, whatever the block", {
  model <- list(p = 0.1, A = 0.02, tau = 5)
  first <- function(x) mean(x)
  # stops once three estimates reach the median of the first block
  stop_at <- function(v) sum(v >= 0.1) >= 3
  runs <- lapply(c(1L, 4L, 10L), function(b) {
    surrogate_check(model, 100, 10, first, n_sims = 30, seed = 3, stop = stop_at, block = b)
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
  drawn <- length(runs[[1]]$estimates)
  expect_lt(drawn, 30L)
  expect_identical(sum(runs[[1]]$estimates >= 0.1), 3L)
  expect_true(stop_at(runs[[1]]$estimates))
  expect_false(stop_at(runs[[1]]$estimates[-drawn]))
  # the draws are those of the unstopped check, in order
  all <- surrogate_check(model, 100, 10, first, n_sims = 30, seed = 3)
  expect_identical(runs[[1]]$estimates, all$estimates[seq_len(drawn)])
  # a block fitted together gives the figures of each row alone
  rows <- function(x) c(mean(x), stats::var(as.vector(x)))
  fit <- function(y) cbind(tau = y[, 1] * 2, spread = y[, 2])
  together <- surrogate_check(model, 100, 10, rows, n_sims = 12, seed = 3, fit = fit, block = 5)
  alone <- surrogate_check(model, 100, 10, function(x) fit(matrix(rows(x), 1L))[1, ], n_sims = 12, seed = 3)
  expect_equal(together$values, alone$values)
  expect_error(surrogate_check(model, 100, 10, first, n_sims = 5, match = TRUE, stop = stop_at), "stop")
})

test_that("the model check stops early on a neuron its model fits and not on one it does not", {
  fits <- simulate_ou_neuron(tau = 20, rate = 30, trials = 30, trial_length = 1000, seed = 4)
  # bursts at the first lags, which a fit from lag 1 cannot follow
  bursts <- simulate_recording("bursts", tau = 50, rate = 30, trials = 40, seed = 1)
  run <- function(spikes, exceed) {
    analyse_neuron(spikes, t_per_bin = 1, seed = 2,
                   control = tessaly_control(n_boot = 20, n_sims = 60, model = "one", first_lag = 1,
                                             offset = FALSE, remove_profile = FALSE,
                                             check_exceed = exceed))
  }
  rejected <- logical(0)
  for (spikes in list(fits, bursts)) {
    seq_res <- run(spikes, NULL)
    full <- run(spikes, Inf)
    expect_length(full$check$estimates, 60L)
    rejected <- c(rejected, full$check$p_value < 0.05)
    expect_identical(seq_res$check$p_value < 0.05, full$check$p_value < 0.05)
    expect_identical(seq_res$usable, full$usable)
    if (full$check$p_value >= 0.05) {
      expect_lt(length(seq_res$check$estimates), 60L)
      expect_gte(seq_res$check$p_value, 0.05)
    } else {
      # a rejected model never reaches the stopping count: the same check
      expect_identical(seq_res$check$p_value, full$check$p_value)
      expect_length(seq_res$check$estimates, 60L)
    }
  }
  expect_identical(rejected, c(FALSE, TRUE))
})

test_that("the check stops on the figures that decide, and asks for no more surrogates than they need", {
  # a fixture of five surrogates' figures against the neuron's: the gain is
  # reached by the 2nd, 4th and 5th, the shape by the 1st only
  obs <- c(tau = 1, discrepancy = 5, gain = 3)
  sims <- cbind(tau = 1, discrepancy = c(6, 1, 2, 1, 1), gain = c(1, 4, 2, 3, 9))
  stops_at <- function(decides, h) {
    rule <- tessaly:::sequential_stop(obs, decides, h, n_sims = 5)
    verdicts <- lapply(seq_len(nrow(sims)), function(l) rule(sims[seq_len(l), , drop = FALSE]))
    list(at = which(vapply(verdicts, isTRUE, logical(1)))[1], verdicts = verdicts, first = attr(rule, "block"))
  }
  gain_only <- c(discrepancy = FALSE, gain = TRUE, combined = FALSE)
  shape_only <- c(discrepancy = TRUE, gain = FALSE, combined = FALSE)
  both <- c(discrepancy = TRUE, gain = TRUE, combined = FALSE)
  cases <- list(
    list(decides = gain_only, h = 2, at = 4L),      # on both sides of the 2nd reaching the gain
    list(decides = gain_only, h = 3, at = 5L),
    list(decides = gain_only, h = 4, at = NA_integer_),      # never: all surrogates
    list(decides = shape_only, h = 1, at = 1L),
    list(decides = both, h = 1, at = 2L),           # waits for the later of the two
    list(decides = both, h = 2, at = NA_integer_))
  for (case in cases) {
    s <- stops_at(case$decides, case$h)
    expect_identical(s$at, case$at, info = paste(names(case$decides)[case$decides], case$h))
    expect_identical(s$first, as.integer(min(case$h, 5)))
    # each FALSE asks for at least what the figure furthest from its count
    # still lacks, at most the surrogates there are
    for (l in seq_along(s$verdicts)) {
      v <- s$verdicts[[l]]
      if (isTRUE(v)) break
      lacks <- max(case$h - colSums(sims[seq_len(l), names(case$decides)[case$decides], drop = FALSE] >=
                                      rep(obs[names(case$decides)[case$decides]], each = l)))
      expect_gte(attr(v, "block"), min(lacks, 5))
      expect_lte(attr(v, "block"), 5L)
    }
  }
  # a figure that set no stop has a p-value only where it is exact all the same
  stopped <- sims[1:4, ]
  expect_equal(tessaly:::stopped_p(stopped, obs, "gain", 2, n_sims = 5), 2 / 4)
  expect_true(is.na(tessaly:::stopped_p(stopped, obs, "discrepancy", 2, n_sims = 5)))
  expect_equal(tessaly:::stopped_p(sims, obs, "discrepancy", 2, n_sims = 5), (1 + 1) / 6)
})

test_that("the check's p-values and verdicts are those of all surrogates, on the model choice too", {
  neurons <- list(
    one = simulate_ou_neuron(tau = 20, rate = 30, trials = 30, trial_length = 1000, seed = 7),
    # two timescales, which the check chooses at 5 %
    two = simulate_ou_neuron(tau = c(5, 80), weights = c(0.5, 0.5), rate = 30, trials = 60,
                             trial_length = 2000, seed = 1),
    # a second timescale fitted but not chosen: the gain's count must stop
    # the check too
    kept = simulate_ou_neuron(tau = c(5, 80), weights = c(0.3, 0.7), rate = 30, trials = 60,
                              trial_length = 2000, seed = 9))
  cases <- list(list("one", 0.05), list("one", 0.2), list("two", 0.05), list("kept", 0.05))
  run <- function(spikes, exceed, block = 10L, alpha = 0.05) {
    analyse_neuron(spikes, t_per_bin = 1, seed = 3,
                   control = tessaly_control(n_boot = 20, n_sims = 40, check_exceed = exceed,
                                             check_block = block, check_alpha = alpha, two_alpha = alpha))
  }
  chosen <- character(0)
  for (case in cases) {
    name <- case[[1]]
    alpha <- case[[2]]
    info <- paste(name, alpha)
    full <- run(neurons[[name]], Inf, alpha = alpha)
    seq_res <- run(neurons[[name]], NULL, alpha = alpha)
    expect_identical(seq_res$check$exceed, ceiling(alpha * 40), info = info)
    # the deciding p-values: stopped at h reaching surrogates, else the same
    for (p in c("p_value", "choice_p", "p_value_one")) {
      expect_identical(seq_res$check[[p]] < alpha, full$check[[p]] < alpha, info = paste(p, info))
      if (isTRUE(seq_res$check[[p]] < alpha)) expect_identical(seq_res$check[[p]], full$check[[p]])
    }
    expect_identical(seq_res$check$model_name, full$check$model_name, info = info)
    expect_identical(seq_res$usable, full$usable, info = info)
    expect_identical(seq_res$check$estimates, full$check$estimates[seq_along(seq_res$check$estimates)])
    chosen <- c(chosen, full$check$model_name)
    if (name == "kept") expect_lt(length(seq_res$check$estimates), 40L)
    # blocks of one look after every surrogate: the same check
    expect_identical(run(neurons[[name]], NULL, block = 1L, alpha = alpha)$check[c("p_value", "choice_p", "estimates")],
                     seq_res$check[c("p_value", "choice_p", "estimates")], info = info)
  }
  expect_identical(chosen, c("one", "one", "two", "one"))
})

test_that("a surrogate's lagged products from its spikes are those of the general path", {
  ctl <- tessaly_control()
  general <- function(x, w, mask, control = ctl) {
    d <- tessaly:::lag_input(x, w, mask, NULL, control, pooled = TRUE)
    tessaly:::lag_products(d, tessaly:::unit_weights(d))$excess[1L, ]
  }
  set.seed(5)
  cases <- expand.grid(n = c(40L, 700L), N = c(1L, 3L, 20L), w = c(1L, 7L, 39L), masked = c(FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    x <- matrix(as.integer(stats::runif(cs$n * cs$N) < 0.08), cs$n)
    mask <- NULL
    if (cs$masked) {
      # trials of their own lengths, from their first bin; one not observed
      L <- c(cs$n, sample(c(0L, 1L, cs$n %/% 2L, cs$n), cs$N - 1L, replace = TRUE))
      mask <- outer(seq_len(cs$n), L, "<=") * 1
    }
    fast <- tessaly:::spike_excess_of(list(n_bins = cs$n, n_trials = cs$N, mask = mask), cs$w, ctl)(x)
    expect_identical(fast, general(x, cs$w, mask), info = paste(cs, collapse = " "))
  }
  # every trial shorter than some lags: those lags have no pairs, and no excess
  x <- matrix(as.integer(stats::runif(200) < 0.2), 50)
  mask <- outer(seq_len(50), c(20L, 12L, 0L, 20L), "<=") * 1
  fast <- tessaly:::spike_excess_of(list(n_bins = 50L, n_trials = 4L, mask = mask), 30L, ctl)(x)
  expect_identical(fast, general(x, 30L, mask))
  expect_identical(fast[20:30], rep(0, 11))
  # where it does not apply, the general path is taken
  x <- matrix(as.integer(stats::runif(400) < 0.1), 100)
  size <- list(n_bins = 100L, n_trials = 4L, mask = NULL)
  x2 <- x
  x2[3, 1] <- 2L
  expect_null(tessaly:::spike_excess_of(size, 10, ctl)(x2))
  expect_null(tessaly:::spike_excess_of(size, 10, tessaly_control(remove_profile = TRUE))(x))
  gaps <- matrix(1, 100, 4)
  gaps[40:50, 2] <- 0
  expect_null(tessaly:::spike_excess_of(modifyList(size, list(mask = gaps)), 10, ctl)(x))
  expect_null(tessaly:::spike_excess_of(size, 10, ctl, max_pairs = 1)(x))
})

test_that("the stopping rule sizes the blocks it asks for, never above `block`", {
  model <- list(p = 0.1, A = 0.02, tau = 5)
  calls <- 0L
  counted <- function(x) {
    calls <<- calls + 1L
    mean(x)
  }
  reached <- function(v) sum(v >= 0.1) >= 3
  asking <- function(n) structure(function(v) if (reached(v)) TRUE else structure(FALSE, block = n), block = n)
  run <- function(stop, block) {
    calls <<- 0L
    res <- surrogate_check(model, 100, 10, counted, n_sims = 30, seed = 3, stop = stop, block = block)
    list(estimates = res$estimates, analysed = calls)
  }
  plain <- run(reached, 10L)
  drawn <- length(plain$estimates)
  expect_lt(drawn, 30L)
  expect_identical(plain$analysed, min(30L, as.integer(ceiling(drawn / 10) * 10)))
  # blocks of one: nothing analysed past the stop, the same surrogates
  one <- run(asking(1L), 10L)
  expect_identical(one, list(estimates = plain$estimates, analysed = drawn))
  # asking for more than `block` gets `block`
  big <- run(asking(100L), 4L)
  expect_identical(big$estimates, plain$estimates)
  expect_identical(big$analysed, min(30L, as.integer(ceiling(drawn / 4) * 4)))
})
