# The NWB reader against the floor of reading the same datasets with the
# HDF5 binding alone. Prints one line of results as name=value pairs.
#   Rscript bench/nwb.R            makes the file, then times both in fresh processes
#   Rscript bench/nwb.R floor|read <file>   one of the two (a child process)
# The file: 400 units, 1,000 trials of 2 s and 8,000,000 spikes (20,000 per
# unit, in the trials and between them), spike times in compressed chunks as
# NWB writers store them.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(hdf5r))
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}
rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}
n_units <- 400L
n_trials <- 1000L
per_unit <- 20000L

make_file <- function(path) {
  set.seed(1)
  starts <- 10 + (seq_len(n_trials) - 1) * 2.5
  times <- unlist(lapply(seq_len(n_units), function(u) sort(runif(per_unit, 5, max(starts) + 3))))
  f <- H5File$new(path, mode = "w")
  on.exit(f$close_all())
  hdf5r::h5attr(f, "neurodata_type") <- "NWBFile"
  u <- f$create_group("units")
  hdf5r::h5attr(u, "neurodata_type") <- "Units"
  hdf5r::h5attr(u, "colnames") <- c("spike_times", "quality")
  u$create_dataset("spike_times", times, chunk_dims = 65536L, gzip_level = 4)
  u$create_dataset("spike_times_index", seq_len(n_units) * per_unit,
                   dtype = h5types$H5T_NATIVE_UINT64, chunk_dims = NULL)
  u$create_dataset("id", seq_len(n_units) - 1L, dtype = h5types$H5T_NATIVE_INT64, chunk_dims = NULL)
  u$create_dataset("quality", rep(c("good", "mua"), length.out = n_units), chunk_dims = NULL)
  t <- f$create_group("intervals")$create_group("trials")
  hdf5r::h5attr(t, "neurodata_type") <- "TimeIntervals"
  hdf5r::h5attr(t, "colnames") <- c("start_time", "stop_time")
  t$create_dataset("start_time", starts, chunk_dims = NULL)
  t$create_dataset("stop_time", starts + 2, chunk_dims = NULL)
  t$create_dataset("id", seq_len(n_trials) - 1L, dtype = h5types$H5T_NATIVE_INT64, chunk_dims = NULL)
}

if (!length(args)) {
  path <- tempfile(fileext = ".nwb")
  make_file(path)
  rscript <- file.path(R.home("bin"), "Rscript")
  child <- function(what) {
    out <- system2(rscript, c("--vanilla", file.path("bench", "nwb.R"), what, path), stdout = TRUE)
    kv <- strsplit(strsplit(grep("^seconds=", out, value = TRUE), " ")[[1]], "=")
    stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
  }
  floor <- child("floor")
  read <- child("read")
  cat(sprintf(paste0("workload=nwb units=%d trials=%d spikes=%d file_mb=%.1f spike_data_mb=%.1f ",
                     "floor_s=%.2f floor_extra_mb=%.0f read_s=%.2f read_extra_mb=%.0f ",
                     "read_over_floor=%.1f rows=%.0f\n"),
              n_units, n_trials, n_units * per_unit, file.size(path) / 2^20,
              n_units * per_unit * 8 / 2^20, floor[["seconds"]], floor[["extra_mb"]],
              read[["seconds"]], read[["extra_mb"]], read[["seconds"]] / floor[["seconds"]],
              read[["rows"]]))
  unlink(path)
} else {
  path <- args[2]
  if (args[1] == "read") suppressMessages(library(tessaly))
  gc()
  base <- rss_mb()
  rows <- 0
  seconds <- system.time({
    if (args[1] == "floor") {
      f <- H5File$new(path, mode = "r")
      x <- list(f[["units/spike_times"]]$read(), f[["units/spike_times_index"]]$read(),
                f[["units/id"]]$read(), f[["intervals/trials/start_time"]]$read(),
                f[["intervals/trials/stop_time"]]$read())
      f$close_all()
      rows <- length(x[[1]])
    } else {
      spikes <- suppressMessages(tessaly::read_nwb_units(path))
      rows <- nrow(spikes)
    }
  })[["elapsed"]]
  cat(sprintf("seconds=%.3f extra_mb=%.1f rows=%.0f\n", seconds, peak_mb() - base, rows))
}
