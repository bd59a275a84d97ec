# The confound table behind the validation vignette's section on recordings
# as they really are: neurons with known timescales recorded with unequal
# trials, task-locked rates, trial-to-trial gain, drift, bursts,
# refractoriness and as one long trial, analysed with the package's defaults
# and, for comparison, with every remedy off. Too slow for R CMD check, so it
# runs here and saves its tables; the vignette computes its figures from the
# file with package code.
#
#   Rscript tools/validation_confounds.R   (2 workers; TESSALY_WORKERS=n to change)
#
# With the full defaults, the cells near their targets (TESSALY_NEAR, names
# of conditions separated by commas) get TESSALY_NEAR_NEURONS neurons (100)
# instead of 40; confound_summary() gives every share its binomial interval.
#
# Writes inst/extdata/validation_confounds.rds (TESSALY_OUT=file to write
# elsewhere); TESSALY_SEED_SHIFT=n adds n to every seed.
library(tessaly)
workers <- as.integer(Sys.getenv("TESSALY_WORKERS", "2"))
future::plan(future::multisession, workers = workers)
started <- Sys.time()
shift <- as.integer(Sys.getenv("TESSALY_SEED_SHIFT", "0"))

neurons <- 40L
defaults <- validate_confounds(rate = c(10, 40), neurons = neurons, seed = shift + 1L,
                               control = tessaly_control(n_sims = 0))
# the full defaults, the model check of its surrogates included, on neurons
# drawn with another seed (held out from the choice of the defaults)
checked <- validate_confounds(rate = c(10, 40), neurons = neurons, seed = shift + 7L,
                              control = tessaly_control())
# the cells whose shares lie near their targets get more neurons (drawn from
# seeds of their own), so that a binomial interval tells a cell that fails
# from one that missed by chance: with 40 neurons a share of 15 % has a
# standard error of about 6 %
near <- strsplit(Sys.getenv("TESSALY_NEAR", "stationary,gain,locked,drift,bursts,refractory"), ",")[[1]]
near_neurons <- as.integer(Sys.getenv("TESSALY_NEAR_NEURONS", "100"))
if (length(near) && near_neurons > neurons) {
  more <- validate_confounds(conditions = near, rate = c(10, 40), neurons = near_neurons - neurons,
                             seed = shift + 500007L, control = tessaly_control())
  checked <- rbind(checked, more)
}
# every remedy and the new checks off: the analysis as it was before them
plain <- validate_confounds(rate = c(10, 40), neurons = 20L, seed = shift + 1L,
                            control = tessaly_control(n_sims = 0, remove_profile = FALSE,
                                                      offset = FALSE, first_lag = 1,
                                                      max_interval_ratio = 1e6))

future::plan(future::sequential)
out <- list(seed_shift = shift, defaults = defaults, checked = checked, plain = plain, neurons = neurons,
            package_version = as.character(utils::packageVersion("tessaly")),
            workers = workers, near = near, near_neurons = near_neurons,
            minutes = as.numeric(difftime(Sys.time(), started, units = "mins")))
saveRDS(out, Sys.getenv("TESSALY_OUT", file.path("inst", "extdata", "validation_confounds.rds")), compress = "xz")
message(sprintf("%d neurons in %.1f minutes", nrow(defaults) + nrow(checked) + nrow(plain), out$minutes))
print(confound_summary(defaults), digits = 3)
print(confound_summary(checked), digits = 3)
print(confound_summary(plain), digits = 3)
