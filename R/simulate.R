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
#' @param tau Time constant of the rate fluctuations, in time units (ms).
#' @param rate Mean firing rate, in spikes per 1000 time units (Hz when the
#'   unit is ms).
#' @param trials Number of trials.
#' @param trial_length Length of each trial, in time units.
#' @param depth Relative size of the rate fluctuations (standard deviation of
#'   the rate over its mean).
#' @param dt Simulation step, in time units.
#' @param seed NULL to use R's random stream as it is, or a whole number to
#'   make the simulation reproducible (R's stream is restored afterwards).
#' @return A data frame with one row per spike: `time` (from 0 to
#'   `trial_length`) and `trial` (from 1), ordered by trial and time.
#' @examples
#' spikes <- simulate_ou_neuron(tau = 50, rate = 30, trials = 20, seed = 1)
#' head(spikes)
#' nrow(spikes) / 20 / 2   # spikes per second
#' @export
simulate_ou_neuron <- function(tau, rate = 30, trials = 100L,
                               trial_length = 2000, depth = 0.6, dt = 1,
                               seed = NULL) {
  call <- sys.call()
  tau <- check_number(tau, "tau", lower = 0, lower_open = TRUE, call = call)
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
  steps <- as.integer(floor(trial_length / dt))
  a <- exp(-dt / tau)
  per_step <- rate / 1000 * dt
  out <- vector("list", trials)
  for (k in seq_len(trials)) {
    e <- stats::rnorm(steps)
    e[1] <- e[1] / sqrt(1 - a^2)            # stationary start: x[1] ~ N(0, 1)
    x <- stats::filter(sqrt(1 - a^2) * e, a, method = "recursive")
    lambda <- pmax(0, per_step * (1 + depth * as.numeric(x)))
    counts <- stats::rpois(steps, lambda)
    step <- rep(seq_len(steps), counts)
    time <- round((step - stats::runif(length(step))) * dt, 1)
    out[[k]] <- data.frame(time = sort(time), trial = rep(k, length(time)))
  }
  spikes <- do.call(rbind, out)
  rownames(spikes) <- NULL
  spikes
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
#' Simulates one neuron per value of `tau` with [simulate_ou_neuron()],
#' analyses each with [analyse_neuron()] (starting values from the data and
#' the other defaults unless given) and tabulates the fitted timescale beside
#' the true one.
#'
#' @param tau True timescales, in ms.
#' @param rate,trials,trial_length,depth Passed to [simulate_ou_neuron()].
#' @param t_per_bin Bin width in ms.
#' @param n_sims Surrogates per neuron.
#' @param seed Seed of the simulations (neuron i uses `seed + i - 1`) and of
#'   the surrogates.
#' @param ... Further arguments of [analyse_neuron()], such as `max_lag`.
#' @return A data frame with one row per neuron: `true_tau`, the fitted
#'   `tau` and `tau_bins`, `A`, the starting values `A0` and `tau0_bins`,
#'   the surrogates' `surrogate_tau_mean`, `surrogate_tau_q05` and
#'   `surrogate_tau_q95`, and `flags` (the raised flags, "" when none). The
#'   `tessaly_timescale` results are in the attribute "results".
#' @examples
#' \donttest{
#' v <- validate_timescales(tau = c(20, 100), trials = 50, n_sims = 2)
#' v[, c("true_tau", "tau", "tau0_bins")]
#' }
#' @export
validate_timescales <- function(tau = c(20, 50, 100), rate = 30, trials = 100L,
                                trial_length = 2000, depth = 0.6, t_per_bin = 5,
                                n_sims = 5L, seed = 1L, ...) {
  call <- sys.call()
  if (!is.numeric(tau) || !length(tau) || !all(is.finite(tau) & tau > 0)) {
    abort_arg("tau", "must be a vector of positive timescales", call)
  }
  seed <- check_seed(seed, call = call)
  results <- lapply(seq_along(tau), function(i) {
    spikes <- simulate_ou_neuron(tau = tau[i], rate = rate, trials = trials,
                                 trial_length = trial_length, depth = depth,
                                 seed = seed + i - 1L)
    res <- analyse_neuron(spikes, id = i, recording = sprintf("ou_tau_%g", tau[i]),
                          unit_time = "ms", t_per_bin = t_per_bin,
                          n_sims = n_sims, seed = seed, ...)
    res$record <- NULL
    res
  })
  rows <- lapply(results, as.data.frame)
  out <- data.frame(
    true_tau = tau,
    tau = vapply(rows, `[[`, numeric(1), "tau"),
    tau_bins = vapply(rows, `[[`, numeric(1), "tau_bins"),
    A = vapply(rows, `[[`, numeric(1), "A"),
    A0 = vapply(rows, `[[`, numeric(1), "A0"),
    tau0_bins = vapply(rows, `[[`, numeric(1), "tau0_bins"),
    surrogate_tau_mean = vapply(rows, `[[`, numeric(1), "surrogate_tau_mean"),
    surrogate_tau_q05 = vapply(rows, `[[`, numeric(1), "surrogate_tau_q05"),
    surrogate_tau_q95 = vapply(rows, `[[`, numeric(1), "surrogate_tau_q95"),
    flags = vapply(results, function(r) {
      paste(raised_flags(r$flags, r$settings$n_sims), collapse = "; ")
    }, character(1)))
  attr(out, "results") <- results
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
