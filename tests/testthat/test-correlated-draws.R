draw <- function(L, n, seed) tessaly:::dg_mvn_draw_cholesky_test(L, n, seed)

test_that("draws are repeatable from their seed and differ between seeds", {
  L <- t(chol(toeplitz(c(1, 0.5, 0.2))))
  a <- draw(L, 50, 11)
  expect_identical(dim(a), c(50L, 3L))
  expect_identical(draw(L, 50, 11), a)
  expect_false(isTRUE(all.equal(draw(L, 50, 12), a)))
  # The largest unsigned seed is accepted and gives its own stream.
  expect_false(isTRUE(all.equal(draw(L, 50, 4294967295), a)))
})

test_that("each row is the factor times one row of standard normals", {
  # With the identity the values are the standard normals themselves, filled
  # row by row; any other factor multiplies each row by t(L).
  L <- matrix(c(2, 0.3, -1, 0, 1.5, 0.4, 0, 0, 0.7), 3)
  z <- draw(diag(3), 40, 5)
  expect_equal(draw(L, 40, 5), z %*% t(L), tolerance = 1e-14)
  # Draws of n rows start with those of fewer rows.
  expect_identical(draw(diag(3), 7, 5), z[1:7, ])
  # A factor that is not lower triangular is used as given.
  U <- t(L)
  expect_equal(draw(U, 40, 5), z %*% t(U), tolerance = 1e-14)
})

test_that("a large draw has the covariance of the factor", {
  rho <- 0.6
  L <- matrix(c(1, rho, 0, sqrt(1 - rho^2)), 2)
  n <- 20000
  x <- draw(L, n, 2024)
  # Standard errors: about (1 - rho^2) / sqrt(n) = 0.0045 for the
  # correlation, sqrt(2 / n) = 0.01 for a variance, 0.007 for a mean.
  expect_lt(abs(cor(x[, 1], x[, 2]) - rho), 0.02)
  expect_lt(max(abs(apply(x, 2, var) - 1)), 0.04)
  expect_lt(max(abs(colMeans(x))), 0.03)
})

test_that("zero draws give a 0-row matrix with the factor's width", {
  expect_identical(dim(draw(diag(2), 0, 1)), c(0L, 2L))
  expect_identical(dim(draw(matrix(0, 0, 0), 3, 1)), c(3L, 0L))
})

test_that("a non-square factor, a negative count and a non-matrix are refused", {
  e <- catch_error(draw(matrix(1, 2, 3), 4, 1))
  expect_s3_class(e, "Rcpp::exception")
  expect_identical(conditionMessage(e),
                   "dg_mvn_draw_cholesky: L must be square, got 2 x 3")
  expect_identical(conditionMessage(catch_error(draw(diag(2), -1, 1))),
                   "dg_mvn_draw_cholesky: n must be 0 or more, got -1")
  expect_identical(conditionMessage(catch_error(draw(c(1, 0, 0, 1), 2, 1))),
                   "Not a matrix.")
})
