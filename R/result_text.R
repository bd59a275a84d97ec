# A result of the default analysis in words and figures for print,
# summary and the result row: the check's figures and verdict, where the
# intervals come from, and intervals and counts as text.

# The surrogate check's figures in the neuron's time unit.
check_summary <- function(x) {
  ch <- x$check
  w <- x$settings$t_per_bin
  out <- c(n = 0, failed = NA_real_, median = NA_real_, lower = NA_real_, upper = NA_real_,
           match_tau = NA_real_, match_lower = NA_real_, match_upper = NA_real_,
           p_value = NA_real_, statistic = NA_real_)
  if (is.null(ch) || check_failed(x)) return(out)
  q <- ch$quantiles
  m <- ch$match
  out[] <- c(sum(is.finite(ch$estimates)), ch$n_failed, q[["median"]] * w,
             q[["lower"]] * w, q[["upper"]] * w,
             (m$tau %||% NA_real_) * w, (m$lower %||% NA_real_) * w,
             (m$upper %||% NA_real_) * w, ch$p_value %||% NA_real_,
             ch$statistic %||% NA_real_)
  out
}

check_notes <- function(x) {
  ch <- x$check
  if (is.null(ch) || check_failed(x)) return(character())
  c(ch$notes, if (length(ch$failures)) sprintf("surrogate analyses failed: %s",
                                              paste(ch$failures, collapse = "; ")))
}

# The model check's p-value of the single ("one") or two-timescale model,
# NA where that model was not checked.
check_p_of <- function(x, model) {
  ch <- x$check
  if (is.null(ch) || check_failed(x)) return(NA_real_)
  if (identical(ch$model_name, model)) return(ch$p_value %||% NA_real_)
  (if (model == "one") ch$p_value_one else ch$p_value_two) %||% NA_real_
}

# The model check's verdict in words, or NA without a check.
check_verdict_text <- function(x) {
  if (is.null(x$check) || check_failed(x) || !is.finite(x$check$p_value %||% NA_real_)) {
    return(NA_character_)
  }
  alpha <- x$settings$check_alpha
  sprintf("%s at level %s (p = %s)",
          if (x$check$p_value < alpha) "rejected" else "not rejected",
          fmt(alpha), fmt(x$check$p_value))
}

# Where a result's intervals come from: `resamples` (0 without a
# bootstrap), `bootstrap` ("trial" or "block": a single trial is resampled
# in segments), `method` of the timescales' intervals ("robust" or
# "percentile"; amplitudes always get percentile intervals) and `why` there
# is no bootstrap.
interval_source <- function(x) {
  n <- length(x$boot$tau_bins)
  why <- if (n > 0L) NA_character_
         else if (identical(as.integer(x$settings$n_boot), 0L)) "n_boot = 0"
         else if (isTRUE(x$flags$single_trial)) "a single trial too short for a block bootstrap"
         else "no resamples were drawn"
  list(resamples = n, bootstrap = if (is.null(x$remedy$blocks)) "trial" else "block",
       method = x$interval$method %||% "percentile", why = why)
}

# The bootstrap in words: "robust intervals from a trial bootstrap of 200
# resamples", or "no bootstrap: n_boot = 0".
bootstrap_text <- function(x, what = "intervals") {
  s <- interval_source(x)
  if (!s$resamples) return(sprintf("no bootstrap: %s", s$why))
  sprintf("%s%s bootstrap of %d resample%s", if (nzchar(what)) sprintf("%s %s from a ", s$method, what) else "a ",
          s$bootstrap, s$resamples, if (s$resamples == 1L) "" else "s")
}

# The source of the intervals in a table cell: "robust, trial bootstrap",
# "percentile, block bootstrap", or "none".
interval_kind <- function(x) {
  s <- interval_source(x)
  if (s$resamples) sprintf("%s, %s bootstrap", s$method, s$bootstrap) else "none"
}

# "1 trial", "30 trials".
count_text <- function(n, what) {
  sprintf("%s %s%s", format(n, big.mark = ","), what, if (identical(as.numeric(n), 1)) "" else "s")
}

# One interval as text: "a to b unit", the upper end named when it is the
# search bound.
interval_text <- function(lower, upper, unit, bound) {
  at_bound <- is.finite(upper) && is.finite(bound) && upper >= bound * (1 - 1e-6)
  sprintf("%s to %s %s%s", fmt_time(lower), fmt_time(upper), unit,
          if (at_bound) " (the search bound)" else "")
}
