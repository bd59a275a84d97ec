# The demo: the default analysis of the shipped example neuron, its plots
# written to PNG files, then a short look at the library's step-by-step
# analysis, labelled as such.
library(tessaly)
extdata <- function(f) system.file("extdata", f, package = "tessaly")
raster <- read_spike_table(extdata("example_raster.csv"))
truth <- readLines(extdata("example_raster.txt"))
true_tau <- as.numeric(sub("true_tau_ms: ", "", grep("^true_tau_ms", truth, value = TRUE)))
cat(sprintf("Example neuron: %d spikes in %d trials; true timescale %g ms\n\n",
            nrow(raster), length(unique(raster$trial)), true_tau))

res <- analyse_neuron(raster, id = 1, recording = "example", unit_time = "ms",
                      t_per_bin = 5, min_trial_length = 2000, seed = 20261216)
print(res)
cat("\n")
print(summary(res))

out_dir <- file.path(getwd(), "demo-output")
dir.create(out_dir, showWarnings = FALSE)
files <- c(estimate = file.path(out_dir, "estimate.png"),
           steps = file.path(out_dir, "step_by_step_autocorrelation.png"))
grDevices::png(files[["estimate"]], width = 1200, height = 600, res = 100)
plot(res)
invisible(grDevices::dev.off())

# The library's step-by-step analysis, shown for those who use its steps on
# their own. It answers another question than the default analysis above: it
# smooths the autocorrelation over the bin's lags, fills lags past each
# trial's end with zeros and fits with a fixed offset; its surrogates are as
# long as its lag window. Its tau is not an estimate to report next to the
# default's, and its surrogate figures describe those short surrogates only.
cat("\n---- The library's step-by-step analysis (not the estimate to report) ----\n")
cat("Each step is its own function (neuron_from_spikes, autocorrelation, fit_edf,\n")
cat("estimate_timescale); its statistic differs from the default's, so its tau differs too.\n")
n <- neuron_from_spikes(raster, id = 1, recording = "example", unit_time = "ms",
                        t_per_bin = 5, min_trial_length = 2000)
steps <- estimate_timescale(n, n_sims = 20, seed = 20261216)
cat(sprintf("Step-by-step fit: tau %.1f ms (default analysis above: %.1f ms, true %g ms)\n",
            steps$edf[["tau"]], res$estimate$tau, true_tau))
grDevices::png(files[["steps"]], width = 800, height = 600, res = 100)
plot_autocorrelation(steps)
invisible(grDevices::dev.off())
cat(sprintf("\nPlots written to %s\n", paste(files, collapse = ", ")))
