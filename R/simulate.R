# Neurons with a known timescale, for validation and examples.

#' Simulate a neuron with a known timescale
#'
#' A Poisson neuron whose firing rate follows an Ornstein-Uhlenbeck process:
#' in every time step `dt` the latent process x moves as
#' `x[t] = a * x[t - 1] + sqrt(1 - a^2) * e[t]` with `a = exp(-dt / tau)` and
#' standard normal `e`, so x is stationary with unit variance and
#' autocorrelation `exp(-lag / tau)`; the rate is
#' `rate * (1 + depth * x)`, cut at 0, and each step draws a Poisson count.
#' Spike times are placed uniformly inside their step and rounded to 0.1
#' time units. Each trial starts from a stationary state.
#'
#' The rate's autocovariance decays with time constant `tau` (slightly
#' distorted by the cut at 0 when `depth` is large), which is the timescale
#' the analysis should recover.
#'
#' With two timescales (`tau` of length 2) the latent process is the sum of
#' two independent such processes, scaled by the square roots of `weights`,
#' so its autocorrelation is `weights[1] exp(-lag / tau[1]) + weights[2]
#' exp(-lag / tau[2])`.
#'
#' @param tau Time constant of the rate fluctuations, in time units (ms); or
#'   two time constants.
#' @param rate Mean firing rate, in spikes per 1000 time units (Hz when the
#'   unit is ms).
#' @param trials Number of trials.
#' @param trial_length Length of each trial, in time units.
#' @param depth Relative size of the rate fluctuations (standard deviation of
#'   the rate over its mean).
#' @param dt Simulation step, in time units.
#' @param seed NULL to use R's random stream as it is, or a whole number to
#'   make the simulation reproducible (R's stream is restored afterwards).
#' @param weights With two timescales, the shares of the rate variance of
#'   each (positive, summing to 1; NULL for equal shares).
#' @return A data frame with one row per spike: `time` (from 0 to
#'   `trial_length`) and `trial` (from 1), ordered by trial and time.
#' @examples
#' spikes <- simulate_ou_neuron(tau = 50, rate = 30, trials = 20, seed = 1)
#' head(spikes)
#' nrow(spikes) / 20 / 2   # spikes per second
#' @export
simulate_ou_neuron <- function(tau, rate = 30, trials = 100L,
                               trial_length = 2000, depth = 0.6, dt = 1,
                               seed = NULL, weights = NULL) {
  call <- sys.call()
  if (is.numeric(tau) && length(tau) == 2L) {
    if (!all(is.finite(tau) & tau > 0)) abort_arg("tau", "must be positive timescales", call)
    weights <- weights %||% c(0.5, 0.5)
    if (!is.numeric(weights) || length(weights) != 2L || any(!is.finite(weights) | weights <= 0) ||
        abs(sum(weights) - 1) > 1e-8) {
      abort_arg("weights", "must be two positive shares summing to 1", call)
    }
  } else {
    tau <- check_number(tau, "tau", lower = 0, lower_open = TRUE, call = call)
    weights <- 1
  }
  rate <- check_number(rate, "rate", lower = 0, call = call)
  trials <- check_count(trials, "trials", lower = 1, call = call)
  trial_length <- check_number(trial_length, "trial_length", lower = 0,
                               lower_open = TRUE, call = call)
  depth <- check_number(depth, "depth", lower = 0, call = call)
  dt <- check_number(dt, "dt", lower = 0, lower_open = TRUE, call = call)
  if (dt > trial_length) {
    abort_arg("dt", sprintf("(%s) must not exceed `trial_length` (%s)", format(dt),
                            format(trial_length)), call)
  }
  if (!is.null(seed)) {
    seed <- check_seed(seed, call = call)
    restore_rng <- local_seed(seed)
    on.exit(restore_rng(), add = TRUE)
  }
  # Each trial's rate path, and the spikes it may give (up to (1 + depth)
  # times the mean rate), are held at once.
  expected_spikes <- as.numeric(trials) * trial_length * rate / 1000 * (1 + depth)
  check_memory(max(as.numeric(trials) * 16 * 8, trial_length / dt * 8 * 4,
                   expected_spikes * 16 * 3),
               sprintf("Simulating %s trials of %s time units at %s spikes per 1000",
                       format(trials), format(trial_length), format(rate)),
               "are rate, depth, trials and trial_length in spikes per 1000 time units and time units?",
               call = call)
  steps <- as.integer(floor(trial_length / dt))
  a <- exp(-dt / tau)
  per_step <- rate / 1000 * dt
  # a stationary AR(1) path of unit variance for each timescale, summed with
  # the weights' square roots
  latent <- function() {
    x <- 0
    for (i in seq_along(a)) {
      e <- stats::rnorm(steps)
      e[1] <- e[1] / sqrt(1 - a[i]^2)          # stationary start: x[1] ~ N(0, 1)
      x <- x + sqrt(weights[i]) * as.numeric(stats::filter(sqrt(1 - a[i]^2) * e, a[i], method = "recursive"))
    }
    x
  }
  # one vector of times per trial, joined once at the end (binding thousands
  # of small data frames would take minutes)
  out <- vector("list", trials)
  for (k in seq_len(trials)) {
    x <- latent()
    lambda <- pmax.int(0, per_step * (1 + depth * as.numeric(x)))
    counts <- stats::rpois(steps, lambda)
    step <- rep(seq_len(steps), counts)
    time <- round((step - stats::runif(length(step))) * dt, 1)
    # times are finite and positive, so every sort gives the same vector;
    # sort.int without the generic's dispatch halves this step's cost
    out[[k]] <- sort.int(time, method = "quick")
  }
  data.frame(time = as.numeric(unlist(out)),
             trial = rep(seq_len(trials), lengths(out)))
}

# Sets R's random seed and returns a function that puts the previous random
# state back (or removes the seed when there was none).
local_seed <- function(seed) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  set.seed(seed)
  function() {
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  }
}

#' Check the analysis on neurons with known timescales
#'
#' Simulates one neuron with [simulate_ou_neuron()] for every combination of
#' the values given (true timescale, rate, trials, trial length, bin width),
#' analyses each with [analyse_neuron()] and tabulates the estimate beside the
#' truth. `validation_summary()` condenses such a table by amount of data.
#'
#' Neuron `i` (in the order of the combinations, `tau` varying fastest) is
#' simulated from seed `seed + i - 1`, so any row can be reproduced alone and
#' the rows can be computed in any order or in parallel (through the current
#' `future` plan).
#'
#' @param tau True timescales, in ms.
#' @param rate Mean firing rates, in spikes per second.
#' @param trials Numbers of trials.
#' @param trial_length Trial lengths, in ms.
#' @param t_per_bin Bin widths, in ms.
#' @param depth Passed to [simulate_ou_neuron()].
#' @param seed Seed of the first simulation; also the seed of the analyses.
#' @param control Settings of [analyse_neuron()] (by default without the
#'   surrogate check, which a grid of many neurons would spend most time on).
#' @param tau2 NULL, or a second timescale (ms) of every neuron: the rate
#'   then has two timescales of equal weight, `tau` and `tau2` (the slower),
#'   and the table compares `tau_fast` and `tau_slow` with them
#'   (`fast_rel_error`, `slow_rel_error`; `rel_error` and `covered` refer to
#'   `tau2`).
#' @param native Also fit each neuron with the compiled pipeline's steps
#'   ([autocorrelation()] with its default window and [fit_edf()]), for
#'   comparison.
#' @return `validate_timescales()`: a data frame with one row per neuron: the
#'   settings (`true_tau`, `rate`, `trials`, `trial_length`, `t_per_bin`),
#'   `n_spikes`, the estimate (`tau`, `tau_lower`, `tau_upper`), `usable`,
#'   `flags` and the `flag_*` columns, `model`, `tau_fast`, `tau_slow` and
#'   their intervals, `check_p`, `covered` (the interval contains the
#'   truth), `rel_error` (`tau / true_tau - 1`), `width` (the interval's
#'   width over the truth), the surrogate check's `matched_tau` and its
#'   interval when `control` asks for matching (with `matched_open`, an end
#'   beyond the grid of model timescales, counted as open in
#'   `matched_covered`), and with `native` the
#'   compiled fit's `native_tau` and `native_rel_error`.
#'   `validation_summary()`: one row per band of spike counts (at least
#'   1e4, 1e3 to 1e4, below 1e3): `neurons`, `median_abs_error`,
#'   `median_error` (signed), `coverage` (the share of the intervals that
#'   contain the truth; a neuron without an estimate has none), `median_width` (of the interval,
#'   relative to the truth), `usable` (share), `usable_within_25` (share of
#'   the usable neurons within 25 % of the truth), `usable_off_2x` (usable
#'   neurons off by more than a factor 2), `no_estimate`
#'   (share without a finite tau) and, when present,
#'   `matched_median_abs_error`, `matched_coverage`, `matched_open`,
#'   `native_median_abs_error`, `native_median_error`.
#' @examples
#' \donttest{
#' v <- validate_timescales(tau = c(20, 100), trials = 50)
#' v[, c("true_tau", "tau", "tau_lower", "tau_upper", "usable")]
#' validation_summary(v)
#' }
#' @export
validate_timescales <- function(tau = c(20, 50, 100), rate = 30, trials = 100L,
                                trial_length = 2000, t_per_bin = 5, depth = 0.6,
                                seed = 1L, control = tessaly_control(n_sims = 0),
                                native = FALSE, tau2 = NULL) {
  call <- sys.call()
  positive <- function(x, arg) {
    if (!is.numeric(x) || !length(x) || !all(is.finite(x) & x > 0)) {
      abort_arg(arg, "must be a vector of positive numbers", call)
    }
    x
  }
  grid <- expand.grid(true_tau = positive(tau, "tau"), rate = positive(rate, "rate"),
                      trials = positive(trials, "trials"),
                      trial_length = positive(trial_length, "trial_length"),
                      t_per_bin = positive(t_per_bin, "t_per_bin"),
                      KEEP.OUT.ATTRS = FALSE)
  if (!is.null(tau2)) {
    grid$true_tau2 <- check_number(tau2, "tau2", lower = 0, lower_open = TRUE, call = call)
  }
  seed <- check_seed(seed, call = call)
  control <- check_control(control, call = call)
  native <- check_flag(native, "native", call = call)
  rows <- future.apply::future_lapply(seq_len(nrow(grid)), function(i) {
    g <- grid[i, ]
    spikes <- simulate_ou_neuron(tau = c(g$true_tau, g$true_tau2), rate = g$rate, trials = g$trials,
                                 trial_length = g$trial_length, depth = depth,
                                 seed = seed + i - 1L)
    validation_row(spikes, g, i, seed, control, native)
  }, future.packages = "tessaly", future.seed = NULL)
  out <- cbind(grid, do.call(rbind, rows))
  if (is.null(tau2)) {
    out$covered <- out$tau_lower <= out$true_tau & out$true_tau <= out$tau_upper
    out$rel_error <- out$tau / out$true_tau - 1
  } else {
    # two timescales: the slow one is `tau`; both are compared with the truth
    out$covered <- out$tau_lower <= out$true_tau2 & out$true_tau2 <= out$tau_upper
    out$rel_error <- out$tau / out$true_tau2 - 1
    out$fast_rel_error <- out$tau_fast / out$true_tau - 1
    out$slow_rel_error <- out$tau_slow / out$true_tau2 - 1
  }
  out$width <- (out$tau_upper - out$tau_lower) / if (is.null(tau2)) out$true_tau else out$true_tau2
  if (native) out$native_rel_error <- out$native_tau / out$true_tau - 1
  if (control$match) {
    # An end the grid of model timescales does not reach is open.
    out$matched_open <- is.na(out$matched_tau_lower) | is.na(out$matched_tau_upper)
    out$matched_covered <- (is.na(out$matched_tau_lower) | out$matched_tau_lower <= out$true_tau) &
      (is.na(out$matched_tau_upper) | out$true_tau <= out$matched_tau_upper)
  }
  out
}

# One neuron of the validation: the default analysis and, if asked, the
# compiled pipeline's fit. A neuron without spikes still gives a row.
validation_row <- function(spikes, g, i, seed, control, native) {
  proto <- result_prototype()
  cols <- c("n_spikes", "model", "tau", "tau_lower", "tau_upper", "usable", "flags",
            grep("^flag_", names(proto), value = TRUE),
            "tau_fast", "tau_fast_lower", "tau_fast_upper", "tau_slow", "tau_slow_lower",
            "tau_slow_upper", "check_p", "check_p_one", "choice_p", "matched_tau", "matched_tau_lower", "matched_tau_upper")
  empty <- proto[cols]
  empty[] <- lapply(empty, function(v) v[NA_integer_])
  empty$n_spikes <- nrow(spikes)
  empty$usable <- FALSE
  empty$flags <- "no spikes"
  if (native) empty$native_tau <- NA_real_
  if (!nrow(spikes)) return(empty)
  # Every trial counts, also those without spikes after the last spike.
  n <- NULL
  res <- tryCatch({
    if (native) {
      n <- neuron_from_spikes(spikes, id = i, unit_time = "ms", t_per_bin = g$t_per_bin,
                              trials = g$trials, min_trial_length = g$trial_length)
    }
    as.data.frame(analyse_neuron(spikes, id = i, unit_time = "ms", t_per_bin = g$t_per_bin,
                                 trials = g$trials, min_trial_length = g$trial_length,
                                 seed = seed, control = control))
  }, error = function(e) NULL)
  if (is.null(res)) {
    empty$n_spikes <- nrow(spikes)
    empty$flags <- "analysis failed"
    return(empty)
  }
  row <- res[cols]
  if (native) {
    row$native_tau <- if (is.null(n)) NA_real_ else tryCatch(suppressWarnings({
      autocorrelation(n)
      fit_edf(n)
      n$fetch_EDF_parameters()[["tau"]]
    }), error = function(e) NA_real_)
  }
  row
}

#' @rdname validate_timescales
#' @param v A table from `validate_timescales()`.
#' @export
validation_summary <- function(v) {
  band <- cut(v$n_spikes, c(-Inf, 1e3, 1e4, Inf), right = FALSE,
              labels = c("below 1e3", "1e3 to 1e4", "1e4 and more"))
  band <- factor(band, levels = rev(levels(band)))
  med <- function(x) if (any(is.finite(x))) stats::median(x[is.finite(x)]) else NA_real_
  rows <- lapply(split(v, band), function(d) {
    u <- d$usable %in% TRUE
    out <- data.frame(neurons = nrow(d), median_abs_error = med(abs(d$rel_error)),
                      median_error = med(d$rel_error),
                      coverage = mean(d$covered[is.finite(d$tau_lower)] %in% TRUE),
                      median_width = med(d$width), usable = mean(u),
                      usable_within_25 = if (any(u)) mean(abs(d$rel_error[u]) <= 0.25) else NA_real_,
                      usable_off_2x = sum(u & (d$tau / d$true_tau > 2 | d$tau / d$true_tau < 0.5), na.rm = TRUE),
                      no_estimate = mean(!is.finite(d$tau)))
    if (!is.null(d$matched_covered)) {
      out$matched_median_abs_error <- med(abs(d$matched_tau / d$true_tau - 1))
      out$matched_coverage <- mean(d$matched_covered %in% TRUE)
      out$matched_open <- mean(d$matched_open)
    }
    if (!is.null(d$native_rel_error)) {
      out$native_median_abs_error <- med(abs(d$native_rel_error))
      out$native_median_error <- med(d$native_rel_error)
    }
    out
  })
  out <- cbind(spikes = names(rows), do.call(rbind, rows))
  rownames(out) <- NULL
  out
}

#' Simulate a renewal neuron: refractory, regular or sparse firing
#'
#' Neurons whose autocorrelation is not an exponential decay, to see how an
#' analysis copes with them. Each trial is a stationary renewal process: the
#' intervals between spikes are independent, each a dead time `refractory`
#' plus a gamma-distributed wait whose coefficient of variation is `cv`, with
#' the mean interval `1000 / rate`. So
#'
#' - `cv = 1` and `refractory = 0` is a Poisson neuron (no correlation);
#' - `cv = 1` and `refractory = 5` is a Poisson neuron with a 5 ms dead time:
#'   its autocorrelation dips below the offset at lags under 5 ms and is flat
#'   beyond;
#' - `cv = 0.2` fires nearly regularly: its autocorrelation oscillates with
#'   the mean interval as its period;
#' - a low `rate`, few `trials` or short trials give a sparse neuron, and
#'   `trials = 1` a single trial.
#'
#' The rate never fluctuates, so there is no timescale to find: any decay an
#' analysis reports on these neurons is an artefact. Every trial starts in the
#' process's stationary state (the first spike comes after a forward
#' recurrence time, drawn exactly), so the first spikes are not aligned
#' across trials. Spike times are rounded to 0.1 time units.
#'
#' @param rate Mean firing rate, in spikes per 1000 time units (Hz when the
#'   unit is ms); 0 gives no spikes.
#' @param trials Number of trials.
#' @param trial_length Length of each trial, in time units.
#' @param cv Coefficient of variation of the wait after the dead time (1 for
#'   exponential waits, smaller for more regular firing).
#' @param refractory Dead time after each spike, in time units; must be
#'   shorter than the mean interval `1000 / rate`.
#' @inheritParams simulate_ou_neuron
#' @return A data frame with one row per spike, as [simulate_ou_neuron()]
#'   returns: `time` (above 0, at most `trial_length`) and `trial` (from 1),
#'   ordered by trial and time. Trials without spikes have no rows.
#' @seealso [simulate_ou_neuron()] for a neuron with a known timescale.
#' @examples
#' refractory <- simulate_renewal_neuron(rate = 40, refractory = 5, trials = 20,
#'                                       seed = 1)
#' min(diff(refractory$time)[diff(refractory$trial) == 0])   # about 5 ms
#' regular <- simulate_renewal_neuron(rate = 20, cv = 0.2, trials = 20, seed = 1)
#' sparse <- simulate_renewal_neuron(rate = 2, trials = 20, trial_length = 5000,
#'                                   seed = 1)
#' nrow(sparse)   # about 200 spikes in all
#' @export
simulate_renewal_neuron <- function(rate = 30, trials = 100L, trial_length = 2000,
                                    cv = 1, refractory = 0, seed = NULL) {
  call <- sys.call()
  rate <- check_number(rate, "rate", lower = 0, call = call)
  trials <- check_count(trials, "trials", lower = 1, call = call)
  trial_length <- check_number(trial_length, "trial_length", lower = 0,
                               lower_open = TRUE, call = call)
  cv <- check_number(cv, "cv", lower = 0, lower_open = TRUE, call = call)
  if (!is.finite(1 / cv^2)) {
    # the gamma shape overflows and every interval would be 0: no trial ends
    abort_arg("cv", sprintf("(%s) is too small: the gamma shape 1 / cv^2 of the intervals is not finite",
                            format(cv)), call)
  }
  refractory <- check_number(refractory, "refractory", lower = 0, call = call)
  if (rate > 0 && refractory >= 1000 / rate) {
    abort_arg("refractory", sprintf("(%s) must be shorter than the mean interval between spikes, 1000 / `rate` = %s",
                                    format(refractory), format(1000 / rate)), call)
  }
  if (!is.null(seed)) {
    seed <- check_seed(seed, call = call)
    restore_rng <- local_seed(seed)
    on.exit(restore_rng(), add = TRUE)
  }
  none <- data.frame(time = numeric(), trial = integer())
  if (rate == 0) return(none)
  # The intervals of all trials, a few more than the expected spikes, are
  # held at once with their times and trial numbers.
  expected_spikes <- as.numeric(trials) * trial_length * rate / 1000
  check_memory((expected_spikes + trials) * 8 * 6,
               sprintf("Simulating %s trials of %s ms at %s spikes/s",
                       format(trials), format(trial_length), format(rate)),
               "are rate in spikes per second and trial_length in ms?",
               call = call)

  mean_isi <- 1000 / rate
  shape <- 1 / cv^2
  scale <- (mean_isi - refractory) / shape   # of the gamma wait
  wait <- function(n, shape) stats::rgamma(n, shape = shape, scale = scale)

  # First spike of each trial: a forward recurrence time, i.e. a uniform
  # point inside a length-biased interval. The interval refractory + G is
  # length-biased by drawing G from the gamma law with probability
  # refractory / mean_isi and from its size-biased law (shape + 1) otherwise.
  biased <- stats::runif(trials) >= refractory / mean_isi
  g <- ifelse(biased, wait(trials, shape + 1), wait(trials, shape))
  first <- stats::runif(trials) * (refractory + g)

  # Enough intervals per trial that every trial almost surely passes its
  # end; the rare trial that does not gets more intervals below.
  expected <- trial_length / mean_isi
  m <- ceiling(expected + 6 * sqrt(expected + 1) * max(cv, 1) + 5)
  isi <- matrix(refractory + wait(trials * m, shape), nrow = trials)
  times <- t(apply(cbind(first, isi), 1L, cumsum))
  while (any(short <- times[, ncol(times)] <= trial_length)) {
    more <- matrix(refractory + wait(trials * m, shape), nrow = trials)
    more[!short, ] <- 0
    more <- t(apply(more, 1L, cumsum))
    times <- cbind(times, times[, ncol(times)] + more)
  }
  keep <- times <= trial_length
  trial <- row(times)[keep]
  time <- times[keep]
  ord <- order(trial, time)
  time <- pmin(pmax(round(time[ord], 1), 0.1), round(trial_length, 1))
  data.frame(time = time, trial = trial[ord])
}

#' Summarise the model choice and the model check on neurons with known
#' numbers of timescales
#'
#' @param v A table of [validate_timescales()] rows with a column `truth`
#'   ("one timescale" or "two timescales"), run with surrogates (`n_sims` >
#'   0) so that the model check and the choice's test ran.
#' @param alpha Level of the model check, by default that of
#'   [tessaly_control()].
#' @return One row per truth and number of trials: `neurons`, `spikes`
#'   (median), `two_chosen` (share given two timescales), `both_within_30`
#'   (share given two timescales with both within 30 % of the truth),
#'   `one_rejected` (share whose single-timescale model the check rejects)
#'   and `chosen_rejected` (share whose chosen model it rejects).
#' @export
two_timescale_summary <- function(v, alpha = tessaly_control()$check_alpha) {
  groups <- split(v, list(v$truth, v$trials), drop = TRUE)
  rows <- lapply(groups, function(d) {
    two <- d$model %in% "two"
    within <- two & abs(d$fast_rel_error) <= 0.3 & abs(d$slow_rel_error) <= 0.3
    data.frame(truth = d$truth[1], trials = d$trials[1], neurons = nrow(d),
               spikes = stats::median(d$n_spikes), two_chosen = mean(two),
               both_within_30 = mean(within %in% TRUE),
               one_rejected = mean(d$check_p_one < alpha, na.rm = TRUE),
               chosen_rejected = mean(d$check_p < alpha, na.rm = TRUE))
  })
  out <- do.call(rbind, rows)
  out <- out[order(out$truth, out$trials, decreasing = c(TRUE, FALSE), method = "radix"), ]
  rownames(out) <- NULL
  out
}

#' Simulate a neuron of a real recording: non-stationary rates, unequal
#' trials, bursts, refractoriness, long single trials
#'
#' A neuron with a known timescale (the Ornstein-Uhlenbeck rate of
#' [simulate_ou_neuron()]) recorded with one of the confounds that real
#' recordings have, to check an analysis where it is hard:
#'
#' - `"stationary"`: none (as [simulate_ou_neuron()]).
#' - `"unequal"`: trials of uniformly distributed lengths from half to one and
#'   a half times `trial_length`; the trial table (columns `trial`, `start`,
#'   `stop`) is attached as attribute "trials", which [analyse_neuron()] uses.
#' - `"ramp"`: the rate ramps from an eighth of its value to its value over
#'   the first 300 time units of every trial (5 to 40 Hz at 40 Hz).
#' - `"gain"`: each trial's rate is scaled by its own gain, lognormal with
#'   mean 1 and coefficient of variation 0.3.
#' - `"locked"`: the rate is modulated by 50 % at 4 cycles per 1000 time
#'   units (4 Hz), in phase with the trial start.
#' - `"drift"`: the mean rate grows by 50 % from the first trial to the last.
#' - `"bursts"`: every event of the neuron is a burst of 2 to 4 spikes 3
#'   time units apart (the events' rate is set so that spikes keep `rate`).
#' - `"refractory"`: no spike within 2 time units of the previous one.
#' - `"single"`: one trial of `trials * trial_length` time units.
#'
#' The mean rate over a trial is `rate` in every condition (before the
#' refractory period removes some spikes); the rate's own fluctuations have
#' timescale `tau` throughout, which is what an analysis should recover.
#'
#' @param condition One of the conditions above.
#' @inheritParams simulate_ou_neuron
#' @return A data frame with one row per spike, `time` and `trial`, as
#'   [simulate_ou_neuron()] returns (with the attribute "trials" for
#'   `"unequal"`).
#' @examples
#' ramp <- simulate_recording("ramp", tau = 50, rate = 40, trials = 20, seed = 1)
#' hist(ramp$time, 40)
#' unequal <- simulate_recording("unequal", tau = 50, trials = 10, seed = 1)
#' attr(unequal, "trials")
#' @export
simulate_recording <- function(condition = "stationary", tau = 50, rate = 10,
                               trials = 100L, trial_length = 2000, depth = 0.6,
                               seed = NULL) {
  call <- sys.call()
  condition <- check_choice(condition, "condition", recording_conditions, call = call)
  tau <- check_number(tau, "tau", lower = 0, lower_open = TRUE, call = call)
  rate <- check_number(rate, "rate", lower = 0, call = call)
  trials <- check_count(trials, "trials", lower = 1, call = call)
  trial_length <- check_number(trial_length, "trial_length", lower = 10, call = call)
  depth <- check_number(depth, "depth", lower = 0, call = call)
  if (!is.null(seed)) {
    seed <- check_seed(seed, call = call)
    restore_rng <- local_seed(seed)
    on.exit(restore_rng(), add = TRUE)
  }
  lengths <- switch(condition,
    unequal = round(stats::runif(trials, 0.5, 1.5) * trial_length),
    single = trials * trial_length,
    rep(trial_length, trials))
  n <- length(lengths)
  gain <- switch(condition,
    gain = stats::rlnorm(n, -log(1.09) / 2, sqrt(log(1.09))),
    drift = (1 + 0.5 * (seq_len(n) - 1) / max(1, n - 1)) / 1.25,
    rep(1, n))
  # rate profile within the trial (1 ms steps), scaled to a mean of 1
  profile <- function(t) {
    switch(condition,
      ramp = {
        m <- ifelse(t < 300, 1 / 8 + 7 / 8 * t / 300, 1)
        m / mean(m)
      },
      locked = 1 + 0.5 * sin(2 * pi * 4 * t / 1000),
      rep(1, length(t)))
  }
  burst <- condition == "bursts"
  # a burst holds 3 spikes on average
  event_rate <- if (burst) rate / 3 else rate
  a <- exp(-1 / tau)
  out <- vector("list", n)
  for (j in seq_len(n)) {
    steps <- as.integer(lengths[j])
    e <- stats::rnorm(steps)
    e[1] <- e[1] / sqrt(1 - a^2)
    x <- as.numeric(stats::filter(sqrt(1 - a^2) * e, a, method = "recursive"))
    lambda <- pmax.int(0, event_rate / 1000 * gain[j] * profile(seq_len(steps) - 0.5) * (1 + depth * x))
    counts <- stats::rpois(steps, lambda)
    step <- rep(seq_len(steps), counts)
    time <- sort.int(step - stats::runif(length(step)), method = "quick")
    if (burst && length(time)) {
      size <- sample(2:4, length(time), replace = TRUE)
      time <- rep(time, size) + 3 * (sequence(size) - 1)
      time <- sort.int(time[time <= steps], method = "quick")
    }
    if (condition == "refractory" && length(time) > 1L) {
      keep <- logical(length(time))
      last <- -Inf
      for (i in seq_along(time)) {
        if (time[i] - last >= 2) {
          keep[i] <- TRUE
          last <- time[i]
        }
      }
      time <- time[keep]
    }
    out[[j]] <- pmax(round(time, 1), 0.1)
  }
  spikes <- data.frame(time = as.numeric(unlist(out)), trial = rep(seq_len(n), lengths(out)))
  if (condition == "unequal") {
    attr(spikes, "trials") <- data.frame(trial = seq_len(n), start = 0, stop = lengths)
  }
  spikes
}

recording_conditions <- c("stationary", "unequal", "ramp", "gain", "locked", "drift",
                          "bursts", "refractory", "single")

#' Check the analysis on recordings with confounds
#'
#' Simulates `neurons` neurons with [simulate_recording()] for every
#' condition and rate, analyses each with [analyse_neuron()] and tabulates
#' the estimate beside the truth; `confound_summary()` condenses the table
#' per condition and rate. Bursts and refractoriness are analysed in bins of
#' 1 ms (where they show), the others in bins of `t_per_bin`; the single
#' trial has a timescale of `single_tau`, lasts `single_length` and is
#' analysed with a longest lag window of 20 timescales.
#'
#' Neuron `i` (in the order of the rows) is simulated from seed
#' `seed + i - 1`; rows are computed through the current `future` plan.
#'
#' @param conditions Conditions of [simulate_recording()].
#' @param rate Mean firing rates, in spikes per second.
#' @param neurons Neurons per condition and rate.
#' @param tau,single_tau True timescales, in ms.
#' @param single_length Length of the single trial, in ms.
#' @param trials,trial_length Trials and trial length (ms).
#' @param t_per_bin Bin width (ms) of all conditions but bursts and
#'   refractoriness.
#' @param seed Seed of the first simulation; also the seed of the analyses.
#' @param control Settings of [analyse_neuron()].
#' @return `validate_confounds()`: a data frame with one row per neuron:
#'   `condition`, `rate`, `true_tau`, `t_per_bin`, `n_spikes`, `tau`,
#'   `tau_lower`, `tau_upper`, `usable`, `flags`, `remedies`, `covered` and
#'   `rel_error`. `confound_summary()`: one row per condition and rate with
#'   `neurons`, `median_abs_error` (over neurons with an estimate),
#'   `coverage`, `usable` (share) and `usable_off_2x` (share usable and
#'   more than twice or less than half the truth), and `meets`: the median
#'   error is at most 20 % with coverage at least 80 %, or at least 90 % are
#'   not usable; and no more than 10 % are usable and off by 2x.
#' @examples
#' \donttest{
#' v <- validate_confounds(c("ramp", "gain"), rate = 40, neurons = 3)
#' confound_summary(v)
#' }
#' @export
validate_confounds <- function(conditions = recording_conditions, rate = c(10, 40),
                               neurons = 20L, tau = 50, single_tau = 200,
                               single_length = 600000, trials = 100L,
                               trial_length = 2000, t_per_bin = 5,
                               seed = 1L, control = tessaly_control(n_sims = 0)) {
  call <- sys.call()
  conditions <- vapply(conditions, check_choice, character(1), arg = "conditions",
                       choices = recording_conditions, call = call, USE.NAMES = FALSE)
  neurons <- check_count(neurons, "neurons", lower = 1, call = call)
  seed <- check_seed(seed, call = call)
  control <- check_control(control, call = call)
  grid <- expand.grid(i = seq_len(neurons), rate = rate, condition = conditions,
                      KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  grid$true_tau <- ifelse(grid$condition == "single", single_tau, tau)
  grid$t_per_bin <- ifelse(grid$condition %in% c("bursts", "refractory"), 1, t_per_bin)
  rows <- future.apply::future_lapply(seq_len(nrow(grid)), function(r) {
    g <- grid[r, ]
    single <- g$condition == "single"
    spikes <- simulate_recording(g$condition, tau = g$true_tau, rate = g$rate,
                                 trials = if (single) 1L else trials,
                                 trial_length = if (single) single_length else trial_length,
                                 seed = seed + r - 1L)
    ctl <- control
    # a single long trial: a lag window of 20 timescales, not half the trial
    if (g$condition == "single") ctl <- do.call(tessaly_control, utils::modifyList(unclass(control), list(max_lag = 20 * g$true_tau)))
    res <- tryCatch(as.data.frame(analyse_neuron(spikes, t_per_bin = g$t_per_bin, seed = seed,
                                                 control = ctl)),
                    error = function(e) NULL)
    if (is.null(res)) {
      return(data.frame(n_spikes = nrow(spikes), tau = NA_real_, tau_lower = NA_real_,
                        tau_upper = NA_real_, usable = FALSE, flags = "analysis failed",
                        remedies = NA_character_, stringsAsFactors = FALSE))
    }
    res[c("n_spikes", "tau", "tau_lower", "tau_upper", "usable", "flags", "remedies")]
  }, future.packages = "tessaly", future.seed = NULL)
  out <- cbind(grid[c("condition", "rate", "true_tau", "t_per_bin")], do.call(rbind, rows))
  out$covered <- out$tau_lower <= out$true_tau & out$true_tau <= out$tau_upper
  out$rel_error <- out$tau / out$true_tau - 1
  out
}

#' @rdname validate_confounds
#' @param v A table from `validate_confounds()`.
#' @export
confound_summary <- function(v) {
  key <- interaction(factor(v$condition, unique(v$condition)), v$rate, drop = TRUE, lex.order = TRUE)
  rows <- lapply(split(v, key), function(d) {
    err <- abs(d$rel_error[is.finite(d$rel_error)])
    off <- d$usable & (!is.finite(d$tau) | d$tau > 2 * d$true_tau | d$tau < d$true_tau / 2)
    out <- data.frame(condition = d$condition[1], rate = d$rate[1], neurons = nrow(d),
                      median_abs_error = if (length(err)) stats::median(err) else NA_real_,
                      coverage = mean(d$covered %in% TRUE), usable = mean(d$usable),
                      usable_off_2x = mean(off), stringsAsFactors = FALSE)
    out$meets <- ((isTRUE(out$median_abs_error <= 0.2) && out$coverage >= 0.8) ||
                    out$usable <= 0.1) && out$usable_off_2x <= 0.1
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}
