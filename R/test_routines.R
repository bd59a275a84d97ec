# Internal entry points for tests: direct access to numerical functions of the
# native library. Not exported.

bvn_cdf_uppertail_test <- function(h, k, rho) {
  .Call(`_tessaly_bvn_cdf_uppertail_test`, h, k, rho)
}
