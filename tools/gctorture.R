# A gc-safety pass over the glue: every registered routine and module method
# runs once on tiny data with R's garbage collector running at every
# allocation, so an unprotected R object in the binding would show up as a
# crash or a wrong value here.   ./run gctorture
library(tessaly)
set.seed(1)
counts <- matrix(rbinom(30 * 6, 1, 0.3), 30, 6)
raster <- cbind(time = c(1.2, 3.4, 5, 7.7, 9.1), trial = c(1, 1, 2, 2, 3))
gctorture(TRUE)
n <- new(neuron, 1L, "r", "t", "g", "s", "h", "reg", "a", FALSE, "bin", "Hz", "spike", 1, 1000)
n$load_trial_data_R(counts)
x1 <- n$fetch_trial_data_R(); x2 <- n$fetch_spike_raster_R(); x3 <- n$fetch_id_data()
n$compute_autocorrelation("sum", 8L, TRUE)
n$set_edf_initials(0.02, 3)
n$fit_autocorrelation()
m <- n$estimate_autocorr_params(6L, 2L, 8L, "sum", 0.02, 3, 1e-7, 200L, TRUE, FALSE, 3L)
k <- new(neuron, 2L, "r", "t", "g", "s", "h", "reg", "a", FALSE, "ms", "Hz", "spike", 2, 1000)
k$load_spike_raster_R(raster, 20L, 0L)
cc <- n$compute_crosscorrelation_R(n, "sum", 8L, TRUE, FALSE)
b <- tessaly:::bvn_cdf_uppertail_test(0.5, -0.3, 0.2)
p <- tessaly:::makePositiveDefinite_test(matrix(c(1, .9, .9, 1), 2), TRUE, TRUE, TRUE)
d <- tessaly:::dg_mvn_draw_cholesky_test(diag(2), 3L, 1L)
e <- try(n$fetch_lambda(1), silent = TRUE)
gctorture(FALSE)
stopifnot(
  identical(dim(m), c(2L, 9L)), all(is.finite(m)),
  identical(unname(x1), counts + 0), nrow(x2) == sum(counts), ncol(x2) == 2L,
  identical(x3$id_num, 1L), identical(x3$unit_time, "bin"),
  identical(dim(k$fetch_trial_data_R()), c(20L, 3L)),
  length(cc) == 8L, abs(b - 0.2172132) < 1e-6,
  isTRUE(all.equal(diag(p), c(1, 1))), identical(dim(d), c(3L, 2L)),
  inherits(e, "try-error"))
cat("gctorture pass: every routine and method returned what it should\n")
