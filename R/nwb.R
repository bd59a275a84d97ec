# Reading spike tables from Neurodata Without Borders (NWB 2.x) files.
#
# An NWB file is an HDF5 file. Its `units` group is a table whose spike
# times are a ragged column: `spike_times` holds every unit's spikes one
# after another (in seconds) and `spike_times_index` the end of each unit's
# run. The `intervals/trials` group is a table of trials with `start_time`,
# `stop_time` (seconds, on the same clock) and any other trial columns.
# Only the HDF5 binding reads the file; everything after is plain R on
# vectors, so a file's problems are found and named before any analysis.

# The HDF5 binding is a suggested package: only this reader needs it.
need_hdf5r <- function(pkg = "hdf5r", call = sys.call(-1)) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop(structure(
      class = c("tessaly_missing_package", "error", "condition"),
      list(message = sprintf(paste0(
        "reading NWB files needs the R package %s, which is not installed. ",
        "Install it with install.packages(\"%s\") (it needs the HDF5 library: ",
        "libhdf5-dev on Debian and Ubuntu, hdf5 on macOS with Homebrew), ",
        "or on Debian and Ubuntu with apt-get install r-cran-%s."), pkg, pkg, pkg),
        call = call, package = pkg)))
  }
  invisible(TRUE)
}

# Whether `path` (a/b/c) exists below an HDF5 group; the binding's own test
# fails rather than answers when a parent is missing.
h5_has <- function(group, path) {
  for (part in strsplit(path, "/", fixed = TRUE)[[1]]) {
    if (!group$exists(part)) return(FALSE)
    group <- group[[part]]
  }
  TRUE
}

h5_attr <- function(obj, name) {
  if (name %in% hdf5r::h5attr_names(obj)) hdf5r::h5attr(obj, name) else NULL
}

# The plain columns of an NWB table (one value per row, numbers, text or
# logicals), by name; ragged columns, their indices, references and
# multi-dimensional columns are left out.
h5_table_columns <- function(group, n_rows, skip = character()) {
  names <- as.character(h5_attr(group, "colnames") %||% group$ls()$name)
  all_names <- group$ls()$name
  names <- setdiff(names[names %in% all_names], skip)
  ragged <- sub("_index$", "", grep("_index$", all_names, value = TRUE))
  names <- setdiff(names, c("id", ragged, grep("_index$", names, value = TRUE)))
  out <- list()
  for (name in names) {
    obj <- group[[name]]
    if (!inherits(obj, "H5D")) next
    if (length(obj$dims) != 1L || obj$dims != n_rows) next
    if (!inherits(obj$get_type(), c("H5T_STRING", "H5T_INTEGER", "H5T_FLOAT", "H5T_ENUM"))) next
    values <- tryCatch(obj$read(), error = function(e) NULL)
    if (is.factor(values)) values <- as.character(values)
    if (inherits(values, "integer64")) values <- as.double(values)
    if (is.atomic(values) && length(values) == n_rows) out[[name]] <- values
  }
  out
}

# Reads a whole numeric dataset (or the part `from`..`to`, 1-based) as doubles.
h5_numbers <- function(obj, from = NULL, to = NULL) {
  values <- if (is.null(from)) obj$read() else obj$read(args = list(from:to))
  as.double(values)
}

# Picks table rows with a one-sided formula evaluated on the table.
filter_rows <- function(filter, table, arg, call) {
  if (is.null(filter)) return(rep(TRUE, nrow(table)))
  if (!inherits(filter, "formula") || length(filter) != 2L) {
    abort_arg(arg, sprintf("must be a one-sided formula such as ~ quality == \"good\", not %s",
                           describe_value(filter)), call)
  }
  keep <- tryCatch(eval(filter[[2]], table, environment(filter)),
                   error = function(e) {
                     abort_arg(arg, sprintf("cannot be evaluated on the table (columns: %s): %s",
                                            paste(names(table), collapse = ", "),
                                            conditionMessage(e)), call)
                   })
  if (!is.logical(keep) || !(length(keep) %in% c(1L, nrow(table)))) {
    abort_arg(arg, sprintf("must give TRUE or FALSE for each row, not %s",
                           describe_value(keep)), call)
  }
  keep <- rep_len(keep, nrow(table))
  keep & !is.na(keep)
}

# A short list of ids for a message.
id_list <- function(ids, most = 10L) {
  ids <- format(ids, trim = TRUE, scientific = FALSE)
  if (length(ids) > most) paste(c(ids[seq_len(most)], sprintf("... (%d in all)", length(ids))), collapse = ", ")
  else paste(ids, collapse = ", ")
}

#' Read the spikes of an NWB file as a spike table
#'
#' Reads the sorted units and the trials of a Neurodata Without Borders
#' (NWB 2.x) file into the spike table that [analyse_neurons()] and
#' [neuron_from_spikes()] take: one row per spike with the neuron's id, the
#' trial number and the spike's time within the trial, plus the units'
#' metadata. Reading needs the suggested package hdf5r.
#'
#' Spike times are taken from the `units` table (`spike_times`, with
#' `spike_times_index` giving each unit's spikes) and the trials from
#' `intervals/trials`; both are in seconds on the session's clock. Each
#' selected trial contributes a window: from its `start_time` up to (not
#' including) its `stop_time`, or, with `window`, from `window[1]` to
#' `window[2]` around the trial's `event` time. A spike in a window becomes a
#' row with its time measured from the trial's event (from `start_time` when
#' `event` is NULL), converted to `unit_time`; a spike in two overlapping
#' windows appears in both trials. Spikes outside every selected window are
#' left out: a message gives their count, and the attribute `n_outside` of
#' the result the count per unit.
#'
#' Trials are numbered from 1 in the order of the trials table, counting
#' only the selected trials. With `conditions`, each combination of the
#' condition columns' values is a neuron of its own: the `neuron` id is the
#' unit id and the condition values joined by "/", the condition values are
#' columns of the result, and trials are numbered from 1 within each
#' combination; [analyse_neurons()] then gives one row per unit and
#' condition.
#'
#' Problems in the file are named. A file that is not HDF5, or has no units
#' table, no spike times or no trials table, is an error; so is a spike
#' index that runs backwards or past the end of the spike times (the message
#' names the unit). Units without spikes, NaN spike times, and trials whose
#' event or bounds are missing are left out with a warning naming the units
#' or trials.
#'
#' Unit metadata are the units table's columns with one number, text or
#' logical per unit (ragged and multi-dimensional columns such as waveforms
#' are not read); a column named like a column of the result (`neuron`,
#' `trial`, `time`, `unit` or a condition) or like a result column of
#' [analyse_neurons()] (such as `n_spikes` or `rate`) gets the prefix
#' "unit_". Columns named `recording`, `type`, `genotype`, `sex`, `hemi`,
#' `region` or `age` are stored in the neurons' records. Several
#' files can be stacked with [rbind()] once their neuron ids are made
#' distinct (for example by pasting a session name in front).
#'
#' @param file Path of the NWB file.
#' @param units Ids of the units to read (the units table's `id` column);
#'   NULL reads every unit.
#' @param unit_filter NULL, or a one-sided formula evaluated on the unit
#'   metadata (with the unit id as `unit`) that picks units, such as
#'   `~ quality == "good" & location == "CA1"`.
#' @param trial_filter NULL, or a one-sided formula evaluated on the trials
#'   table that picks trials, such as `~ correct == 1`.
#' @param event Name of a column of the trials table holding an event time
#'   per trial (seconds), the zero of each trial's spike times; NULL takes
#'   `start_time`.
#' @param window NULL, or two numbers in `unit_time`: the start and end of
#'   each trial's window relative to its event (for example `c(-500, 1000)`
#'   for half a second before to a second after). NULL takes each trial's
#'   own `start_time` and `stop_time`.
#' @param conditions NULL, or names of columns of the trials table whose
#'   combinations are analysed as separate neurons.
#' @param unit_time Unit of the returned times and of `window`: "ms" or "us".
#' @return A data frame with columns `neuron` (the unit id, or the unit id
#'   and condition values joined by "/"), `trial` (whole numbers from 1),
#'   `time` (in `unit_time` from the trial's event), `unit` (the unit id),
#'   the unit metadata columns, and the `conditions` columns, sorted by
#'   neuron, trial and time. Its attribute `n_outside` is a vector of the
#'   number of spikes left out per unit, named by unit id.
#' @seealso [analyse_neurons()] for the analysis of the table.
#' @examples
#' \dontrun{
#' spikes <- read_nwb_units("session.nwb", unit_filter = ~ quality == "good")
#' res <- analyse_neurons(spikes, t_per_bin = 5, seed = 1)
#' res[res$usable, c("neuron", "quality", "tau", "tau_lower", "tau_upper")]
#'
#' # half a second before to a second after each stimulus, by stimulus
#' by_stim <- read_nwb_units("session.nwb", event = "stim_on_time",
#'                           window = c(-500, 1000), conditions = "stimulus")
#' }
#' @export
read_nwb_units <- function(file, units = NULL, unit_filter = NULL,
                           trial_filter = NULL, event = NULL, window = NULL,
                           conditions = NULL, unit_time = "ms") {
  call <- sys.call()
  need_hdf5r(call = call)
  file <- check_string(file, "file", allow_empty = FALSE, call = call)
  if (!file.exists(file) || dir.exists(file)) {
    abort_arg("file", sprintf("names no file: \"%s\"", file), call)
  }
  if (!isTRUE(suppressWarnings(hdf5r::is.h5file(file)))) {
    abort_arg("file", sprintf("is not an HDF5 file (NWB 2.x files are HDF5 files): \"%s\"", file), call)
  }
  unit_time <- check_choice(unit_time, "unit_time", c("ms", "us"), call = call)
  scale <- c(ms = 1e3, us = 1e6)[[unit_time]]
  # Times are kept to the nanosecond: finer than any recording's sampling,
  # coarse enough to undo the rounding of seconds on the session's clock, so
  # a spike written at 12.5 ms into a trial is read back as 12.5, not as
  # 12.4999999 (which would fall into the time unit before).
  digits <- c(ms = 6, us = 3)[[unit_time]]
  if (!is.null(window)) {
    if (!is.numeric(window) || length(window) != 2L || !all(is.finite(window)) ||
        window[1] >= window[2]) {
      abort_arg("window", sprintf("must be two finite numbers, start before end (in %s), not %s",
                                  unit_time, describe_value(window)), call)
    }
  }
  if (!is.null(event)) event <- check_string(event, "event", allow_empty = FALSE, call = call)
  if (!is.null(conditions) && (!is.character(conditions) || !length(conditions) || anyNA(conditions))) {
    abort_arg("conditions", sprintf("must be names of columns of the trials table, not %s",
                                    describe_value(conditions)), call)
  }

  h5 <- tryCatch(hdf5r::H5File$new(file, mode = "r"), error = function(e) {
    abort_arg("file", sprintf("cannot be opened as an HDF5 file: %s", conditionMessage(e)), call)
  })
  on.exit(h5$close_all(), add = TRUE)

  # Units, their spike index and metadata.
  if (!h5_has(h5, "units")) {
    abort_arg("file", "has no units table (group \"units\"); it holds no sorted spikes", call)
  }
  ug <- h5[["units"]]
  for (ds in c("spike_times", "spike_times_index")) {
    if (!h5_has(ug, ds)) {
      abort_arg("file", sprintf("has a units table without \"%s\"", ds), call)
    }
  }
  ends <- h5_numbers(ug[["spike_times_index"]])
  n_units <- length(ends)
  if (!n_units) abort_arg("file", "has a units table without units", call)
  n_times <- ug[["spike_times"]]$dims
  ids <- if (h5_has(ug, "id")) h5_numbers(ug[["id"]]) else seq_len(n_units) - 1
  if (length(ids) != n_units) {
    abort_arg("file", sprintf("has a units table with %d ids but %d entries in spike_times_index",
                              length(ids), n_units), call)
  }
  starts <- c(0, ends[-n_units])
  bad <- which(!is.finite(ends) | ends != trunc(ends) | ends < 0 | ends > n_times)
  if (length(bad)) {
    abort_arg("file", sprintf("has a spike index out of range at unit %s: its spikes end at %s, but spike_times holds %d",
                              format(ids[bad[1]]), format(ends[bad[1]]), n_times), call)
  }
  bad <- which(ends < starts)
  if (length(bad)) {
    abort_arg("file", sprintf("has a spike index out of order at unit %s: its spikes end at %s, before the %s where they start (the end of the unit before it)",
                              format(ids[bad[1]]), format(ends[bad[1]]), format(starts[bad[1]])), call)
  }
  if (all(ids == trunc(ids)) && all(abs(ids) <= .Machine$integer.max)) ids <- as.integer(ids)
  # Metadata named like a column of this table or of the batch analysis's
  # result (files often carry a unit's own `n_spikes` or `rate`) get a
  # prefix, so that the table goes into analyse_neurons() as it is.
  unit_cols <- h5_table_columns(ug, n_units, skip = "spike_times")
  reserved <- c("neuron", "trial", "time", "unit", conditions,
                setdiff(result_columns(), identity_fields))
  clash <- names(unit_cols) %in% reserved
  names(unit_cols)[clash] <- paste0("unit_", names(unit_cols)[clash])
  meta <- as.data.frame(c(list(unit = ids), unit_cols), stringsAsFactors = FALSE,
                        optional = TRUE)

  keep <- rep(TRUE, n_units)
  if (!is.null(units)) {
    if (!is.numeric(units) || !length(units) || anyNA(units)) {
      abort_arg("units", sprintf("must be unit ids (numbers), not %s", describe_value(units)), call)
    }
    missing <- setdiff(units, ids)
    if (length(missing)) {
      abort_arg("units", sprintf("names units that are not in the file: %s", id_list(missing)), call)
    }
    keep <- ids %in% units
  }
  keep <- keep & filter_rows(unit_filter, meta, "unit_filter", call)
  if (!any(keep)) abort_arg("unit_filter", "leaves no unit to read", call)

  # Trials and their windows.
  if (!h5_has(h5, "intervals/trials")) {
    abort_arg("file", "has no trials table (group \"intervals/trials\"); spikes are analysed trial by trial", call)
  }
  tg <- h5[["intervals/trials"]]
  for (ds in c("start_time", "stop_time")) {
    if (!h5_has(tg, ds)) abort_arg("file", sprintf("has a trials table without \"%s\"", ds), call)
  }
  n_trials <- tg[["start_time"]]$dims
  trials <- as.data.frame(h5_table_columns(tg, n_trials), stringsAsFactors = FALSE,
                          optional = TRUE)
  if (!nrow(trials)) trials <- data.frame(row.names = seq_len(n_trials))
  trials$start_time <- h5_numbers(tg[["start_time"]])
  trials$stop_time <- h5_numbers(tg[["stop_time"]])
  trial_ids <- if (h5_has(tg, "id")) h5_numbers(tg[["id"]]) else seq_len(n_trials) - 1
  event_col <- event %||% "start_time"
  for (col in c(event_col, conditions)) {
    if (!col %in% names(trials)) {
      arg <- if (col %in% conditions) "conditions" else "event"
      abort_arg(arg, sprintf("names no column of the trials table: \"%s\" (columns: %s)",
                             col, paste(names(trials), collapse = ", ")), call)
    }
  }
  if (!is.numeric(trials[[event_col]])) {
    abort_arg("event", sprintf("names a column that holds no times: \"%s\"", event_col), call)
  }
  at <- trials[[event_col]]
  lo <- if (is.null(window)) trials$start_time else at + window[1] / scale
  hi <- if (is.null(window)) trials$stop_time else at + window[2] / scale
  use <- filter_rows(trial_filter, trials, "trial_filter", call)
  broken <- use & !(is.finite(at) & is.finite(lo) & is.finite(hi) & hi > lo)
  if (any(broken)) {
    warning(sprintf("trials without a time for \"%s\" or a window of positive length were left out: ids %s",
                    event_col, id_list(trial_ids[broken])), call. = FALSE)
    use <- use & !broken
  }
  if (!any(use)) abort_arg("trial_filter", "leaves no trial to read", call)
  trial_rows <- which(use)
  cond_key <- if (length(conditions)) {
    do.call(paste, c(lapply(conditions, function(col) as.character(trials[[col]][trial_rows])), sep = "/"))
  } else {
    rep("", length(trial_rows))
  }
  trial_no <- stats::ave(seq_along(trial_rows), cond_key, FUN = seq_along)
  windows <- data.frame(row = trial_rows, lo = lo[trial_rows], hi = hi[trial_rows],
                        at = at[trial_rows], no = trial_no, key = cond_key)

  # Spikes of the selected units, read in one piece from the first to the
  # last of them.
  sel <- which(keep)
  first <- min(starts[sel]) + 1
  last <- max(ends[sel])
  all_times <- if (last >= first) h5_numbers(ug[["spike_times"]], first, last) else numeric()
  per_unit <- lapply(sel, function(u) {
    if (ends[u] > starts[u]) all_times[(starts[u] + 2 - first):(ends[u] + 1 - first)] else numeric()
  })

  n_nan <- vapply(per_unit, function(s) sum(is.na(s)), numeric(1))
  if (any(n_nan > 0)) {
    warning(sprintf("NaN spike times were left out: %s",
                    paste(sprintf("unit %s (%d)", format(ids[sel][n_nan > 0]), n_nan[n_nan > 0]),
                          collapse = ", ")), call. = FALSE)
  }
  n_valid <- lengths(per_unit) - n_nan

  n_outside <- numeric(length(sel))
  n_inside <- numeric(length(sel))
  rows <- vector("list", length(sel))
  for (i in seq_along(sel)) {
    s <- sort(per_unit[[i]])  # drops NaN
    if (!length(s)) next
    from <- findInterval(windows$lo, s, left.open = TRUE) + 1L  # first spike >= lo
    to <- findInterval(windows$hi, s, left.open = TRUE)         # last spike < hi
    count <- pmax(to - from + 1L, 0L)
    idx <- sequence(count, from)
    inside <- logical(length(s))
    inside[idx] <- TRUE
    n_outside[i] <- sum(!inside)
    n_inside[i] <- length(idx)
    w <- rep(seq_len(nrow(windows)), count)
    rows[[i]] <- data.frame(u = rep(i, length(idx)), w = w,
                            time = round((s[idx] - windows$at[w]) * scale, digits))
  }
  names(n_outside) <- format(ids[sel], trim = TRUE, scientific = FALSE)
  if (any(n_valid == 0)) {
    warning(sprintf("units without spikes were left out: %s", id_list(ids[sel][n_valid == 0])),
            call. = FALSE)
  }
  if (any(n_valid > 0 & n_inside == 0)) {
    warning(sprintf("units without spikes inside the trial windows were left out: %s",
                    id_list(ids[sel][n_valid > 0 & n_inside == 0])), call. = FALSE)
  }
  message(sprintf("%s of %s spikes lie outside every trial window and were left out",
                  format(sum(n_outside), big.mark = ","), format(sum(n_valid), big.mark = ",")))
  spikes <- do.call(rbind, rows)
  if (is.null(spikes) || !nrow(spikes)) {
    abort_arg("file", "holds no spikes inside the trial windows of the selected units and trials", call)
  }

  unit_meta <- meta[sel[spikes$u], , drop = FALSE]
  unit_id <- ids[sel][spikes$u]
  neuron <- if (length(conditions)) {
    paste(format(unit_id, trim = TRUE, scientific = FALSE), windows$key[spikes$w], sep = "/")
  } else {
    unit_id
  }
  out <- data.frame(neuron = neuron, trial = as.integer(windows$no[spikes$w]),
                    time = spikes$time, stringsAsFactors = FALSE)
  out <- cbind(out, unit_meta)
  for (col in conditions) out[[col]] <- trials[[col]][windows$row[spikes$w]]
  out <- out[order(unit_id, windows$key[spikes$w], out$trial, out$time), , drop = FALSE]
  rownames(out) <- NULL
  attr(out, "n_outside") <- n_outside
  out
}
