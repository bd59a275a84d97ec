# The upper tail P(X > h, Y > k) of the standard bivariate normal, reached
# through the .Call test routine.
bvn <- function(h, k, rho) tessaly:::bvn_cdf_uppertail_test(h, k, rho)

# Independent reference: Genz's bivariate algorithm in mvtnorm (accurate to
# double precision in two dimensions), by symmetry as a lower probability.
bvn_reference <- function(h, k, rho) {
  mvtnorm::pmvnorm(upper = c(-h, -k), corr = matrix(c(1, rho, rho, 1), 2),
                   algorithm = mvtnorm::TVPACK())[1]
}

test_that("the upper tail agrees with mvtnorm over a grid that includes zero thresholds", {
  skip_if_not_installed("mvtnorm")
  grid <- expand.grid(h = seq(-4, 4, by = 0.5), k = seq(-4, 4, by = 0.5),
                      rho = c(-0.999, -0.9, -0.5, -0.1, 0, 0.3, 0.7, 0.95, 0.999))
  ours <- mapply(bvn, grid$h, grid$k, grid$rho)
  ref <- mapply(bvn_reference, grid$h, grid$k, grid$rho)
  expect_lt(max(abs(ours - ref)), 1e-9)

  # The zero-threshold rows once more against plain numerical integration,
  # P = integral over x > h of dnorm(x) * P(Y > k | x).
  z <- grid$h == 0 | grid$k == 0
  integrated <- mapply(function(h, k, rho) {
    integrate(function(x) dnorm(x) * pnorm((rho * x - k) / sqrt(1 - rho^2)),
              h, Inf, rel.tol = 1e-13, abs.tol = 1e-15,
              subdivisions = 1000L)$value
  }, grid$h[z], grid$k[z], grid$rho[z])
  expect_lt(max(abs(ours[z] - integrated)), 1e-9)
})

test_that("both thresholds zero give 1/4 + asin(rho) / (2 pi), for every rho in [-1, 1]", {
  rho <- c(-1, -0.999, -0.6, -0.2, 0, 0.1, 0.5, 0.95, 1)
  expect_equal(vapply(rho, function(r) bvn(0, 0, r), numeric(1)),
               0.25 + asin(rho) / (2 * pi), tolerance = 1e-15)
})

test_that("quoted values, independence and growth with the correlation", {
  quoted <- list(c(1, 1, 0, 0.0251715), c(1, 1, 0.5, 0.0625141),
                 c(0.5, -0.3, 0.2, 0.2172132), c(-1, 2, -0.4, 0.0118788))
  for (q in quoted)  # quoted to 7 decimals
    expect_lt(abs(bvn(q[1], q[2], q[3]) - q[4]), 5e-8)
  result <- bvn(1, 1, 0.5)
  expect_true(is.double(result) && length(result) == 1L)

  for (h in c(-2.5, -0.3, 0, 1.7)) for (k in c(-1, 0, 0.8, 3))
    expect_lt(abs(bvn(h, k, 0) - pnorm(h, lower.tail = FALSE) *
                    pnorm(k, lower.tail = FALSE)), 1e-15)

  for (t in c(-1.5, 0, 1.2816)) {
    tails <- vapply(seq(-0.8, 0.99, by = 0.03), function(r) bvn(t, t, r),
                    numeric(1))
    expect_true(all(diff(tails) > 0))
  }
})

test_that("non-finite thresholds and correlations outside [-1, 1] raise the domain error", {
  cases <- list(c(1, 1, 1.5), c(Inf, 1, 0.3), c(1, -Inf, 0.3), c(1, 1, NaN),
                c(0, 0, 1.5), c(0, 2, -1.01), c(0, Inf, 0.3), c(NaN, 1, 0))
  for (a in cases) {
    e <- catch_error(bvn(a[1], a[2], a[3]))
    expect_s3_class(e, "C++Error")
    expect_match(class(e)[1], "std::domain_error", fixed = TRUE,
                 label = paste(a, collapse = ", "))
  }
})
