# Dichotomized Gaussian model of a neuron's binned spiking, in R.
#
# A neuron's binned spiking (0/1 per bin, firing probability p per bin) is
# modelled as a stationary latent standard normal process cut at
# qnorm(1 - p). These functions find the latent correlations that reproduce
# a given autocovariance of the 0/1 bins and draw long latent trials by
# circulant embedding; R/check.R uses them for the surrogate check.
#
# Interface (all lags and timescales in bins):
#
#   dg_latent_correlation(p, acov, tol = 1e-12)
#     Latent correlation rho[k] for each lag k = 1..K, such that two latent
#     values k bins apart both reach the threshold with a probability that
#     exceeds p^2 by acov[k]. All lags are found together by Newton steps
#     kept inside a shrinking bracket; each is found to `tol` times its
#     bracket's starting width, which for a positive
#     covariance is at most a small multiple of the solution, so the
#     tolerance is relative to the size of each correlation (a fixed
#     tolerance on the covariance residual would not do: a sparse neuron,
#     p = 0.005, has covariances of order 1e-5). Covariances no latent correlation can give are clipped to
#     the nearest end of [-1, 1], listed in the attribute "unreachable" and
#     reported by a warning of class "tessaly_dg_warning".
#
#   simulate_dg_counts(p, rho, n_bins, n_trials, n_sims = 1L, seed = NULL)
#     A list of n_sims integer matrices, n_bins x n_trials, of 0/1 spike
#     indicators; latent autocorrelation c(1, rho) at lags 0, 1, ... (rho
#     beyond its length taken as 0). Drawn by circulant embedding, two
#     trials per complex FFT; a larger embedding, then (for at most
#     `cholesky_max_bins` bins) a Cholesky factor of the latent correlation
#     matrix, then clipped eigenvalues are the fallbacks. The attribute
#     "embedding" says which was used and the largest error it leaves in the
#     latent correlations. A seed makes the draws reproducible and leaves
#     R's own random stream as it was.

# --- Latent correlations ------------------------------------------------------

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
gauss_legendre <- function(n) {
  k <- seq_len(n - 1L)
  b <- k / sqrt(4 * k^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1L)] <- b
  J[cbind(k + 1L, k)] <- b
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = 2 * e$vectors[1L, o]^2)
}

dg_quadrature <- gauss_legendre(48L)

# Covariance of the two 0/1 indicators of standard normals with correlation
# sin(theta), both cut at threshold h: P(X >= h, Y >= h) - (1 - Phi(h))^2.
# Its derivative in rho is the bivariate normal density at (h, h), so
#   cov = 1 / (2 pi) * integral_0^theta exp(-h^2 / (1 + sin t)) dt,
# with rho = sin(theta) removing the singularity at rho = +-1. Computing the
# covariance itself (not a difference of two nearly equal tail
# probabilities) keeps its relative accuracy for sparse neurons.
dg_indicator_cov <- function(h, theta) {
  q <- dg_quadrature
  t <- outer(theta / 2, q$x + 1)           # nodes mapped to [0, theta]
  f <- exp(-h^2 / (1 + sin(t)))
  as.vector(f %*% q$w) * theta / 2 / (2 * pi)
}

#' Latent correlations of a dichotomized Gaussian process
#'
#' For a process of 0/1 bins made by cutting a stationary latent standard
#' normal process at `qnorm(1 - p)`, finds for each lag the latent
#' correlation that gives the 0/1 bins the autocovariance `acov`: the `rho`
#' with `P(both latent values >= threshold) - p^2 = acov[k]`.
#'
#' All lags are searched together by Newton steps kept inside a bracket
#' (halving it where a step would leave it), until each is found to `tol`
#' times its bracket's starting width; a positive covariance starts from a bracket no
#' wider than a small multiple of its solution, so small correlations are
#' found to the same relative accuracy as large ones. The covariance of the indicators is
#' computed directly (as an integral of the bivariate normal density over the
#' correlation), so it stays accurate for sparse neurons whose covariances
#' are tiny.
#'
#' A covariance larger than `p * (1 - p)` (or smaller than the most negative
#' one a latent correlation of -1 gives) cannot be reached; its lag gets the
#' latent correlation 1 (or -1), is listed in the attribute `"unreachable"`,
#' and a warning says how many lags were clipped.
#'
#' @param p Firing probability per bin, strictly between 0 and 1.
#' @param acov Autocovariances of the 0/1 bins at lags 1, 2, ... (a numeric
#'   vector of finite values).
#' @param tol Precision of each correlation, relative to the width of its
#'   starting bracket.
#' @return A numeric vector as long as `acov`: the latent correlation at
#'   each lag, with the attributes `"threshold"` (the latent threshold) and
#'   `"unreachable"` (the indices of clipped lags, integer(0) when none).
#' @examples
#' p <- 0.05
#' acov <- 0.2 * p * (1 - p) * exp(-(1:10) / 3)
#' dg_latent_correlation(p, acov)
#' @export
dg_latent_correlation <- function(p, acov, tol = 1e-12) {
  call <- sys.call()
  p <- check_probability(p, "p", call)
  acov <- check_finite_vector(acov, "acov", call)
  tol <- check_number(tol, "tol", lower = 0, upper = 1, lower_open = TRUE,
                      call = call)
  h <- stats::qnorm(p, lower.tail = FALSE)
  rho <- dg_latent_correlation_impl(p, h, acov, tol)
  unreachable <- attr(rho, "unreachable")
  if (length(unreachable)) {
    warn_dg(sprintf(paste0(
      "%d of %d autocovariances cannot be reached by a dichotomized Gaussian ",
      "with p = %s (possible range %s to %s); their latent correlations were ",
      "set to the nearest of -1 and 1"), length(unreachable), length(acov),
      format(p), format(dg_cov_range(p)[1]), format(dg_cov_range(p)[2])))
  }
  attr(rho, "threshold") <- h
  rho
}

# The covariances a latent correlation of -1 and of 1 give.
dg_cov_range <- function(p) c(max(0, 2 * p - 1) - p^2, p * (1 - p))

dg_latent_correlation_impl <- function(p, h, acov, tol) {
  K <- length(acov)
  rho <- numeric(K)
  range <- dg_cov_range(p)
  # A hair of slack so that the exact end values count as reachable.
  slack <- 1e-12 * p * (1 - p)
  high <- acov > range[2] + slack
  low <- acov < range[1] - slack
  rho[high | acov >= range[2]] <- 1
  rho[low | acov <= range[1]] <- -1
  todo <- which(acov > range[1] & acov < range[2] & acov != 0)
  if (length(todo)) {
    target <- acov[todo]
    # Brackets on theta = asin(rho). The covariance is convex in rho for
    # rho > 0 with slope dnorm(h)^2 at 0, so a positive target's rho lies in
    # [0, target / dnorm(h)^2]: a bracket that is itself small when the
    # correlation is, so that halving it a fixed number of times pins every
    # correlation down relative to its size. Negative targets search
    # [-pi / 2, 0].
    positive <- target > 0
    lo <- ifelse(positive, 0, -pi / 2)
    hi <- ifelse(positive, asin(pmin(1, target / stats::dnorm(h)^2)), 0)
    # Newton steps on theta (the covariance's derivative in theta is
    # exp(-h^2 / (1 + sin theta)) / (2 pi)), each kept inside the bracket
    # the covariance so far gives, and a halving of the bracket where a step
    # would leave it. A lag is done once its step is below `tol` times its
    # starting width (Newton's error is then far below the step), or its
    # bracket is; at most as many steps as bisection alone would take.
    width <- tol * (hi - lo)
    theta <- (lo + hi) / 2
    steps <- ceiling(log2(1 / tol))
    left <- seq_along(theta)
    for (i in seq_len(steps)) {
      t <- theta[left]
      f <- dg_indicator_cov(h, t) - target[left]
      above <- f > 0
      hi[left][above] <- t[above]
      lo[left][!above] <- t[!above]
      step <- f / (exp(-h^2 / (1 + sin(t))) / (2 * pi))
      new <- t - step
      out <- !is.finite(new) | new <= lo[left] | new >= hi[left]
      new[out] <- ((lo[left] + hi[left]) / 2)[out]
      theta[left] <- new
      done <- (!out & abs(step) <= width[left]) | (hi[left] - lo[left]) <= width[left]
      left <- left[!done]
      if (!length(left)) break
    }
    rho[todo] <- sin(theta)
  }
  structure(rho, unreachable = which(high | low))
}

# --- Circulant embedding ---------------------------------------------------------

# How latent trials of n bins with autocorrelation c(1, rho) are drawn. Tries
# circulant embeddings of growing size; returns a plan for draw_latent().
latent_plan <- function(rho, n, cholesky_max_bins = 500L) {
  rho <- as.double(rho)
  if (n <= 1L) {
    return(list(method = "independent", n = n, m = n, error = 0))
  }
  K <- min(length(rho), n - 1L)
  # Lags beyond K are 0, so an embedding of size n + K (at least 2K) already
  # holds every pair of bins at its own lag; round up to a fast FFT size.
  m <- stats::nextn(max(n + K, 2L * K, 2L), factors = c(2, 3, 5))
  tried <- integer(0)
  for (attempt in 1:4) {
    lambda <- circulant_eigenvalues(rho, m)
    tried <- c(tried, m)
    if (min(lambda) >= -1e-10 * max(lambda)) {
      return(circulant_plan(n, m, pmax(lambda, 0), error = 0, tried = tried))
    }
    # A larger embedding helps when rho reaches beyond the trial; once it
    # does not, the embedded sequence no longer changes.
    if (length(rho) < m %/% 2L) break
    m <- stats::nextn(2L * m, factors = c(2, 3, 5))
  }
  target <- c(1, rho[seq_len(n - 1L)])
  target[is.na(target)] <- 0
  if (n <= cholesky_max_bins) {
    S <- stats::toeplitz(target)
    L <- tryCatch(chol(S), error = function(e) NULL)
    error <- 0
    if (is.null(L)) {
      # Not a correlation matrix at all: nearest one by clipping eigenvalues
      # and restoring the unit diagonal.
      e <- eigen(S, symmetric = TRUE)
      V <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), n)
      V <- V / sqrt(rowSums(V^2))
      S2 <- tcrossprod(V)
      error <- max(abs(S2 - S))
      L <- t(V)
    }
    return(list(method = "cholesky", n = n, m = n, factor = L, error = error,
                tried = tried))
  }
  # Clip the negative eigenvalues of the last embedding and rescale to unit
  # variance; report how far the realised correlations are from the target.
  lambda <- pmax(lambda, 0)
  lambda <- lambda / mean(lambda)
  realised <- Re(stats::fft(lambda, inverse = TRUE))[seq_len(n)] / m
  circulant_plan(n, m, lambda, error = max(abs(realised - target)), tried = tried,
                 method = "circulant-clipped")
}

# A circulant plan: the noise's scale (square roots of the eigenvalues over
# m) and, for the polar draws, -2 times its square.
circulant_plan <- function(n, m, lambda, error, tried, method = "circulant") {
  list(method = method, n = n, m = m, scale = sqrt(lambda / m),
       modulus2 = -2 * lambda / m, error = error, tried = tried)
}

# Eigenvalues of the symmetric circulant of size m whose first row holds the
# correlations 1, rho[1], rho[2], ... at circular distances 0, 1, 2, ....
circulant_eigenvalues <- function(rho, m) {
  half <- m %/% 2L
  r <- numeric(m)
  r[1] <- 1
  k <- seq_len(min(length(rho), half))
  r[k + 1L] <- rho[k]
  r[m + 1L - k] <- rho[k]     # overwrites nothing for k < m / 2
  Re(stats::fft(r))
}

# n x n_trials latent values from a plan (R's random stream).
draw_latent <- function(plan, n_trials) {
  n <- plan$n
  if (plan$method == "independent") {
    return(matrix(stats::rnorm(n * n_trials), n, n_trials))
  }
  if (plan$method == "cholesky") {
    z <- matrix(stats::rnorm(n * n_trials), n, n_trials)
    return(crossprod(plan$factor, z))
  }
  y <- circulant_pairs(plan, n_trials)
  cbind(Re(y), Im(y))[, seq_len(n_trials), drop = FALSE]
}

# The circulant draws: complex white noise scaled by the square roots of the
# eigenvalues; the real and imaginary parts of its FFT are two independent
# stationary series with the embedded covariance. Returns the first n bins
# of ceiling(n_trials / 2) such columns.
circulant_pairs <- function(plan, n_trials) {
  m <- plan$m
  pairs <- (n_trials + 1L) %/% 2L
  column_fft(complex_normals(m * pairs, plan$modulus2), m, plan$n)
}

# The forward transform of each column of m values of z (a vector of
# columns laid end to end, or a matrix of them), as stats::mvfft(), and
# the first n bins of each. FFTW takes a fifth of the time of R's own
# transform on the long column of a single long trial (less on short ones
# too); that column is transformed without copies of it.
column_fft <- function(z, m, n) {
  f <- fftw::planFFT(m)
  k <- length(z) %/% m
  if (k == 1L) {
    y <- fftw::FFT(as.vector(z), plan = f)
    if (n < m) y <- y[seq_len(n)]
    dim(y) <- c(n, 1L)
    return(y)
  }
  keep <- seq_len(n)
  out <- matrix(0i, n, k)
  for (j in seq_len(k)) out[, j] <- fftw::FFT(z[(j - 1) * m + seq_len(m)], plan = f)[keep]
  out
}

# N complex normals whose real and imaginary parts are independent normals
# of variance -modulus2 / 2 (recycled). The normals come from a ziggurat
# generator (dqrng's Xoroshiro128+), seeded by one draw of R's stream, so
# that the draws depend on R's seed alone: a few nanoseconds per normal,
# where R's own generators (inversion, or the polar method on R's uniforms)
# spend most of a surrogate's time making them.
complex_normals <- function(N, modulus2) {
  dqrng::dqRNGkind("Xoroshiro128+")
  dqrng::dqset.seed(sample.int(.Machine$integer.max, 1L))
  f <- sqrt(-modulus2 / 2)
  # the real parts, then the imaginary parts, of one stream
  re <- dqrng::dqrnorm(N) * f
  # the same numbers as complex(real =, imaginary =), made faster by R's
  # arithmetic on the imaginary unit
  re + 1i * (dqrng::dqrnorm(N) * f)
}

# 0/1 spike indicators (integer, n x n_trials): latent trials cut at h. The
# circulant draws are cut straight from the complex transform, without
# first laying out the real latent matrix.
draw_counts <- function(plan, n_trials, h) {
  if (!startsWith(plan$method, "circulant")) {
    # In blocks of trials, each a step of a fraction of a second: the
    # product with the Cholesky factor and R's vector operations on one huge
    # matrix never look for an interrupt, so drawing 10^5 trials at once
    # would leave R deaf to Ctrl-C for tens of seconds. The draws come in the
    # same order and each trial's product is the same, so the counts are
    # those of one block.
    n <- plan$n
    work <- if (plan$method == "cholesky") as.numeric(n) * n else n
    per <- as.integer(max(1, min(floor(5e7 / work), floor(2^20 / n), n_trials)))
    x <- matrix(0L, n, n_trials)
    for (first in seq(1L, n_trials, by = per)) {
      cols <- first:min(n_trials, first + per - 1L)
      x[, cols] <- dichotomise(draw_latent(plan, length(cols)), h)
    }
    return(x)
  }
  # Pair j gives trial j (real part) and trial pairs + j (imaginary part;
  # none for the spare one of an odd count). Pairs are drawn in blocks of up
  # to 2^20 normals, each a fraction of a second, so that an interrupt is
  # seen between them; smaller requests are one block, with the same draws
  # as a single batch.
  n <- plan$n
  pairs <- (n_trials + 1L) %/% 2L
  per <- max(1L, 2^20 %/% plan$m)
  x <- matrix(0L, n, n_trials)
  for (first in seq.int(1L, by = per, length.out = ceiling(pairs / per))) {
    cols <- first:min(pairs, first + per - 1L)
    y <- circulant_pairs(plan, 2L * length(cols))
    x[, cols] <- Re(y) >= h
    second <- pairs + cols
    keep <- second <= n_trials
    if (any(keep)) x[, second[keep]] <- (Im(y) >= h)[, keep, drop = FALSE]
  }
  x
}

#' Simulate spike indicators from a dichotomized Gaussian model
#'
#' Draws trials of 0/1 spike indicators: a stationary latent standard normal
#' process with autocorrelation `c(1, rho)` at lags 0, 1, 2, ... (lags
#' beyond `rho` have correlation 0), cut at `qnorm(1 - p)`.
#'
#' Latent trials are drawn by circulant embedding: the latent correlations
#' are embedded in a circulant matrix whose eigenvalues come from one FFT,
#' and each pair of trials costs one FFT of the embedding's size, so a trial
#' of n bins costs O(n log n) and no n x n matrix is formed. When the
#' embedding has negative eigenvalues, a larger one is tried (this helps
#' when `rho` extends beyond the trial); failing that, trials of at most 500
#' bins are drawn with a Cholesky factor of the latent correlation matrix,
#' and longer ones with the negative eigenvalues clipped to zero. The
#' attribute `"embedding"` says which method was used and the largest error
#' in the latent correlations it leaves (0 for an exact method); a clipped
#' method also warns.
#'
#' @param p Firing probability per bin, strictly between 0 and 1.
#' @param rho Latent correlations at lags 1, 2, ... (values in \[-1, 1\]),
#'   for example from [dg_latent_correlation()].
#' @param n_bins Bins per trial.
#' @param n_trials Trials per surrogate.
#' @param n_sims Number of surrogates.
#' @param seed NULL to use R's random stream as it is, or a whole number to
#'   make the draws reproducible (R's stream is restored afterwards).
#' @return A list of `n_sims` integer matrices with `n_bins` rows and
#'   `n_trials` columns holding 0 and 1, with the attribute `"embedding"`: a
#'   list with `method` ("circulant", "cholesky", "circulant-clipped" or
#'   "independent"), `size` (bins of the embedding) and `error` (the largest
#'   absolute error in the latent correlations).
#' @examples
#' p <- 0.05
#' rho <- dg_latent_correlation(p, 0.01 * exp(-(1:200) / 20))
#' x <- simulate_dg_counts(p, rho, n_bins = 1000, n_trials = 20, seed = 1)[[1]]
#' mean(x)
#' @export
simulate_dg_counts <- function(p, rho, n_bins, n_trials, n_sims = 1L,
                               seed = NULL) {
  call <- sys.call()
  p <- check_probability(p, "p", call)
  rho <- check_finite_vector(rho, "rho", call, allow_empty = TRUE)
  if (any(abs(rho) > 1)) {
    abort_arg("rho", "must hold correlations between -1 and 1", call)
  }
  n_bins <- check_count(n_bins, "n_bins", lower = 1, call = call)
  n_trials <- check_count(n_trials, "n_trials", lower = 1, call = call)
  n_sims <- check_count(n_sims, "n_sims", lower = 0, call = call)
  check_memory(max(as.numeric(n_sims) * (as.numeric(n_bins) * n_trials * 4 + 64),
                   dg_draw_bytes(n_bins, n_trials)),
               sprintf("Simulating %s surrogates of %s trials of %s bins", format(n_sims),
                       format(n_trials), format(n_bins)),
               "are n_sims, n_trials and n_bins meant to be this large?", call = call)
  plan <- latent_plan(rho, n_bins)
  if (!is.null(seed)) {
    seed <- check_seed(seed, call = call)
    restore_rng <- local_seed(seed)
    on.exit(restore_rng(), add = TRUE)
  }
  report_clipping(plan)
  h <- stats::qnorm(p, lower.tail = FALSE)
  out <- lapply(seq_len(n_sims), function(i) draw_counts(plan, n_trials, h))
  attr(out, "embedding") <- embedding_info(plan)
  out
}

# Working memory of one surrogate: the 0/1 counts, the latent embedding (up
# to about twice the trial, its transforms complex) and a block of draws.
dg_draw_bytes <- function(n_bins, n_trials) {
  as.numeric(n_bins) * n_trials * 4 * 2 + as.numeric(n_bins) * 2 * 16 * 4 + 2^20 * 16 * 4
}

dichotomise <- function(latent, h) {
  x <- latent >= h
  storage.mode(x) <- "integer"
  x
}

embedding_info <- function(plan) {
  list(method = plan$method, size = as.integer(plan$m), error = plan$error)
}

# Errors at rounding level (a numerically singular but valid target) pass
# silently; they are still in the plan's `error`.
report_clipping <- function(plan) {
  if (plan$error > 1e-8) {
    warn_dg(sprintf(paste0(
      "the latent correlations of %d bins have no exact Gaussian embedding; ",
      "drawn with clipped eigenvalues (%s), largest correlation error %.3g"),
      plan$n, plan$method, plan$error))
  }
}

warn_dg <- function(message) {
  cond <- structure(class = c("tessaly_dg_warning", "warning", "condition"),
                    list(message = message, call = NULL))
  warning(cond)
}

check_dg_model <- function(model, call) {
  if (!is.list(model) || !all(c("p", "A", "tau") %in% names(model))) {
    abort_arg("model", "must be a list with elements `p`, `A` and `tau`", call)
  }
  model$p <- check_probability(model$p, "model$p", call)
  # one exponential, or a sum of two (amplitudes and timescales paired)
  if (length(model$A) == 2L && length(model$tau) == 2L) {
    model$A <- check_finite_vector(model$A, "model$A", call)
    model$tau <- check_finite_vector(model$tau, "model$tau", call)
    if (any(model$tau <= 0)) abort_arg("model$tau", "must be positive", call)
  } else {
    model$A <- check_number(model$A, "model$A", call = call)
    model$tau <- check_number(model$tau, "model$tau", lower = 0, lower_open = TRUE,
                              call = call)
  }
  model[c("p", "A", "tau")]
}

# Latent correlations of an exponential model at lags 1..n_bins - 1, cut
# after the last one of at least 1e-13: smaller ones change nothing
# measurable, and dropping them keeps the embedding small when the
# timescale is short beside the trial. A positive covariance c has a latent
# correlation of at most c / dnorm(h)^2 (every term of its series in rho is
# positive), so lags whose covariance is below 1e-13 dnorm(h)^2 would be cut
# anyway and are not solved for.
model_latent_correlation <- function(model, h, n_bins) {
  n_lags <- n_bins - 1L
  size <- sum(abs(model$A))
  if (size > 0) {
    n_lags <- min(n_lags, floor(max(model$tau) * log(size / (1e-13 * stats::dnorm(h)^2))))
  }
  k <- seq_len(max(n_lags, 0L))
  acov <- numeric(length(k))
  for (i in seq_along(model$tau)) acov <- acov + model$A[i] * exp(-k / model$tau[i])
  rho <- dg_latent_correlation_impl(model$p, h, acov, 1e-12)
  keep <- which(abs(rho) >= 1e-13)
  structure(rho[seq_len(if (length(keep)) max(keep) else 0L)],
            unreachable = attr(rho, "unreachable"))
}
