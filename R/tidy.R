# Results in the forms of the tidy-modelling packages: tidy() and glance()
# (generics of the `generics` package, also used by broom) and autoplot()
# for ggplot2 (a suggested package; the methods register when it loads).

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' Tidy tables of the default analysis
#'
#' `tidy()` gives one row per parameter of the fitted decay (`term`: "tau"
#' in the neuron's `unit_time`, "A" in squared counts per bin, always: with
#' two timescales those of the slower one, followed by the parameters of
#' each component), with the
#' estimate, the standard deviation of its bootstrap resamples
#' (`std.error`) and, with `conf.int`, its bootstrap interval at
#' `conf.level` (`conf.low`, `conf.high`; those of [confint()]: robust or
#' percentile for the timescales as the analysis made them, percentile for
#' the amplitudes; NA without a bootstrap). `glance()` gives one row about
#' the whole analysis: the data, the settings, how the intervals were made,
#' the verdict and the model check.
#'
#' @param x A `tessaly_estimate` result of [analyse_neuron()].
#' @param conf.int Add the interval columns.
#' @param conf.level Level of the interval; by default the analysis' level.
#' @param ... Not used.
#' @return A data frame. `tidy()`: `term`, `estimate`, `std.error`, `unit`
#'   and, with `conf.int`, `conf.low`, `conf.high`. `glance()`: `usable`,
#'   `reason` (the first flag that makes it not usable, "" when usable),
#'   `precision` and `precise` (see [tessaly_columns]),
#'   `n_flags` (raised flags, the surrogate check's failure included),
#'   `flags` (in words), `n_trials`, `trial_length`, `n_spikes`, `rate`
#'   (spikes per second), `t_per_bin`, `window` and `max_lag` (in
#'   `unit_time`), `model`, `level`, `interval` (as in [tessaly_columns]:
#'   "robust, trial bootstrap", ..., or "none"), `n_boot` (resamples drawn),
#'   `n_sims`, the model check's `check_p` and `check_verdict` (NA without a
#'   check), `seed`, `unit_time`.
#' @seealso [tessaly_batch] for tables of many neurons.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- analyse_neuron(raster, t_per_bin = 5,
#'                       control = tessaly_control(n_sims = 0))
#' tidy(res)
#' tidy(res, conf.level = 0.95)
#' glance(res)
#' @name tidy.tessaly_estimate
#' @export
tidy.tessaly_estimate <- function(x, conf.int = TRUE, conf.level = NULL, ...) {
  call <- sys.call()
  conf.int <- check_flag(conf.int, "conf.int", call = call)
  level <- if (is.null(conf.level)) x$interval$level else check_level(conf.level, "conf.level", call = call)
  est <- stats::coef(x)
  terms <- names(est)
  w <- x$settings$t_per_bin
  # resamples of each term; timescales are kept in bins
  b <- x$boot
  two <- identical(x$estimate$model, "two")
  reps <- if (two) {
    list(b$tau2_bins[, 2] * w, b$A2[, 2], b$tau2_bins[, 1] * w, b$A2[, 1],
         b$tau2_bins[, 2] * w, b$A2[, 2])
  } else {
    list(b$tau_bins * w, b$A)
  }
  reps <- lapply(reps, function(v) v %||% numeric())
  sd_or_na <- function(v) if (length(v) > 1L) stats::sd(v[is.finite(v)]) else NA_real_
  out <- data.frame(term = terms, estimate = unname(est),
                    std.error = vapply(reps, sd_or_na, numeric(1)),
                    unit = ifelse(startsWith(terms, "tau"), x$neuron$unit_time, "count^2 per bin"),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    # the result's own intervals (see confint())
    iv <- stats::confint(x, level = level)
    out$conf.low <- iv[, 1]
    out$conf.high <- iv[, 2]
  }
  out
}

#' @rdname tidy.tessaly_estimate
#' @export
glance.tessaly_estimate <- function(x, ...) {
  row <- as.data.frame(x)
  raised <- raised_estimate_flags(x)
  data.frame(usable = row$usable, reason = row$reason, precision = row$precision,
             precise = row$precise, n_flags = length(raised),
             flags = paste(raised, collapse = "; "),
             n_trials = row$n_trials, trial_length = row$trial_length,
             n_spikes = row$n_spikes, rate = row$rate, t_per_bin = row$t_per_bin,
             window = row$window, max_lag = row$max_lag, model = row$model,
             level = row$level, interval = row$interval, n_boot = row$n_boot,
             n_sims = row$n_sims, check_p = row$check_p, check_verdict = row$check_verdict,
             seed = row$seed, unit_time = row$unit_time, stringsAsFactors = FALSE)
}

#' Batch tables of many neurons
#'
#' [analyse_neurons()] returns a data frame of class `tessaly_batch`, one
#' row per neuron (its columns are listed in [tessaly_columns]). A row holds
#' each neuron's figures, not its whole result: the autocovariance, the
#' bootstrap resamples and the surrogate estimates are kept only with
#' `keep_results = TRUE` (in the attribute "results", a list named by
#' neuron). Any row can also be analysed again into the full result that
#' gave it, from the same spikes, settings and the row's own seed (the seed
#' that [neuron_seed()] derived from the batch seed and the neuron's id):
#'
#' \preformatted{
#' res <- analyse_neuron(spikes[spikes$neuron == batch$neuron[i], c("time", "trial")],
#'                       t_per_bin = batch$t_per_bin[i], unit_time = batch$unit_time[i],
#'                       seed = batch$seed[i], control = control)
#' }
#'
#' with `spikes` and `control` as given to [analyse_neurons()] (and its
#' `trials`, `trial_length`, `min_trial_length` or `trial_start` when they
#' were given). `res` then gives `as.data.frame(res)$tau == batch$tau[i]`,
#' and its plots, [tidy()] and [glance()].
#'
#' [tidy()] and [glance()] give its timescales one per row and its counts
#' (see [tidy.tessaly_batch()]). The plotting functions take the batch table
#' as it is:
#' [plot_tau_by_group()] draws the neurons by a metadata column with their
#' intervals, [plot_tau_distribution()] the distribution of their `tau` and
#' [plot_autocorrelation()] their fitted decays, usable and flagged neurons
#' told apart.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' spikes <- rbind(cbind(neuron = "a", raster),
#'                 cbind(neuron = "b", raster[raster$trial <= 50, ]))
#' control <- tessaly_control(n_sims = 0)
#' batch <- analyse_neurons(spikes, t_per_bin = 5, control = control)
#' i <- 2
#' res <- analyse_neuron(spikes[spikes$neuron == batch$neuron[i], c("time", "trial")],
#'                       t_per_bin = batch$t_per_bin[i], unit_time = batch$unit_time[i],
#'                       seed = batch$seed[i], control = control)
#' c(batch = batch$tau[i], again = res$estimate$tau)
#' plot_tau_distribution(batch)
#' tidy(batch)
#' glance(batch)
#' @name tessaly_batch
NULL

#' Tidy tables of a batch
#'
#' `tidy()` gives one row per neuron and timescale: `term` "tau" for every
#' neuron (the slower timescale of two), and "tau_fast" and "tau_slow" for
#' neurons fitted with two, with the `estimate` (in the neuron's
#' `unit_time`), its interval (`conf.low`, `conf.high`, at the batch's
#' `level`) and the neuron's `usable` verdict. `glance()` gives one row
#' about the batch: the number of `neurons`, of `usable` ones and of those
#' whose analysis `failed` (an error instead of an estimate).
#'
#' @param x A batch table of [analyse_neurons()].
#' @param ... Not used.
#' @return A data frame. `tidy()`: `neuron`, `term`, `estimate`, `conf.low`,
#'   `conf.high`, `usable`. `glance()`: `neurons`, `usable`, `failed`.
#' @seealso [tessaly_batch], [tessaly_columns].
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' spikes <- rbind(cbind(neuron = "a", raster),
#'                 cbind(neuron = "b", raster[raster$trial <= 50, ]))
#' batch <- analyse_neurons(spikes, t_per_bin = 5,
#'                          control = tessaly_control(n_sims = 0))
#' tidy(batch)
#' glance(batch)
#' @name tidy.tessaly_batch
#' @export
tidy.tessaly_batch <- function(x, ...) {
  ids <- batch_neuron_ids(x)
  x <- as.data.frame(x)
  term <- function(name, est, lower, upper, keep = rep(TRUE, nrow(x))) {
    data.frame(neuron = ids[keep], term = rep(name, sum(keep)), estimate = est[keep],
               conf.low = lower[keep], conf.high = upper[keep], usable = x$usable[keep],
               row = which(keep), stringsAsFactors = FALSE)
  }
  two <- !is.na(x$model) & x$model == "two"
  out <- rbind(term("tau", x$tau, x$tau_lower, x$tau_upper),
               term("tau_fast", x$tau_fast, x$tau_fast_lower, x$tau_fast_upper, two),
               term("tau_slow", x$tau_slow, x$tau_slow_lower, x$tau_slow_upper, two))
  # neuron by neuron, in the batch's order
  out <- out[order(out$row, match(out$term, c("tau", "tau_fast", "tau_slow"))), ]
  out$row <- NULL
  rownames(out) <- NULL
  out
}

#' @rdname tidy.tessaly_batch
#' @export
glance.tessaly_batch <- function(x, ...) {
  counts <- batch_flag_counts(x)
  out <- data.frame(neurons = nrow(x), usable = sum(x$usable %in% TRUE),
                    precise = sum(x$precise %in% TRUE), failed = sum(!is.na(x$error)))
  if (length(counts)) {
    out <- cbind(out, as.data.frame(as.list(stats::setNames(as.integer(counts), paste0("flag_", names(counts))))))
  }
  out
}

# The number of neurons raising each flag of a batch table (all flags, in
# the table's order, also those raised by none).
batch_flag_counts <- function(x) {
  cols <- grep("^flag_", names(x), value = TRUE)
  stats::setNames(vapply(cols, function(cl) sum(x[[cl]] %in% TRUE), integer(1)),
                  sub("^flag_", "", cols))
}

# One line per neuron of a batch table for print: id, tau with its
# interval (the search bound named as such), usable and the main reason.
batch_lines <- function(x) {
  ids <- as.character(batch_neuron_ids(x))
  bound_reached <- x$flag_interval_at_bound %||% rep(FALSE, nrow(x))
  upper <- ifelse(bound_reached %in% TRUE, "search bound", fmt_time(x$tau_upper))
  interval <- ifelse(is.finite(x$tau_lower), sprintf("%s to %s", fmt_time(x$tau_lower), upper), "none")
  reason <- x$reason %||% rep("", nrow(x))
  reason[is.na(reason)] <- ""
  precise <- x$precise %||% rep(NA, nrow(x))
  failed <- !is.na(x$error %||% rep(NA_character_, nrow(x)))
  reason[failed] <- paste("error:", strtrim(x$error[failed], 50))
  data.frame(neuron = ids, tau = ifelse(is.finite(x$tau), fmt_time(x$tau), "none"),
             interval = interval,
             usable = ifelse(x$usable %in% TRUE, "yes", "no"),
             precise = ifelse(precise %in% TRUE, "yes", ifelse(is.finite(x$tau_lower), "no", "")),
             reason = reason, stringsAsFactors = FALSE, check.names = FALSE)
}

#' Print and summary of a batch table
#'
#' `print()` shows a batch table of [analyse_neurons()] one line per neuron:
#' its id, `tau` with its interval (an upper end at the search bound is
#' named so, not given as a number), whether it is `usable` and `precise`,
#' and the main reason when it is not usable (the first raised flag that
#' feeds the verdict, or the error), then the counts per flag and the
#' columns to look at next. `summary()` gives the counts: neurons, usable,
#' precise, failed, the models chosen, the flags raised, and the usable
#' neurons' `tau` quartiles. The table itself is an ordinary data frame:
#' `as.data.frame()` gives every column (see [tessaly_columns]).
#'
#' @param x A batch table of [analyse_neurons()], or its summary.
#' @param object A batch table.
#' @param n Most neurons shown (the first `n`).
#' @param ... Not used.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `summary.tessaly_batch`: a list with `neurons`, `usable`,
#'   `precise`, `failed`, `models` (counts of "one" and "two"), `flags`
#'   (counts per flag, raised ones only), `tau` (quartiles of the usable
#'   neurons' `tau`) and `unit`.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' spikes <- rbind(cbind(neuron = "a", raster),
#'                 cbind(neuron = "b", raster[raster$trial <= 50, ]))
#' batch <- analyse_neurons(spikes, t_per_bin = 5,
#'                          control = tessaly_control(n_sims = 0))
#' batch
#' summary(batch)
#' @name print.tessaly_batch
#' @export
print.tessaly_batch <- function(x, n = 20L, ...) {
  # a table cut down to a few columns prints as the data frame it is
  if (!all(c("tau", "tau_lower", "tau_upper", "usable") %in% names(x))) return(NextMethod())
  n <- check_count(n, "n", lower = 1, call = sys.call())
  unit <- batch_unit(x)
  level <- stats::na.omit(x$level %||% NA_real_)
  level <- if (length(level)) level[1] else NA_real_
  cat(sprintf("<tessaly_batch> %s, %d usable, %d failed (times in %s)\n",
              count_text(nrow(x), "neuron"), sum(x$usable %in% TRUE),
              sum(!is.na(x$error %||% NA_character_)), unit))
  if (nrow(x)) {
    lines <- batch_lines(x)
    names(lines)[3] <- if (is.finite(level)) sprintf("%g%% interval", 100 * level) else "interval"
    shown <- utils::head(lines, n)
    print(shown, row.names = FALSE, right = FALSE)
    if (nrow(lines) > n) cat(sprintf("... and %d more neurons (print(x, n = ) shows more)\n", nrow(lines) - n))
  }
  counts <- batch_flag_counts(x)
  counts <- counts[counts > 0]
  if (length(counts)) {
    cat(sprintf("Flags raised: %s\n", paste(sprintf("%s %d", names(counts), counts), collapse = ", ")))
  }
  cat("Next: columns flags (the reasons in words), precision and precise, check_p;\n")
  cat("      summary(x) for counts, as.data.frame(x) for all columns\n")
  invisible(x)
}

#' @rdname print.tessaly_batch
#' @export
summary.tessaly_batch <- function(object, ...) {
  counts <- batch_flag_counts(object)
  u <- object$usable %in% TRUE & is.finite(object$tau)
  structure(list(neurons = nrow(object), usable = sum(object$usable %in% TRUE),
                 precise = sum(object$usable %in% TRUE & object$precise %in% TRUE),
                 failed = sum(!is.na(object$error %||% NA_character_)),
                 models = table(factor(object$model, c("one", "two"))),
                 flags = sort(counts[counts > 0], decreasing = TRUE),
                 tau = if (any(u)) stats::quantile(object$tau[u], c(0.25, 0.5, 0.75), names = TRUE)
                       else c(`25%` = NA_real_, `50%` = NA_real_, `75%` = NA_real_),
                 unit = batch_unit(object)),
            class = "summary.tessaly_batch")
}

#' @rdname print.tessaly_batch
#' @export
print.summary.tessaly_batch <- function(x, ...) {
  cat(sprintf("Batch of %s: %d usable, %d of them precise; %d failed\n",
              count_text(x$neurons, "neuron"), x$usable,
              x$precise, x$failed))
  cat(sprintf("Models chosen: one timescale %d, two %d\n", x$models[["one"]], x$models[["two"]]))
  if (x$usable) {
    cat(sprintf("tau of the usable neurons: median %s %s, quartiles %s to %s %s\n",
                fmt_time(x$tau[[2]]), x$unit, fmt_time(x$tau[[1]]), fmt_time(x$tau[[3]]), x$unit))
  }
  if (length(x$flags)) {
    cat("Flags raised (neurons):\n")
    w <- max(nchar(names(x$flags)))
    cat(sprintf("  %s %d\n", formatC(names(x$flags), width = -w), x$flags), sep = "")
  } else {
    cat("No flag raised.\n")
  }
  cat("Next: the flags column gives each reason in words; precise marks the narrow intervals\n")
  invisible(x)
}

# The neuron ids of a batch table: its first column (named as the
# `neuron` argument of analyse_neurons()).
batch_neuron_ids <- function(x) {
  x[[1]]
}

#' ggplot2 figures of the default analysis
#'
#' The two panels of [plot.tessaly_estimate()] as ggplot2 objects, from the
#' same data: the autocovariance with its fit (and components), the
#' bootstrap band of the fit and the end of the fitted lags; or the
#' bootstrap resamples of `tau` on a log axis with the estimate and its
#' interval (fast and slow timescales told apart when there are two). The
#' model check's verdict, when there is one, is in the autocovariance's
#' subtitle. Needs the ggplot2 package.
#'
#' @param object A `tessaly_estimate` result of [analyse_neuron()].
#' @param which "autocovariance" or "tau".
#' @param log For "autocovariance": "y" for a log axis (lags with an
#'   autocovariance of 0 or below are left out, said in the subtitle).
#' @param max_lag Largest lag drawn, in `unit_time` (see
#'   [plot.tessaly_estimate()]).
#' @param ... Not used.
#' @return A ggplot object.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                  package = "tessaly"))
#'   res <- analyse_neuron(raster, recording = "example", t_per_bin = 5,
#'                         control = tessaly_control(n_sims = 0))
#'   ggplot2::autoplot(res)
#'   ggplot2::autoplot(res, which = "tau")
#' }
#' @exportS3Method ggplot2::autoplot
autoplot.tessaly_estimate <- function(object, which = c("autocovariance", "tau"),
                                      log = "", max_lag = NULL, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package; install it, or use plot()", call. = FALSE)
  }
  which <- match.arg(which)
  gg <- asNamespace("ggplot2")
  p <- if (which == "autocovariance") gg_autocovariance(object, log, max_lag, gg)
       else gg_boot_tau(object, gg)
  # compact legends under the plot, one entry a line, so that the panel
  # keeps its height at 480 x 480 (grid's unit(), as ggplot2 exports it)
  unit <- getExportedValue("ggplot2", "unit")
  p + gg$theme_bw() + gg$theme(legend.position = "bottom", legend.direction = "vertical",
                               legend.box = "vertical", legend.box.just = "left",
                               legend.key.height = unit(0.9, "lines"),
                               legend.spacing.y = unit(2, "pt"),
                               legend.margin = gg$margin(0, 0, 0, 0),
                               legend.box.spacing = unit(4, "pt"))
}

# The autocovariance panel as a ggplot (see autoplot.tessaly_estimate()).
gg_autocovariance <- function(object, log, max_lag, gg) {
  log_y <- grepl("y", log, fixed = TRUE)
  d <- autocovariance_data(object, max_lag, log = log_y)
  u <- d$unit
  p <- gg$ggplot(d$points, gg$aes(x = .data$lag, y = .data$value))
  if (!is.null(d$band)) {
    p <- p + gg$geom_ribbon(data = d$band, gg$aes(x = .data$lag, ymin = .data$lower,
                                                   ymax = .data$upper,
                                                   fill = sprintf("%g%% band, bootstrap fits", 100 * d$level)),
                            inherit.aes = FALSE) +
      gg$scale_fill_manual(NULL, values = band_colour)
  }
  if (!log_y) p <- p + gg$geom_hline(yintercept = 0, colour = "grey60")
  if (nrow(d$curves)) {
    p <- p + gg$geom_vline(xintercept = d$window, linetype = 3, colour = "grey40") +
      gg$geom_line(data = d$curves, gg$aes(x = .data$lag, y = .data$value,
                                           colour = .data$curve, linetype = .data$curve),
                   linewidth = 1) +
      gg$scale_colour_manual(NULL, values = c(fit = fit_colour,
                                              "fast component" = component_colours[1],
                                              "slow component" = component_colours[2]),
                             breaks = c("fit", "fast component", "slow component")) +
      gg$scale_linetype_manual(NULL, values = c(fit = "solid", "fast component" = "dashed",
                                                "slow component" = "dashed"),
                               breaks = c("fit", "fast component", "slow component"))
  }
  if (is.finite(d$offset) && (!log_y || d$offset > 0)) {
    p <- p + gg$geom_hline(yintercept = d$offset, linetype = 2, colour = "grey40")
  }
  p <- p + gg$geom_point(size = 1) +
    gg$labs(x = sprintf("lag (%s)", u),
            y = sprintf("autocovariance (spikes per %s %s bin)\u00b2", format(d$bin), u),
            title = gg_title(verdict_title(object, "autocovariance")),
            subtitle = gg_wrap(paste(c(if (nrow(d$curves)) sprintf("fit: tau = %s %s", fmt(d$tau), u),
                                       d$notes), collapse = "; "), 60),
            caption = gg_wrap(paste(c(if (nrow(d$curves)) "dotted line: end of the fitted lags",
                                      if (is.finite(d$offset)) sprintf("dashed line: fitted offset, %s", fmt(d$offset))),
                                    collapse = "; "), 60))
  if (log_y) p <- p + gg$scale_y_log10(breaks = function(l) log_ticks(l[1], l[2]))
  p
}

# The bootstrap panel of tau as a ggplot (see autoplot.tessaly_estimate()).
gg_boot_tau <- function(object, gg) {
  d <- boot_tau_data(object)
  marks <- do.call(rbind, lapply(d$marks, function(m) {
    data.frame(at = m$at, label = m$key, stringsAsFactors = FALSE)
  }))
  labels <- vapply(d$marks, `[[`, character(1), "key")
  resamples <- data.frame(tau = d$tau, series = ifelse(d$fast, "fast resamples", "slow resamples"))
  p <- gg$ggplot(resamples, gg$aes(x = .data$tau)) +
    gg$scale_x_log10(breaks = function(l) log_ticks(l[1], l[2])) +
    gg$labs(x = sprintf("tau (%s, log scale)", d$unit), y = "bootstrap resamples",
            title = gg_title(boot_title(object)),
            subtitle = if (length(d$tau)) gg_wrap(bootstrap_note(object), 60)
                       else sprintf("no bootstrap resamples (%s)", interval_source(object)$why))
  if (length(d$tau)) {
    p <- p + if (d$two) {
      gg$geom_histogram(gg$aes(fill = .data$series), bins = 30, colour = "white")
    } else {
      gg$geom_histogram(bins = 30, fill = "grey75", colour = "white")
    }
    if (d$two) {
      p <- p + gg$scale_fill_manual(NULL, values = c("slow resamples" = "grey75",
                                                     "fast resamples" = "darkorange"))
    }
  }
  if (!is.null(marks)) {
    p <- p + gg$geom_vline(data = marks, gg$aes(xintercept = .data$at, colour = .data$label,
                                                linetype = .data$label), linewidth = 0.8) +
      gg$scale_colour_manual(NULL, values = stats::setNames(
        vapply(d$marks, `[[`, character(1), "col"), labels)) +
      gg$scale_linetype_manual(NULL, values = stats::setNames(
        c("solid", "dashed", "dotted", "dashed")[vapply(d$marks, `[[`, numeric(1), "lty")],
        labels))
  }
  p
}

# ggplot2 does not wrap titles: lines of at most 40 characters of the
# title's size (60 of the subtitle's) fit a 480-pixel figure.
gg_title <- function(title) gg_wrap(title, 40)
gg_wrap <- function(text, width) {
  if (!length(text) || !nzchar(text)) return(NULL)
  paste(strwrap(text, width), collapse = "\n")
}

# `.data` of ggplot2's tidy evaluation, so that the aesthetics above name
# columns without global variables.
.data <- NULL
