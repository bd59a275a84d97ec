# Small argument checkers used at the boundary of every exported function.
# Each one either returns its (possibly normalised) value or stops with a
# message that starts with the argument's name, so a user sees at once which
# argument is wrong and what was expected. The condition carries the name in
# its `arg` field and has class "tessaly_bad_argument".

abort_arg <- function(arg, problem, call = NULL) {
  cond <- structure(
    class = c("tessaly_bad_argument", "error", "condition"),
    list(message = sprintf("`%s` %s", arg, problem), call = call, arg = arg))
  stop(cond)
}

# A short description of what was given, for the error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (length(x) != 1L) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  if (is.character(x)) return(sprintf("\"%s\"", x))
  if (is.atomic(x)) return(format(x))
  class(x)[1]
}

check_string <- function(x, arg, allow_empty = TRUE, call = sys.call(-1)) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    abort_arg(arg, sprintf("must be a single string, not %s", describe_value(x)), call)
  }
  if (!allow_empty && !nzchar(x)) abort_arg(arg, "must not be empty", call)
  x
}

check_flag <- function(x, arg, call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(arg, sprintf("must be TRUE or FALSE, not %s", describe_value(x)), call)
  }
  x
}

check_choice <- function(x, arg, choices, call = sys.call(-1)) {
  quoted <- paste0("\"", choices, "\"", collapse = ", ")
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort_arg(arg, sprintf("must be one of %s, not %s", quoted, describe_value(x)), call)
  }
  x
}

# A single finite number, optionally bounded. `lower_open` makes the lower
# bound strict (x > lower instead of x >= lower).
check_number <- function(x, arg, lower = -Inf, upper = Inf, lower_open = FALSE,
                         call = sys.call(-1)) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x)) {
    abort_arg(arg, sprintf("must be a single finite number, not %s", describe_value(x)), call)
  }
  too_low <- if (lower_open) x <= lower else x < lower
  if (too_low || x > upper) {
    bound <- if (is.finite(upper)) {
      sprintf("between %s and %s", format(lower), format(upper))
    } else if (lower_open) {
      sprintf("greater than %s", format(lower))
    } else {
      sprintf("at least %s", format(lower))
    }
    abort_arg(arg, sprintf("must be %s, not %s", bound, format(x)), call)
  }
  as.double(x)
}

# A single whole number that fits a 32-bit int; returned as integer.
check_count <- function(x, arg, lower = 0, upper = .Machine$integer.max,
                        call = sys.call(-1)) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) ||
      x != trunc(x)) {
    abort_arg(arg, sprintf("must be a single whole number, not %s", describe_value(x)), call)
  }
  if (x < lower || x > upper) {
    bound <- if (upper < .Machine$integer.max) {
      sprintf("between %s and %s", format(lower), format(upper))
    } else {
      sprintf("at least %s", format(lower))
    }
    abort_arg(arg, sprintf("must be %s, not %s", bound, format(x)), call)
  }
  as.integer(x)
}

# A seed for the native random engine: a whole number in [0, 2^31 - 1].
check_seed <- function(x, arg = "seed", call = sys.call(-1)) {
  check_count(x, arg, lower = 0, call = call)
}

check_data_frame <- function(x, arg, call = sys.call(-1)) {
  if (is.matrix(x)) x <- as.data.frame(x, stringsAsFactors = FALSE)
  if (!is.data.frame(x)) {
    abort_arg(arg, sprintf("must be a data frame or a matrix with column names, not %s",
                           describe_value(x)), call)
  }
  x
}

# A column of a table, by name; `col_arg` is the argument that names it, so
# the message tells the user which argument to change.
check_column <- function(df, column, arg, col_arg, numeric = TRUE,
                         call = sys.call(-1)) {
  column <- check_string(column, col_arg, allow_empty = FALSE, call = call)
  if (!column %in% names(df)) {
    abort_arg(arg, sprintf("has no column \"%s\" (set `%s` to the name of the column to use)",
                           column, col_arg), call)
  }
  if (numeric && !is.numeric(df[[column]])) {
    abort_arg(arg, sprintf("column \"%s\" must be numeric, not %s", column,
                           class(df[[column]])[1]), call)
  }
  column
}

check_neuron <- function(n, arg = "n", call = sys.call(-1)) {
  if (!methods::is(n, "Rcpp_neuron")) {
    abort_arg(arg, sprintf("must be a neuron (see neuron_from_spikes()), not %s",
                           describe_value(n)), call)
  }
  ok <- tryCatch({ n$fetch_lambda(); TRUE }, error = function(e) FALSE)
  if (!ok) {
    abort_arg(arg, "is a neuron whose native record no longer exists (it cannot be saved and reloaded; build it again)", call)
  }
  n
}

# --- Argument checks ----------------------------------------------------------

check_probability <- function(x, arg, call) {
  x <- check_number(x, arg, lower = 0, upper = 1, call = call)
  if (x <= 0 || x >= 1) {
    abort_arg(arg, sprintf("must be strictly between 0 and 1, not %s", format(x)), call)
  }
  x
}

check_finite_vector <- function(x, arg, call, allow_empty = FALSE) {
  if (!is.numeric(x) || is.matrix(x) || (!allow_empty && !length(x)) ||
      any(!is.finite(x))) {
    abort_arg(arg, sprintf("must be a vector of finite numbers, not %s",
                           describe_value(x)), call)
  }
  as.double(x)
}

# A warning about input that loads but is probably not what the user meant.
# Like abort_arg() it starts with the argument's name and carries it in
# `arg`; its class is "tessaly_implausible_input". The data are used as
# given: the warning says what to change, nothing is changed for the user.
warn_input <- function(arg, problem, call = NULL) {
  cond <- structure(
    class = c("tessaly_implausible_input", "warning", "condition"),
    list(message = sprintf("`%s` %s", arg, problem), call = call, arg = arg))
  warning(cond)
}

# Spelling of seconds that users give for `unit_time`.
seconds_units <- c("s", "sec", "secs", "second", "seconds")

# TRUE when `unit_time` names seconds.
is_seconds <- function(unit_time) {
  is.character(unit_time) && length(unit_time) == 1L && !is.na(unit_time) &&
    tolower(unit_time) %in% seconds_units
}

# Time units per second, for the units whose length is known.
units_per_second <- c(ms = 1e3, us = 1e6)

# Greatest common divisor of positive whole numbers.
common_divisor <- function(x) {
  g <- x[1]
  for (v in x[-1]) {
    while (v > 0) { r <- g %% v; g <- v; v <- r }
    if (g == 1) break
  }
  g
}

# What to do with spike times that look like seconds (or, for "us",
# milliseconds).
seconds_remedy <- function(unit_time) {
  if (identical(unit_time, "us")) {
    "they look like seconds or milliseconds; multiply seconds by 1000000 (spikes$time * 1e6), or give milliseconds with unit_time = \"ms\""
  } else {
    "they look like seconds; multiply them by 1000 (spikes$time * 1000), or set `unit_time` to the unit they are in"
  }
}

# Stops when all spike times of a table (of one neuron or many; 10 spikes or
# more) fall within 10 ms: times in seconds declared as "ms" or "us". For
# checks on a whole table before anything is derived from its time span.
# With `group` (each spike's neuron and trial), times that look finer than
# `unit_time` stop it too (see check_time_unit_fine()).
check_time_span <- function(t, unit_time, arg = "spikes", call = sys.call(-1),
                            group = NULL) {
  ok <- is.finite(t)
  t <- t[ok]
  per_second <- units_per_second[unit_time]
  if (length(t) < 10L || is.na(per_second)) return(invisible(TRUE))
  span <- max(t) - min(t)
  if (span < 0.01 * per_second) {
    abort_arg(arg, sprintf("spike times do not fit `unit_time` \"%s\" (they span only %s %s): %s",
                           unit_time, format(signif(span, 3)), unit_time,
                           seconds_remedy(unit_time)), call)
  }
  if (!is.null(group)) {
    check_time_unit_fine(length(t), max(t) - min(0, min(t)), spiking_time(t, group[ok]),
                         unit_time, arg, call)
  }
  invisible(TRUE)
}

# The time from first to last spike, summed over the trials (`group`).
spiking_time <- function(t, group) {
  # the trials as whole numbers: a batch's table holds a million spikes or
  # more, and ordering their text keys took seconds
  o <- order(match(group, unique(group)), t)
  g <- group[o]
  first <- which(!duplicated(g))
  last <- c(first[-1L] - 1L, length(g))
  sum(t[o][last] - t[o][first])
}

# Stops when spike times look finer than `unit_time` (microseconds given as
# milliseconds): trials of more than a day (`extent`, from 0 or the first
# spike to the last), or under 0.05 spikes per second over `spiking` time
# units (the trials' stretches from first to last spike, so that times on a
# session's clock, whose trials start late, are not taken for a fine unit),
# the limits the file reader uses. Caught here, such times would otherwise
# surface as a bootstrap or a trial matrix too large for memory.
check_time_unit_fine <- function(n_spikes, extent, spiking, unit_time, arg, call) {
  per_second <- units_per_second[unit_time]
  if (is.na(per_second) || n_spikes < 10L || !(extent > 0)) return(invisible(TRUE))
  seconds <- extent / per_second
  rate <- if (spiking > 0) n_spikes / (spiking / per_second) else Inf
  if (seconds > 86400 || rate < 0.05) {
    fix <- if (unit_time == "ms") "they look like microseconds: give unit_time = \"us\" (or divide the times by 1000)"
           else "they look like a unit finer than microseconds: convert them to microseconds"
    abort_arg(arg, sprintf("spike times do not fit `unit_time` \"%s\": trials would last up to %s and the neuron fires %s spikes per second; %s",
                           unit_time, format_duration(seconds), format(signif(rate, 2)), fix), call)
  }
  invisible(TRUE)
}

# Errors for data that cannot give a timescale in the declared units: a
# single spike, times that look like seconds, bins as wide as the trial.
# `rows` is the trial length in time units, `trials` the number of trials.
# `what` names the data in the message and `remedy` says how to convert.
check_data_scale <- function(n_spikes, span, rows, trials, unit_time, t_per_bin,
                             arg, what, remedy, call) {
  if (n_spikes == 1) {
    abort_arg(arg, "holds a single spike: an autocorrelation needs many (a trustworthy timescale about 1,000 or more); pool more trials of the neuron or leave it out", call)
  }
  per_second <- units_per_second[unit_time]
  if (!is.na(per_second)) {
    rate <- n_spikes / (as.numeric(trials) * rows) * per_second
    unit <- unit_time
    # A short span says little with a handful of spikes.
    short <- n_spikes >= 10 && span < 0.01 * per_second
    if (short || rate > 1000) {
      found <- if (short) {
        sprintf("they span only %s %s", format(signif(span, 3)), unit)
      } else {
        sprintf("the neuron fires %s spikes per second", format(round(rate)))
      }
      abort_arg(arg, sprintf("%s do not fit `unit_time` \"%s\" (%s): %s", what,
                             unit, found, remedy), call)
    }
  }
  if (rows < 2 * t_per_bin) {
    abort_arg("t_per_bin", sprintf("(%s) leaves fewer than two bins in a trial of %s %s; choose a bin of at most %s %s (a few ms suits most neurons, see the README), or state the trial length with `trial_length` if the trials run on after their last spike",
                                   format(t_per_bin), format(rows), unit_time,
                                   format(max(1, floor(rows / 2))), unit_time), call)
  }
  invisible(TRUE)
}

# Refuses trial data (one row per time unit, one column per trial) whose
# matrix would not fit the memory limit, before it is made: stated trials
# beyond the last with a spike are added as empty columns in R, and the
# analysis holds the data with their binned copy.
check_trial_data_size <- function(rows, trials, unit_time, call) {
  cells <- as.numeric(rows) * trials
  check_memory(cells * 8 * 2,
               sprintf("Trial data of %s trials of %s %s (one row per %s)", format_count(trials),
                       format_count(rows), unit_time, unit_time),
               "are `trials` and `trial_length` meant to be this large, and the times in the unit they are declared in? Give fewer or shorter trials, or times in a coarser `unit_time`",
               call = call)
}

# Checks a spike table (times `t`, trial numbers `k`) against the declared
# units and trial layout before it is loaded; stops on what cannot be
# analysed and warns about what is probably a mistake. Returns the trial
# length (rows of trial data) and the number of trials it will have.
check_spike_table <- function(t, k, unit_time, t_per_bin, min_trial_length,
                              trial_start, trials, trial_length, call, exact = FALSE) {
  # (the native loader rounds times to whole units; binning in R keeps them)
  rt <- if (exact) t else round_half_away(t)
  max_trial <- max(k)
  if (!is.null(trials) && max_trial > trials) {
    abort_arg("trials", sprintf("(%d) is smaller than the largest trial number in `spikes` (%s); give the number of trials, or renumber the trials from 1",
                                trials, format(max_trial)), call)
  }
  if (!is.null(trial_length)) {
    out <- rt < trial_start | rt > trial_start + trial_length
    if (any(out)) {
      abort_arg("spikes", sprintf("has %d spike(s) outside the trials that `trial_start` (%s) and `trial_length` (%s) set (times from %s to %s); give times relative to each trial's start (or set `trial_start`), or a longer `trial_length`",
                                  sum(out), format(trial_start), format(trial_length),
                                  format(min(t)), format(max(t))), call)
    }
    rows <- trial_length
  } else {
    span <- trunc(max(t) - min(t))
    rows <- max(ceiling(span / 10) * 10, min_trial_length)
  }
  n_all <- trials %||% max_trial
  # (over the span of the spikes and the trials with spikes, not a stated
  # trial count or length: empty trials and time after the last spike are
  # the user's statement, checked below)
  check_time_unit_fine(length(t), max(t) - min(0, min(t)), spiking_time(t, k), unit_time,
                       "spikes", call)
  check_data_scale(length(t), max(t) - min(t), rows, n_all, unit_time,
                   t_per_bin, "spikes", "spike times", seconds_remedy(unit_time),
                   call)
  check_trial_data_size(rows, n_all, unit_time, call)

  # Repeated rows. Spikes of one trial can share a time by chance when
  # times are coarse (whole ms) or spiking is dense, so only repeats beyond
  # chance are reported: many more than the time resolution explains, or a
  # trial with a quarter of its spikes repeated (a pasted copy of rows).
  o <- order(k, t)
  same_trial <- diff(k[o]) == 0
  gaps <- diff(t[o])
  repeated <- same_trial & gaps == 0
  dup <- sum(repeated)
  resolution <- suppressWarnings(min(gaps[same_trial & gaps > 0]))
  if (!is.finite(resolution)) resolution <- 0
  trial_id <- match(k[o], unique(k[o]))
  per_trial <- tabulate(trial_id)
  chance <- sum(as.numeric(per_trial) * (per_trial - 1) / 2) * resolution / max(rows, 1)
  dup_per_trial <- tabulate(trial_id[-1L][repeated], length(per_trial))
  if (dup > 3 * chance + 5 || any(dup_per_trial >= 3 & dup_per_trial > per_trial / 4)) {
    warn_input("spikes", sprintf("has %d row(s) that repeat an earlier row (same time and trial); each counts as another spike. If they are copies, drop them first: spikes[!duplicated(spikes[c(\"time\", \"trial\")]), ]",
                                 dup), call)
  }
  if (is.null(trials)) {
    used <- sort(unique(k))
    g <- if (length(used) >= 2L) common_divisor(used) else 1
    # The longest run of trials without spikes (those before the first
    # count), against what scattered empty trials of a sparse neuron give.
    run <- max(diff(c(0, used)) - 1)
    filled <- length(used) / max_trial
    chance <- max_trial * (1 - filled)^run
    # Trials before the first with a spike, more of them than trials with
    # spikes: numbering that does not start at 1.
    lead <- used[1] - 1
    if (g > 1 || (run >= 2 && chance < 1e-3) || (lead >= 2 && lead >= length(used))) {
      pattern <- if (g > 1) {
        sprintf("are all multiples of %s", format(g))
      } else if (lead == run) {
        sprintf("start at %s", format(used[1]))
      } else {
        sprintf("skip %s trials in a row", format(run))
      }
      warn_input("spikes", sprintf("trial numbers %s, so the neuron gets %s trials of which %s have no spike. If the trials are labels, renumber them 1, 2, 3, ... (e.g. trial <- match(trial, sort(unique(trial)))); if the empty trials are real, state the count with `trials`",
                                   pattern, format(max_trial),
                                   format(max_trial - length(used))), call)
    }
  }
  list(rows = rows, trials = n_all)
}

# The most memory, in bytes, one result may ask for: options(tessaly.max_bytes),
# 2 GiB by default. The compiled library reads the same option.
max_bytes <- function() {
  limit <- getOption("tessaly.max_bytes")
  if (is.numeric(limit) && length(limit) == 1L && !is.na(limit) && limit > 0) {
    return(as.numeric(limit))
  }
  2^31
}

# Refuses, before anything is allocated, work that would need more than
# max_bytes(); `what` and `hint` say which result it is and its likely cause.
check_memory <- function(bytes, what, hint, call = sys.call(-1)) {
  limit <- max_bytes()
  if (!(bytes <= limit)) {
    stop(structure(
      class = c("tessaly_too_large", "error", "condition"),
      list(message = sprintf(
        "%s needs %s, more than the limit of %s set by options(tessaly.max_bytes): %s",
        what, format_bytes(bytes), format_bytes(limit), hint), call = call)))
  }
  invisible(bytes)
}
