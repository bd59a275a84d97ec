# The demo: the package's main job on its shipped example neuron.
library(tessaly)
raster_file <- system.file("extdata", "example_raster.csv", package = "tessaly")
raster <- as.matrix(utils::read.csv(raster_file))
n <- new(neuron, 1L, "example", "unknown", "wt", "unknown", "left", "unknown",
         "unknown", FALSE, "ms", "Hz", "spike", 5, 1000)
n$load_spike_raster_R(raster, 2000L, 0L)
n$compute_autocorrelation("sum", 200L, TRUE)
cat("Example neuron:", nrow(raster), "spikes in",
    ncol(n$fetch_trial_data_R()), "trials\n")
rates <- n$fetch_lambda()
cat(sprintf("Firing rate: %.2f spikes/ms (%.1f Hz), %.3f spikes per 5 ms bin\n",
            rates[["lambda"]], 1000 * rates[["lambda"]], rates[["lambda_bin"]]))
cat("Autocorrelation (mean products), lags 0..9 bins:\n")
print(round(n$fetch_autocorr_R()[1:10], 5))
