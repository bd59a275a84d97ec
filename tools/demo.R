# The demo: the package's main job on its shipped example neuron, through
# the R interface, with the plots written to PNG files.
library(tessaly)
raster_file <- system.file("extdata", "example_raster.csv", package = "tessaly")
raster <- utils::read.csv(raster_file)
cat("Example neuron:", nrow(raster), "spikes in",
    length(unique(raster$trial)), "trials (true timescale 50 ms)\n\n")

res <- analyse_neuron(raster, id = 1, recording = "example", unit_time = "ms",
                      t_per_bin = 5, n_sims = 50, seed = 1)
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
