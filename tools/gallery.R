# Writes every plot of the package to PNG files at the default device size
# (480 x 480) and at a publication size (1200 x 800), for looking at them:
#   Rscript tools/gallery.R [DIRECTORY]
# (default: a new temporary directory). Needs the package installed; from a
# checkout: .libPaths(c(".lib", .libPaths())) first, as ./run does.
library(tessaly)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else tempfile("tessaly-gallery-")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

raster <- utils::read.csv(system.file("extdata", "example_raster.csv", package = "tessaly"))
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# The default analysis of the example neuron, with a surrogate check.
res <- quiet(analyse_neuron(raster, id = 1, recording = "example", t_per_bin = 5,
                            min_trial_length = 2000, seed = 1,
                            control = tessaly_control(n_sims = 20)))
# A neuron without recording or id: titles without a name.
plain <- quiet(analyse_neuron(raster, t_per_bin = 5, min_trial_length = 2000,
                              control = tessaly_control(n_sims = 0)))
# Every resample equal: one line, not a block.
equal <- plain
equal$boot$tau_bins[] <- equal$estimate$tau_bins
# A model with two timescales: the components are drawn when the curve has them.
two <- res
k <- two$curve$lag_bins
two$curve$fitted_1 <- ifelse(is.na(two$curve$fitted), NA, 0.7 * two$curve$fitted)
two$curve$fitted_2 <- ifelse(is.na(two$curve$fitted), NA, 0.3 * two$curve$fitted)
two$estimate$model <- "two"

# A batch of neurons with known timescales in two groups, one flagged.
sim <- function(tau, seed) {
  s <- simulate_ou_neuron(tau = tau, rate = 30, trials = 100, trial_length = 2000, seed = seed)
  s
}
taus <- c(a = 30, b = 45, c = 60, d = 80, e = 120, f = 160)
spikes <- do.call(rbind, lapply(seq_along(taus), function(i) {
  cbind(neuron = names(taus)[i], sim(taus[[i]], i))
}))
meta <- data.frame(neuron = names(taus), genotype = rep(c("wild type", "knock-out"), each = 3))
batch <- quiet(analyse_neurons(spikes, metadata = meta, t_per_bin = 5,
                               control = tessaly_control(n_sims = 0)))
batch$usable[2] <- FALSE

# The step-by-step pipeline's result.
native <- quiet(estimate_timescale(neuron_from_spikes(raster, recording = "example",
                                                      t_per_bin = 5, min_trial_length = 2000),
                                   n_sims = 20, seed = 1))

plots <- list(
  estimate_both = function() plot(res),
  estimate_autocovariance = function() plot(res, which = "autocovariance"),
  estimate_autocovariance_log = function() plot(res, which = "autocovariance", log = "y"),
  estimate_tau = function() plot(res, which = "tau"),
  estimate_unnamed = function() plot(plain),
  estimate_equal_resamples = function() plot(equal, which = "tau"),
  estimate_two_components = function() plot(two, which = "autocovariance"),
  batch_decays = function() plot_autocorrelation(batch),
  batch_taus = function() plot_tau_distribution(batch),
  group = function() plot_tau_by_group(batch, "genotype"),
  group_log = function() plot_tau_by_group(batch, "genotype", log = TRUE),
  pipeline_both = function() plot(native),
  pipeline_autocorrelation = function() plot_autocorrelation(native, lag0 = TRUE),
  pipeline_tau = function() plot_tau_distribution(native))

sizes <- list(c(480, 480), c(1200, 800))
written <- character()
for (name in names(plots)) {
  for (s in sizes) {
    f <- file.path(out, sprintf("%s_%dx%d.png", name, s[1], s[2]))
    # publication size at twice the resolution of the screen size's text
    grDevices::png(f, width = s[1], height = s[2], res = if (s[1] > 480) 120 else 72)
    plots[[name]]()
    grDevices::dev.off()
    written <- c(written, f)
  }
}
if (requireNamespace("ggplot2", quietly = TRUE)) {
  for (which in c("autocovariance", "tau")) {
    for (s in sizes) {
      f <- file.path(out, sprintf("autoplot_%s_%dx%d.png", which, s[1], s[2]))
      ggplot2::ggsave(f, ggplot2::autoplot(res, which = which), width = s[1] / 120,
                      height = s[2] / 120, dpi = 120)
      written <- c(written, f)
    }
  }
}
cat(sprintf("%d plots written to %s\n", length(written), out))
