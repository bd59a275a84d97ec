# The validation grid behind the validation vignette: simulated neurons with
# known timescales, analysed with the package's defaults and with the
# compiled pipeline's fit for comparison. Too slow for R CMD check, so it runs
# here and saves its table; the vignette computes its figures from the file
# with package code.
#
#   Rscript tools/validation.R             (3 workers; TESSALY_WORKERS=n to change)
#
# Writes inst/extdata/validation_results.rds.
library(tessaly)
workers <- as.integer(Sys.getenv("TESSALY_WORKERS", "3"))
future::plan(future::multisession, workers = workers)
started <- Sys.time()

# The grid: true timescales, rates, trial lengths, trial counts and bin
# widths crossed, three neurons (seeds) per combination.
grid <- list(tau = c(10, 30, 100, 300), rate = c(2, 10, 40),
             trial_length = c(500, 1000, 2000, 5000), trials = c(20, 100, 400),
             t_per_bin = c(1, 5, 20))
replicates <- 3L
v <- do.call(rbind, lapply(seq_len(replicates), function(r) {
  message(sprintf("replicate %d of %d", r, replicates))
  cbind(replicate = r,
        do.call(validate_timescales, c(grid, list(seed = 1L + (r - 1L) * 10000L, native = TRUE))))
}))

# A published setting: OU timescale 20 ms, 500 trials of 1 s, 40 Hz, 5 ms
# bins; ten neurons.
abc <- do.call(rbind, lapply(1:10, function(s) {
  validate_timescales(tau = 20, rate = 40, trials = 500, trial_length = 1000,
                      t_per_bin = 5, seed = 500L + s, native = TRUE)
}))

# The matching option of the surrogate check (50 surrogates per model
# timescale), on the part of the grid with 5 ms bins, 20 or 100 trials and
# trials up to 2 s: one neuron per combination.
message("matching")
matched <- validate_timescales(tau = grid$tau, rate = grid$rate, trials = c(20, 100),
                               trial_length = c(500, 1000, 2000), t_per_bin = 5,
                               seed = 90001L, control = tessaly_control(n_sims = 50, match = TRUE))

future::plan(future::sequential)
out <- list(grid = v, abc = abc, matched = matched, replicates = replicates,
            package_version = as.character(utils::packageVersion("tessaly")),
            minutes = as.numeric(difftime(Sys.time(), started, units = "mins")))
saveRDS(out, file.path("inst", "extdata", "validation_results.rds"), compress = "xz")
message(sprintf("%d neurons in %.1f minutes", nrow(v) + nrow(abc), out$minutes))
print(validation_summary(v))
print(validation_summary(matched))
