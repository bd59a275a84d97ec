# Internal entry points to numerical routines of the native library, used by
# the tests. Not exported.

# --- Bivariate normal probabilities ------------------------------------------
# P(X > h, Y > k) for standard normals X, Y with correlation rho.
bvn_cdf_uppertail_test <- function(h, k, rho) {
  .Call(`_tessaly_bvn_cdf_uppertail_test`, h, k, rho)
}

# --- Positive-definite repair ------------------------------------------------
# Nearest positive-definite matrix to `x` (lower triangle used), with
# Dykstra's correction, 100 iterations at most and the library's tolerances.
makePositiveDefinite_test <- function(x, corr, keep_diag, posd_floor) {
  .Call(`_tessaly_makePositiveDefinite_test`, x, corr, keep_diag, posd_floor)
}

# --- Correlated Gaussian draws -----------------------------------------------
# `n` draws (rows) with covariance L %*% t(L), from a Mersenne Twister seeded
# with `seed`.
dg_mvn_draw_cholesky_test <- function(L, n, seed) {
  .Call(`_tessaly_dg_mvn_draw_cholesky_test`, L, n, seed)
}
