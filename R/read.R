# Reading spike tables from text files: the separator and decimal mark
# detected (or given), and every malformed file refused with a message that
# names the fix.

# Field separators tried, in order of preference on ties.
spike_table_seps <- c(",", ";", "\t", "|")

sep_name <- function(sep) {
  if (identical(sep, "\t")) "\"\\t\" (tab)" else if (identical(sep, "")) "\"\" (spaces)"
  else sprintf("\"%s\"", sep)
}

# The separator of a header line: the candidate it holds most often, or
# white space between two or more words; NULL for a single field.
detect_sep <- function(header) {
  n <- vapply(spike_table_seps, function(s) lengths(regmatches(header, gregexpr(s, header, fixed = TRUE))),
              numeric(1))
  if (max(n) > 0) return(spike_table_seps[which.max(n)])
  if (length(strsplit(trimws(header), "[ ]+")[[1]]) > 1L) return("")
  NULL
}

#' Read a spike table from a text file
#'
#' Reads a file with one line per spike and a header line naming the
#' columns (at least the spike time and the trial number; a neuron id and
#' metadata columns may follow), as written by spreadsheets and recording
#' software: fields separated by commas, semicolons, tabs, bars or spaces,
#' decimal points or decimal commas. The separator and the decimal mark are
#' detected from the file unless given. A separator at the end of every line
#' and a byte-order mark are ignored.
#'
#' A file that cannot be a spike table is refused with a message that says
#' what to change: an empty file, a header without spikes, a separator or
#' decimal mark that does not fit the file (decimal commas in a
#' comma-separated file cannot be told apart from fields), lines with more
#' or fewer fields than the header, missing columns, times or trials that
#' are not numbers, trial numbers that start at 0 (trials are numbered from
#' 1) or are not whole numbers, and times that do not fit `unit_time`
#' (seconds read as milliseconds; microseconds read as milliseconds, seen in
#' trials lasting more than a day or a rate below 0.05 spikes per second).
#'
#' Lines with a missing time or trial are dropped with a warning that gives
#' their count and first line numbers; a neuron's only line with a missing
#' time is kept, as the way to list a neuron without spikes in a batch (see
#' [analyse_neurons()]).
#'
#' @param file Path of the file.
#' @param sep Field separator, or NULL to detect it; "" for white space.
#' @param dec Decimal mark ("." or ","), or NULL to detect it.
#' @param time,trial Names of the columns of spike times and trial numbers.
#' @param unit_time Unit of the spike times ("ms", "us", "s" or "bin"), as it
#'   will be given to the analysis; used to check that the times fit it.
#' @return A data frame with the file's columns: `time` and `trial` numeric,
#'   the others converted as [utils::type.convert()] does.
#' @seealso [analyse_neuron()], [analyse_neurons()].
#' @examples
#' f <- tempfile(fileext = ".csv")
#' writeLines(c("neuron;trial;time", "a;1;12,5", "a;1;40,25", "a;2;3,75"), f)
#' read_spike_table(f)
#' @export
read_spike_table <- function(file, sep = NULL, dec = NULL, time = "time",
                             trial = "trial", unit_time = "ms") {
  call <- sys.call()
  file <- check_string(file, "file", allow_empty = FALSE, call = call)
  if (!is.null(sep)) {
    sep <- check_string(sep, "sep", call = call)
    if (nchar(sep) > 1L) abort_arg("sep", sprintf("must be one character or \"\" (white space), not \"%s\"", sep), call)
  }
  if (!is.null(dec)) dec <- check_choice(dec, "dec", c(".", ","), call = call)
  time <- check_string(time, "time", allow_empty = FALSE, call = call)
  trial <- check_string(trial, "trial", allow_empty = FALSE, call = call)
  unit_time <- check_string(unit_time, "unit_time", allow_empty = FALSE, call = call)
  if (!file.exists(file) || dir.exists(file)) {
    abort_arg("file", sprintf("names no file (\"%s\"); give the path of a spike table", file), call)
  }
  bad <- function(problem) abort_arg("file", sprintf("(%s) %s", basename(file), problem), call)

  tab <- read_table_fields(file, sep, time, trial, bad)
  values <- tab$values
  names_ <- colnames(values)
  missing_value <- function(v) is.na(v) | !nzchar(v) | v %in% c("NA", "NaN")
  if (is.null(dec)) {
    has_comma <- any(grepl("^[+-]?[0-9]*,[0-9]+([eE][+-]?[0-9]+)?$", values[, c(time, trial)]))
    dec <- if (has_comma && !identical(tab$sep, ",")) "," else "."
  }
  t <- read_number_column(values, time, dec, tab$lines, missing_value, bad)
  k <- read_number_column(values, trial, dec, tab$lines, missing_value, bad)
  neuron_col <- intersect("neuron", names_)
  keep <- read_kept_lines(t, k, if (length(neuron_col)) values[, neuron_col], tab$lines,
                          file, call)
  check_read_trials(k, keep, values[, trial], trial, tab$lines, bad)
  check_read_units(t[keep], k[keep], if (length(neuron_col)) values[keep, neuron_col], unit_time,
                   file, call)

  out <- as.data.frame(values[keep, , drop = FALSE], stringsAsFactors = FALSE)
  for (col in setdiff(names_, c(time, trial))) {
    v <- out[[col]]
    v[missing_value(v)] <- NA
    out[[col]] <- utils::type.convert(v, as.is = TRUE, dec = dec)
  }
  out[[time]] <- t[keep]
  out[[trial]] <- k[keep]
  rownames(out) <- NULL
  out
}

# The fields of a spike table file as a character matrix named by its
# header (`values`), the numbers of the lines they come from (`lines`) and
# the separator used (`sep`, detected when NULL). `bad` stops with a
# message about the file.
read_table_fields <- function(file, sep, time, trial, bad) {
  lines <- readLines(file, warn = FALSE, encoding = "UTF-8")
  if (length(lines)) lines[1] <- sub("^\ufeff", "", lines[1])
  lines <- sub("\r$", "", lines)
  used <- which(nzchar(trimws(lines)))
  if (!length(used)) {
    bad("is empty: a spike table needs a header line naming its columns (e.g. trial,time) and one line per spike")
  }
  header <- lines[used[1]]
  found <- detect_sep(header)
  if (is.null(sep)) {
    if (is.null(found)) {
      bad(sprintf("has a single column (\"%s\"): a spike table needs columns \"%s\" and \"%s\" separated by commas, semicolons or tabs",
                  header, time, trial))
    }
    sep <- found
  } else if (!identical(sep, "") && !grepl(sep, header, fixed = TRUE)) {
    bad(sprintf("has no %s in its header line (\"%s\")%s; leave `sep` out to detect it",
                sep_name(sep), header,
                if (!is.null(found)) sprintf(": its fields look separated by %s, give sep = %s",
                                             sep_name(found), sep_name(found)) else ""))
  }
  split <- function(x) {
    if (identical(sep, "")) strsplit(trimws(x), "[ \t]+") else strsplit(x, sep, fixed = TRUE)
  }
  names_ <- trimws(gsub("^[\"']|[\"']$", "", trimws(split(header)[[1]])))
  data_lines <- used[-1L]
  if (!length(data_lines)) {
    bad(sprintf("holds a header (\"%s\") but no spikes: add one line per spike", header))
  }
  fields <- split(lines[data_lines])
  check_field_counts(fields, names_, lines[data_lines], data_lines, sep, bad)
  values <- do.call(rbind, lapply(fields, function(f) {
    length(f) <- length(names_)
    trimws(gsub("^[\"']|[\"']$", "", trimws(f)))
  }))
  colnames(values) <- names_
  for (col in c(time, trial)) {
    if (!col %in% names_) {
      close <- names_[tolower(names_) == tolower(col)]
      bad(sprintf("has no column \"%s\" (its columns: %s); %s", col, paste(names_, collapse = ", "),
                  if (length(close)) sprintf("give %s = \"%s\"", if (col == time) "time" else "trial", close[1])
                  else sprintf("set `%s` to the name of the column of %s", if (col == time) "time" else "trial",
                               if (col == time) "spike times" else "trial numbers")))
    }
  }
  list(values = values, lines = data_lines, sep = sep)
}

# Stops when a line has more or fewer fields than the header, saying why
# that is likely (decimal commas in a comma-separated file, extra or
# missing fields).
check_field_counts <- function(fields, names_, text, data_lines, sep, bad) {
  # strsplit() leaves out one empty last field: a line that ends with the
  # separator has one field more than it shows, unless every line does (a
  # separator at the end of every line, as some programs write).
  trailing <- !identical(sep, "") & endsWith(text, sep)
  n_fields <- lengths(fields) + if (all(trailing)) 0L else trailing
  off <- which(n_fields != length(names_))
  if (!length(off)) return(invisible(TRUE))
  i <- off[1]
  more <- n_fields[i] > length(names_)
  # most lines longer than the header: numbers split at their decimal commas
  comma_dec <- identical(sep, ",") && more && length(off) >= 0.5 * length(data_lines)
  hint <- if (comma_dec) {
    "decimal commas in a comma-separated file cannot be read: save it with \";\" between fields (and read it with sep = \";\", dec = \",\"), or with \".\" as decimal mark"
  } else if (more) {
    "remove the extra fields, or add their names to the header"
  } else {
    "fill in the missing fields (leave a field empty between two separators for a missing value)"
  }
  bad(sprintf("line %d has %d fields, the header %d (%s); %d of %d lines differ: %s",
              data_lines[i], n_fields[i], length(names_), paste(names_, collapse = ", "),
              length(off), length(data_lines), hint))
}

# A column of numbers (NA where missing); a value that is not a number
# stops with its line and the likely decimal mark.
read_number_column <- function(values, col, dec, data_lines, missing_value, bad) {
  v <- values[, col]
  miss <- missing_value(v)
  num <- suppressWarnings(as.numeric(if (dec == ",") chartr(",", ".", v) else v))
  wrong <- !miss & is.na(num)
  if (any(wrong)) {
    i <- which(wrong)[1]
    hint <- if (dec == "." && grepl(",", v[i], fixed = TRUE)) "decimal commas? give dec = \",\""
            else if (dec == "," && grepl(".", v[i], fixed = TRUE)) "decimal points? give dec = \".\""
            else "correct those lines or remove them"
    bad(sprintf("column \"%s\" holds %d value(s) that are not numbers (line %d: \"%s\"); %s",
                col, sum(wrong), data_lines[i], v[i], hint))
  }
  num
}

# The lines kept: those with a time and a trial, and a neuron's only line
# (a neuron listed without spikes). The others are dropped with a warning
# giving their count and first line numbers.
read_kept_lines <- function(t, k, ids, data_lines, file, call) {
  gone <- is.na(t) | is.na(k)
  if (!is.null(ids) && any(gone)) {
    listing <- gone & !ids %in% ids[!gone] & !duplicated(ids)
    gone <- gone & !listing
  }
  if (any(gone)) {
    warn_input("file", sprintf("(%s) has %d line(s) with a missing time or trial (line %s%s); they were dropped",
                               basename(file), sum(gone),
                               paste(utils::head(data_lines[gone], 5L), collapse = ", "),
                               if (sum(gone) > 5L) ", ..." else ""), call)
  }
  !gone
}

# Trial numbers of the kept lines must be whole numbers from 1; numbering
# from 0 gets the hint to add 1.
check_read_trials <- function(k, keep, text, trial, data_lines, bad) {
  ok <- keep & !is.na(k)
  kk <- k[ok]
  if (any(kk != trunc(kk))) {
    i <- which(ok & k != trunc(k))[1]
    bad(sprintf("column \"%s\" holds trial numbers that are not whole numbers (line %d: \"%s\"); trials are numbered 1, 2, 3, ...",
                trial, data_lines[i], text[i]))
  }
  if (length(kk) && min(kk) == 0) {
    bad(sprintf("column \"%s\" numbers trials from 0; trials are numbered from 1: add 1 (spikes$%s <- spikes$%s + 1 after reading)",
                trial, trial, trial))
  }
  if (length(kk) && min(kk) < 0) {
    i <- which(ok & k < 0)[1]
    bad(sprintf("column \"%s\" holds negative trial numbers (line %d: \"%s\"); trials are numbered 1, 2, 3, ...",
                trial, data_lines[i], text[i]))
  }
  invisible(TRUE)
}

# Spike times that cannot be in `unit_time`: seconds read as milliseconds (a
# span of under 10 ms), or a finer unit read as a coarser one (trials of
# more than a day, or under 0.05 spikes per second while the trials fire).
check_read_units <- function(t, k, neuron, unit_time, file, call) {
  per_second <- units_per_second[unit_time]
  ok <- is.finite(t) & is.finite(k)
  t <- t[ok]
  if (is.na(per_second) || length(t) < 10L) return(invisible(TRUE))
  span <- max(t) - min(t)
  if (span < 0.01 * per_second) {
    abort_arg("file", sprintf("(%s) spike times do not fit `unit_time` \"%s\" (they span only %s %s): %s",
                              basename(file), unit_time, format(signif(span, 3)), unit_time,
                              seconds_remedy(unit_time)), call)
  }
  extent <- (max(t) - min(0, min(t))) / per_second
  # (over each trial's stretch from first to last spike: trials on a
  # session's clock start late, which says nothing of the unit)
  spiking <- spiking_time(t, paste(if (is.null(neuron)) "" else neuron[ok], k[ok])) / per_second
  rate <- if (spiking > 0) length(t) / spiking else Inf
  if (extent > 86400 || rate < 0.05) {
    finer <- c(ms = "us", us = "a unit finer than us")[[unit_time]]
    fix <- if (unit_time == "ms") "give unit_time = \"us\" (or divide the times by 1000)"
           else "convert them to microseconds"
    abort_arg("file", sprintf("(%s) spike times do not fit `unit_time` \"%s\": trials would last up to %s and the neurons fire %s spikes per second; they look like %s: %s",
                              basename(file), unit_time, format_duration(extent),
                              format(signif(rate, 2)), if (finer == "us") "microseconds" else finer, fix),
              call)
  }
  invisible(TRUE)
}
