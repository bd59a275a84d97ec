# Writes small NWB 2.x files for the tests: the groups, datasets and
# attributes that files written by the NWB tools carry (neurodata types and
# their namespaces, object ids, column names, ragged columns as a VectorData
# with a VectorIndex that points at it), with only the data a test needs.
# Laid out as the NWB schema wants: single attributes and texts as HDF5
# scalars, text as variable-length UTF-8 strings.

# Variable-length UTF-8 text.
nwb_utf8 <- function() {
  t <- hdf5r::H5T_STRING$new(type = "c", size = Inf)
  t$set_cset(hdf5r::h5const$H5T_CSET_UTF8)
  t
}

# A scalar attribute (text as UTF-8; an object reference as it is), or an
# array attribute of several texts.
nwb_attr <- function(obj, name, value) {
  if (name %in% hdf5r::h5attr_names(obj)) obj$attr_delete(name)
  if (is.character(value)) {
    space <- if (length(value) == 1L) hdf5r::H5S$new("scalar") else hdf5r::H5S$new(dims = length(value))
    obj$create_attr(name, robj = value, dtype = nwb_utf8(), space = space)
  } else {
    obj$create_attr(name, robj = value, space = hdf5r::H5S$new("scalar"))
  }
  invisible(obj)
}

# A scalar text dataset.
nwb_text <- function(group, name, value) {
  group$create_dataset(name, value, dtype = nwb_utf8(), space = hdf5r::H5S$new("scalar"),
                       chunk_dims = NULL)
}

nwb_object_id <- function() {
  hex <- function(n) paste(sample(c(0:9, letters[1:6]), n, replace = TRUE), collapse = "")
  paste(hex(8), hex(4), paste0("4", hex(3)), paste0("a", hex(3)), hex(12), sep = "-")
}

nwb_attrs <- function(obj, type, namespace, description = NULL) {
  nwb_attr(obj, "neurodata_type", type)
  nwb_attr(obj, "namespace", namespace)
  nwb_attr(obj, "object_id", nwb_object_id())
  if (!is.null(description)) nwb_attr(obj, "description", description)
  invisible(obj)
}

nwb_dataset <- function(group, name, values, type = "VectorData",
                        namespace = "hdmf-common", dtype = NULL) {
  # small datasets are stored whole (the binding's default chunks and
  # compresses every dataset, which costs kilobytes each)
  chunks <- if (length(values) < 4096) NULL else "auto"
  if (is.null(dtype) && is.character(values)) dtype <- nwb_utf8()
  if (is.null(dtype)) {
    group$create_dataset(name, values, chunk_dims = chunks)
  } else {
    group$create_dataset(name, values, dtype = dtype, chunk_dims = chunks)
  }
  d <- group[[name]]
  if (!is.null(type)) {
    nwb_attrs(d, type, namespace, if (type == "ElementIdentifiers") NULL else name)
  }
  d
}

# A DynamicTable: `columns` is a named list; an element that is a list is a
# ragged column (stored as the concatenated values plus an index of ends;
# elements that are two-column matrices, such as observation intervals, are
# stored as rows of two). `index` replaces the ends of the first ragged
# column, to make broken files.
nwb_table <- function(file, path, type, namespace, columns, ids = NULL,
                      description = "", index = NULL) {
  group <- file$create_group(path)
  nwb_attrs(group, type, namespace, description)
  nwb_attr(group, "colnames", names(columns))
  n <- length(columns[[1]])
  nwb_dataset(group, "id", as.integer(if (is.null(ids)) seq_len(n) - 1L else ids),
              type = "ElementIdentifiers", dtype = hdf5r::h5types$H5T_NATIVE_INT64)
  for (name in names(columns)) {
    values <- columns[[name]]
    if (is.list(values)) {
      rows <- vapply(values, function(v) if (is.matrix(v)) nrow(v) else length(v), 0)
      ends <- if (is.null(index)) cumsum(rows) else index
      flat <- if (is.matrix(values[[1]])) {
        # rows of two: the binding writes an R matrix 2 x n as n rows of two
        matrix(as.double(unlist(lapply(values, t))), nrow = 2L)
      } else as.double(unlist(values))
      nwb_dataset(group, name, flat)
      ix <- nwb_dataset(group, paste0(name, "_index"), ends, type = "VectorIndex",
                        dtype = hdf5r::h5types$H5T_NATIVE_UINT64)
      nwb_attr(ix, "target", file$create_reference(paste0(path, "/", name)))
      index <- NULL
    } else {
      nwb_dataset(group, name, values)
    }
  }
  group
}

# An NWB file with a units table (`spike_times`: a list of spike times in
# seconds, one element per unit; `unit_columns`: a data frame of unit
# metadata; `obs_intervals`: a list of two-column matrices of start and stop
# times, one per unit) at `units_path`, and intervals tables (`trials` at
# intervals/trials and the named data frames of `intervals`, each with
# `start_time`, `stop_time` and other columns, in seconds). NULL leaves a
# table out. `edit`, a function of the open file, changes it before it is
# closed (to break it).
write_nwb <- function(path, spike_times, unit_ids = NULL, unit_columns = NULL,
                      trials = NULL, index = NULL, units_path = "units",
                      obs_intervals = NULL, intervals = list(), edit = NULL) {
  file <- hdf5r::H5File$new(path, mode = "w")
  on.exit(file$close_all())
  nwb_attrs(file, "NWBFile", "core")
  nwb_attr(file, "nwb_version", "2.6.0")
  text <- c(identifier = "tessaly-test-session",
            session_description = "spikes written by the tessaly tests",
            session_start_time = "2024-01-01T12:00:00+00:00",
            timestamps_reference_time = "2024-01-01T12:00:00+00:00")
  for (name in names(text)) nwb_text(file, name, text[[name]])
  # (the schema's one array of dates)
  file$create_dataset("file_create_date", "2024-01-01T12:00:00+00:00", dtype = nwb_utf8(),
                      chunk_dims = NULL)
  for (g in c("acquisition", "analysis", "general", "processing", "stimulus",
              "stimulus/presentation", "stimulus/templates")) {
    file$create_group(g)
  }
  if (!is.null(spike_times)) {
    if (dirname(units_path) != ".") {
      module <- file$create_group(dirname(units_path))
      nwb_attrs(module, "ProcessingModule", "core", "sorted units")
    }
    columns <- c(list(spike_times = spike_times), as.list(unit_columns))
    if (!is.null(obs_intervals)) columns$obs_intervals <- obs_intervals
    nwb_table(file, units_path, "Units", "core", columns, ids = unit_ids,
              description = "units of the test session", index = index)
  }
  if (!is.null(trials)) intervals <- c(list(trials = trials), intervals)
  if (length(intervals)) file$create_group("intervals")
  for (name in names(intervals)) {
    nwb_table(file, paste0("intervals/", name), "TimeIntervals", "core", as.list(intervals[[name]]),
              description = paste(name, "of the test session"))
  }
  if (!is.null(edit)) edit(file)
  invisible(path)
}

# The NWB file of a spike table (`neuron`, `trial`, `time` in ms from the
# start of each trial, plus one-value-per-neuron metadata columns): trial k
# runs from `starts[k]` for `length_ms` (one length, or one per trial), in
# seconds on the session's clock. `...` goes to write_nwb() (such as
# `obs_intervals`, one per neuron in the order of their ids).
nwb_from_spikes <- function(path, spikes, starts, length_ms, trial_columns = NULL, ...) {
  ids <- sort(unique(spikes$neuron))
  times <- lapply(ids, function(id) {
    s <- spikes[spikes$neuron == id, ]
    sort(starts[s$trial] + s$time / 1000)
  })
  meta_cols <- setdiff(names(spikes), c("neuron", "trial", "time"))
  meta <- spikes[match(ids, spikes$neuron), meta_cols, drop = FALSE]
  trials <- data.frame(start_time = starts, stop_time = starts + length_ms / 1000)
  if (!is.null(trial_columns)) trials <- cbind(trials, trial_columns)
  write_nwb(path, times, unit_ids = ids, unit_columns = meta, trials = trials, ...)
}

# Two units (ids 5 and 8) and three trials with a cue and a condition, small
# enough to work out every row by hand.
hand_file <- function(path = tempfile(fileext = ".nwb"), index = NULL,
                      spike_times = list(c(0.95, 1.05, 1.10, 1.55, 2.02, 2.30, 3.5),
                                         c(1.2, 2.2)),
                      trials = hand_trials(), unit_ids = c(5L, 8L), ...) {
  write_nwb(path, spike_times, unit_ids = unit_ids,
            unit_columns = data.frame(quality = c("good", "noise")[seq_along(unit_ids)],
                                      location = c("CA1", "CA3")[seq_along(unit_ids)]),
            trials = trials, index = index, ...)
}

hand_trials <- function() {
  data.frame(start_time = c(1, 2, 3), stop_time = c(1.5, 2.5, 3.5),
             cue = c(1.1, 2.1, 3.1), correct = c(1, 0, 1), stim = c("a", "b", "a"))
}

read_quietly <- function(...) suppressMessages(read_nwb_units(...))

# Replaces a dataset of an open file by `values` (or by what `make` writes).
replace_dataset <- function(file, path, values = NULL, make = NULL) {
  file$link_delete(path)
  if (is.null(make)) file[[path]] <- values else make(file)
}

# A copy of `path` whose bytes from `from` to `to` (fractions of its size)
# are overwritten, or which is cut at `from` when `to` is NULL.
damaged_copy <- function(path, from, to = NULL) {
  bytes <- readBin(path, "raw", file.size(path))
  n <- length(bytes)
  if (is.null(to)) {
    bytes <- bytes[seq_len(floor(n * from))]
  } else {
    bytes[floor(n * from):floor(n * to)] <- as.raw(0x55)
  }
  out <- tempfile(fileext = ".nwb")
  writeBin(bytes, out)
  out
}
