# Dichotomized Gaussian surrogates of a neuron's own model, in R.
#
# A neuron's binned spiking (0/1 per bin, firing probability p per bin) is
# modelled as a stationary latent standard normal process cut at
# qnorm(1 - p). These functions find the latent correlations that reproduce
# a given autocovariance of the 0/1 bins, draw long latent trials by
# circulant embedding, and run the surrogate check: the distribution of a
# timescale estimate on data simulated from the neuron's own model, with the
# neuron's own trial length and number of trials.
#
# Interface (all lags and timescales in bins):
#
#   dg_latent_correlation(p, acov, tol = 1e-12)
#     Latent correlation rho[k] for each lag k = 1..K, such that two latent
#     values k bins apart both reach the threshold with a probability that
#     exceeds p^2 by acov[k]. All lags are found together by bisection; each
#     bracket shrinks to `tol` times its starting width, which for a positive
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
#
#   surrogate_check(model, n_bins, n_trials, analyse, n_sims = 200L,
#                   seed = NULL, match = FALSE, grid = NULL, level = 0.9,
#                   observed = model$tau)
#     model = list(p, A, tau): acov[k] = A * exp(-k / tau), k >= 1, or the
#     sum of two such terms (A and tau of length 2). Applies
#     analyse(counts) (a timescale in bins, or a vector of figures whose
#     first is the timescale) to n_sims surrogates of the model. Returns a list: the estimates (NA where analyse failed), their
#     quantiles, the failure count, and with match = TRUE the calibrated
#     timescale and interval read off a grid of model timescales (the
#     argument `observed`, the neuron's own estimate, defaults to
#     model$tau).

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
#' All lags are searched together by bisection, until each bracket is `tol`
#' times its starting width; a positive covariance starts from a bracket no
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
#' @param tol Relative width of the final brackets.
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
    steps <- ceiling(log2(1 / tol))
    for (i in seq_len(steps)) {
      mid <- (lo + hi) / 2
      above <- dg_indicator_cov(h, mid) > target
      hi[above] <- mid[above]
      lo[!above] <- mid[!above]
    }
    rho[todo] <- sin((lo + hi) / 2)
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
  z <- complex_normals(m * pairs, plan$modulus2)
  dim(z) <- c(m, pairs)
  stats::mvfft(z)[seq_len(plan$n), , drop = FALSE]
}

# N complex normals whose real and imaginary parts are independent normals
# of variance -modulus2 / 2 (recycled), from R's uniform stream by
# Marsaglia's polar method: a point (u, v) uniform in the unit disc, with
# s = u^2 + v^2, gives (u, v) sqrt(-2 log(s) / s), two independent standard
# normals. One and a quarter uniforms per normal and no trigonometry (R's
# inversion takes two uniforms and a quantile per normal). Points are drawn
# in one batch a little larger than the expected need, topped up in the rare
# case it falls short, so the draws depend on the seed alone.
complex_normals <- function(N, modulus2) {
  k <- ceiling(N * 1.28) + 64L
  u <- stats::runif(k, -1, 1)
  v <- stats::runif(k, -1, 1)
  repeat {
    s <- u * u + v * v
    ok <- which(s < 1 & s > 0)
    if (length(ok) >= N) break
    k <- ceiling((N - length(ok)) * 1.28) + 64L
    u <- c(u, stats::runif(k, -1, 1))
    v <- c(v, stats::runif(k, -1, 1))
  }
  ok <- ok[seq_len(N)]
  s <- s[ok]
  f <- sqrt(log(s) / s * modulus2)
  complex(real = u[ok] * f, imaginary = v[ok] * f)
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

# --- Surrogate check ---------------------------------------------------------

#' Check a timescale estimate on surrogates of the neuron's own model
#'
#' Simulates surrogate neurons from a dichotomized Gaussian model with the
#' neuron's firing probability and an exponential autocovariance, with the
#' neuron's own trial length and number of trials, applies the same analysis
#' to each, and returns the distribution of the estimates: what the analysis
#' gives on data whose timescale is known.
#'
#' With `match = TRUE` it also calibrates the estimate: for each model
#' timescale on a grid around `observed`, the surrogates' median estimate and
#' quantiles are found (the same random draws at every grid point, so the
#' curves are smooth); the calibrated timescale is the model timescale whose
#' median estimate equals `observed` (interpolated on a log scale), and the
#' interval holds the model timescales whose central `level` range of
#' estimates contains `observed`. Grid points keep `p` and `A`.
#'
#' An analysis that fails (an error, or a result that is not one finite
#' number) gives NA for its surrogate and is counted; it does not stop the
#' check. Warnings of the analysis are counted and muffled. An analysis may
#' also return several figures (a named numeric vector, the timescale
#' first): all are kept, one row per surrogate, in `values`, e.g. a
#' discrepancy of the fitted model for a goodness-of-fit test.
#'
#' @param model A list with `p` (firing probability per bin), `A` (the
#'   autocovariance of the 0/1 bins at lag 0+, so that lag k has
#'   `A * exp(-k / tau)`) and `tau` (the timescale in bins); `A` and `tau`
#'   may hold two values each for a sum of two exponentials.
#' @param n_bins,n_trials Bins per trial and trials of the neuron.
#' @param analyse A function of one integer matrix (bins x trials of 0/1)
#'   returning a timescale estimate in bins.
#' @param n_sims Surrogates per model.
#' @param seed NULL to draw a seed from R's random stream, or a whole number;
#'   R's stream is left as it was in either case except for that one draw.
#' @param match Also calibrate the estimate on a grid of model timescales.
#' @param grid Model timescales (in bins) for `match`; by default `observed`
#'   times 2^(-2, -1.5, ..., 2).
#' @param level Central probability of the quantile range and interval.
#' @param observed The neuron's own estimate, in bins, for `match`.
#' @return A list with `estimates` (one per surrogate, NA where the analysis
#'   failed), `values` (NULL, or a matrix of the figures of an analysis
#'   that returns several, one row per surrogate), `quantiles` (named `lower`, `median`, `upper`: the estimates'
#'   quantiles at `(1 - level) / 2`, 0.5 and `(1 + level) / 2`), `n_failed`,
#'   `failures` (distinct error messages), `n_warned`, `level`, `seed`,
#'   `model`, `n_bins`, `n_trials`, `embedding` (see [simulate_dg_counts()]),
#'   `unreachable_lags` (lags whose covariance the model cannot give),
#'   `notes` (messages about the model, character(0) when none), and `match`:
#'   NULL, or a list with `observed`, `tau` (the calibrated timescale),
#'   `lower` and `upper` (the interval; NA where the grid does not reach it)
#'   and `grid` (a data frame with one row per grid timescale: `tau`,
#'   `median`, `lower`, `upper`, `n_failed`).
#' @examples
#' \donttest{
#' # A fast analysis: tau from the ratio of the lag-1 and lag-2
#' # autocovariances of the pooled bins.
#' ratio_tau <- function(x) {
#'   n <- nrow(x)
#'   x <- x - mean(x)
#'   c1 <- sum(x[-1, ] * x[-n, ]) / (n - 1)
#'   c2 <- sum(x[-(1:2), ] * x[-((n - 1):n), ]) / (n - 2)
#'   1 / log(c1 / c2)
#' }
#' model <- list(p = 0.1, A = 0.03, tau = 10)
#' chk <- surrogate_check(model, n_bins = 500, n_trials = 20, ratio_tau,
#'                        n_sims = 50, seed = 1)
#' chk$quantiles
#' }
#' @export
surrogate_check <- function(model, n_bins, n_trials, analyse, n_sims = 200L,
                            seed = NULL, match = FALSE, grid = NULL,
                            level = 0.9, observed = model$tau) {
  call <- sys.call()
  model <- check_dg_model(model, call)
  n_bins <- check_count(n_bins, "n_bins", lower = 1, call = call)
  n_trials <- check_count(n_trials, "n_trials", lower = 1, call = call)
  if (!is.function(analyse)) {
    abort_arg("analyse", sprintf("must be a function of a count matrix, not %s",
                                 describe_value(analyse)), call)
  }
  n_sims <- check_count(n_sims, "n_sims", lower = 1, call = call)
  check_memory(max(as.numeric(n_sims) * 8 * 2, dg_draw_bytes(n_bins, n_trials)),
               sprintf("A surrogate check of %s surrogates of %s trials of %s bins", format(n_sims),
                       format(n_trials), format(n_bins)),
               "are n_sims, n_trials and n_bins meant to be this large?", call = call)
  match <- check_flag(match, "match", call = call)
  level <- check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE,
                        call = call)
  if (level >= 1) abort_arg("level", "must be less than 1", call)
  if (match) {
    observed <- check_number(observed, "observed", lower = 0, lower_open = TRUE,
                             call = call)
    if (is.null(grid)) grid <- observed * 2^seq(-2, 2, by = 0.5)
    if (!is.numeric(grid) || length(grid) < 2L || anyNA(grid) ||
        any(!is.finite(grid) | grid <= 0)) {
      abort_arg("grid", "must be at least two positive finite timescales (in bins)", call)
    }
    grid <- sort(unique(as.double(grid)))
  }
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
  } else {
    seed <- check_seed(seed, call = call)
  }
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)

  main <- surrogate_run(model, n_bins, n_trials, analyse, n_sims, seed, probs)
  out <- c(list(estimates = main$estimates, values = main$values, quantiles = main$quantiles,
                n_failed = main$n_failed, failures = main$failures,
                n_warned = main$n_warned, level = level, seed = seed,
                model = model, n_bins = n_bins, n_trials = n_trials),
           main[c("embedding", "unreachable_lags", "notes")],
           list(match = NULL))
  if (match) {
    # Same seed at every grid point; the model's own timescale (on the
    # default grid) is the run already made.
    runs <- lapply(grid, function(tau) {
      if (tau == model$tau) return(main)
      m <- model
      m$tau <- tau
      surrogate_run(m, n_bins, n_trials, analyse, n_sims, seed, probs)
    })
    table <- data.frame(
      tau = grid,
      median = vapply(runs, function(r) r$quantiles[["median"]], numeric(1)),
      lower = vapply(runs, function(r) r$quantiles[["lower"]], numeric(1)),
      upper = vapply(runs, function(r) r$quantiles[["upper"]], numeric(1)),
      n_failed = vapply(runs, `[[`, integer(1), "n_failed"))
    notes <- unique(unlist(lapply(runs, `[[`, "notes")))
    out$notes <- unique(c(out$notes, notes))
    out$match <- list(
      observed = observed,
      tau = invert_grid(table$tau, table$median, observed),
      # The smallest model timescale still consistent with the observation
      # is where the upper quantile reaches it, and the largest where the
      # lower quantile does.
      lower = invert_grid(table$tau, table$upper, observed),
      upper = invert_grid(table$tau, table$lower, observed),
      grid = table)
  }
  out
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

# One model: latent correlations, n_sims surrogates, the analysis of each.
surrogate_run <- function(model, n_bins, n_trials, analyse, n_sims, seed, probs) {
  notes <- character(0)
  note <- function(w) {
    notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  h <- stats::qnorm(model$p, lower.tail = FALSE)
  rho <- model_latent_correlation(model, h, n_bins)
  unreachable <- attr(rho, "unreachable")
  if (length(unreachable)) {
    notes <- c(notes, sprintf(paste0(
      "the model's autocovariance cannot be reached at %d lags (A = %s exceeds ",
      "what p = %s allows); their latent correlations were clipped"),
      length(unreachable), paste(format(model$A), collapse = " + "), format(model$p)))
  }
  plan <- latent_plan(rho, n_bins)
  restore_rng <- local_seed(seed)
  on.exit(restore_rng(), add = TRUE)
  withCallingHandlers(report_clipping(plan), warning = note)
  estimates <- rep(NA_real_, n_sims)
  values <- NULL
  failures <- character(0)
  n_warned <- 0L
  for (i in seq_len(n_sims)) {
    counts <- draw_counts(plan, n_trials, h)
    warned <- FALSE
    value <- tryCatch(
      withCallingHandlers(analyse(counts), warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }),
      error = function(e) structure(conditionMessage(e), class = "surrogate_failure"))
    n_warned <- n_warned + warned
    if (inherits(value, "surrogate_failure")) {
      failures <- c(failures, unclass(value))
    } else if (is.numeric(value) && length(value) == 1L && is.finite(value)) {
      estimates[i] <- as.double(value)
    } else if (is.numeric(value) && length(value) > 1L && any(is.finite(value))) {
      # several figures: the first is the estimate, all are kept
      if (is.null(values)) values <- matrix(NA_real_, n_sims, length(value), dimnames = list(NULL, names(value)))
      estimates[i] <- if (is.finite(value[1])) as.double(value[1]) else NA_real_
      values[i, ] <- as.double(value)
    } else {
      failures <- c(failures, "the analysis did not return one finite number")
    }
  }
  ok <- estimates[!is.na(estimates)]
  quantiles <- if (length(ok)) {
    stats::quantile(ok, probs, names = FALSE, type = 7)
  } else {
    rep(NA_real_, 3)
  }
  names(quantiles) <- c("lower", "median", "upper")
  list(estimates = estimates, values = values, quantiles = quantiles,
       n_failed = as.integer(sum(is.na(estimates))),
       failures = unique(failures), n_warned = as.integer(n_warned),
       embedding = embedding_info(plan), unreachable_lags = unreachable,
       notes = unique(notes))
}

# The model timescale at which a curve over the grid equals `target`,
# interpolated linearly in log(timescale) and log(value). Where the curve
# crosses the target more than once, the crossing nearest the target itself
# is taken; NA when it never does.
invert_grid <- function(tau, value, target) {
  ok <- is.finite(value) & value > 0
  x <- log(tau[ok])
  y <- log(value[ok]) - log(target)
  if (length(x) < 2L) return(NA_real_)
  hit <- which(y == 0)
  roots <- x[hit]
  i <- which(y[-length(y)] * y[-1] < 0)
  roots <- c(roots, x[i] - y[i] * (x[i + 1] - x[i]) / (y[i + 1] - y[i]))
  if (!length(roots)) return(NA_real_)
  exp(roots[which.min(abs(roots - log(target)))])
}

# --- Argument checks ----------------------------------------------------------

check_probability <- function(x, arg, call) {
  x <- check_number(x, arg, lower = 0, upper = 1, call = call)
  if (x <= 0 || x >= 1) {
    abort_arg(arg, sprintf("must be strictly between 0 and 1, not %s", format(x)), call)
  }
  x
}

check_finite_vector <- function(x, arg, call, allow_empty = FALSE) {
  if (!is.numeric(x) || is.matrix(x) || (!allow_empty && !length(x)) ||
      any(!is.finite(x))) {
    abort_arg(arg, sprintf("must be a vector of finite numbers, not %s",
                           describe_value(x)), call)
  }
  as.double(x)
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
