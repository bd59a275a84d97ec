repair <- function(x, corr = TRUE, keep_diag = TRUE, posd_floor = TRUE)
  tessaly:::makePositiveDefinite_test(x, corr, keep_diag, posd_floor)

# First columns of indefinite symmetric Toeplitz matrices.
toeplitz_columns <- list(
  # latent correlations with a bump no correlation matrix allows
  bump = function(n) {
    k <- 0:(n - 1); a <- 0.6 * exp(-k / 5) + 0.05
    a[k %in% 2:3] <- 0.95; a[1] <- 1; a
  },
  ramp = function(n) 1 - 2.6 * (0:(n - 1)) / max(1, n - 1),
  flips = function(n) {
    k <- 0:(n - 1); a <- 0.9^k; a[k %% 7 == 3] <- -0.6; a[1] <- 1; a
  }
)

# Largest absolute difference, with the shapes required to agree.
max_abs_diff <- function(a, b) {
  stopifnot(identical(dim(a), dim(b)))
  max(abs(a - b))
}

# The comparison with Matrix::nearPD over tables of matrices and settings is
# in the C++ tests (tests/cpp/test_positive_definite.cpp), which can pass every
# setting of the repair.

test_that("the pipeline's repair yields a positive-definite correlation matrix", {
  x <- toeplitz(toeplitz_columns$bump(60))
  out <- repair(x)
  expect_identical(diag(out), rep(1, 60))
  expect_lt(max_abs_diff(out, t(out)), 1e-14)
  ev <- eigen(out, symmetric = TRUE, only.values = TRUE)$values
  expect_gt(min(ev), 0)
  expect_false(inherits(try(chol(out), silent = TRUE), "try-error"))
})

test_that("a well-conditioned correlation matrix comes back unchanged", {
  x <- toeplitz(0.5^(0:9))
  expect_lt(max_abs_diff(repair(x), x), 1e-13)
})

test_that("1 x 1 matrices follow the diagonal rules", {
  expect_identical(repair(matrix(2.5), TRUE, FALSE, TRUE), matrix(1))
  expect_identical(repair(matrix(2.5), FALSE, FALSE, TRUE), matrix(2.5))
  expect_identical(repair(matrix(2.5), FALSE, FALSE, FALSE), matrix(2.5))
})

test_that("keep_diag restores the input diagonal exactly; corr overrides it", {
  x <- toeplitz(toeplitz_columns$flips(12))
  diag(x) <- seq(0.5, 3, length.out = 12)
  for (floor in c(TRUE, FALSE)) {
    expect_identical(diag(repair(x, FALSE, TRUE, floor)), diag(x))
    expect_identical(diag(repair(x, TRUE, TRUE, floor)), rep(1, 12))
  }
  # With neither flag the diagonal is the projections' own.
  expect_false(isTRUE(all.equal(diag(repair(x, FALSE, FALSE, TRUE)), diag(x))))
})

test_that("only the lower triangle of a non-symmetric input is decomposed", {
  s <- toeplitz(toeplitz_columns$ramp(8))
  x <- s
  x[upper.tri(x)] <- seq(-3, 3, length.out = sum(upper.tri(x)))
  # The upper triangle enters only the first (unconverged) relative change.
  expect_identical(repair(x), repair(s))
})

test_that("an eigenvalue equal to the threshold is dropped", {
  # Threshold 1e-6 * largest eigenvalue (1) equals the smaller eigenvalue.
  expect_identical(repair(diag(c(1e-6, 1)), FALSE, FALSE, FALSE),
                   diag(c(0, 1)))
  expect_identical(repair(diag(c(2e-6, 1)), FALSE, FALSE, FALSE),
                   diag(c(2e-6, 1)))
})

test_that("matrices without an eigenvalue above the threshold are refused", {
  msg <- "makePositiveDefinite: matrix seems negative semi-definite."
  for (x in list(matrix(0, 3, 3), -diag(3), matrix(0), matrix(-2),
                 toeplitz(c(-1, 0.5, 0.2)))) {
    e <- catch_error(repair(x))
    expect_s3_class(e, "Rcpp::exception")
    expect_identical(conditionMessage(e), msg)
  }
})

test_that("empty, non-square, non-finite and non-matrix inputs are refused clearly", {
  shape <- "makePositiveDefinite: x must be a non-empty square matrix, got %s"
  expect_identical(conditionMessage(catch_error(repair(matrix(0, 0, 0)))),
                   sprintf(shape, "0 x 0"))
  expect_identical(conditionMessage(catch_error(repair(matrix(1, 2, 3)))),
                   sprintf(shape, "2 x 3"))
  expect_identical(conditionMessage(catch_error(repair(matrix(1, 3, 0)))),
                   sprintf(shape, "3 x 0"))
  # The eigen solver reports failure on NaN entries.
  e <- catch_error(repair(matrix(c(1, NaN, 0.5, 1), 2)))
  expect_match(conditionMessage(e),
               "^makePositiveDefinite: the eigen decomposition did not converge")
  expect_identical(conditionMessage(catch_error(repair(1:4))), "Not a matrix.")
})
