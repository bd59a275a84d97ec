# The simulated hierarchy behind the validation vignette's section on
# populations: replicate populations of four areas whose typical timescales
# are 30, 60, 120 and 240 ms, each recorded in 3 animals x 2 sessions with 5
# neurons per area and session; rates 4-30 Hz, 60-150 trials of 2 s. Each
# neuron's own timescale scatters around its area's typical one by an
# animal, a session and a neuron effect (log-normal), so the truth a group
# interval should hold is the area's typical timescale. Every neuron is
# analysed by analyse_neurons() with the defaults but the model check
# (n_sims = 0, for time): an imprecise but honest neuron stays usable.
# The vignette fits compare_timescales() to the saved tables.
#
#   Rscript tools/validation_populations.R   (3 workers; TESSALY_WORKERS=n to change;
#                                             TESSALY_REPLICATES=n populations, 48 by default)
#
# Writes inst/extdata/validation_populations.rds.
library(tessaly)
workers <- as.integer(Sys.getenv("TESSALY_WORKERS", "3"))
replicates <- as.integer(Sys.getenv("TESSALY_REPLICATES", "48"))
future::plan(future::multisession, workers = workers)
started <- Sys.time()

design <- list(typical = c(A1 = 30, A2 = 60, A3 = 120, A4 = 240), animals = 3L,
               sessions = 2L, neurons = 5L, rate = c(4, 30), trials = c(60L, 150L),
               trial_length = 2000, t_per_bin = 5,
               # standard deviations of log tau between animals, between
               # sessions of an animal and between neurons of a session
               sd_animal = 0.1, sd_session = 0.1, sd_neuron = 0.25)
control <- tessaly_control(n_sims = 0)

simulate_population <- function(r) {
  set.seed(20261217L + r)
  d <- design
  grid <- expand.grid(i = seq_len(d$neurons), session = seq_len(d$sessions),
                      animal = seq_len(d$animals), area = names(d$typical),
                      KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  animal_effect <- stats::rnorm(d$animals, 0, d$sd_animal)
  session_effect <- matrix(stats::rnorm(d$animals * d$sessions, 0, d$sd_session), d$animals)
  grid$true_tau <- d$typical[grid$area] *
    exp(animal_effect[grid$animal] + session_effect[cbind(grid$animal, grid$session)] +
          stats::rnorm(nrow(grid), 0, d$sd_neuron))
  grid$rate <- stats::runif(nrow(grid), d$rate[1], d$rate[2])
  grid$trials <- sample(seq(d$trials[1], d$trials[2]), nrow(grid), replace = TRUE)
  grid$neuron <- sprintf("r%02d_%s_a%d_s%d_n%d", r, grid$area, grid$animal, grid$session, grid$i)
  grid$animal <- sprintf("r%02d_a%d", r, grid$animal)
  grid$session <- paste0("s", grid$session)
  spikes <- do.call(rbind, lapply(seq_len(nrow(grid)), function(k) {
    s <- simulate_ou_neuron(grid$true_tau[k], rate = grid$rate[k], trials = grid$trials[k],
                            trial_length = d$trial_length, seed = 1000L * r + k)
    if (!nrow(s)) return(NULL)
    data.frame(neuron = grid$neuron[k], time = s$time, trial = s$trial)
  }))
  meta <- data.frame(neuron = grid$neuron, area = grid$area, animal = grid$animal,
                     session = grid$session, typical_tau = unname(d$typical[grid$area]),
                     true_tau = grid$true_tau, sim_rate = grid$rate)
  batch <- analyse_neurons(spikes, metadata = meta, t_per_bin = d$t_per_bin, seed = r,
                           control = control, trials = NULL,
                           trial_length = d$trial_length)
  batch$replicate <- r
  keep <- c("neuron", "area", "animal", "session", "typical_tau", "true_tau", "sim_rate",
            "replicate", "n_trials", "n_spikes", "rate", "tau", "tau_lower", "tau_upper",
            "level", "usable", "flags", "error")
  batch[keep]
}

batches <- lapply(seq_len(replicates), function(r) {
  b <- simulate_population(r)
  message(sprintf("population %d: %d of %d neurons usable (%.1f min)", r, sum(b$usable),
                  nrow(b), as.numeric(difftime(Sys.time(), started, units = "mins"))))
  b
})

future::plan(future::sequential)
out <- list(neurons = do.call(rbind, batches), design = design,
            max_interval_ratio_default = formals(tessaly_control)$max_interval_ratio,
            package_version = as.character(utils::packageVersion("tessaly")),
            workers = workers,
            minutes = as.numeric(difftime(Sys.time(), started, units = "mins")))
saveRDS(out, file.path("inst", "extdata", "validation_populations.rds"), compress = "xz")
message(sprintf("%d neurons in %.1f minutes", nrow(out$neurons), out$minutes))
