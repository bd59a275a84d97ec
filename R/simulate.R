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
  # one vector of times per trial, joined once at the end (binding thousands
  # of small data frames would take minutes)
  out <- vector("list", trials)
  for (k in seq_len(trials)) {
    e <- stats::rnorm(steps)
    e[1] <- e[1] / sqrt(1 - a^2)            # stationary start: x[1] ~ N(0, 1)
    x <- stats::filter(sqrt(1 - a^2) * e, a, method = "recursive")
    lambda <- pmax(0, per_step * (1 + depth * as.numeric(x)))
    counts <- stats::rpois(steps, lambda)
    step <- rep(seq_len(steps), counts)
    time <- round((step - stats::runif(length(step))) * dt, 1)
    out[[k]] <- sort(time)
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
