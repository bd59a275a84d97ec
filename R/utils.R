# Small helpers shared by every layer: seeds, formatting of numbers, times
# and sizes, rate conversions, and the string hash behind each neuron's seed.
# They call nothing else in the package.

`%||%` <- function(a, b) if (is.null(a)) b else a

# Sets R's random seed and returns a function that puts the previous random
# state back (or removes the seed when there was none).
local_seed <- function(seed) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  set.seed(seed)
  function() {
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  }
}

# Three significant digits, never in scientific notation.
fmt <- function(x) {
  vapply(x, function(v) if (is.finite(v)) trimws(formatC(signif(v, 3), digits = 3, format = "fg")) else "NA",
         character(1), USE.NAMES = FALSE)
}

# A time for reading: three significant digits, never scientific notation.
fmt_time <- function(x) {
  vapply(x, function(v) {
    if (!is.finite(v)) return("NA")
    trimws(formatC(signif(v, 3), digits = 3, format = "fg", big.mark = ","))
  }, character(1))
}

# The first line of a printed result (its class and the neuron), and the
# neuron's rate as text: per second when the time unit has a length, per bin
# otherwise.
print_heading <- function(x, class) {
  id <- x$neuron
  cat(sprintf("<%s> neuron %s%s\n", class, neuron_id_text(id),
              if (nzchar(id$recording_name)) sprintf(" (%s)", id$recording_name) else ""))
  if (is.na(x$rate)) sprintf("%s spikes per bin", fmt(x$lambda[["lambda_bin"]]))
  else sprintf("%s spikes/s", fmt(x$rate))
}

# Spikes per second for a rate given per time unit.
rate_per_second <- function(lambda, unit_time) {
  switch(unit_time, ms = lambda * 1e3, us = lambda * 1e6, NA_real_)
}

# Round to the nearest whole number, halves away from zero, as the native
# loader rounds spike times.
round_half_away <- function(x) sign(x) * floor(abs(x) + 0.5)

# Whole numbers in full, with thousands marks: 1,000,000 rather than 1e+06.
format_count <- function(x) formatC(as.numeric(x), format = "f", digits = 0, big.mark = ",")

format_bytes <- function(bytes) {
  if (bytes >= 1e9) return(sprintf("%.1f GB", bytes / 1e9))
  if (bytes >= 1e6) return(sprintf("%.1f MB", bytes / 1e6))
  sprintf("%.0f bytes", bytes)
}

# A duration in seconds in words, for messages.
format_duration <- function(seconds) {
  units <- c(day = 86400, h = 3600, min = 60, s = 1)
  u <- units[which(seconds >= units)[1] %||% 4L]
  if (is.na(u)) u <- units[4]
  sprintf("%s %s%s", format(signif(seconds / u, 3)), names(u),
          if (names(u) == "day" && seconds / u >= 2) "s" else "")
}

# A 32-bit FNV-1a hash of a string, in double arithmetic (exact below 2^53).
fnv1a <- function(s) {
  h <- 2166136261
  for (byte in as.integer(charToRaw(enc2utf8(s)))) {
    low <- h %% 256
    h <- h - low + bitwXor(as.integer(low), byte)
    # h * 16777619 mod 2^32, with 16777619 = 2^24 + 403
    h <- ((h %% 256) * 16777216 + h * 403) %% 4294967296
  }
  h
}

# A neuron's id for print: its id in the batch it came from, else its
# numeric id.
neuron_id_text <- function(id) {
  if (!is.null(id$label)) as.character(id$label) else format(id$id_num)
}
