# Runs the named workloads, each in a fresh R process on one core, and prints
# a table per kind of workload.
#   ./run bench                          every workload but the long ones
#   ./run bench small default check      only these
#   ./run bench surrogates               only the surrogate benchmarks (bench/surrogates.R)
#   ./run bench cross1000 long2000 long4000  the long lag windows (not run by default)
#   ./run bench trials10k hour               long recordings (not run by default)
#   ./run bench floors_medium floors_large   one surrogate against its parts' floors
#   ./run bench repair2000 factor4000 ...     the latent factor's paths (bench/repair.R;
#                                            repair2000, repair4000, factor2000, factor4000)
#   ./run bench interrupt                how soon long native steps stop after SIGINT
#   ./run bench check_trials100 check_long600  the model check against the estimate alone,
#                                            a surrogate's parts against their floors (bench/check.R)
#   ./run bench batch                    200 neurons on 1, 2, 4 and 8 workers (bench/batch.R;
#                                            not run by default)
compiled <- c("small", "medium", "large")
long <- c("cross1000", "long2000", "long4000")
floors <- c("floors_medium", "floors_large")
repair <- c("repair2000", "repair4000", "factor2000", "factor4000")
analysis <- c("default", "estimate", "remedies", "check", "dg5000", "nwb")
interrupt <- "interrupt"
recordings <- c("trials10k", "hour")
throughput <- c("check_trials100", "check_long600")
args <- commandArgs(trailingOnly = TRUE)
names <- if (length(args)) args else c(compiled, floors, analysis, interrupt, throughput, "surrogates")
unknown <- setdiff(names, c(compiled, long, floors, analysis, recordings, repair, interrupt, throughput,
                            "batch", "surrogates"))
if (length(unknown)) stop("unknown workload: ", paste(unknown, collapse = ", "))
want_surrogates <- "surrogates" %in% names
want_batch <- "batch" %in% names
names <- setdiff(names, c("surrogates", "batch"))
rscript <- file.path(R.home("bin"), "Rscript")
# R_LIBS (set by ./run) points the child at the project library; one thread
# for any threaded BLAS.
one_core <- c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1")
run <- function(nm) {
  script <- if (nm %in% c(compiled, long)) "workload.R" else "analysis.R"
  arg <- nm
  if (nm %in% floors) {
    script <- "floors.R"
    arg <- sub("^floors_", "", nm)
  }
  if (nm %in% repair) script <- "repair.R"
  if (nm %in% interrupt) script <- "interrupt.R"
  if (nm %in% throughput) {
    script <- "check.R"
    arg <- sub("^check_", "", nm)
  }
  if (nm == "nwb") {
    script <- "nwb.R"
    arg <- character()
  }
  out <- system2(rscript, c("--vanilla", file.path("bench", script), arg), stdout = TRUE,
                 stderr = if (nm %in% floors) FALSE else "", env = one_core)
  line <- grep("^workload=", out, value = TRUE)
  kv <- strsplit(strsplit(line, " ")[[1]], "=")
  stats::setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
}
show <- function(rows) {
  # (`names` is also the vector of workloads here: call the function by name.)
  for (cols in unique(lapply(rows, base::names))) {
    same <- rows[vapply(rows, function(r) identical(names(r), cols), logical(1))]
    print(as.data.frame(do.call(rbind, same), stringsAsFactors = FALSE), row.names = FALSE)
    cat("\n")
  }
}
if (length(names)) {
  rows <- lapply(names, run)
  cat("\nTimes in seconds (median of repeated calls), peak memory in MB of the",
      "workload's own R process. See bench/README.md for the columns.\n\n")
  show(rows)
}
if (want_surrogates) {
  out <- system2(rscript, c("--vanilla", file.path("bench", "surrogates.R")),
                 stdout = TRUE, env = one_core)
  cat("\nSurrogates (seconds, MB; see bench/README.md):\n")
  cat(gsub(" ", "\n  ", grep("^workload=", out, value = TRUE)), sep = "\n")
}
if (want_batch) {
  # one line per number of workers; the workers' own threads are limited too
  out <- system2(rscript, c("--vanilla", file.path("bench", "batch.R")), stdout = TRUE, env = one_core)
  cat("\nBatch (seconds; see bench/README.md):\n")
  cat(grep("^workload=", out, value = TRUE), sep = "\n")
}
