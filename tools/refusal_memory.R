# Memory stays flat over refused calls: every kind of refusal (argument
# checks, the memory limit, allocation failures with the limit lifted, failed
# fits, estimations refused midway) is called 1,000 times after a warm-up, and
# the resident size of the process (Linux: /proc/self/status) must not grow by
# more than 5 MB over them.
#
#   Rscript tools/refusal_memory.R [--lib=DIR] [--n=1000]
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub("^--[^=]+=", "", hit[1]) else default
}
lib <- opt("lib", ".lib")
n_calls <- as.integer(opt("n", "1000"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tessaly))
neuron <- tessaly:::neuron

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}

make <- function() {
  n <- new(neuron, 1L, "rec", "", "", "", "", "", "", FALSE, "ms", "Hz", "spike", 5, 1000)
  set.seed(3)
  n$load_spike_raster_R(cbind(time = sort(runif(600, 0, 1000)), trial = rep(1:6, 100)), 0L, 0L)
  n
}
fitted <- make()
fitted$compute_autocorrelation("sum", 100L, FALSE)
fitted$fit_autocorrelation()
unfitted <- make()
silent <- new(neuron, 2L, "rec", "", "", "", "", "", "", FALSE, "ms", "Hz", "spike", 5, 1000)
silent$load_trial_data_R(matrix(0, 100, 3))
no_limit <- function(code) {
  old <- options(tessaly.max_bytes = Inf)
  on.exit(options(old))
  code
}
est <- function(n, n_sims = 2L, seed = 1, A0 = 0.1, tau0 = 10) {
  n$estimate_autocorr_params(6L, n_sims, 100L, "sum", A0, tau0, 1e-7, 500L,
                             FALSE, FALSE, seed)
}

kinds <- list(
  "no constructor arguments" = function() new(neuron),
  "NaN t_per_bin" = function() new(neuron, 1L, "r", "", "", "", "", "", "", FALSE,
                                   "ms", "Hz", "spike", NaN, 1000),
  "NA flag" = function() fitted$compute_autocorrelation("sum", 100L, NA),
  "seed out of range" = function() est(fitted, seed = -1),
  "raster above the limit" = function()
    fitted$load_spike_raster_R(cbind(time = c(0, 3e8), trial = c(1, 1)), 0L, 0L),
  "raster allocation failure" = function() no_limit(
    fitted$load_spike_raster_R(cbind(time = c(0, 2e9), trial = c(1, 1e5)), 0L, 0L)),
  "zero-duration raster" = function()
    fitted$load_spike_raster_R(cbind(time = c(5, 5), trial = c(1, 1)), 0L, 0L),
  "surrogates above the limit" = function() est(fitted, n_sims = .Machine$integer.max),
  "surrogates allocation failure" = function() no_limit(est(fitted, n_sims = .Machine$integer.max)),
  "no spikes" = function() silent$compute_autocorrelation("sum", 50L, FALSE),
  "non-finite fit on an unfitted neuron" = function() est(unfitted, tau0 = 1e308),
  "draws above the limit" = function() tessaly:::dg_mvn_draw_cholesky_test(diag(2), 1e9, 1)
)

refuses <- lapply(kinds, function(call) {
  function() inherits(tryCatch(call(), error = function(e) e), "error")
})
# warm-up: R's own heap grows to its working size over the first calls (a
# refused new(neuron) makes R's heap grow once by some 13 MB within its first
# 2,000 calls, then never again)
for (kind in names(kinds)) {
  if (!refuses[[kind]]()) stop("not refused: ", kind)
  for (i in seq_len(3 * n_calls)) refuses[[kind]]()
}
growth <- vapply(names(kinds), function(kind) {
  refused <- refuses[[kind]]
  gc()
  before <- rss_mb()
  for (i in seq_len(n_calls)) refused()
  gc()
  rss_mb() - before
}, 0)

out <- data.frame(kind = names(growth), growth_mb = round(growth, 2), row.names = NULL)
print(out, row.names = FALSE)
if (any(growth > 5)) {
  cat("memory grew by more than 5 MB over", n_calls, "refused calls\n")
  quit(status = 1)
}
cat("memory flat (within 5 MB) over", n_calls, "refused calls of each kind\n")
