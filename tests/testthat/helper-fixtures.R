# Synthetic neurons whose analysis must say what it is, each with what a
# sound analysis reports about it. Every generator is seeded and small
# enough for the test suite (well under a second to simulate).
#
# `expect` names the verdict, not a column: "usable" (an exponential decay
# with enough data), "not_exponential" (excess below the offset at short
# lags: refractoriness), "oscillation" (a second peak, sign changes:
# nearly regular firing), "too_few_spikes", "single_trial" and "dg_failed"
# (the dichotomized Gaussian step fails; the neuron's own estimate and rate
# must stay in the result, flagged, with the failure's message).

# OU-modulated Poisson neuron, true timescale 50 ms: 100 trials of 2 s at
# 30 Hz, about 6,000 spikes.
fixture_ou <- function(seed = 11L) {
  simulate_ou_neuron(tau = 50, rate = 30, trials = 100L, trial_length = 2000,
                     seed = seed)
}

# Poisson neuron with a 5 ms dead time and no correlation beyond it: 100
# trials of 1 s at 40 Hz, about 4,000 spikes.
fixture_refractory <- function(seed = 12L) {
  simulate_renewal_neuron(rate = 40, refractory = 5, trials = 100L,
                          trial_length = 1000, seed = seed)
}

# Gamma renewal neuron with interval CV 0.2 at 20 Hz: its autocorrelation
# oscillates with a 50 ms period. 100 trials of 1 s, about 2,000 spikes.
fixture_regular <- function(seed = 13L) {
  simulate_renewal_neuron(rate = 20, cv = 0.2, trials = 100L,
                          trial_length = 1000, seed = seed)
}

# An OU neuron (true timescale 50 ms) with exactly `n_spikes` spikes in all,
# spread over 20 trials of 5 s.
fixture_sparse <- function(n_spikes = 200L, seed = 14L) {
  sp <- simulate_ou_neuron(tau = 50, rate = 4, trials = 20L, trial_length = 5000,
                           seed = seed)
  stopifnot(nrow(sp) >= n_spikes)
  keep <- sort(withr_seed(seed, sample.int(nrow(sp), n_spikes)))
  sp <- sp[keep, ]
  rownames(sp) <- NULL
  sp
}

# One trial of an OU neuron (true timescale 50 ms) at 30 Hz: 3 min, about
# 5,400 spikes, get an interval from a block bootstrap over about 180
# segments of a second.
fixture_single_trial <- function(seed = 15L) {
  simulate_ou_neuron(tau = 50, rate = 30, trials = 1L, trial_length = 180000,
                     seed = seed)
}

# An OU neuron (true timescale 30 ms) whose latent correlation matrix the
# dichotomized Gaussian step of the native pipeline cannot repair at 5 ms
# bins ("makePositiveDefinite: matrix seems negative semi-definite."): 50
# trials of 1 s at 200 Hz with deep rate fluctuations, about 10,000 spikes.
# Its own estimate is sound. A DG step that copes with this neuron needs a
# forced failure instead (testthat::local_mocked_bindings() on the function
# that builds the model).
fixture_dg_failure <- function(seed = 1L) {
  simulate_ou_neuron(tau = 30, rate = 200, depth = 1.5, trials = 50L,
                     trial_length = 1000, seed = seed)
}

# Runs `expr` with R's random seed set to `seed`, then restores the stream.
withr_seed <- function(seed, expr) {
  restore <- tessaly:::local_seed(seed)
  on.exit(restore())
  expr
}

# The table of awkward neurons: name, spike table, bin width (ms) and the
# expected verdict (see the top of this file).
awkward_neurons <- function() {
  list(
    list(name = "OU, tau 50 ms", spikes = fixture_ou(), t_per_bin = 5,
         expect = "usable"),
    list(name = "refractory Poisson, 5 ms", spikes = fixture_refractory(),
         t_per_bin = 1, expect = "not_exponential"),
    list(name = "gamma renewal, CV 0.2", spikes = fixture_regular(),
         t_per_bin = 5, expect = "oscillation"),
    list(name = "200 spikes in all", spikes = fixture_sparse(), t_per_bin = 5,
         expect = "too_few_spikes"),
    list(name = "single long trial", spikes = fixture_single_trial(), t_per_bin = 5,
         expect = "usable"),
    list(name = "DG step fails", spikes = fixture_dg_failure(), t_per_bin = 5,
         expect = "dg_failed"))
}
