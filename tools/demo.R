# The demo: the whole analysis of the shipped example neuron, through the
# module's methods.
library(tessaly)
extdata <- function(f) system.file("extdata", f, package = "tessaly")
raster <- as.matrix(utils::read.csv(extdata("example_raster.csv")))
truth <- readLines(extdata("example_raster.txt"))
true_tau <- as.numeric(sub("true_tau_ms: ", "", grep("^true_tau_ms", truth, value = TRUE)))

t_per_bin <- 5     # ms per bin
max_lag <- 250L    # ms, 50 bins
n <- new(neuron, 1L, "example", "unknown", "wt", "unknown", "left", "unknown",
         "unknown", FALSE, "ms", "Hz", "spike", t_per_bin, 1000)
n$load_spike_raster_R(raster, 2000L, 0L)
n$compute_autocorrelation("sum", max_lag, TRUE)

# Starting values from the data: the first lag's excess over the offset the
# fit uses, and the first lag where that excess has fallen below 1/e of it.
rates <- n$fetch_lambda()
excess <- n$fetch_autocorr_R()[-1] - rates[["lambda_bin"]]^2
A0 <- excess[1]
tau0 <- which(excess < excess[1] / exp(1))[1]   # in bins
n$set_edf_initials(A0, tau0)
n$fit_autocorrelation()
fit <- n$fetch_EDF_parameters()

sims <- n$estimate_autocorr_params(100L, 100L, max_lag, "sum", A0, tau0, 1e-7,
                                   500L, TRUE, FALSE, 20261216L)
colnames(sims) <- c("lambda", "lambda_bin", "A", "tau", "bias_term",
                    "edf_lag0", "edf_max", "edf_mean", "edf_min")

cat(sprintf("Example neuron: %d spikes, %d trials of 2000 ms, %g ms bins\n",
            nrow(raster), ncol(n$fetch_trial_data_R()), t_per_bin))
cat(sprintf("Firing rate: %.1f Hz (%.3f spikes per bin)\n",
            1000 * rates[["lambda"]], rates[["lambda_bin"]]))
cat(sprintf("Starting values: A0 = %.5f, tau0 = %d bins\n", A0, tau0))
cat(sprintf("Fitted decay: A = %.5f, tau = %.1f ms, bias_term = %.5f\n",
            fit[["A"]], fit[["tau"]], fit[["bias_term"]]))
cat(sprintf("True timescale of the example: %g ms\n", true_tau))
# The latent threshold the DG model uses: the normal quantile of 1 - lambda_bin.
threshold <- stats::qnorm(min(max(1 - rates[["lambda_bin"]], 1e-10), 0.9999999999))
cat(sprintf("DG threshold: %.4f\n", threshold))
cat("\nSurrogates: 100 neurons simulated from the neuron's own DG model\n",
    "(trials as long as the lag window, analysed in bins), refitted:\n", sep = "")
summ <- t(apply(sims, 2, function(x) c(mean = mean(x), sd = stats::sd(x),
  q05 = unname(stats::quantile(x, 0.05)), q95 = unname(stats::quantile(x, 0.95)))))
print(signif(summ, 4))
