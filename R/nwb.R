# Reading spike tables from Neurodata Without Borders (NWB 2.x) files.
#
# An NWB file is an HDF5 file. A units table (neurodata_type "Units", at
# `/units` or in a processing module) keeps its spike times as a ragged
# column: `spike_times` holds every unit's spikes one after another (in
# seconds) and `spike_times_index` the end of each unit's run; the ragged
# `obs_intervals` column gives, per unit, the stretches of the session in
# which the unit was recorded. Intervals tables (neurodata_type
# "TimeIntervals": `intervals/trials`, stimulus presentations, epochs) hold
# `start_time`, `stop_time` (seconds, on the same clock) and other columns.
# Only the HDF5 binding reads the file; everything after is plain R on
# vectors, so a file's problems are found and named before any analysis.
#
# The steps: open the file and list its tables (nwb_open, nwb_tables), read
# the units table (nwb_units; these three in R/nwb_file.R) and the intervals
# table used as trials
# (nwb_trial_windows), cut each unit's trial windows to its observed time
# (observed_pieces), count the spikes of each piece (count_piece_spikes),
# then fill the spike table's columns once each (fill_spike_times,
# piece_trials, spike_table).

# ---- the intervals table used as trials --------------------------------------

# The intervals table's columns: start_time and stop_time (checked to be
# numbers of equal length) and its plain columns.
nwb_intervals <- function(h5, path, call) {
  where <- function(name) paste0(path, "/", name)
  start <- read_numbers(table_dataset(h5, path, "start_time", call), where("start_time"), call)
  stop <- read_numbers(table_dataset(h5, path, "stop_time", call), where("stop_time"), call)
  if (length(stop) != length(start)) {
    nwb_error(sprintf("has a dataset \"%s\" of %d values but \"%s\" has %d; each interval needs both",
                      where("stop_time"), length(stop), where("start_time"), length(start)), call)
  }
  n <- length(start)
  if (!n) nwb_error(sprintf("has an intervals table \"%s\" without rows", path), call)
  table <- as.data.frame(h5_table_columns(h5_get(h5, path, call), n), stringsAsFactors = FALSE,
                         optional = TRUE)
  if (!nrow(table)) table <- data.frame(row.names = seq_len(n))
  table$start_time <- start
  table$stop_time <- stop
  id_ds <- table_dataset(h5, path, "id", call, required = FALSE)
  ids <- if (is.null(id_ds)) seq_len(n) - 1 else read_numbers(id_ds, where("id"), call)
  if (length(ids) != n) ids <- seq_len(n) - 1
  list(path = path, table = table, ids = ids)
}

# The selected trials' windows in seconds on the session's clock (`lo` to
# `hi`, zero at `at`), numbered from 1 within each combination of the
# condition columns (`key`), in the order of key and number.
trial_windows <- function(iv, event, window, conditions, trial_filter, scale, call) {
  trials <- iv$table
  event_col <- event %||% "start_time"
  for (col in c(event_col, conditions)) {
    if (!col %in% names(trials)) {
      arg <- if (col %in% conditions) "conditions" else "event"
      abort_arg(arg, sprintf("names no column of the intervals table \"%s\": \"%s\" (columns: %s)",
                             iv$path, col, paste(names(trials), collapse = ", ")), call)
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
                    event_col, id_list(iv$ids[broken])), call. = FALSE)
    use <- use & !broken
  }
  if (!any(use)) abort_arg("trial_filter", "leaves no trial to read", call)
  rows <- which(use)
  key <- if (length(conditions)) {
    do.call(paste, c(lapply(conditions, function(col) as.character(trials[[col]][rows])), sep = "/"))
  } else {
    rep("", length(rows))
  }
  no <- stats::ave(seq_along(rows), key, FUN = seq_along)
  o <- order(key, no)
  data.frame(row = rows[o], lo = lo[rows][o], hi = hi[rows][o], at = at[rows][o], no = no[o],
             key = key[o], stringsAsFactors = FALSE)
}

# ---- each unit's observed part of each trial -------------------------------

# A unit's observation intervals joined where they overlap or touch, in
# order of time.
merge_stretches <- function(start, stop) {
  o <- order(start)
  start <- start[o]
  reach <- cummax(stop[o])
  new <- c(TRUE, start[-1] > reach[-length(reach)])
  list(start = start[new], stop = reach[c(which(new)[-1] - 1L, length(reach))])
}

# The pieces of trial windows the reader takes spikes from: per unit (in
# the order of `sel`), each window whole, or, with observation intervals,
# its parts inside them (several where a gap cuts it, none where the unit
# was not recorded). `n_out` and `n_part` count per unit the windows left
# out and those kept in part.
observed_pieces <- function(win, obs, sel) {
  nw <- nrow(win)
  ns <- length(sel)
  if (is.null(obs)) {
    return(list(u = rep(sel, each = nw), w = rep.int(seq_len(nw), ns),
                lo = rep.int(win$lo, ns), hi = rep.int(win$hi, ns),
                n_out = integer(ns), n_part = integer(ns)))
  }
  by_unit <- split(seq_along(obs$unit), factor(obs$unit, levels = sel))
  parts <- lapply(by_unit, function(k) {
    st <- merge_stretches(obs$start[k], obs$stop[k])
    first <- findInterval(win$lo, st$stop) + 1L                # first stretch ending after lo
    last <- findInterval(win$hi, st$start, left.open = TRUE)  # last one starting before hi
    cnt <- pmax(last - first + 1L, 0L)
    j <- sequence(cnt, first)
    w <- rep.int(seq_len(nw), cnt)
    lo <- pmax(st$start[j], win$lo[w])
    hi <- pmin(st$stop[j], win$hi[w])
    whole <- cnt == 1L & st$start[pmin(first, length(st$start))] <= win$lo &
      st$stop[pmin(first, length(st$stop))] >= win$hi
    ok <- hi > lo
    list(w = w[ok], lo = lo[ok], hi = hi[ok], n_out = sum(!seq_len(nw) %in% w[ok]),
         n_part = sum(cnt > 0L & !whole & seq_len(nw) %in% w[ok]))
  })
  n <- vapply(parts, function(p) length(p$w), 0L)
  list(u = rep.int(sel, n), w = unlist(lapply(parts, `[[`, "w"), use.names = FALSE),
       lo = unlist(lapply(parts, `[[`, "lo"), use.names = FALSE),
       hi = unlist(lapply(parts, `[[`, "hi"), use.names = FALSE),
       n_out = vapply(parts, `[[`, 0L, "n_out", USE.NAMES = FALSE),
       n_part = vapply(parts, `[[`, 0L, "n_part", USE.NAMES = FALSE))
}

# ---- spikes into pieces ------------------------------------------------------

# Unit u's spike times, from `x`: the part of spike_times read, which starts
# after `offset` spikes.
unit_times <- function(x, offset, units, u) {
  if (units$ends[u] > units$starts[u]) x[(units$starts[u] + 1 - offset):(units$ends[u] - offset)] else numeric()
}

# For each piece, the position of its first spike in its unit's sorted spike
# times and the number of its spikes; per unit, the NaN times, the valid
# spikes, those outside every piece and those in more than one. Times that
# are out of order or NaN are sorted (dropping NaN) once, and kept in
# `sorted` for the second pass; in order, they are not copied again.
count_piece_spikes <- function(x, offset, units, sel, pieces) {
  ns <- length(sel)
  ends <- cumsum(tabulate(match(pieces$u, sel), ns))
  first <- c(0L, ends[-ns])
  from <- integer(length(pieces$u))
  cnt <- integer(length(pieces$u))
  sorted <- vector("list", ns)
  n_nan <- n_valid <- n_inside <- n_multi <- numeric(ns)
  half_ns <- 0.5e-9
  for (i in seq_len(ns)) {
    s <- unit_times(x, offset, units, sel[i])
    n_nan[i] <- sum(is.na(s))
    if (n_nan[i] > 0 || is.unsorted(s)) s <- sorted[[i]] <- sort(s)
    n_valid[i] <- length(s)
    if (ends[i] == first[i] || !length(s)) next
    k <- (first[i] + 1L):ends[i]
    lo <- pieces$lo[k]
    hi <- pieces$hi[k]
    # A spike belongs to a piece when its time from the event, on the
    # nanosecond grid of the result, is at or after the start and before the
    # stop: the bounds move back by half a nanosecond, so that a spike at a
    # window's start (1.05 s - 100 ms) stays in although the two sums of
    # seconds differ in their last bit.
    f <- findInterval(lo - half_ns, s, left.open = TRUE) + 1L  # first spike at or after lo
    c <- pmax(findInterval(hi - half_ns, s, left.open = TRUE) - f + 1L, 0L)  # spikes before hi
    from[k] <- f
    cnt[k] <- c
    o <- order(lo)
    if (all(lo[o][-1] >= hi[o][-length(o)])) {
      n_inside[i] <- sum(c)  # disjoint pieces: no spike is in two
    } else {
      m <- length(s) + 1L
      cover <- cumsum(tabulate(f[c > 0], m) - tabulate(f[c > 0] + c[c > 0], m))[-m]
      n_inside[i] <- sum(cover > 0)
      n_multi[i] <- sum(cover > 1)
    }
  }
  list(from = from, cnt = cnt, first = first, ends = ends, sorted = sorted, n_nan = n_nan,
       n_valid = n_valid, n_inside = n_inside, n_multi = n_multi)
}

# The time column: each piece's spikes measured from its trial's event, in
# `unit_time`, filled into one vector allocated once. Times are kept to the
# nanosecond: finer than any recording's sampling, coarse enough to undo the
# rounding of seconds on the session's clock, so a spike written at 12.5 ms
# into a trial is read back as 12.5, not as 12.4999999 (which would fall
# into the time unit before).
fill_spike_times <- function(x, offset, units, sel, pieces, counts, at, scale) {
  out <- numeric(sum(counts$cnt))
  grid <- 1e9 / scale
  pos <- 0
  for (i in seq_along(sel)) {
    if (counts$ends[i] == counts$first[i]) next
    k <- (counts$first[i] + 1L):counts$ends[i]
    c <- counts$cnt[k]
    n <- sum(c)
    if (!n) next
    # Spike times in order are taken from `x` where they lie, without a
    # copy of the unit's run; others from their sorted copy.
    s <- counts$sorted[[i]]
    from <- counts$from[k]
    if (is.null(s)) {
      s <- x
      from <- from + (units$starts[sel[i]] - offset)
    }
    out[(pos + 1):(pos + n)] <-
      round((s[sequence(c, from)] - rep.int(at[pieces$w[k]], c)) * scale * grid) / grid
    pos <- pos + n
  }
  out
}

# Each piece's neuron id: the unit id, or with conditions the unit id and
# the condition values joined by "/", made once per unit and combination
# rather than once per spike.
piece_neurons <- function(pieces, units, win, conditions) {
  if (!length(conditions)) return(units$ids[pieces$u])
  id_text <- format(units$ids, trim = TRUE, scientific = FALSE)
  keys <- unique(win$key)
  combo <- (pieces$u - 1L) * length(keys) + match(win$key[pieces$w], keys)
  first <- !duplicated(combo)
  name <- character(max(combo))
  name[combo[first]] <- paste(id_text[pieces$u[first]], win$key[pieces$w[first]], sep = "/")
  name[combo]
}

# The trial table: each neuron's observed pieces of its trials, from the
# trial's event in `unit_time`, on the nanosecond grid of the time column.
piece_trials <- function(pieces, neuron, win, scale) {
  w <- pieces$w
  grid <- 1e9 / scale
  on_grid <- function(t) round((t - win$at[w]) * scale * grid) / grid
  data.frame(neuron = neuron, trial = as.integer(win$no[w]),
             start = on_grid(pieces$lo), stop = on_grid(pieces$hi),
             stringsAsFactors = FALSE)
}

# The spike table. Every column is one vector built by repeating a
# per-piece value as many times as the piece has spikes; the data frame is
# made from the list of columns without copying them.
spike_table <- function(time, pieces, cnt, neuron, units, win, trials, conditions) {
  cols <- list(neuron = rep.int(neuron, cnt), trial = rep.int(as.integer(win$no[pieces$w]), cnt),
               time = time)
  cols$unit <- if (length(conditions)) rep.int(units$ids[pieces$u], cnt) else cols$neuron
  for (col in setdiff(names(units$meta), "unit")) cols[[col]] <- rep.int(units$meta[[col]][pieces$u], cnt)
  for (col in conditions) cols[[col]] <- rep.int(trials[[col]][win$row[pieces$w]], cnt)
  structure(cols, class = "data.frame", row.names = .set_row_names(length(time)))
}

# ---- what was left out -------------------------------------------------------

# Warnings and messages about the spikes and trials left out, and the
# refusal of trial windows that would copy too many spikes. Returns the spikes
# left out per unit.
report_counts <- function(counts, pieces, units, sel, overlap_arg, allow_overlap, max_copied, call) {
  ids <- units$ids[sel]
  nan <- counts$n_nan > 0
  if (any(nan)) {
    warning(sprintf("NaN spike times were left out: %s",
                    paste(sprintf("unit %s (%d)", format(ids[nan]), counts$n_nan[nan]), collapse = ", ")),
            call. = FALSE)
  }
  empty <- counts$n_valid == 0
  if (any(empty)) warning(sprintf("units without spikes were left out: %s", id_list(ids[empty])), call. = FALSE)
  if (any(!empty & counts$n_inside == 0)) {
    warning(sprintf("units without spikes inside the trial windows were left out: %s",
                    id_list(ids[!empty & counts$n_inside == 0])), call. = FALSE)
  }
  if (!is.null(units$obs) && sum(pieces$n_out) + sum(pieces$n_part) > 0) {
    message(sprintf(paste0("obs_intervals: %s trial windows of %d units lie outside the times the unit was ",
                           "recorded and were left out for that unit; %s were kept in part"),
                    format(sum(pieces$n_out), big.mark = ","), sum(pieces$n_out > 0),
                    format(sum(pieces$n_part), big.mark = ",")))
  }
  n_outside <- stats::setNames(counts$n_valid - counts$n_inside, format(ids, trim = TRUE, scientific = FALSE))
  message(sprintf("%s of %s spikes lie outside every trial window and were left out",
                  format(sum(n_outside), big.mark = ","), format(sum(counts$n_valid), big.mark = ",")))
  multi <- sum(counts$n_multi)
  if (multi > 0) {
    inside <- sum(counts$n_inside)
    text <- sprintf("%s of the %s spikes inside the trial windows fall in more than one window and are counted in each (%s rows for %s spikes)",
                    format(multi, big.mark = ","), format(inside, big.mark = ","),
                    format(sum(counts$cnt), big.mark = ","), format(inside, big.mark = ","))
    if (multi > max_copied * inside && !allow_overlap) {
      abort_arg(overlap_arg, sprintf(paste0(
        "gives trial windows that overlap so much that %s spikes would be copies: %s. ",
        "Choose windows that do not overlap or another intervals table, or set allow_overlap = TRUE ",
        "to read them anyway"), if (max_copied == 0.5) "most" else sprintf("more than %s of the", format(max_copied)),
        text), call)
    }
    warning(text, call. = FALSE)
  }
  n_outside
}

# The reader's arguments that need no file.
check_nwb_args <- function(window, event, conditions, intervals, unit_time, allow_overlap, max_copied,
                           call) {
  if (!is.null(window) && (!is.numeric(window) || length(window) != 2L || !all(is.finite(window)) ||
                           window[1] >= window[2])) {
    abort_arg("window", sprintf("must be two finite numbers, start before end (in %s), not %s",
                                unit_time, describe_value(window)), call)
  }
  if (!is.null(event)) check_string(event, "event", allow_empty = FALSE, call = call)
  if (!is.null(conditions) && (!is.character(conditions) || !length(conditions) || anyNA(conditions))) {
    abort_arg("conditions", sprintf("must be names of columns of the intervals table, not %s",
                                    describe_value(conditions)), call)
  }
  check_string(intervals, "intervals", allow_empty = FALSE, call = call)
  check_flag(allow_overlap, "allow_overlap", call = call)
  check_number(max_copied, "max_copied", lower = 0, upper = 1, call = call)
  invisible(TRUE)
}

#' Read the spikes of an NWB file as a spike table
#'
#' Reads the sorted units and the trials of a Neurodata Without Borders
#' (NWB 2.x) file into the spike table that [analyse_neurons()] and
#' [neuron_from_spikes()] take: one row per spike with the neuron's id, the
#' trial number and the spike's time within the trial, plus the units'
#' metadata, and the table of each neuron's observed trials as its
#' attribute `"trials"`. Reading needs the suggested package hdf5r.
#'
#' **Where the tables are.** The units table is the file's table of
#' neurodata_type `Units`, at `/units` or in a processing module (for
#' example `processing/ecephys/units`); when a file has several,
#' `units_table` names one (the error lists them). The trials are any
#' intervals table (neurodata_type `TimeIntervals`): `intervals/trials` by
#' default, or the one `intervals` names, such as
#' `"flash_presentations"` (the error lists the tables present). Spike times
#' (`spike_times`, with `spike_times_index` giving each unit's spikes) and
#' the intervals' `start_time` and `stop_time` are in seconds on the
#' session's clock.
#'
#' **Windows.** Each selected trial contributes a window: from its
#' `start_time` up to (not including) its `stop_time`, or, with `window`,
#' from `window[1]` to `window[2]` around the trial's `event` time (any
#' column of times of the intervals table). A spike in a window becomes a
#' row with its time measured from the trial's event (from `start_time` when
#' `event` is NULL), converted to `unit_time`. Spikes outside every window
#' are left out: a message gives their count, and the attribute `n_outside`
#' the count per unit. Windows that overlap put a spike in each trial whose
#' window holds it: a warning gives the number of such spikes, and when they
#' are more than the share `max_copied` (by default half) of the spikes
#' inside the windows the reader stops, unless `allow_overlap` is TRUE: such
#' windows are rarely trials (a file whose every trial spans the whole
#' session would copy each spike once per trial).
#'
#' **Observation intervals.** When the units table has `obs_intervals`, a
#' unit's trial windows are cut to the times it was recorded: a window
#' outside all of them is left out for that unit, one cut by a gap keeps only
#' its observed parts. A message gives the counts, and the attribute
#' `unobserved` the counts per unit. The attribute `"trials"` is a data frame
#' with columns `neuron`, `trial`, `start` and `stop` (in `unit_time`, on the
#' clock of the `time` column): one row per observed piece of each trial of
#' each neuron, trials without spikes included. [analyse_neurons()] and
#' [analyse_neuron()] take it as the trials when their `trials` argument is
#' not given, so each trial keeps its own length and unobserved time is not
#' counted as silence.
#'
#' Trials are numbered from 1 in the order of the intervals table, counting
#' only the selected trials; a trial has the same number for every unit.
#' With `conditions`, each combination of the condition columns' values is a
#' neuron of its own: the `neuron` id is the unit id and the condition
#' values joined by "/", the condition values are columns of the result, and
#' trials are numbered from 1 within each combination.
#'
#' **Problems in the file are named.** A file that is not HDF5 or is
#' damaged, has no units or intervals table, or whose tables are not laid
#' out as NWB lays them out (a units table that is a dataset, spike times of
#' two dimensions, of text or of compound values, an index of region
#' references, unit ids that are text, an index that runs backwards or past
#' its column, `stop_time` and `start_time` of different lengths, an
#' observation interval that ends before it starts, a link to another file
#' or a link that leads nowhere) is an error naming the dataset and the
#' problem. Units without spikes, NaN spike times, and trials whose event or
#' bounds are missing are left out with a warning naming the units or
#' trials.
#'
#' Unit metadata are the units table's columns with one number, text or
#' logical per unit (ragged and multi-dimensional columns such as waveforms
#' are not read); a column named like a column of the result (`neuron`,
#' `trial`, `time`, `unit` or a condition) or like a result column of
#' [analyse_neurons()] (such as `n_spikes` or `rate`) gets the prefix
#' "unit_". Columns named `recording`, `type`, `genotype`, `sex`, `hemi`,
#' `region` or `age` are stored in the neurons' records. Each unit's
#' `location` comes from the electrodes table through the units'
#' `electrodes` column (locations joined by "/" when its electrodes lie in
#' several) unless the units table has its own; `session`
#' (`general/session_id`) and `subject`
#' (`general/subject/subject_id`) are added when the file has them, so that
#' `compare_timescales(analyse_neurons(spikes), by = "location")` compares
#' areas. Several files can
#' be stacked with [rbind()] once their neuron ids are made distinct (for
#' example by pasting a session name in front).
#'
#' @param file Path of the NWB file.
#' @param units Ids of the units to read (the units table's `id` column);
#'   NULL reads every unit.
#' @param unit_filter NULL, or a one-sided formula evaluated on the unit
#'   metadata (with the unit id as `unit`) that picks units, such as
#'   `~ quality == "good" & location == "CA1"`.
#' @param trial_filter NULL, or a one-sided formula evaluated on the
#'   intervals table that picks trials, such as `~ correct == 1`.
#' @param event Name of a column of the intervals table holding an event
#'   time per trial (seconds), the zero of each trial's spike times; NULL
#'   takes `start_time`.
#' @param window NULL, or two numbers in `unit_time`: the start and end of
#'   each trial's window relative to its event (for example `c(-500, 1000)`
#'   for half a second before to a second after). NULL takes each trial's
#'   own `start_time` and `stop_time`.
#' @param conditions NULL, or names of columns of the intervals table whose
#'   combinations are analysed as separate neurons.
#' @param unit_time Unit of the returned times and of `window`: "ms", "us"
#'   or "s" (the analysis takes each; give it the same `unit_time`).
#' @param units_table NULL, or the path of the units table (such as
#'   `"processing/ecephys/units"`) or its name when that ends one path; NULL
#'   takes the file's only table of type `Units`.
#' @param intervals The intervals table whose rows are the trials: its path
#'   (such as `"intervals/flash_presentations"`) or its name; by default
#'   `"trials"`, the file's `intervals/trials`.
#' @param allow_overlap TRUE reads trial windows that overlap so much that
#'   most spikes are counted in more than one trial (they are counted in
#'   each, with a warning); FALSE (the default) stops there.
#' @param max_copied The largest share (0 to 1) of the spikes inside the
#'   trial windows that may fall in more than one window before the reader
#'   stops (unless `allow_overlap` is TRUE): by default half. 0 refuses any
#'   overlap that copies a spike; 1 reads any windows, with the warning.
#' @return A data frame with columns `neuron` (the unit id, or the unit id
#'   and condition values joined by "/"), `trial` (whole numbers from 1),
#'   `time` (in `unit_time` from the trial's event), `unit` (the unit id),
#'   the unit metadata columns, and the `conditions` columns, sorted by
#'   neuron, trial and time. Attributes: `trials`, each neuron's observed
#'   trial pieces (see Details); `n_outside`, the number of spikes left out
#'   per unit, named by unit id; with observation intervals, `unobserved`, a
#'   data frame of the trial windows per unit left out (`trials_left_out`)
#'   and kept in part (`trials_in_part`).
#' @seealso [analyse_neurons()] for the analysis of the table.
#' @examples
#' path <- system.file("extdata", "example_session.nwb", package = "tessaly")
#' if (requireNamespace("hdf5r", quietly = TRUE)) {
#'   spikes <- read_nwb_units(path, unit_filter = ~ quality == "good")
#'   print(head(spikes))
#'   # unit 2 was not recorded from 750 ms into trial 41 until trial 61
#'   trials <- attr(spikes, "trials")
#'   print(trials[trials$neuron == 2 & trials$trial %in% 40:62, ])
#'
#'   # half a second before to a second after each stimulus, by stimulus
#'   by_stim <- read_nwb_units(path, event = "stim_on_time",
#'                             window = c(-500, 1000), conditions = "stimulus")
#'   table(by_stim$neuron)
#' }
#' @export
read_nwb_units <- function(file, units = NULL, unit_filter = NULL,
                           trial_filter = NULL, event = NULL, window = NULL,
                           conditions = NULL, unit_time = "ms", units_table = NULL,
                           intervals = "trials", allow_overlap = FALSE, max_copied = 0.5) {
  call <- sys.call()
  need_hdf5r(call = call)
  file <- check_string(file, "file", allow_empty = FALSE, call = call)
  unit_time <- check_choice(unit_time, "unit_time", c("ms", "us", "s"), call = call)
  scale <- c(ms = 1e3, us = 1e6, s = 1)[[unit_time]]
  check_nwb_args(window, event, conditions, intervals, unit_time, allow_overlap, max_copied, call)

  h5 <- nwb_open(file, call)
  on.exit(h5$close_all(), add = TRUE)
  tables <- h5_try(nwb_tables(h5, call), "a group", call)
  # Metadata named like a column of this table or of the batch analysis's
  # result (files often carry a unit's own `n_spikes` or `rate`) get a
  # prefix, so that the table goes into analyse_neurons() as it is.
  reserved <- c("neuron", "trial", "time", "unit", conditions,
                setdiff(result_columns(), identity_fields))
  un <- nwb_units(h5, nwb_units_path(h5, tables, units_table, call), reserved, call)
  sel <- select_units(units, un$ids, un$meta, unit_filter, call)
  iv <- nwb_intervals(h5, pick_table(h5, tables, "TimeIntervals", intervals, "intervals",
                                     "intervals table", call, parent = "intervals"), call)
  win <- trial_windows(iv, event, window, conditions, trial_filter, scale, call)
  pieces <- observed_pieces(win, un$obs, sel)
  # The trial table is made before the spikes are read: its vectors then
  # sit below the scratch of the passes over the spikes in the process's
  # memory, which can then be given back whole.
  neuron <- piece_neurons(pieces, un, win, conditions)
  trials <- piece_trials(pieces, neuron, win, scale)

  # Spikes of the selected units, read in one piece from the first to the
  # last of them.
  first <- min(un$starts[sel])
  last <- max(un$ends[sel])
  whole <- first == 0 && last == un$times$dims
  x <- if (last > first) {
    read_numbers(un$times, paste0(un$path, "/spike_times"), call,
                 from = if (!whole) first + 1, to = last)
  } else numeric()
  counts <- count_piece_spikes(x, first, un, sel, pieces)
  n_outside <- report_counts(counts, pieces, un, sel, if (is.null(window)) "intervals" else "window",
                             allow_overlap, max_copied, call)
  if (!sum(counts$cnt)) {
    nwb_error("holds no spikes inside the trial windows of the selected units and trials", call)
  }
  time <- fill_spike_times(x, first, un, sel, pieces, counts, win$at, scale)
  if (any(counts$n_inside == 0)) {
    # units without a spike inside the windows are left out of both tables
    trials <- trials[pieces$u %in% sel[counts$n_inside > 0], , drop = FALSE]
    rownames(trials) <- NULL
  }
  # The spike times read, their sorted copies and the pieces' bounds are not
  # needed any more: they are given back before the table's columns are
  # made, so that the largest memory use is the table itself rather than the
  # table plus the file's spikes (R would otherwise keep them until its next
  # full collection). A full collection costs a fraction of a second, so it
  # is run only where the spikes read take more than a few megabytes.
  large <- length(x) > 5e5
  rm(x)
  counts$sorted <- pieces$lo <- pieces$hi <- NULL
  if (large) invisible(gc(verbose = FALSE))
  out <- spike_table(time, pieces, counts$cnt, neuron, un, win, iv$table, conditions)
  rm(time)
  attr(out, "trials") <- trials
  attr(out, "n_outside") <- n_outside
  if (!is.null(un$obs)) {
    attr(out, "unobserved") <- data.frame(unit = un$ids[sel], trials_left_out = pieces$n_out,
                                          trials_in_part = pieces$n_part)
  }
  out
}
