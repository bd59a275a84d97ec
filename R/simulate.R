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
#' @param native Also fit each neuron with the compiled pipeline's steps
#'   ([autocorrelation()] with its default window and [fit_edf()]), for
#'   comparison.
#' @return `validate_timescales()`: a data frame with one row per neuron: the
#'   settings (`true_tau`, `rate`, `trials`, `trial_length`, `t_per_bin`),
#'   `n_spikes`, the estimate (`tau`, `tau_lower`, `tau_upper`), `usable`,
#'   `flags`, `covered` (the interval contains the truth), `rel_error`
#'   (`tau / true_tau - 1`), the surrogate check's `matched_tau` and its
#'   interval when `control` asks for matching (with `matched_open`, an end
#'   beyond the grid of model timescales, counted as open in
#'   `matched_covered`), and with `native` the
#'   compiled fit's `native_tau` and `native_rel_error`.
#'   `validation_summary()`: one row per band of spike counts (at least
#'   1e4, 1e3 to 1e4, below 1e3): `neurons`, `median_abs_error`,
#'   `median_error` (signed), `coverage`, `usable` (share), `no_estimate`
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
                                native = FALSE) {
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
  seed <- check_seed(seed, call = call)
  control <- check_control(control, call = call)
  native <- check_flag(native, "native", call = call)
  rows <- future.apply::future_lapply(seq_len(nrow(grid)), function(i) {
    g <- grid[i, ]
    spikes <- simulate_ou_neuron(tau = g$true_tau, rate = g$rate, trials = g$trials,
                                 trial_length = g$trial_length, depth = depth,
                                 seed = seed + i - 1L)
    validation_row(spikes, g, i, seed, control, native)
  }, future.packages = "tessaly", future.seed = NULL)
  out <- cbind(grid, do.call(rbind, rows))
  out$covered <- out$tau_lower <= out$true_tau & out$true_tau <= out$tau_upper
  out$rel_error <- out$tau / out$true_tau - 1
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
  empty <- data.frame(n_spikes = nrow(spikes), tau = NA_real_, tau_lower = NA_real_,
                      tau_upper = NA_real_, usable = FALSE, flags = "no spikes",
                      matched_tau = NA_real_, matched_tau_lower = NA_real_,
                      matched_tau_upper = NA_real_, stringsAsFactors = FALSE)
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
  row <- res[c("n_spikes", "tau", "tau_lower", "tau_upper", "usable", "flags",
               "matched_tau", "matched_tau_lower", "matched_tau_upper")]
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
    out <- data.frame(neurons = nrow(d), median_abs_error = med(abs(d$rel_error)),
                      median_error = med(d$rel_error),
                      coverage = mean(d$covered %in% TRUE), usable = mean(d$usable),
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
