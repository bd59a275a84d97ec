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

# The dichotomized Gaussian model's latent threshold: the standard normal
# quantile of 1 - lambda_bin (kept inside [1e-10, 1 - 1e-10]).
p_bin <- res$lambda[["lambda_bin"]]
cat(sprintf("\nDG threshold: %.4f (firing probability per bin %.4f)\n",
            stats::qnorm(min(max(1 - p_bin, 1e-10), 1 - 1e-10)), p_bin))
cat("\nEvery column of the surrogate matrix:\n")
col_summary <- function(x) {
  q <- stats::quantile(x, c(0.05, 0.95), na.rm = TRUE, names = FALSE)
  c(mean = mean(x, na.rm = TRUE), sd = stats::sd(x, na.rm = TRUE),
    q05 = q[1], q95 = q[2])
}
print(signif(t(vapply(res$surrogates, col_summary, numeric(4))), 4))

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
