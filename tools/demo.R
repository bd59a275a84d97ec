# The demo: the whole analysis of the shipped example neuron through the R
# interface (starting values chosen from the data), with its plots written
# to PNG files.
library(tessaly)
extdata <- function(f) system.file("extdata", f, package = "tessaly")
raster <- utils::read.csv(extdata("example_raster.csv"))
truth <- readLines(extdata("example_raster.txt"))
true_tau <- as.numeric(sub("true_tau_ms: ", "", grep("^true_tau_ms", truth, value = TRUE)))
cat(sprintf("Example neuron: %d spikes in %d trials; true timescale %g ms\n\n",
            nrow(raster), length(unique(raster$trial)), true_tau))

res <- analyse_neuron(raster, id = 1, recording = "example", unit_time = "ms",
                      t_per_bin = 5, min_trial_length = 2000, n_sims = 100,
                      seed = 20261216)
print(res)
cat("\n")
print(summary(res))

out_dir <- file.path(getwd(), "demo-output")
dir.create(out_dir, showWarnings = FALSE)
files <- c(autocorrelation = file.path(out_dir, "autocorrelation.png"),
           tau = file.path(out_dir, "surrogate_tau.png"))
grDevices::png(files[["autocorrelation"]], width = 800, height = 600)
plot_autocorrelation(res)
invisible(grDevices::dev.off())
grDevices::png(files[["tau"]], width = 800, height = 600)
plot_tau_distribution(res)
invisible(grDevices::dev.off())
cat("\nPlots written to:\n", paste0("  ", files, "\n"), sep = "")
