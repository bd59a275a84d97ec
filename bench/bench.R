# Runs the named workloads, each in a fresh R process, and prints a table.
#   ./run bench                  all workloads
#   ./run bench small medium     only these
#   ./run bench surrogates       only the surrogate benchmarks (bench/surrogates.R)
args <- commandArgs(trailingOnly = TRUE)
names <- if (length(args)) args else c("small", "medium", "large", "surrogates")
want_surrogates <- "surrogates" %in% names
names <- setdiff(names, "surrogates")
rscript <- file.path(R.home("bin"), "Rscript")
rows <- lapply(names, function(nm) {
  # R_LIBS (set by ./run) points the child at the project library.
  out <- system2(rscript, c("--vanilla", file.path("bench", "workload.R"), nm),
    stdout = TRUE)
  line <- grep("^workload=", out, value = TRUE)
  kv <- strsplit(strsplit(line, " ")[[1]], "=")
  stats::setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
})
table <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
if (length(names)) cat("\nTimes in seconds (median of repeated calls), peak memory in MB of the",
    "workload's own R process.\n",
    "autocorr_s / crosscorr_s: one compute_autocorrelation / compute_crosscorrelation_R call;",
    "\nfit_dg_repair_s: estimate_autocorr_params with n_sims 0 on an unfitted neuron",
    "(autocorrelation, fit, DG parameters, repair, Cholesky);",
    "\nrepair_chol_s: positive-definite repair and Cholesky factorisation alone;",
    "\nper_surrogate_s: simulation, autocorrelation and fit of one surrogate.\n\n")
if (length(names)) print(table, row.names = FALSE)

if (want_surrogates) {
  out <- system2(rscript, c("--vanilla", file.path("bench", "surrogates.R")),
                 stdout = TRUE)
  cat("\nSurrogates (seconds, MB; see bench/README.md):\n")
  cat(gsub(" ", "\n  ", grep("^workload=", out, value = TRUE)), sep = "\n")
}
