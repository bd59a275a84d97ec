# The default analysis's result, class "tessaly_estimate": its
# constructor and its methods (coef, confint, print, summary,
# as.data.frame) and the one-row form that batches use.

new_tessaly_estimate <- function(data, est, check, control, seed, tests = NULL,
                                 remedy = list(profile = FALSE, offset = FALSE, first_lag = 1L, blocks = NULL),
                                 look = NULL) {
  w <- data$width
  flags <- estimate_flags(data, est, control, tests, check)
  figures <- attr(flags, "figures")
  attr(flags, "figures") <- NULL
  window <- est$window[1]
  first <- est$first_lag %||% 1L
  k <- seq_along(est$excess)
  terms <- model_terms(est)
  fitted <- if (is.finite(est$tau)) model_curve(length(k), terms$tau, terms$A, est$offset[1])
            else rep(NA_real_, length(k))
  fitted[k > window | k < first] <- NA_real_
  feeding <- verdict_flags(flags, remedy)
  reps <- term_replicates(est)
  ests <- if (is.finite(est$tau)) term_estimates(est)
  method <- est$interval_method %||% "percentile"
  iv <- function(nm) {
    if (!is.finite(est$tau) || is.null(reps[[nm]])) c(NA_real_, NA_real_)
    else tau_interval(reps[[nm]], ests[[nm]], control$level, method, control$interval_scale %||% 1) * w
  }
  two <- identical(est$model, "two")
  interval <- if (two) iv("tau_slow") else iv("tau")
  # the reported timescale's precision: its interval's factor around it
  precision <- interval_precision(est$tau * w, interval[1], interval[2])
  x <- structure(list(
    neuron = data$id,
    data = list(n_trials = data$n_trials, trial_length = data$trial_length,
                n_bins = data$n_bins, n_spikes = data$n_spikes),
    lambda = data$lambda,
    rate = rate_per_second(data$lambda[["lambda"]], data$id$unit_time),
    estimate = list(model = est$model %||% "one", tau = est$tau * w, tau_bins = est$tau,
                    A = est$A, mean = est$mean,
                    tau_fast = if (two) est$two$tau[1] * w else NA_real_,
                    A_fast = if (two) est$two$A[1] else NA_real_,
                    tau_slow = if (two) est$two$tau[2] * w else NA_real_,
                    A_slow = if (two) est$two$A[2] else NA_real_,
                    offset = est$offset[1] %||% 0, first_lag_bins = first,
                    window_bins = window, max_lag_bins = est$max_lag,
                    bound = est$upper * w),
    interval = list(level = control$level, lower = interval[1], upper = interval[2],
                    method = method,
                    fast = if (two) iv("tau_fast") else c(NA_real_, NA_real_),
                    slow = if (two) iv("tau_slow") else c(NA_real_, NA_real_)),
    boot = if (is.null(est$boot)) NULL
           else list(tau_bins = est$boot$tau, A = est$boot$A,
                     tau2_bins = est$boot$tau2, A2 = est$boot$A2),
    curve = data.frame(lag_bins = c(0L, k), product = est$product,
                       excess = c(est$product[1] - est$mean^2, est$excess),
                       fitted = c(NA_real_, fitted)),
    flags = flags,
    figures = figures,
    usable = is.finite(est$tau) && !any(unlist(flags[feeding]), na.rm = TRUE),
    precision = precision,
    precise = is.finite(precision) && precision <= control$max_interval_ratio,
    remedy = remedy,
    tests = tests,
    look = look,
    check = check,
    settings = c(unclass(control), list(seed = seed, t_per_bin = w))),
    class = "tessaly_estimate")
  x
}

#' Results of the default analysis in R's usual forms
#'
#' `coef()` gives the timescale `tau` (in the neuron's `unit_time`) and the
#' amplitude `A` of the autocovariance (squared counts per bin), whatever the
#' model: with two timescales `tau` and `A` are those of the slower one (the
#' reported timescale), followed by `tau_fast`, `A_fast`, `tau_slow` and
#' `A_slow`, so `coef(res)[["tau"]]` and `confint(res, "tau")` serve every
#' result;
#' `confint()` their bootstrap intervals at any `level` (for the timescales
#' robust or percentile intervals, as the analysis made them (see `interval`
#' in [tessaly_control()]), for the amplitudes percentile intervals; NA
#' without a bootstrap);
#' `as.data.frame()` the one-row table that [analyse_neurons()] returns per
#' neuron.
#'
#' @param object,x A `tessaly_estimate` result of [analyse_neuron()].
#' @param parm Names of the parameters (those of `coef()`); NULL for all.
#' @param level Level of the interval; by default the one of the analysis.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return `coef()`: a named numeric vector. `confint()`: a matrix with one
#'   row per parameter and the lower and upper limits in columns named by
#'   their percentages. `as.data.frame()`: a data frame with one row; see
#'   [analyse_neurons()] for its columns.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- analyse_neuron(raster, t_per_bin = 5,
#'                       control = tessaly_control(n_sims = 0))
#' coef(res)
#' confint(res, "tau", level = 0.8)
#' as.data.frame(res)[, c("tau", "tau_lower", "tau_upper", "usable")]
#' @name tessaly_estimate
NULL

#' @rdname tessaly_estimate
#' @export
coef.tessaly_estimate <- function(object, ...) {
  e <- object$estimate
  if (identical(e$model, "two")) {
    c(tau = e$tau_slow, A = e$A_slow, tau_fast = e$tau_fast, A_fast = e$A_fast,
      tau_slow = e$tau_slow, A_slow = e$A_slow)
  } else {
    c(tau = e$tau, A = e$A)
  }
}

#' @rdname tessaly_estimate
#' @export
confint.tessaly_estimate <- function(object, parm = NULL, level = NULL, ...) {
  call <- sys.call()
  level <- if (is.null(level)) object$interval$level else check_level(level, call = call)
  boot <- object$boot
  w <- object$settings$t_per_bin
  two <- identical(object$estimate$model, "two")
  reps <- if (two) {
    list(tau = boot$tau2_bins[, 2] * w, A = boot$A2[, 2],
         tau_fast = boot$tau2_bins[, 1] * w, A_fast = boot$A2[, 1],
         tau_slow = boot$tau2_bins[, 2] * w, A_slow = boot$A2[, 2])
  } else {
    list(tau = boot$tau_bins * w, A = boot$A)
  }
  known <- names(stats::coef(object))
  if (is.null(parm)) parm <- known
  if (!is.character(parm) || !length(parm) || !all(parm %in% known)) {
    abort_arg("parm", sprintf("must name parameters among %s, not %s",
                              paste0("\"", known, "\"", collapse = " and "),
                              describe_value(parm)), call)
  }
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  has_estimate <- is.finite(object$estimate$tau)
  est <- stats::coef(object)
  method <- object$interval$method %||% "percentile"
  out <- t(vapply(parm, function(p) {
    if (!has_estimate || is.null(boot)) return(c(NA_real_, NA_real_))
    if (startsWith(p, "tau")) tau_interval(reps[[p]], est[[p]], level, method, object$settings$interval_scale %||% 1)
    else boot_interval(reps[[p]], level)
  }, numeric(2)))
  dimnames(out) <- list(parm, pct)
  out
}

# The verdict in words: usable (its estimate and interval can be trusted)
# or not, and why in short.
verdict_text <- function(x, n_feeding) {
  if (x$usable) return("usable: the estimate and its interval can be trusted")
  if (!is.finite(x$estimate$tau)) return("not usable: no timescale could be fitted")
  sprintf("not usable: %d flag%s below say%s why", n_feeding, if (n_feeding == 1L) "" else "s",
          if (n_feeding == 1L) "s" else "")
}

#' @export
print.tessaly_estimate <- function(x, ...) {
  id <- x$neuron
  u <- id$unit_time
  e <- x$estimate
  rate <- print_heading(x, "tessaly_estimate")
  # the verdict first: usable or not, why, and how precise
  flags <- raised_estimate_flags(x)
  n_feeding <- sum(vapply(x$flags[verdict_flags(x$flags, x$remedy %||% list(profile = FALSE, offset = FALSE))],
                          isTRUE, logical(1)))
  cat(sprintf("  verdict   %s\n", verdict_text(x, n_feeding)))
  if (length(flags)) cat(paste0("  flag      ", flags, "\n"), sep = "")
  pt <- precision_text(x)
  if (!is.na(pt)) cat(sprintf("  precision %s\n", pt))
  cat(sprintf("  data      %s of %s %s, %s, %s\n", count_text(x$data$n_trials, "trial"),
              fmt_time(x$data$trial_length), u, count_text(x$data$n_spikes, "spike"), rate))
  w <- x$settings$t_per_bin
  cat(sprintf("  analysis  bins of %s %s, fit over lags %d to %d bins (%s %s; longest window %s %s)\n",
              format(w), u, e$first_lag_bins %||% 1L, e$window_bins,
              fmt_time(e$window_bins * w), u, fmt_time(e$max_lag_bins * w), u))
  cat(sprintf("  remedies  %s\n", remedy_text(x)))
  iv <- x$interval
  boot_text <- if (interval_source(x)$resamples) {
    sprintf("%s, seed %d", bootstrap_text(x, "interval"), x$settings$seed)
  } else bootstrap_text(x)
  if (!is.finite(e$tau)) {
    cat("  tau       none: no timescale could be fitted\n")
  } else if (identical(e$model, "two")) {
    cat(sprintf("  model     two timescales%s\n", if (is.finite(x$check$choice_p %||% NA_real_))
      sprintf(" (chosen by a test on surrogates, p = %s)", fmt(x$check$choice_p)) else ""))
    has_iv <- interval_source(x)$resamples > 0L
    term <- function(v, ends) {
      if (has_iv) sprintf("%s %s, %g%% interval %s", fmt_time(v), u, 100 * iv$level,
                          interval_text(ends[1], ends[2], u, e$bound))
      else sprintf("%s %s, no interval", fmt_time(v), u)
    }
    cat(sprintf("  tau fast  %s\n", term(e$tau_fast, iv$fast)))
    cat(sprintf("  tau slow  %s (%s)\n", term(e$tau_slow, iv$slow), boot_text))
  } else if (!interval_source(x)$resamples) {
    cat(sprintf("  tau       %s %s, no interval (%s)\n", fmt_time(e$tau), u, boot_text))
  } else {
    cat(sprintf("  tau       %s %s, %g%% interval %s (%s)\n", fmt_time(e$tau), u,
                100 * iv$level, interval_text(iv$lower, iv$upper, u, e$bound), boot_text))
  }
  cs <- check_summary(x)
  if (check_failed(x)) {
    cat("  check     failed (see flags)\n")
  } else if (cs[["n"]] > 0 || is.finite(cs[["p_value"]])) {
    n <- length(x$check$estimates)
    cat(sprintf("  check     model check on %d surrogate%s of the fitted model: %s\n",
                n, if (n == 1L) "" else "s", check_verdict_text(x)))
  } else {
    cat("  check     none\n")
  }
  invisible(x)
}

#' Summary of the default analysis
#'
#' @param object A `tessaly_estimate` result of [analyse_neuron()].
#' @param x A `summary.tessaly_estimate` object.
#' @param ... Not used.
#' @return `summary()` returns an object of class `summary.tessaly_estimate`:
#'   a list with `coefficients` (a matrix: one row per parameter of the
#'   chosen model, `tau` in `unit_time` and `A`, or `tau_fast`, `A_fast`,
#'   `tau_slow`, `A_slow`; columns `estimate`, `lower`, `upper`), `model`,
#'   `level`, `usable`, `flags`, `raised` (the raised flags in words),
#'   `check` (the model check's figures), `verdict` (its verdict in words)
#'   and `settings`. `print()` shows it.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' summary(analyse_neuron(raster, t_per_bin = 5,
#'                        control = tessaly_control(n_sims = 0)))
#' @export
summary.tessaly_estimate <- function(object, ...) {
  ci <- stats::confint(object)
  co <- cbind(estimate = stats::coef(object), lower = ci[, 1], upper = ci[, 2])
  structure(list(neuron = object$neuron, data = object$data, coefficients = co,
                 model = object$estimate$model,
                 level = object$interval$level, usable = object$usable,
                 flags = object$flags, raised = raised_estimate_flags(object),
                 check = check_summary(object), verdict = check_verdict_text(object),
                 notes = check_notes(object),
                 estimate = object$estimate, remedies = remedy_text(object),
                 bootstrap = interval_source(object), settings = object$settings),
            class = "summary.tessaly_estimate")
}

# A table of estimates and interval ends for print: each row with the same
# number of decimals, enough for three significant digits of its estimate.
format_coefficients <- function(co) {
  out <- matrix("", nrow(co), ncol(co), dimnames = dimnames(co))
  for (i in seq_len(nrow(co))) {
    r <- co[i, ]
    ref <- abs(r[[1]])
    d <- if (is.finite(ref) && ref > 0) min(8L, max(0L, 2L - floor(log10(ref)))) else 2L
    out[i, ] <- ifelse(is.finite(r), formatC(r, format = "f", digits = d, big.mark = ","), "NA")
  }
  out
}

#' @rdname summary.tessaly_estimate
#' @export
print.summary.tessaly_estimate <- function(x, ...) {
  id <- x$neuron
  u <- id$unit_time
  cat(sprintf("Timescale of neuron %s%s: %s, %s, bins of %s %s\n\n",
              neuron_id_text(id), if (nzchar(id$recording_name)) sprintf(" (%s)", id$recording_name) else "",
              count_text(x$data$n_trials, "trial"), count_text(x$data$n_spikes, "spike"),
              format(x$settings$t_per_bin), u))
  b <- x$bootstrap %||% list(resamples = 0L, why = "no resamples kept")
  model <- if (identical(x$model, "two")) "Two timescales" else "One timescale"
  if (!is.finite(x$estimate$tau)) {
    cat("No timescale could be fitted.\n")
  } else if (b$resamples) {
    cat(sprintf("%s, with %g%% %s-bootstrap intervals (timescales in %s):\n",
                model, 100 * x$level, b$bootstrap, u))
    print(format_coefficients(x$coefficients), quote = FALSE, right = TRUE)
  } else {
    cat(sprintf("%s, without intervals (timescales in %s):\n", model, u))
    print(format_coefficients(x$coefficients[, "estimate", drop = FALSE]), quote = FALSE,
          right = TRUE)
  }
  cat(sprintf("\nFit over lags %d to %d bins (window \"%s\", longest %d bins)\n",
              x$estimate$first_lag_bins %||% 1L, x$estimate$window_bins, x$settings$window,
              x$estimate$max_lag_bins))
  cat(sprintf("Intervals: %s\n", if (b$resamples) {
    sprintf("%s; %s bootstrap of %d resample%s, seed %d",
            if (b$method == "robust") "robust for the timescales, percentile for the amplitudes"
            else "percentile", b$bootstrap, b$resamples, if (b$resamples == 1L) "" else "s",
            x$settings$seed)
  } else sprintf("none (no bootstrap: %s)", b$why)))
  cat(sprintf("Remedies: %s\n", x$remedies))
  if (!is.na(x$verdict)) {
    n <- as.integer(x$check[["n"]] + x$check[["failed"]])
    cat(sprintf("Model check on %d surrogate%s of the fitted model: %s\n",
                n, if (n == 1L) "" else "s", x$verdict))
  }
  if (length(x$notes)) cat(paste0("Note: ", x$notes, "\n"), sep = "")
  cat(sprintf("\nUsable: %s\n", if (x$usable) "yes" else "no"))
  if (length(x$raised)) cat(paste0("  - ", x$raised, "\n"), sep = "")
  invisible(x)
}

#' @rdname tessaly_estimate
#' @export
as.data.frame.tessaly_estimate <- function(x, row.names = NULL, optional = FALSE, ...) {
  e <- x$estimate
  s <- x$settings
  f <- x$flags
  cs <- check_summary(x)
  iv <- x$interval
  fast <- iv$fast %||% c(NA_real_, NA_real_)
  slow <- iv$slow %||% c(NA_real_, NA_real_)
  flags <- stats::setNames(lapply(f, as.logical), paste0("flag_", names(f)))
  row <- c(neuron_columns(x, as.double(s$t_per_bin)), list(
    model = e$model %||% "one",
    tau = e$tau, tau_lower = iv$lower, tau_upper = iv$upper,
    level = iv$level, interval = interval_kind(x), tau_bins = e$tau_bins, A = e$A,
    tau_fast = e$tau_fast %||% NA_real_, tau_fast_lower = fast[1], tau_fast_upper = fast[2],
    A_fast = e$A_fast %||% NA_real_,
    tau_slow = e$tau_slow %||% NA_real_, tau_slow_lower = slow[1], tau_slow_upper = slow[2],
    A_slow = e$A_slow %||% NA_real_,
    window = as.double(e$window_bins * s$t_per_bin),
    max_lag = as.double(e$max_lag_bins * s$t_per_bin),
    n_boot = as.integer(length(x$boot$tau_bins)), seed = as.integer(s$seed),
    first_lag = as.double((e$first_lag_bins %||% 1L) * s$t_per_bin),
    offset = as.double(e$offset %||% 0), remedies = remedy_text(x),
    usable = x$usable, precision = x$precision %||% NA_real_,
    precise = x$precise %||% NA,
    reason = main_reason(x$flags, x$remedy %||% list(profile = FALSE, offset = FALSE),
                         estimated = is.finite(e$tau))),
    flags,
    list(flags = paste(raised_estimate_flags(x), collapse = "; "),
         n_sims = as.integer(cs[["n"]]), surrogate_failed = as.integer(cs[["failed"]]),
         surrogate_tau_median = cs[["median"]],
         surrogate_tau_lower = cs[["lower"]], surrogate_tau_upper = cs[["upper"]],
         matched_tau = cs[["match_tau"]], matched_tau_lower = cs[["match_lower"]],
         matched_tau_upper = cs[["match_upper"]],
         check_p = cs[["p_value"]], check_statistic = cs[["statistic"]],
         check_p_one = check_p_of(x, "one"), check_p_two = check_p_of(x, "two"),
         choice_p = if (is.null(x$check) || check_failed(x)) NA_real_ else x$check$choice_p %||% NA_real_,
         check_verdict = check_verdict_text(x),
         flag_check_failed = check_failed(x),
         check_error = if (check_failed(x)) x$check$error else NA_character_,
         check_notes = if (length(check_notes(x))) paste(check_notes(x), collapse = "; ") else NA_character_,
         error = NA_character_))
  as.data.frame(row, stringsAsFactors = FALSE)
}

# A small look at the data for the plots: the rate per trial (spikes over
# observed bins) and the trial-locked rate profile (mean count per bin
# over the observed trials, in about `n_blocks` blocks of bins), both per
# bin; NULL without counts.
data_look <- function(data, n_blocks = 50L) {
  counts <- data$counts
  if (is.null(counts)) return(NULL)
  n_bins <- nrow(counts)
  # (unobserved bins hold zeros: sums over the counts need no mask, only
  # the numbers of observed bins do)
  by_bin <- if (is.null(data$mask)) rep(ncol(counts), n_bins) else rowSums(data$mask)
  by_trial <- if (is.null(data$mask)) rep(n_bins, ncol(counts)) else colSums(data$mask)
  width <- max(1L, n_bins %/% n_blocks)
  block <- (seq_len(n_bins) - 1L) %/% width
  seen <- by_bin > 0
  per_bin <- rowSums(counts)[seen] / by_bin[seen]
  profile <- rowsum(per_bin, block[seen])[, 1] / as.vector(table(block[seen]))
  list(trial_rate = colSums(counts) / pmax(by_trial, 1),
       profile_time = (as.integer(names(profile)) + 0.5) * width,
       profile = unname(profile))
}

# The columns that open a result row of either kind of result: the neuron's
# identity, its data and its rate.
neuron_columns <- function(x, t_per_bin) {
  id <- x$neuron
  list(id_num = id$id_num, recording = id$recording_name, type = id$type,
       genotype = id$genotype, sex = id$sex, hemi = id$hemi, region = id$region,
       age = id$age, unit_time = id$unit_time, t_per_bin = t_per_bin,
       n_trials = as.integer(x$data$n_trials),
       trial_length = as.double(x$data$trial_length),
       n_spikes = as.double(x$data$n_spikes),
       lambda = x$lambda[["lambda"]], lambda_bin = x$lambda[["lambda_bin"]],
       rate = x$rate)
}

# A result row made from plain values: the columns every row has.
result_prototype <- function() {
  as.data.frame(plain_estimate())
}

# A result built from plain values (no data): a single-timescale estimate of
# 1 bin with two resamples; `est` and `check` replace parts of it. The
# prototype of result rows, and a fixture for the verdict's rules.
plain_estimate <- function(est = list(), check = NULL, control = tessaly_control(n_sims = 0),
                           data = list(), tests = NULL) {
  id <- list(id_num = 1L, recording_name = "", type = "", genotype = "", sex = "",
             hemi = "", region = "", age = "", sim = FALSE, unit_time = "ms",
             unit_sample_rate = "Hz", unit_data = "spike", t_per_bin = 1,
             sample_rate = NA_real_)
  base_data <- list(id = id, width = 1, n_trials = 2L, trial_length = 4, n_bins = 4L,
                    n_spikes = 2, max_lag = 2L, lambda = c(lambda = 0.25, lambda_bin = 0.25))
  base <- list(tau = 1, A = 0.1, model = "one", mean = 0.25, product = c(0.25, 0.1, 0.1),
               pairs = c(2, 1, 1), one = list(tau = 1, A = 0.1, offset = 0, rss = 0),
               excess = c(0.03, 0.01), window = 2L, max_lag = 2L, lower = 0.1, upper = 20,
               first_lag = 1L, fit_offset = FALSE, offset = 0,
               boot = list(tau = c(1, 1), A = c(0.1, 0.1), excess = matrix(0, 2, 2)))
  new_tessaly_estimate(utils::modifyList(base_data, data), utils::modifyList(base, est),
                       check, control, 1L, tests)
}
