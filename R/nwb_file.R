# The NWB file as the reader sees it (see R/nwb.R for the reader's steps):
# the HDF5 binding's access with every failure turned into one sentence
# about the file, the file's tables found by their neurodata_type, and the
# units table (spike times, their ragged index, observed intervals and the
# units' metadata) read and checked.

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

# ---- HDF5 access: every failure becomes one sentence about the file -------

nwb_error <- function(problem, call) abort_arg("file", problem, call)

# The HDF5 binding reports a failure with the library's whole error stack;
# the reader keeps its deepest cause ("file has been truncated", "read
# failed") and names the object it was reading.
h5_cause <- function(e) {
  msg <- conditionMessage(e)
  minor <- regmatches(msg, gregexpr("minor: [^\n]*", msg))[[1]]
  cause <- if (length(minor)) sub("minor: ", "", minor[length(minor)]) else strsplit(msg, "\n")[[1]][1]
  tolower(trimws(cause))
}

h5_try <- function(expr, what, call) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "tessaly_bad_argument")) stop(e)
    nwb_error(sprintf("has %s that cannot be read (%s); the file may be damaged or truncated",
                      what, h5_cause(e)), call)
  })
}

h5_attr <- function(obj, name) {
  if (name %in% hdf5r::h5attr_names(obj)) hdf5r::h5attr(obj, name) else NULL
}

# Names of a group's links, without resolving them (listing that resolves
# them fails on a link that leads nowhere).
h5_names <- function(group) {
  n <- group$group_info()$nlinks
  vapply(seq_len(n) - 1, function(i) group$link_name_by_idx(i, "."), "")
}

h5_link_type <- function(group, name) sub("^H5L_TYPE_", "", as.character(group$link_info(name)$type))

# The object at `path` ("a/b/c" below `h5`), or NULL when a part is missing.
# Links to other files are refused and soft links that lead nowhere (a loop,
# a missing target) are named, rather than followed into the binding's error.
h5_get <- function(h5, path, call) {
  obj <- h5
  parts <- strsplit(sub("^/+", "", path), "/", fixed = TRUE)[[1]]
  for (i in seq_along(parts)) {
    here <- paste(parts[seq_len(i)], collapse = "/")
    if (!inherits(obj, c("H5Group", "H5File"))) {
      nwb_error(sprintf("has a dataset \"%s\" where a group was expected", dirname(here)), call)
    }
    if (!h5_try(obj$exists(parts[i]), sprintf("a link \"%s\"", here), call)) return(NULL)
    kind <- h5_link_type(obj, parts[i])
    if (kind == "EXTERNAL") {
      to <- obj$link_value(parts[i])
      nwb_error(sprintf("has \"%s\" as a link to another file (\"%s\", object \"%s\"); objects in other files are not read",
                        here, to$file_name, to$obj_name), call)
    }
    nxt <- tryCatch(obj[[parts[i]]], error = function(e) NULL)
    if (is.null(nxt) && kind == "SOFT") {
      nwb_error(sprintf("has \"%s\" as a link to \"%s\", which leads to no object (a loop of links or a missing target)",
                        here, obj$link_value(parts[i])), call)
    }
    obj <- nxt %||% h5_try(obj[[parts[i]]], sprintf("an object \"%s\"", here), call)
  }
  obj
}

nwb_open <- function(file, call) {
  if (!file.exists(file) || dir.exists(file)) {
    abort_arg("file", sprintf("names no file: \"%s\"", file), call)
  }
  if (!isTRUE(suppressWarnings(hdf5r::is.h5file(file)))) {
    abort_arg("file", sprintf("is not an HDF5 file (NWB 2.x files are HDF5 files): \"%s\"", file), call)
  }
  tryCatch(hdf5r::H5File$new(file, mode = "r"), error = function(e) {
    nwb_error(sprintf("cannot be opened (%s); the file may be damaged or truncated: \"%s\"",
                      h5_cause(e), file), call)
  })
}

# Every group reached from the root by hard links, with its neurodata_type
# (or ""). Tables are not entered (their members are columns), and a group
# reached twice (a hard link back up the tree) is entered once.
nwb_tables <- function(h5, call) {
  paths <- character()
  types <- character()
  seen <- character()
  todo <- list(list(group = h5, path = ""))
  while (length(todo)) {
    item <- todo[[1]]
    todo <- todo[-1]
    for (name in h5_names(item$group)) {
      if (h5_link_type(item$group, name) != "HARD") next
      info <- item$group$obj_info_by_name(name)
      if (as.character(info$type) != "H5O_TYPE_GROUP") next
      key <- paste(info$fileno, info$addr)
      if (key %in% seen) next
      seen <- c(seen, key)
      path <- if (nzchar(item$path)) paste0(item$path, "/", name) else name
      child <- item$group[[name]]
      type <- as.character(h5_attr(child, "neurodata_type") %||% "")[1]
      paths <- c(paths, path)
      types <- c(types, type)
      if (!type %in% c("Units", "TimeIntervals", "DynamicTable")) {
        todo <- c(todo, list(list(group = child, path = path)))
      }
    }
  }
  data.frame(path = paths, type = types, stringsAsFactors = FALSE)
}

# The path of the table of `type` to read: the one named by `want` (a path,
# or a name that ends one path), or the only one of the file.
pick_table <- function(h5, tables, type, want, arg, what, call, parent = NULL) {
  found <- sort(tables$path[tables$type == type])
  listing <- if (length(found)) paste0("\"", found, "\"", collapse = ", ") else "none"
  if (!is.null(want)) {
    want <- sub("^/+", "", check_string(want, arg, allow_empty = FALSE, call = call))
    obj <- h5_get(h5, want, call)
    if (inherits(obj, "H5Group")) return(want)
    if (!is.null(parent) && !grepl("/", want, fixed = TRUE) &&
        inherits(h5_get(h5, file.path(parent, want), call), "H5Group")) {
      return(file.path(parent, want))
    }
    hit <- found[basename(found) == want]
    if (length(hit) == 1L) return(hit)
    if (length(hit) > 1L) {
      abort_arg(arg, sprintf("names several %ss of the file: %s; give the path of one",
                             what, paste0("\"", hit, "\"", collapse = ", ")), call)
    }
    if (!is.null(obj)) {
      nwb_error(sprintf("has a dataset \"%s\" where a %s (a group) was expected", want, what), call)
    }
    abort_arg(arg, sprintf("names no %s of the file: \"%s\" (the file's %ss: %s)",
                           what, want, what, listing), call)
  }
  if (length(found) == 1L) return(found)
  if (length(found) > 1L) {
    abort_arg(arg, sprintf("must name one of the file's %ss: %s", what, listing), call)
  }
  NULL
}

# ---- the units table ---------------------------------------------------------

# The units table's path: the one named, the only one of the file, or the
# group at the conventional place even without its neurodata_type.
nwb_units_path <- function(h5, tables, want, call) {
  path <- pick_table(h5, tables, "Units", want, "units_table", "units table", call)
  if (!is.null(path)) return(path)
  obj <- h5_get(h5, "units", call)
  if (inherits(obj, "H5Group")) return("units")
  if (!is.null(obj)) {
    nwb_error("has a dataset \"units\" where the units table (a group) belongs; it holds no sorted spikes", call)
  }
  nwb_error(paste0("has no units table (no group of neurodata_type \"Units\", at \"units\" or in a ",
                   "processing module); it holds no sorted spikes"), call)
}

# A dataset of a table, or NULL when an optional one is missing.
table_dataset <- function(h5, table, name, call, required = TRUE) {
  where <- paste0(table, "/", name)
  obj <- h5_get(h5, where, call)
  if (is.null(obj)) {
    if (required) nwb_error(sprintf("has a table \"%s\" without \"%s\"", table, name), call)
    return(NULL)
  }
  if (!inherits(obj, "H5D")) nwb_error(sprintf("has a group \"%s\" where a dataset was expected", where), call)
  obj
}

# Checks that a dataset holds numbers, one per row (`pairs`: two per row, as
# in obs_intervals), and reads it as doubles. Dimensions are named in the
# file's own order (rows first).
read_numbers <- function(ds, where, call, whole = FALSE, pairs = FALSE, from = NULL, to = NULL,
                         read = TRUE) {
  cls <- as.character(h5_try(ds$get_type()$get_class(), sprintf("a dataset \"%s\"", where), call))
  dims <- ds$dims
  if (length(dims) != 1L + pairs || (pairs && dims[1] != 2)) {
    nwb_error(sprintf("has a dataset \"%s\" of %d dimension%s (%s); it must hold %s",
                      where, length(dims), if (length(dims) == 1L) "" else "s",
                      paste(rev(dims), collapse = " x "),
                      if (pairs) "two numbers (start, stop) per row" else "one number per row"), call)
  }
  if (!cls %in% c("H5T_INTEGER", "H5T_FLOAT")) {
    held <- switch(cls, H5T_STRING = "text", H5T_COMPOUND = "compound values (records of several fields)",
                   H5T_ENUM = "logical or enumerated values",
                   H5T_REFERENCE = if (grepl("_index$", where)) {
                     "references to regions of the column it indexes (the layout of early NWB 2.0 writers) instead of the row where each entry ends"
                   } else "references",
                   sprintf("values of HDF5 class %s", sub("^H5T_", "", cls)))
    nwb_error(sprintf("has a dataset \"%s\" that holds %s, not %s", where, held,
                      if (whole) "whole numbers" else "numbers"), call)
  }
  if (!read) return(invisible(NULL))
  values <- h5_try(if (is.null(from)) ds$read() else ds$read(args = list(from:to)),
                   sprintf("a dataset \"%s\"", where), call)
  values <- as.double(values)
  if (whole && any(values != trunc(values), na.rm = TRUE)) {
    nwb_error(sprintf("has a dataset \"%s\" that holds fractions, not whole numbers", where), call)
  }
  values
}

# The ends of a ragged column's runs, one per unit, must rise within the
# column's length.
check_ragged_index <- function(ends, n_values, ids, where, column, call) {
  starts <- c(0, ends[-length(ends)])
  bad <- which(!is.finite(ends) | ends < 0 | ends > n_values)
  if (length(bad)) {
    nwb_error(sprintf("has an index \"%s\" out of range at unit %s: its run ends at %s, but \"%s\" holds %d",
                      where, format(ids[bad[1]]), format(ends[bad[1]]), column, n_values), call)
  }
  bad <- which(ends < starts)
  if (length(bad)) {
    nwb_error(sprintf("has an index \"%s\" out of order at unit %s: its run ends at %s, before the %s where it starts (the end of the unit before it)",
                      where, format(ids[bad[1]]), format(ends[bad[1]]), format(starts[bad[1]])), call)
  }
  starts
}

# Each unit's observation intervals, as one interval per row with the
# unit's position; NULL when the table has none (every unit observed
# throughout).
nwb_obs_intervals <- function(h5, path, ids, call) {
  ds <- table_dataset(h5, path, "obs_intervals", call, required = FALSE)
  if (is.null(ds)) return(NULL)
  where <- paste0(path, "/obs_intervals")
  values <- matrix(read_numbers(ds, where, call, pairs = TRUE), nrow = 2L)
  index <- table_dataset(h5, path, "obs_intervals_index", call)
  ends <- read_numbers(index, paste0(where, "_index"), call, whole = TRUE)
  if (length(ends) != length(ids)) {
    nwb_error(sprintf("has %d entries in \"%s_index\" for %d units", length(ends), where, length(ids)), call)
  }
  check_ragged_index(ends, ncol(values), ids, paste0(where, "_index"), where, call)
  unit <- rep.int(seq_along(ids), diff(c(0, ends)))
  bad <- which(!is.finite(values[1, ]) | !is.finite(values[2, ]) | values[2, ] < values[1, ])
  if (length(bad)) {
    nwb_error(sprintf("has an observation interval of unit %s in \"%s\" from %s to %s s: it must be two finite times, the start not after the stop",
                      format(ids[unit[bad[1]]]), where, format(values[1, bad[1]]), format(values[2, bad[1]])), call)
  }
  list(unit = unit, start = values[1, ], stop = values[2, ])
}

# The plain columns of an NWB table (one value per row, numbers, text or
# logicals), by name; ragged columns, their indices, references, links and
# multi-dimensional columns are left out.
h5_table_columns <- function(group, n_rows) {
  all_names <- h5_names(group)
  names <- as.character(h5_attr(group, "colnames") %||% all_names)
  ragged <- sub("_index$", "", grep("_index$", all_names, value = TRUE))
  names <- setdiff(names[names %in% all_names], c("id", ragged, grep("_index$", names, value = TRUE)))
  out <- list()
  for (name in names) {
    if (h5_link_type(group, name) != "HARD") next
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

# The units table: ids, where each unit's spikes run in spike_times, the
# observation intervals and the metadata (columns named like a column of
# the result get the prefix "unit_").
nwb_units <- function(h5, path, reserved, call) {
  where <- function(name) paste0(path, "/", name)
  times <- table_dataset(h5, path, "spike_times", call)
  ends <- read_numbers(table_dataset(h5, path, "spike_times_index", call),
                       where("spike_times_index"), call, whole = TRUE)
  n_units <- length(ends)
  if (!n_units) nwb_error(sprintf("has a units table \"%s\" without units", path), call)
  read_numbers(times, where("spike_times"), call, read = FALSE)
  id_ds <- table_dataset(h5, path, "id", call, required = FALSE)
  ids <- if (is.null(id_ds)) seq_len(n_units) - 1 else read_numbers(id_ds, where("id"), call, whole = TRUE)
  if (length(ids) != n_units) {
    nwb_error(sprintf("has a units table \"%s\" with %d ids but %d entries in spike_times_index",
                      path, length(ids), n_units), call)
  }
  starts <- check_ragged_index(ends, times$dims, ids, where("spike_times_index"), where("spike_times"), call)
  if (all(abs(ids) <= .Machine$integer.max)) ids <- as.integer(ids)
  cols <- h5_table_columns(h5_get(h5, path, call), n_units)
  cols <- cols[setdiff(names(cols), "spike_times")]
  clash <- names(cols) %in% reserved
  names(cols)[clash] <- paste0("unit_", names(cols)[clash])
  meta <- as.data.frame(c(list(unit = ids), cols), stringsAsFactors = FALSE, optional = TRUE)
  meta <- nwb_unit_context(h5, path, meta, reserved, call)
  list(path = path, times = times, ids = ids, starts = starts, ends = ends, meta = meta,
       obs = nwb_obs_intervals(h5, path, ids, call))
}

# The units to read, in the order of their ids.
select_units <- function(units, ids, meta, unit_filter, call) {
  keep <- rep(TRUE, length(ids))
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
  sel <- which(keep)
  sel[order(ids[sel])]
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

# ---- where and when the units were recorded -------------------------------

# Adds to the units' metadata what groups them across files and areas: the
# `location` of each unit's electrodes (the electrodes table's column,
# reached through the units' `electrodes` column; a unit whose electrodes
# lie in several locations gets them joined by "/"), unless the units table
# has its own `location`; and the file's `session` (general/session_id) and
# `subject` (general/subject/subject_id), when the file has them. Columns named like a column of the result get the prefix
# "unit_", as the units table's own do.
nwb_unit_context <- function(h5, path, meta, reserved, call) {
  add <- list()
  if (!"location" %in% names(meta)) {
    loc <- tryCatch(nwb_electrode_locations(h5, path, nrow(meta), call), error = function(e) NULL)
    if (!is.null(loc)) add$location <- loc
  }
  text_at <- function(where) {
    ds <- tryCatch(h5_get(h5, where, call), error = function(e) NULL)
    if (!inherits(ds, "H5D")) return(NULL)
    v <- tryCatch(ds$read(), error = function(e) NULL)
    if (is.atomic(v) && length(v) == 1L && !is.na(v) && nzchar(as.character(v))) as.character(v)
  }
  session <- text_at("general/session_id")
  subject <- text_at("general/subject/subject_id")
  if (!is.null(session) && !"session" %in% names(meta)) add$session <- rep(session, nrow(meta))
  if (!is.null(subject) && !"subject" %in% names(meta)) add$subject <- rep(subject, nrow(meta))
  for (name in names(add)) {
    meta[[if (name %in% reserved) paste0("unit_", name) else name]] <- add[[name]]
  }
  meta
}

# Each unit's electrode location, or NULL when the file does not say: the
# units' `electrodes` column holds rows of the electrodes table (ragged with
# `electrodes_index`, or one per unit), whose `location` column names them.
nwb_electrode_locations <- function(h5, path, n_units, call) {
  units <- h5_get(h5, path, call)
  names <- h5_names(units)
  if (!"electrodes" %in% names) return(NULL)
  rows <- as.double(units[["electrodes"]]$read())
  ends <- if ("electrodes_index" %in% names) as.double(units[["electrodes_index"]]$read()) else seq_along(rows)
  if (length(ends) != n_units || any(diff(c(0, ends)) < 0) || max(c(0, ends)) > length(rows)) return(NULL)
  table <- tryCatch({
    ref <- h5_attr(units[["electrodes"]], "table")
    if (inherits(ref, "H5R_OBJECT")) ref$dereference(obj = h5)[[1]] else NULL
  }, error = function(e) NULL)
  if (is.null(table)) table <- h5_get(h5, "general/extracellular_ephys/electrodes", call)
  if (is.null(table) || !"location" %in% h5_names(table)) return(NULL)
  location <- as.character(table[["location"]]$read())
  starts <- c(0, ends[-length(ends)])
  vapply(seq_len(n_units), function(u) {
    r <- rows[seq_len(ends[u] - starts[u]) + starts[u]] + 1
    v <- unique(location[r[r >= 1 & r <= length(location)]])
    if (length(v)) paste(sort(v), collapse = "/") else NA_character_
  }, character(1))
}
