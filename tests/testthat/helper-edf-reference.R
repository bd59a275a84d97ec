# The same penalised objective minimised by R's nloptr with the same
# algorithm, relative tolerance and evaluation limit (and no tolerance on x,
# which the fit does not set either). Returns A, the decay in bins and the
# bias. Shared with the C++ harness, which sources this file.
edf_reference <- function(ac, lambda, t_per_bin, A0 = 0.1, tau0 = 10,
                          ftol_rel = 1e-7, maxeval = 500) {
  n <- length(ac); lag <- seq_len(n - 1); y <- ac[-1]
  b <- (lambda * t_per_bin)^2
  w <- (sum((y - (A0 * exp(-lag / tau0) + b))^2) / (n - 1)) * 0.25 /
    (1 / A0^2 + 1 / tau0^2)
  f <- function(p) {
    A <- p[1]; tau <- p[2]; e <- exp(-lag / tau); r <- y - (A * e + b)
    list(objective = w / A^2 + sum(r^2) / (n - 1) + w / tau^2,
         gradient = c(sum(-2 * r * e) / (n - 1) - 2 * w * A / A^4,
                      sum(-2 * r * (lag / tau^2) * A * e) / (n - 1) -
                        2 * w * tau / tau^4))
  }
  res <- nloptr::nloptr(c(A0, tau0), f, opts = list(
    algorithm = "NLOPT_LD_LBFGS", ftol_rel = ftol_rel, xtol_rel = 0,
    maxeval = maxeval))
  c(A = res$solution[1], decay = res$solution[2], bias = b)
}
