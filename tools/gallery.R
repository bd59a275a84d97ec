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

# The default analysis of the example neuron, with a model check.
res <- quiet(analyse_neuron(raster, id = 1, recording = "example", t_per_bin = 5,
                            min_trial_length = 2000, seed = 1,
                            control = tessaly_control(n_sims = 20)))
# A neuron without recording or id: titles without a name.
plain <- quiet(analyse_neuron(raster, t_per_bin = 5, min_trial_length = 2000,
                              control = tessaly_control(n_sims = 0)))
# Without a bootstrap: no band, no histogram, and the reason said.
no_boot <- quiet(analyse_neuron(raster, id = 2, recording = "example", t_per_bin = 5,
                                min_trial_length = 2000,
                                control = tessaly_control(n_sims = 0, n_boot = 0)))
# Every resample equal: one line, not a block.
equal <- plain
equal$boot$tau_bins[] <- equal$estimate$tau_bins
# Two timescales (5 and 80 ms), fitted as such: both terms and both
# timescales' resamples.
two <- quiet(analyse_neuron(simulate_ou_neuron(tau = c(5, 80), rate = 60, trials = 200,
                                               trial_length = 2000, seed = 2),
                            id = 4, recording = "two timescales", seed = 1,
                            control = tessaly_control(model = "two", n_sims = 20)))
# A single long trial: a block bootstrap.
single <- quiet(analyse_neuron(simulate_recording("single", tau = 50, rate = 20, trials = 100,
                                                  trial_length = 2000, seed = 3),
                               id = 5, recording = "one long trial", t_per_bin = 5, seed = 1,
                               control = tessaly_control(n_sims = 20)))
# Trial-to-trial gain: a fitted offset.
gain <- quiet(analyse_neuron(simulate_recording("gain", tau = 50, rate = 20, trials = 100,
                                                trial_length = 2000, seed = 4),
                             id = 6, recording = "gain", t_per_bin = 5, seed = 1,
                             control = tessaly_control(n_sims = 20, offset = TRUE)))

# A batch of neurons with known timescales in two groups; sparse ones get
# wide intervals and are flagged.
taus <- c(a = 30, b = 40, c = 50, d = 60, e = 60, f = 80, g = 100, h = 120)
rates <- c(30, 30, 4, 30, 30, 30, 3, 30)
spikes <- do.call(rbind, lapply(seq_along(taus), function(i) {
  cbind(neuron = names(taus)[i],
        simulate_ou_neuron(tau = taus[[i]], rate = rates[i], trials = 200, trial_length = 2000,
                           seed = i))
}))
meta <- data.frame(neuron = names(taus), genotype = rep(c("wild type", "knock-out"), each = 4))
batch <- quiet(analyse_neurons(spikes, metadata = meta, t_per_bin = 5,
                               control = tessaly_control(n_sims = 0)))
print(batch[, c("neuron", "genotype", "tau", "tau_lower", "tau_upper", "usable")])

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
  estimate_no_bootstrap = function() plot(no_boot),
  estimate_two_timescales = function() plot(two),
  estimate_two_timescales_log = function() plot(two, which = "autocovariance", log = "y"),
  estimate_single_trial = function() plot(single),
  estimate_offset = function() plot(gain, which = "autocovariance"),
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
  gg <- list(autocovariance = list(res, "autocovariance"), tau = list(res, "tau"),
             two_autocovariance = list(two, "autocovariance"), two_tau = list(two, "tau"),
             no_bootstrap_tau = list(no_boot, "tau"))
  for (name in names(gg)) {
    for (s in sizes) {
      f <- file.path(out, sprintf("autoplot_%s_%dx%d.png", name, s[1], s[2]))
      ggplot2::ggsave(f, ggplot2::autoplot(gg[[name]][[1]], which = gg[[name]][[2]]),
                      width = s[1] / 120, height = s[2] / 120, dpi = 120)
      written <- c(written, f)
    }
  }
}
cat(sprintf("%d plots written to %s\n", length(written), out))
