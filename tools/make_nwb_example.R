# Generates inst/extdata/example_session.nwb, the small NWB file shipped with
# the package for the reader's help examples and the README: four units of a
# simulated session (rates following Ornstein-Uhlenbeck processes with known
# time constants), a trials table with a stimulus and its onset, and one unit
# that was lost for a stretch of the session (its obs_intervals have a gap).
# Written with the test suite's NWB writer (tests/testthat/helper-nwb.R),
# from the package's own simulator. Run from the repository root with the
# package installed in .lib:
#   Rscript tools/make_nwb_example.R
.libPaths(c(".lib", .libPaths()))
library(tessaly)
sys.source(file.path("tests", "testthat", "helper-nwb.R"), envir = environment())
set.seed(20261218)

n_trials <- 100
trial_ms <- 2000
gap_s <- 0.5                                  # between trials
starts <- 2 + (seq_len(n_trials) - 1) * (trial_ms / 1000 + gap_s)
units <- data.frame(id = c(1L, 2L, 3L, 4L), tau = c(40, 80, 25, 40),
                    rate = c(30, 30, 30, 8), quality = c("good", "good", "good", "noise"),
                    location = c("CA1", "CA1", "CA3", "CA3"), stringsAsFactors = FALSE)
spike_times <- lapply(seq_len(nrow(units)), function(i) {
  sp <- simulate_ou_neuron(tau = units$tau[i], rate = units$rate[i], trials = n_trials,
                           trial_length = trial_ms, seed = 100 + i)
  # microseconds on the session's clock, as an acquisition system writes them
  round(starts[sp$trial] + sp$time / 1000, 5)
})
# Unit 2 was lost from 750 ms into trial 41 until just before trial 61: no spikes, and obs_intervals
# that say so.
lost <- c(starts[41] + 0.75, starts[61] - 0.3)
spike_times[[2]] <- spike_times[[2]][spike_times[[2]] < lost[1] | spike_times[[2]] >= lost[2]]
session_end <- starts[n_trials] + trial_ms / 1000 + 1
obs <- lapply(seq_len(nrow(units)), function(i) rbind(c(0, session_end)))
obs[[2]] <- rbind(c(0, lost[1]), c(lost[2], session_end))

stimulus <- rep(c("grating", "noise"), length.out = n_trials)
trials <- data.frame(start_time = starts, stop_time = starts + trial_ms / 1000,
                     stim_on_time = starts + 0.5, stimulus = stimulus,
                     stringsAsFactors = FALSE)
out <- file.path("inst", "extdata", "example_session.nwb")
dir.create(dirname(out), recursive = TRUE, showWarnings = FALSE)
unlink(out)
write_nwb(out, spike_times, unit_ids = units$id,
          unit_columns = units[c("quality", "location")], trials = trials,
          obs_intervals = obs)
cat(sprintf("%s: %d spikes, %.0f KB\n", out, length(unlist(spike_times)), file.size(out) / 1024))
