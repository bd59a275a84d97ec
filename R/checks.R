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

`%||%` <- function(a, b) if (is.null(a)) b else a

# The most memory, in bytes, one result may ask for: options(tessaly.max_bytes),
# 2 GiB by default. The compiled library reads the same option.
max_bytes <- function() {
  limit <- getOption("tessaly.max_bytes")
  if (is.numeric(limit) && length(limit) == 1L && !is.na(limit) && limit > 0) {
    return(as.numeric(limit))
  }
  2^31
}

format_bytes <- function(bytes) {
  if (bytes >= 1e9) return(sprintf("%.1f GB", bytes / 1e9))
  if (bytes >= 1e6) return(sprintf("%.1f MB", bytes / 1e6))
  sprintf("%.0f bytes", bytes)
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
