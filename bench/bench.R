# Runs the named workloads, each in a fresh R process, and prints a table.
#   ./run bench                  small, medium and large
#   (cross1000, long2000 and long4000 run when named)
#   ./run bench small medium     only these
args <- commandArgs(trailingOnly = TRUE)
names <- if (length(args)) args else c("small", "medium", "large")
rscript <- file.path(R.home("bin"), "Rscript")
rows <- lapply(names, function(nm) {
  # R_LIBS (set by ./run) points the child at the project library.
  out <- system2(rscript, c("--vanilla", file.path("bench", "workload.R"), nm),
    stdout = TRUE)
  line <- grep("^workload=", out, value = TRUE)
  kv <- strsplit(strsplit(line, " ")[[1]], "=")
  stats::setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
})
# Workloads report different columns; a missing one is left empty.
cols <- unique(unlist(lapply(rows, names)))
table <- as.data.frame(do.call(rbind, lapply(rows, function(r) {
  out <- stats::setNames(rep("", length(cols)), cols)
  out[names(r)] <- r
  out
})), stringsAsFactors = FALSE)
cat("\nTimes in seconds (median of repeated calls), peak memory in MB of the",
    "workload's own R process.\n",
    "autocorr_s / crosscorr_s: one compute_autocorrelation / compute_crosscorrelation_R call;",
    "\nfit_dg_repair_s: estimate_autocorr_params with n_sims 0 on an unfitted neuron",
    "(autocorrelation, fit, DG parameters, repair, Cholesky);",
    "\nrepair_chol_s: positive-definite repair and Cholesky factorisation alone;",
    "\nper_surrogate_s: simulation, autocorrelation and fit of one surrogate;",
    "\nestimate_s (long workloads): one whole estimate_autocorr_params call.\n\n")
print(table, row.names = FALSE)
