# The cost of one surrogate against the floors of its parts, in one process:
# the draws (the pipeline's normal stream), the triangular product at the
# machine's dense GEMM speed, the lagged kernel and the EDF fit, each alone
# (bench/floors.cpp), and the per-surrogate cost of estimate_autocorr_params
# (calls with many surrogates less calls with none). Prints one line of
# name=value pairs.
#   Rscript bench/floors.R <medium|large>
suppressMessages(library(tessaly))

workloads <- list(
  small  = list(bins = 50L,   lags = 25L,  trials = 20L,  n_per = 5000L),
  medium = list(bins = 200L,  lags = 100L, trials = 50L,  n_per = 2000L),
  large  = list(bins = 1000L, lags = 500L, trials = 100L, n_per = 100L)
)
name <- commandArgs(trailingOnly = TRUE)[1]
w <- workloads[[name]]
if (is.null(w)) stop("unknown workload: ", name)

# The floors' code is the package's own: compile it from the sources.
bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(bench_dir, "common.R"))
Sys.setenv(PKG_CPPFLAGS = paste0("-I", file.path(dirname(bench_dir), "src")))
Rcpp::sourceCpp(file.path(bench_dir, "floors.cpp"), rebuild = TRUE, verbose = FALSE)

n <- new_neuron(1L, simulate_counts(w$bins, w$trials, 1))
n$compute_autocorrelation("sum", w$lags, TRUE)
ac <- n$fetch_autocorr_R()
lambda_bin <- n$fetch_lambda()[["lambda_bin"]]
A0 <- max(ac[2] - lambda_bin^2, 1e-4)
tau0 <- 5
run <- function(n_sims) n$estimate_autocorr_params(
  w$trials, n_sims, w$lags, "sum", A0, tau0, 1e-7, 500L, TRUE, FALSE, 1L)
invisible(run(0L))  # fits the neuron; later calls reuse the fit

# The latent model of the surrogates: the unit-diagonal Toeplitz matrix of
# sigma_gauss (what the repair returns on this workload) and its factor.
sigma <- n$fetch_sigma_gauss_R()
L <- t(chol(stats::toeplitz(c(1, sigma[-1]))))
f <- surrogate_floors(L, stats::qnorm(1 - lambda_bin), w$trials, w$lags, TRUE,
                      A0, tau0, 1e-7, 500L)

# Per surrogate: calls with many surrogates less calls with none.
t_all <- elapsed(function() run(w$n_per))
t_base <- elapsed(function() run(0L), 20L)
per_surrogate <- max(t_all - t_base, 0) / w$n_per

m <- nrow(L)
draws_s <- f[["draw_s"]] * f[["draws"]]
product_s <- m * (m + 1) * w$trials / (f[["gemm_gflops"]] * 1e9)
floors <- draws_s + product_s + f[["kernel_s"]] + f[["fit_s"]]
cat(sprintf(paste0(
  "workload=%s m=%d trials=%d draw_ns=%.2f draws_s=%.2e gemm_gflops=%.2f ",
  "product_s=%.2e kernel_s=%.2e fit_s=%.2e floors_s=%.2e ",
  "per_surrogate_s=%.2e ratio=%.2f\n"),
  name, m, w$trials, 1e9 * f[["draw_s"]], draws_s, f[["gemm_gflops"]],
  product_s, f[["kernel_s"]], f[["fit_s"]], floors, per_surrogate,
  per_surrogate / floors))
