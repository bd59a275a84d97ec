# The command-line entry behind inst/scripts/tessaly: reads a CSV of spikes,
# runs analyse_neurons() and writes a CSV with one row per neuron.

cli_usage <- "Usage: tessaly [options] SPIKES.csv RESULTS.csv
       tessaly [options] SESSION.nwb RESULTS.csv

Analyses every neuron of a CSV of spikes (one row per spike, with columns for
the neuron id, the trial and the spike time; without a neuron column the file
is one neuron), or the units and trials of an NWB file, and writes one row
per neuron:
identity, metadata, rates, the timescale with its interval, the flags and
`usable`, and the surrogate check (see ?tessaly::analyse_neurons).

Options:
  --neuron=COL           column of neuron ids (default neuron)
  --time=COL             column of spike times (default time)
  --trial=COL            column of trial numbers (default trial)
  --metadata=FILE        CSV with one row per neuron and the neuron column
  --sep=C                field separator of SPIKES.csv (default: detected
                         among comma, semicolon, tab and spaces)
  --dec=C                decimal mark of SPIKES.csv, . or , (default:
                         detected)
  --unit-time=UNIT       s, ms, us or bin (default ms); every time, length
                         and width below is in this unit
  --t-per-bin=N          bin width in time units (default 1)
  --trials-table=FILE    CSV of the trials: columns trial, start and stop
                         (on the clock of the spike times; several rows
                         for a trial with gaps), optionally neuron when
                         the neurons' trials differ. Each trial keeps its
                         own length; spikes outside the trials are left
                         out with a warning
  --max-lag=N            longest lag window in time units (default: half
                         of each neuron's trial)
  --level=X              level of the interval (default 0.9)
  --n-boot=N             bootstrap resamples per neuron (default 200)
  --n-sims=N             surrogates of the check per neuron (default 100)
  --min-trial-length=N   smallest trial length in time units (default 0)
  --trial-start=N        time at which trials start (default 0)
  --trials=N             number of trials of every neuron, counting trials
                         without spikes after the last one with a spike
                         (default: the largest trial number)
  --trial-length=X       length of every trial in time units (default: up
                         to the last spike); also sets the default window.
                         For trials of different lengths give
                         --trials-table
  --seed=N               batch seed (default 1)
  --workers=N            analyse neurons in N background R sessions
  --checkpoint=FILE      keep each neuron's result in FILE as it finishes;
                         run again with the same FILE to skip the neurons
                         already analysed (after a crash or an interrupt)
  --by=COLS              also compare the typical timescale of groups of
                         neurons by these metadata columns (comma-separated,
                         e.g. --by=location) and write the group table
                         beside RESULTS.csv as RESULTS_groups.csv (see
                         ?tessaly::compare_timescales)
  --quiet                no progress messages (failures are still reported)
  -h, --help             show this help and exit

Every neuron that fails is reported on stderr, even with --quiet, and keeps
its row in RESULTS.csv with the reason in the column `error`. RESULTS.csv is
written whole or not at all: through a temporary file beside it, renamed
when complete. Its folder must exist and be writable; this is checked
before any analysis.

Exit status:
  0  every neuron analysed
  1  some neurons failed (the others are in RESULTS.csv)
  2  every neuron failed
  3  nothing analysed: a bad option or an unreadable input (nothing written)
  130  interrupted (Ctrl-C): nothing written, an existing RESULTS.csv is left
       as it was; the neurons finished are kept in the --checkpoint file
"

# Exit statuses of the command line.
# 130 is what shells report for a process stopped by SIGINT (128 + 2).
cli_status <- c(ok = 0L, some_failed = 1L, all_failed = 2L, stopped = 3L, interrupted = 130L)

cli_options <- c(neuron = "chr", time = "chr", trial = "chr", metadata = "chr",
                 sep = "chr", dec = "chr",
                 "unit-time" = "chr", "t-per-bin" = "num", "max-lag" = "num",
                 level = "num", "n-boot" = "num", "n-sims" = "num",
                 "min-trial-length" = "num", "trial-start" = "num",
                 trials = "num", "trial-length" = "num", "trials-table" = "chr",
                 seed = "num", workers = "num", checkpoint = "chr", by = "chr", quiet = "flag",
                 help = "flag")

# Splits the arguments into options and the two file names; stops with a
# message naming the offending argument.
cli_parse <- function(args) {
  opts <- list()
  files <- character()
  for (a in args) {
    if (a %in% c("-h", "--help")) { opts$help <- TRUE; next }
    if (!startsWith(a, "--")) { files <- c(files, a); next }
    body <- substring(a, 3L)
    name <- sub("=.*$", "", body)
    value <- if (grepl("=", body, fixed = TRUE)) sub("^[^=]*=", "", body) else NULL
    kind <- cli_options[name]
    if (is.na(kind)) stop(sprintf("unknown option --%s (see --help)", name), call. = FALSE)
    if (kind == "flag") {
      if (!is.null(value)) stop(sprintf("option --%s takes no value", name), call. = FALSE)
      opts[[name]] <- TRUE
    } else {
      if (is.null(value) || !nzchar(value)) {
        stop(sprintf("option --%s needs a value (--%s=...)", name, name), call. = FALSE)
      }
      if (kind == "num") {
        num <- suppressWarnings(as.numeric(value))
        if (is.na(num)) stop(sprintf("option --%s needs a number, not \"%s\"", name, value), call. = FALSE)
        value <- num
      }
      opts[[name]] <- value
    }
  }
  list(opts = opts, files = files)
}

# The analysis settings given on the command line; the others keep the
# defaults of tessaly_control().
cli_control <- function(o) {
  given <- list(max_lag = o[["max-lag"]], level = o$level, n_boot = o[["n-boot"]],
                n_sims = o[["n-sims"]])
  do.call(tessaly_control, given[!vapply(given, is.null, logical(1))])
}

cli_main <- function(args = commandArgs(trailingOnly = TRUE)) {
  status <- tryCatch({
    p <- cli_parse(args)
    o <- p$opts
    if (isTRUE(o$help)) {
      cat(cli_usage)
      return(invisible(0L))
    }
    if (length(p$files) != 2L) {
      stop("give the spike CSV and the result CSV (see --help)", call. = FALSE)
    }
    if (!file.exists(p$files[1])) stop(sprintf("no such file: %s", p$files[1]), call. = FALSE)
    cli_check_output(p$files[2])
    input <- cli_read_input(p$files[1], o)
    spikes <- input$spikes
    metadata <- if (!is.null(o$metadata)) {
      if (!file.exists(o$metadata)) stop(sprintf("no such file: %s", o$metadata), call. = FALSE)
      utils::read.csv(o$metadata, stringsAsFactors = FALSE, check.names = FALSE)
    }
    if (!is.null(o$workers) && o$workers > 1) {
      old_plan <- future::plan(future::multisession, workers = as.integer(o$workers))
      on.exit(future::plan(old_plan), add = TRUE)
    }
    run <- function() analyse_neurons(
      spikes, neuron = input$neuron, time = input$time,
      trial = input$trial, metadata = metadata,
      unit_time = o[["unit-time"]] %||% "ms", t_per_bin = o[["t-per-bin"]] %||% 1,
      control = cli_control(o),
      min_trial_length = o[["min-trial-length"]] %||% 0L,
      trial_start = o[["trial-start"]] %||% 0L, trials = input$trials %||% o[["trials"]],
      trial_length = o[["trial-length"]], seed = o$seed %||% 1L,
      checkpoint = o$checkpoint)
    res <- if (isTRUE(o$quiet)) run() else progressr::with_progress(run(), enable = TRUE)
    cli_write_csv(res, p$files[2])
    if (!is.null(o$by)) cli_write_groups(res, o$by, p$files[2], quiet = isTRUE(o$quiet))
    cli_report(res, input$neuron, p$files[2], quiet = isTRUE(o$quiet))
  }, error = function(e) {
    message("tessaly: ", cli_message(conditionMessage(e)))
    cli_status[["stopped"]]
  }, interrupt = function(e) {
    # nothing is written: an existing result file stays as it was, and the
    # finished neurons are in the checkpoint when one was given
    message("tessaly: ", if (inherits(e, "tessaly_interrupted")) conditionMessage(e) else "interrupted",
            "; nothing written")
    cli_status[["interrupted"]]
  })
  invisible(status)
}

# Stops before any work when the result file cannot be written: its folder
# must exist and be writable, and an existing file must be writable.
cli_check_output <- function(file) {
  dir <- dirname(file)
  if (dir.exists(file)) stop(sprintf("the result file %s is a folder", file), call. = FALSE)
  if (!dir.exists(dir)) {
    stop(sprintf("cannot write %s: the folder %s does not exist", file, dir), call. = FALSE)
  }
  if (file.access(dir, 2L) != 0L || (file.exists(file) && file.access(file, 2L) != 0L)) {
    stop(sprintf("cannot write %s: no permission", file), call. = FALSE)
  }
  invisible(file)
}

# Writes the CSV to a temporary file in the same folder and renames it over
# the target, so that a crash leaves the old file or the whole new one,
# never a truncated one.
cli_write_csv <- function(res, file) {
  tmp <- tempfile(".tessaly-", tmpdir = dirname(file), fileext = ".csv")
  on.exit(unlink(tmp))
  utils::write.csv(res, tmp, row.names = FALSE)
  if (!file.rename(tmp, file)) stop(sprintf("could not write %s", file), call. = FALSE)
  invisible(file)
}

# Neurons without a result: an error and no timescale. (A neuron whose
# estimate stands but whose later steps failed keeps its tau and is not a
# failure: its flags say what went wrong.)
cli_failed <- function(res) {
  failed <- !is.na(res$error)
  if ("tau" %in% names(res)) failed <- failed & is.na(res$tau)
  failed
}

# Writes each failure (always) and each neuron's warnings (unless quiet) to
# stderr, and returns the exit status.
cli_report <- function(res, neuron, file, quiet) {
  failed <- cli_failed(res)
  ids <- as.character(res[[neuron]])
  for (i in which(failed)) {
    message(sprintf("tessaly: neuron %s failed: %s", ids[i], cli_message(res$error[i])))
  }
  if (!quiet) {
    if (!is.null(res$warnings)) {
      for (i in which(!is.na(res$warnings))) {
        message(sprintf("tessaly: neuron %s: warning: %s", ids[i], cli_message(res$warnings[i])))
      }
    }
    message(sprintf("%d neuron(s) analysed, %d failed; results in %s",
                    nrow(res), sum(failed), file))
  }
  if (!any(failed)) cli_status[["ok"]]
  else if (all(failed)) cli_status[["all_failed"]]
  else cli_status[["some_failed"]]
}

# The spikes to analyse: a CSV spike table (one neuron when it has no
# neuron column and --neuron is not given) or, for a file ending in .nwb,
# the units and trials of an NWB file. A trials table given with
# --trials-table is read here. Returns the spike table, the names of its
# columns and the trials (NULL to leave them to the other options).
cli_read_input <- function(file, o) {
  unit_time <- o[["unit-time"]] %||% "ms"
  trials <- NULL
  if (!is.null(o[["trials-table"]])) {
    if (!is.null(o[["trials"]]) || !is.null(o[["trial-length"]]) || !is.null(o[["min-trial-length"]])) {
      stop("--trials-table sets the trials and their lengths: give no --trials, --trial-length or --min-trial-length", call. = FALSE)
    }
    trials <- cli_read_trials(o[["trials-table"]])
  }
  if (grepl("[.]nwb$", file, ignore.case = TRUE)) {
    if (!requireNamespace("hdf5r", quietly = TRUE)) {
      stop(sprintf("%s is an NWB file, which needs the R package hdf5r (install.packages(\"hdf5r\")); or read it in R with tessaly::read_nwb_units() and write its spike table and attr(, \"trials\") to CSV files",
                   file), call. = FALSE)
    }
    for (opt in c("time", "trial", "neuron", "sep", "dec")) {
      if (!is.null(o[[opt]])) stop(sprintf("--%s is for CSV input, not an NWB file", opt), call. = FALSE)
    }
    spikes <- read_nwb_units(file, unit_time = if (identical(unit_time, "s")) "s" else "ms")
    if (is.null(trials) && is.null(o[["trials"]]) && is.null(o[["trial-length"]])) trials <- attr(spikes, "trials")
    return(list(spikes = spikes, neuron = "neuron", time = "time", trial = "trial",
                trials = trials))
  }
  if (cli_is_hdf5(file)) {
    stop(sprintf("%s is an HDF5 file, not a CSV of spikes: name an NWB file with the extension .nwb, or read it in R with tessaly::read_nwb_units()", file),
         call. = FALSE)
  }
  time <- o[["time"]] %||% "time"
  trial <- o[["trial"]] %||% "trial"
  spikes <- read_spike_table(file, sep = o[["sep"]], dec = o[["dec"]], time = time, trial = trial,
                             unit_time = unit_time)
  neuron <- o[["neuron"]] %||% "neuron"
  if (!neuron %in% names(spikes)) {
    if (!is.null(o[["neuron"]])) {
      stop(sprintf("%s has no column \"%s\" (its columns: %s); give --neuron=COLUMN naming the neuron ids, or leave --neuron out for a file of one neuron",
                   file, neuron, paste(names(spikes), collapse = ", ")), call. = FALSE)
    }
    # a file of one neuron
    spikes[[neuron]] <- rep(1L, nrow(spikes))
  }
  list(spikes = spikes, neuron = neuron, time = time, trial = trial, trials = trials)
}

# Reads a trials table (trial, start, stop; optionally neuron and
# condition) from a CSV file.
cli_read_trials <- function(file) {
  if (!file.exists(file) || dir.exists(file)) stop(sprintf("--trials-table: no such file: %s", file), call. = FALSE)
  lines <- readLines(file, n = 1L, warn = FALSE)
  sep <- if (length(lines)) detect_sep(sub("^\ufeff", "", lines)) else NULL
  tab <- utils::read.table(file, header = TRUE, sep = sep %||% ",", stringsAsFactors = FALSE,
                           check.names = FALSE, strip.white = TRUE, fileEncoding = "UTF-8-BOM")
  names(tab) <- tolower(trimws(names(tab)))
  miss <- setdiff(c("trial", "start", "stop"), names(tab))
  if (length(miss)) {
    stop(sprintf("--trials-table: %s has no column(s) %s (its columns: %s); it needs trial, start and stop",
                 file, paste(miss, collapse = ", "), paste(names(tab), collapse = ", ")), call. = FALSE)
  }
  tab
}

# TRUE when the file starts with the HDF5 signature.
cli_is_hdf5 <- function(file) {
  head <- tryCatch(readBin(file, "raw", 8L), error = function(e) raw())
  identical(head, as.raw(c(0x89, 0x48, 0x44, 0x46, 0x0d, 0x0a, 0x1a, 0x0a)))
}

# The command-line options that stand for the R arguments named in the
# package's messages.
cli_arg_options <- c(trial_length = "--trial-length", trial_start = "--trial-start",
                     min_trial_length = "--min-trial-length", t_per_bin = "--t-per-bin",
                     unit_time = "--unit-time", max_lag = "--max-lag", n_boot = "--n-boot",
                     n_sims = "--n-sims", level = "--level", seed = "--seed",
                     checkpoint = "--checkpoint", metadata = "--metadata",
                     trials = "--trials (or --trials-table)", sep = "--sep", dec = "--dec",
                     time = "--time", trial = "--trial", neuron = "--neuron",
                     spikes = "SPIKES", file = "SPIKES")

# A message of the package with the R arguments it names (`trial_length`,
# trial_length = 2000) put as the command-line options that set them.
cli_message <- function(msg) {
  if (is.na(msg)) return(msg)
  for (arg in names(cli_arg_options)) {
    opt <- cli_arg_options[[arg]]
    msg <- gsub(sprintf("`%s`", arg), opt, msg, fixed = TRUE)
    if (startsWith(opt, "--")) {
      msg <- gsub(sprintf("\\b(give |with |set |use )%s = ", arg), sprintf("\\1%s=", sub(" .*", "", opt)), msg)
    }
  }
  # --unit-time "ms" and --unit-time="us" as typed on the command line
  gsub("(--[a-z-]+)[ =]\"([^\" ]*)\"", "\\1=\\2", msg)
}

# The group table of --by, written beside the neuron table (RESULTS.csv
# gives RESULTS_groups.csv). A batch without a neuron to compare writes no
# group table and says why; the neurons' table and the exit status stand.
cli_write_groups <- function(res, by, file, quiet) {
  by <- trimws(strsplit(by, ",", fixed = TRUE)[[1]])
  out <- sub("(\\.csv)?$", "_groups.csv", file, ignore.case = TRUE)
  groups <- tryCatch(as.data.frame(compare_timescales(res, by = by[nzchar(by)])),
                     error = function(e) e)
  if (inherits(groups, "error")) {
    message("tessaly: no group table: ", conditionMessage(groups))
    return(invisible(NULL))
  }
  cli_write_csv(groups, out)
  if (!quiet) message(sprintf("groups by %s in %s", paste(by, collapse = ", "), out))
  invisible(out)
}
