# The model check: its surrogates are the fitted model's, drawn with the
# check's seed and analysed exactly like the neuron.

test_that("one surrogate drawn and analysed by hand gives the check's own figures", {
  res <- analyse_neuron(example_raster(), t_per_bin = 5,
                        control = tessaly_control(n_sims = 2, n_boot = 20, model = "one"))
  ch <- res$check
  e <- res$estimate
  expect_identical(c(res$remedy$profile, res$remedy$offset, e$first_lag_bins), c(FALSE, FALSE, 1L))
  # the model: the neuron's rate per bin and its fitted decay
  expect_equal(ch$model$p, res$lambda[["lambda_bin"]])
  expect_equal(ch$model$tau, e$tau_bins)
  expect_identical(c(ch$n_bins, ch$n_trials), c(res$data$n_bins, res$data$n_trials))
  expect_identical(ch$seed, res$settings$seed)
  # the first surrogate, drawn from the model with the check's seed
  h <- stats::qnorm(ch$model$p, lower.tail = FALSE)
  rho <- tessaly:::model_latent_correlation(ch$model, h, ch$n_bins)
  x <- simulate_dg_counts(ch$model$p, rho, ch$n_bins, ch$n_trials, seed = ch$seed)[[1]]
  # its autocovariance over the neuron's window, by plain sums of the
  # products of deviations from the mean
  w <- e$window_bins
  d <- x - mean(x)
  excess <- vapply(seq_len(w), function(k) {
    sum(d[seq_len(nrow(d) - k), ] * d[(k + 1):nrow(d), ]) / (ncol(d) * (nrow(d) - k))
  }, numeric(1))
  # the least-squares decay, its amplitude exact for each timescale
  rss <- function(log_tau) {
    f <- exp(-seq_len(w) / exp(log_tau))
    sum((excess - sum(excess * f) / sum(f^2) * f)^2)
  }
  tau <- exp(stats::optimize(rss, log(c(0.1, 2000)), tol = 1e-10)$minimum)
  expect_equal(ch$values[1, "tau"], tau, tolerance = 1e-4, ignore_attr = TRUE)
  # the shape discrepancy: residuals summed in blocks of 1, 2, 4, ... lags,
  # scaled by how much more the products of the neuron's counts vary than
  # those of the surrogate's 0/1 bins
  f <- exp(-seq_len(w) / ch$values[1, "tau"])
  resid <- excess - sum(excess * f) / sum(f^2) * f
  block <- floor(log2(seq_len(w)))
  counts <- tessaly:::spike_data(example_raster(), t_per_bin = 5)$counts
  p <- mean(counts)
  noise <- (mean(counts^2)^2 - p^4) / (p^2 - p^4)
  expect_gt(noise, 1)
  expect_equal(ch$values[1, "discrepancy"], noise * sum(tapply(resid, block, sum)^2 / table(block)),
               ignore_attr = TRUE, tolerance = 1e-6)
})
