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
