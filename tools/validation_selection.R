# The selection check behind the validation vignette's section on the
# verdict: which neurons `usable` keeps, on neurons drawn from seeds held
# out from every other table, analysed with the full defaults (the model
# check and the model choice on surrogates included). Three tables:
#   grid     the validation grid's combinations (timescales, rates, trial
#            lengths, trial counts, bin widths), a neuron each per
#            replicate;
#   choice   single-timescale neurons at 10, 20 and 40 Hz in 1 and 5 ms
#            bins: how often two timescales are chosen, and with which
#            fast term;
#   confounds the recordings as they really are (validate_confounds()).
# Too slow for R CMD check, so it runs here and saves its tables; the
# vignette computes its figures from the file with package code.
#
#   Rscript tools/validation_selection.R   (3 workers; TESSALY_WORKERS=n to change)
#
# Writes inst/extdata/validation_selection.rds (TESSALY_OUT=file to write
# elsewhere), after each part, so a long run can be looked at on its way.
# TESSALY_SEED_SHIFT=n adds n to every seed: fresh neurons for a check
# that must not see the ones the settings were chosen on.
library(tessaly)
workers <- as.integer(Sys.getenv("TESSALY_WORKERS", "3"))
future::plan(future::multisession, workers = workers)
started <- Sys.time()
out_file <- Sys.getenv("TESSALY_OUT", file.path("inst", "extdata", "validation_selection.rds"))
control <- tessaly_control()
shift <- as.integer(Sys.getenv("TESSALY_SEED_SHIFT", "0"))
out <- list(seed_shift = shift, package_version = as.character(utils::packageVersion("tessaly")))
save_part <- function(name, value) {
  out[[name]] <<- value
  out$minutes <<- as.numeric(difftime(Sys.time(), started, units = "mins"))
  saveRDS(out, out_file, compress = "xz")
  message(sprintf("%s: %d neurons, %.1f minutes so far", name, nrow(value), out$minutes))
}

# single-timescale neurons: the model choice
message("model choice on single-timescale neurons")
per_cell <- as.integer(Sys.getenv("TESSALY_CHOICE_NEURONS", "25"))
choice <- do.call(rbind, lapply(c(1, 5), function(bin) {
  do.call(rbind, lapply(c(10, 20, 40), function(rate) {
    v <- validate_timescales(tau = 50, rate = rate, trials = rep(100L, per_cell), trial_length = 2000,
                             t_per_bin = bin, seed = shift + 91001L + 1000L * rate + 100000L * bin,
                             control = control)
    v
  }))
}))
save_part("choice", choice)

message("recordings with confounds")
save_part("confounds", validate_confounds(rate = c(10, 40), neurons = 10L, seed = shift + 93001L,
                                          control = control))

# the grid, a part per bin width and replicate so that each is saved as it
# ends. Replicate 1 draws from the seeds of the first version of this check;
# each further one from seeds of its own (TESSALY_REPLICATES, 3), so that
# the shares and the ratio of timescales of a band carry a Monte Carlo error
# small enough to tell a verdict that selects from one that missed by chance
grid <- list(tau = c(10, 30, 100, 300), rate = c(2, 10, 40),
             trial_length = c(500, 1000, 2000, 5000), trials = c(20, 100, 400))
replicates <- as.integer(Sys.getenv("TESSALY_REPLICATES", "3"))
out$replicates <- replicates
out$workers <- workers
for (r in seq_len(replicates)) {
  for (bin in c(20, 5, 1)) {
    message(sprintf("grid, replicate %d, bins of %g ms", r, bin))
    seed <- shift + 95001L + 1000L * bin + if (r > 1L) 1000000L * (r - 1L) else 0L
    part <- do.call(validate_timescales, c(grid, list(t_per_bin = bin, seed = seed, control = control)))
    part$replicate <- r
    save_part("grid", rbind(out$grid, part))
  }
}
future::plan(future::sequential)
print(selection_summary(out$grid))
print(confound_summary(out$confounds))
