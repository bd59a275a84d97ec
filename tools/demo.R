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
                      t_per_bin = 5, min_trial_length = 2000, seed = 20261216)
print(res)
cat("\n")
print(summary(res))

# The compiled pipeline, step by step, for comparison: its smoothed,
# zero-filled autocorrelation and fit, and surrogates as long as its window.
n <- neuron_from_spikes(raster, id = 1, recording = "example", unit_time = "ms",
                        t_per_bin = 5, min_trial_length = 2000)
native <- estimate_timescale(n, n_sims = 20, seed = 20261216)
cat("\nCompiled pipeline:\n")
print(native)

out_dir <- file.path(getwd(), "demo-output")
dir.create(out_dir, showWarnings = FALSE)
files <- c(estimate = file.path(out_dir, "estimate.png"),
           native = file.path(out_dir, "native_autocorrelation.png"))
grDevices::png(files[["estimate"]], width = 1200, height = 600)
plot(res)
invisible(grDevices::dev.off())
grDevices::png(files[["native"]], width = 800, height = 600)
plot_autocorrelation(native)
invisible(grDevices::dev.off())
cat(sprintf("\nPlots written to %s\n", paste(files, collapse = ", ")))
