# The decay models: exact least-squares fits of one and of two
# exponentials (with or without a constant) to many rows of lagged excess
# at once, and the fitted curves. Times are in bins.

# --- The decay models -----------------------------------------------------------
#
# The excess at lags k = 1..K (one row per resample or data set) is fitted by
# one exponential, A exp(-k / tau), or by two, A1 exp(-k / tau1) +
# A2 exp(-k / tau2) with tau1 < tau2, each optionally plus a free constant c,
# over the lags first_lag..window of its row. For given timescales the
# amplitudes (and c) are exact least squares, so the fit is a search over the
# timescales alone. Every sum over lags of products of exponentials is a
# geometric series with a closed form, so the normal equations of any row's
# window cost nothing beyond the projections of the data on the exponentials;
# those are the only products over lags, made in blocks of lags so that no
# lags x grid matrix larger than a few megabytes is ever held.

# sum of exp(rate * k) over k = f..w (rate < 0), elementwise.
geometric_sum <- function(rate, f, w) {
  n <- pmax(w - f + 1, 0)
  exp(rate * f) * (-expm1(rate * n)) / (-expm1(rate))
}

# What a fit needs of each row: its excess zeroed outside first_lag..window,
# the number of lags used, their mean and sum of squares (centred with an
# offset), and the largest amplitude a single decay may take (`max_amp`,
# one per row; NULL for none).
fit_rows <- function(excess, window, first_lag, offset, max_amp = NULL) {
  excess <- as.matrix(excess)
  K <- ncol(excess)
  w <- if (is.null(window)) rep(K, nrow(excess)) else pmin(as.double(window), K)
  f <- first_lag
  k <- seq_len(K)
  if (!is.null(window) && any(w < K) || f > 1) {
    excess <- excess * (outer(w, k, ">=") & rep(k >= f, each = nrow(excess)))
  }
  n <- pmax(w - f + 1, 0)
  sy <- rowSums(excess)
  yy <- rowSums(excess^2)
  ybar <- ifelse(n > 0, sy / n, 0)
  list(y = excess, w = w, f = f, n = n, ybar = ybar, offset = offset,
       yy = if (offset) yy - n * ybar^2 else yy, K = K,
       max_amp = if (!is.null(max_amp)) rep_len(pmax(as.double(max_amp), 0), nrow(excess)))
}

# Projections of each row's (masked) excess on exp(-k / tau) for the
# timescales `tau` (a vector shared by all rows: rows x length(tau)), in
# blocks of lags.
# Rows go in blocks of about 2^25 multiply-adds (a few hundredths of a
# second): one product over thousands of resamples would take seconds, and
# R sees an interrupt only between operations. Each row's sums are formed
# in the same order whatever the block, so the blocks change no result.
decay_projections <- function(y, tau) {
  K <- ncol(y)
  R <- nrow(y)
  out <- matrix(0, R, length(tau))
  per <- max(1L, 2^19 %/% max(1L, length(tau)))
  for (first in seq.int(1L, K, by = per)) {
    lags <- first:min(K, first + per - 1L)
    basis <- decay_basis_block(lags, tau)
    rows_per <- max(1L, floor(2^25 / (as.numeric(length(lags)) * length(tau))))
    for (r in seq.int(1L, by = rows_per, length.out = ceiling(R / rows_per))) {
      rows <- r:min(R, r + rows_per - 1L)
      out[rows, ] <- out[rows, , drop = FALSE] + y[rows, lags, drop = FALSE] %*% basis
    }
  }
  out
}

# exp(-k / tau) for lags k (rows) and timescales tau (columns). Surrogate
# checks fit hundreds of curves on the same lags and timescales, so the last
# few blocks made are kept.
decay_bases <- new.env(parent = emptyenv())

decay_basis_block <- function(lags, tau) {
  key <- sprintf("%d %d %d %a %a", lags[1], length(lags), length(tau), tau[1], tau[length(tau)])
  b <- decay_bases[[key]]
  if (is.null(b) || !identical(attr(b, "tau"), tau)) {
    if (length(ls(decay_bases)) >= 8L) rm(list = ls(decay_bases), envir = decay_bases)
    b <- structure(exp(-outer(lags, 1 / tau)), tau = tau)
    assign(key, b, envir = decay_bases)
  }
  b
}

# Projections for one timescale per row (rows x 1).
row_projection <- function(y, tau) rowSums(y * exp(-outer(1 / tau, seq_len(ncol(y)))))

# The single-exponential fit of each row for given projections `p` and
# timescales `tau` (matrices or vectors of the same shape, rows recycled
# along their columns): amplitude, constant, explained sum of squares. With
# `r$max_amp` the amplitude is the least-squares one held at most there (the
# fit's loss is a parabola in A, so the capped amplitude is the best one
# allowed, and it explains 2 A p - A^2 G).
one_exp_solve <- function(r, p, tau) {
  G <- geometric_sum(-2 / tau, r$f, r$w)
  if (r$offset) {
    m <- geometric_sum(-1 / tau, r$f, r$w) / pmax(r$n, 1)
    p <- p - r$n * r$ybar * m
    G <- G - r$n * m^2
  }
  A <- ifelse(G > 0, pmax(p, 0) / G, 0)
  ss <- A * p
  if (!is.null(r$max_amp)) {
    A <- pmin(A, r$max_amp)
    ss <- 2 * A * p - A^2 * G
  }
  list(A = A, ss = ss, c = if (r$offset) r$ybar - A * m else 0 * A)
}

# The two-exponential fit of each row for given projections and timescales
# (tau1 < tau2); pairs whose amplitudes are not both positive are not
# two-timescale fits and score -Inf.
two_exp_solve <- function(r, p1, p2, tau1, tau2) {
  G11 <- geometric_sum(-2 / tau1, r$f, r$w)
  G22 <- geometric_sum(-2 / tau2, r$f, r$w)
  G12 <- geometric_sum(-1 / tau1 - 1 / tau2, r$f, r$w)
  if (r$offset) {
    n <- pmax(r$n, 1)
    m1 <- geometric_sum(-1 / tau1, r$f, r$w) / n
    m2 <- geometric_sum(-1 / tau2, r$f, r$w) / n
    p1 <- p1 - r$n * r$ybar * m1
    p2 <- p2 - r$n * r$ybar * m2
    G11 <- G11 - r$n * m1^2
    G22 <- G22 - r$n * m2^2
    G12 <- G12 - r$n * m1 * m2
  }
  det <- G11 * G22 - G12^2
  A1 <- (G22 * p1 - G12 * p2) / det
  A2 <- (G11 * p2 - G12 * p1) / det
  ok <- is.finite(A1) & is.finite(A2) & A1 > 0 & A2 > 0 & det > 0
  ss <- ifelse(ok, A1 * p1 + A2 * p2, -Inf)
  list(A1 = A1, A2 = A2, ss = ss,
       c = if (r$offset) r$ybar - A1 * m1 - A2 * m2 else 0 * A1)
}

# The rows to fit (see fit_rows()) and the grid of log timescales from
# `lower` to `upper` bins, `per_decade` steps a decade, with each row's
# projections on the decays of the grid: where both fits start their search.
decay_grid <- function(excess, lower, upper, window, per_decade, first_lag, offset,
                       max_amp = NULL) {
  r <- fit_rows(excess, window, first_lag, offset, max_amp)
  lo <- log(lower); hi <- log(upper)
  grid <- seq(lo, hi, length.out = max(3L, ceiling((hi - lo) / log(10) * per_decade) + 1L))
  taus <- exp(grid)
  list(r = r, lo = lo, hi = hi, grid = grid, h = grid[2] - grid[1], taus = taus,
       proj = decay_projections(r$y, taus))
}

# Least-squares fit of A exp(-k / tau) (+ c with `offset`) to each row of
# `excess` (lags 1..K in columns), A >= 0 and tau within [lower, upper]
# bins, over the lags first_lag..window of each row. The search over log tau
# is a grid, then two rounds of parabolic refinement around each row's best
# grid point. Rows without positive excess at any tau get A = 0 and tau NA.
# `max_amp` (one per row, or NULL) caps A: see fit_one().
fit_decay <- function(excess, lower, upper, window = NULL, per_decade = 40,
                      refine = TRUE, first_lag = 1L, offset = FALSE, max_amp = NULL) {
  g <- decay_grid(excess, lower, upper, window, per_decade, first_lag, offset, max_amp)
  r <- g$r; lo <- g$lo; hi <- g$hi; grid <- g$grid; h <- g$h; taus <- g$taus; proj <- g$proj
  sc <- one_exp_solve(r, proj, rep(taus, each = nrow(proj)))$ss
  dim(sc) <- dim(proj)
  best <- max.col(sc, ties.method = "first")
  none <- sc[cbind(seq_len(nrow(sc)), best)] <= 0
  ltau <- grid[best]
  score <- function(lt) one_exp_solve(r, row_projection(r$y, exp(lt)), exp(lt))$ss
  step <- h
  for (round in seq_len(if (refine) 2L else 0L)) {
    s0 <- score(ltau)
    sm <- score(pmax(ltau - step, lo))
    sp <- score(pmin(ltau + step, hi))
    curv <- sm - 2 * s0 + sp
    shift <- ifelse(curv < 0, 0.5 * step * (sm - sp) / curv, 0)
    ltau <- pmin(pmax(ltau + pmax(pmin(shift, step), -step), lo), hi)
    step <- step / 8
  }
  tau <- exp(ltau)
  sol <- one_exp_solve(r, row_projection(r$y, tau), tau)
  tau[none] <- NA_real_
  A <- sol$A
  A[none] <- 0
  list(tau = tau, A = A, offset = sol$c, rss = pmax(r$yy - pmax(sol$ss, 0), 0),
       n_lags = r$n)
}

# Least-squares fit of A1 exp(-k / tau1) + A2 exp(-k / tau2) (+ c) with
# A1, A2 > 0 and tau2 / tau1 >= min_ratio, over the same lags as fit_decay().
# The pair of timescales is searched on a grid of `per_decade` steps per
# decade, then refined by a pattern search in (log tau1, log tau2) with the
# step halved six times (to a relative precision of about 0.4 %). Rows where no pair has two positive amplitudes get
# NA timescales (matrices rows x 2: fast, slow).
fit_decay2 <- function(excess, lower, upper, window = NULL, per_decade = 10,
                       min_ratio = 3, first_lag = 1L, offset = FALSE) {
  g <- decay_grid(excess, lower, upper, window, per_decade, first_lag, offset)
  r <- g$r; lo <- g$lo; hi <- g$hi; grid <- g$grid; h <- g$h; taus <- g$taus; proj <- g$proj
  pairs <- which(outer(grid, grid, function(a, b) b - a >= log(min_ratio) - 1e-12), arr.ind = TRUE)
  R <- nrow(proj)
  na <- list(tau = matrix(NA_real_, R, 2), A = matrix(0, R, 2), offset = rep(0, R),
             rss = r$yy, n_lags = r$n)
  if (!nrow(pairs)) return(na)
  i1 <- pairs[, 1]; i2 <- pairs[, 2]
  t1 <- rep(taus[i1], each = R); t2 <- rep(taus[i2], each = R)
  sc <- two_exp_solve(r, proj[, i1, drop = FALSE], proj[, i2, drop = FALSE], t1, t2)$ss
  dim(sc) <- c(R, length(i1))
  best <- max.col(sc, ties.method = "first")
  bsc <- sc[cbind(seq_len(R), best)]
  l1 <- grid[i1[best]]; l2 <- grid[i2[best]]
  eval2 <- function(a, b) {
    two_exp_solve(r, row_projection(r$y, exp(a)), row_projection(r$y, exp(b)), exp(a), exp(b))
  }
  step <- h / 2
  moves <- as.matrix(expand.grid(-1:1, -1:1))[-5, ]
  for (round in 1:6) {
    for (m in seq_len(nrow(moves))) {
      a <- pmin(pmax(l1 + moves[m, 1] * step, lo), hi)
      b <- pmin(pmax(l2 + moves[m, 2] * step, lo), hi)
      ok <- b - a >= log(min_ratio) - 1e-12
      s <- ifelse(ok, eval2(a, b)$ss, -Inf)
      better <- s > bsc
      l1[better] <- a[better]; l2[better] <- b[better]; bsc[better] <- s[better]
    }
    step <- step / 2
  }
  sol <- eval2(l1, l2)
  good <- is.finite(sol$ss)
  tau <- cbind(exp(l1), exp(l2))
  A <- cbind(sol$A1, sol$A2)
  tau[!good, ] <- NA_real_
  A[!good, ] <- 0
  list(tau = tau, A = A, offset = ifelse(good, sol$c, 0),
       rss = ifelse(good, pmax(r$yy - sol$ss, 0), r$yy), n_lags = r$n)
}

# The fitted curve at lags 1..K of a model: taus and amplitudes as vectors
# (one or two terms) and the constant.
model_curve <- function(K, tau, A, offset = 0) {
  k <- seq_len(K)
  out <- rep(offset, K)
  for (i in seq_along(tau)) if (is.finite(tau[i])) out <- out + A[i] * exp(-k / tau[i])
  out
}

# Fitted curves of many rows at lags 1..K: tau and A as rows x terms
# matrices, offsets one per row.
model_curves <- function(K, tau, A, offset) {
  tau <- as.matrix(tau); A <- as.matrix(A)
  out <- matrix(offset, nrow(tau), K)
  k <- seq_len(K)
  for (i in seq_len(ncol(tau))) {
    t <- tau[, i]
    ok <- is.finite(t)
    if (any(ok)) out[ok, ] <- out[ok, , drop = FALSE] + A[ok, i] * exp(-outer(1 / t[ok], k))
  }
  out
}

# The estimate with another of its fitted models chosen.
use_model <- function(est, model) {
  est$model <- model
  if (model == "two") {
    est$tau <- est$two$tau[2]; est$A <- est$two$A[2]; est$offset <- est$two$offset
  } else {
    est$tau <- est$one$tau; est$A <- est$one$A; est$offset <- est$one$offset
  }
  est
}

# The chosen model's timescales and amplitudes (bins): one term, or fast
# and slow.
model_terms <- function(est) {
  if (identical(est$model, "two")) list(tau = est$two$tau, A = est$two$A)
  else list(tau = est$one$tau, A = est$one$A)
}
