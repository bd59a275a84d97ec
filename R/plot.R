# Base-graphics plots of the default result (plot.tessaly_estimate()) and
# the data behind them (shared with the ggplot2 methods of R/tidy.R and the
# panel plots of R/plot_pipeline.R). The drawing helpers are in
# R/plot_layout.R; plots of many neurons in R/plot_group.R.

# ---- data behind the plots of the default result ----------------------------

# Fitted curves of the bootstrap resamples at lags `k` (in bins): a
# resamples x lags matrix, or NULL without resamples. Each resample's curve
# is its fit of the chosen model: A exp(-k / tau), or the sum of its fast and
# slow terms with two timescales (a resample without a two-timescale fit
# stands by its single one, as in its interval). With a fitted offset each
# curve is raised by its resample's offset (`boot$offset`) or, when the
# result keeps none, by the estimate's.
boot_curves <- function(x, k) {
  b <- x$boot
  if (is.null(b) || !length(b$tau_bins)) return(NULL)
  one <- cbind(b$tau_bins)
  one_A <- cbind(b$A)
  two <- identical(x$estimate$model, "two") && is.matrix(b$tau2_bins) && is.matrix(b$A2)
  tau <- if (two) b$tau2_bins else one
  A <- if (two) b$A2 else one_A
  if (two) {
    single <- !apply(is.finite(A) & A > 0, 1L, any)
    tau[single, ] <- cbind(one[single], NA_real_)
    A[single, ] <- cbind(one_A[single], 0)
  }
  off <- if (length(b$offset) == nrow(tau)) b$offset else x$estimate$offset %||% 0
  out <- matrix(off, nrow(tau), length(k))
  for (j in seq_len(ncol(tau))) {
    ok <- is.finite(A[, j]) & is.finite(tau[, j]) & tau[, j] > 0
    out[ok, ] <- out[ok, ] + A[ok, j] * exp(-outer(1 / tau[ok, j], k))
  }
  out[!is.finite(tau[, ncol(tau)]) & !is.finite(tau[, 1L]), ] <- NA_real_
  out
}

# The model check's verdict for a plot: "model check on 20 surrogates: not
# rejected at level 0.05 (p = 0.48)"; nothing without a check.
check_note <- function(x) {
  if (isTRUE(check_failed(x))) return("model check failed (see the flags)")
  verdict <- check_verdict_text(x)
  if (is.na(verdict)) return(character())
  n <- length(x$check$estimates)
  # "(p = 0.43)" kept on one line when the note is wrapped
  verdict <- gsub("(p) = ", "\\1\u00a0=\u00a0", verdict)
  sprintf("model check%s: %s", if (n) sprintf(" on %d surrogate%s", n, if (n == 1L) "" else "s") else "", verdict)
}

# What the autocovariance plot of a default result draws: the points, the
# fitted curve and, with two timescales, its fast and slow terms, the
# central band of the resamples' fitted curves at the result's level over
# the fitted lags, the fitted offset (when there is one), the edge of the
# fit window, and notes: the model check's verdict and what was left out.
# With `log` the non-positive values are dropped (and counted in a note).
autocovariance_data <- function(x, max_lag = NULL, log = FALSE) {
  w <- x$settings$t_per_bin
  e <- x$estimate
  cv <- x$curve[x$curve$lag_bins > 0, , drop = FALSE]
  last <- if (is.null(max_lag)) min(e$max_lag_bins, 2 * e$window_bins) else max_lag / w
  cv <- cv[cv$lag_bins <= last, , drop = FALSE]
  lag <- cv$lag_bins * w
  fitted_lags <- is.finite(cv$fitted)
  two <- identical(e$model, "two") && all(is.finite(c(e$tau_fast, e$tau_slow, e$A_fast, e$A_slow)))
  comp_tau <- if (two) c(fast = e$tau_fast, slow = e$tau_slow) else numeric()
  curves <- data.frame(lag = numeric(), value = numeric(), curve = character())
  if (any(fitted_lags)) {
    k <- cv$lag_bins[fitted_lags]
    curves <- data.frame(lag = lag[fitted_lags], value = cv$fitted[fitted_lags], curve = "fit")
    amp <- c(fast = e$A_fast, slow = e$A_slow)
    for (nm in names(comp_tau)) {
      curves <- rbind(curves, data.frame(lag = lag[fitted_lags],
                                         value = amp[[nm]] * exp(-k * w / comp_tau[[nm]]),
                                         curve = sprintf("%s component", nm)))
    }
  }
  band <- NULL
  level <- x$interval$level
  bc <- if (any(fitted_lags)) boot_curves(x, cv$lag_bins[fitted_lags])
  if (!is.null(bc) && nrow(bc) > 1L) {
    a <- (1 - level) / 2
    q <- apply(bc, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE, na.rm = TRUE,
               type = 6)
    band <- data.frame(lag = lag[fitted_lags], lower = q[1, ], upper = q[2, ])
  }
  points <- data.frame(lag = lag, value = cv$excess)
  points <- points[is.finite(points$value), , drop = FALSE]
  s <- interval_source(x)
  notes <- c(check_note(x), if (!s$resamples && any(fitted_lags)) {
    sprintf("no band of the fit: no bootstrap (%s)", s$why)
  })
  if (log) {
    drop <- points$value <= 0
    if (any(drop)) {
      notes <- c(notes, sprintf("%d of %d lags with autocovariance at or below 0 not drawn (log axis)",
                                sum(drop), nrow(points)))
    }
    points <- points[!drop, , drop = FALSE]
    curves <- curves[curves$value > 0, , drop = FALSE]
    if (!is.null(band)) {
      floor_value <- min(c(points$value, curves$value[curves$curve == "fit"],
                           band$upper[band$upper > 0]), na.rm = TRUE)
      band$lower[!(band$lower > 0)] <- floor_value / 10
      band <- band[band$upper > 0, , drop = FALSE]
    }
  }
  offset <- if (any(fitted_lags) && isTRUE(e$offset != 0)) e$offset else NA_real_
  list(points = points, curves = curves, band = band, level = level,
       window = if (any(fitted_lags)) max(lag[fitted_lags]) else NA_real_,
       tau = e$tau, comp_tau = comp_tau, offset = offset, unit = x$neuron$unit_time,
       bin = w, notes = notes)
}

# The bootstrap in a note of the tau panel: "trial bootstrap of 200
# resamples; robust intervals".
bootstrap_note <- function(x) {
  s <- interval_source(x)
  if (!s$resamples) return(character())
  blocks <- x$remedy$blocks
  sprintf("%s bootstrap of %d resamples%s; %s intervals", s$bootstrap, s$resamples,
          if (!is.null(blocks)) sprintf(" (%d segments of %s %s)", as.integer(blocks[["n"]]),
                                        format(blocks[["length"]] * x$settings$t_per_bin),
                                        x$neuron$unit_time) else "",
          s$method)
}

# What the bootstrap plot of tau draws: the resamples of the chosen model's
# timescales (positive, finite, in unit_time; `fast` marks the fast ones of
# two timescales) and the marks (estimates and their intervals).
boot_tau_data <- function(x) {
  w <- x$settings$t_per_bin
  u <- x$neuron$unit_time
  e <- x$estimate
  iv <- x$interval
  b <- x$boot
  two <- identical(e$model, "two") && is.matrix(b$tau2_bins)
  tau <- if (is.null(b)) numeric()
         else if (two) c(b$tau2_bins[, 2], b$tau2_bins[, 1]) * w
         else b$tau_bins * w
  fast <- if (two) rep(c(FALSE, TRUE), each = nrow(b$tau2_bins)) else rep(FALSE, length(tau))
  keep <- is.finite(tau) & tau > 0
  # `label` in the base plot's legend (NA: not listed), `key` in ggplot2's
  mark <- function(at, label, lty, col, key = label) {
    list(at = at, label = label, key = key, lty = lty, lwd = 2, col = col)
  }
  has_iv <- function(ends) all(is.finite(ends)) && ends[1] > 0
  iv_text <- function(ends, unit) {
    sprintf("%g%% interval, %s to %s%s", 100 * iv$level, fmt(ends[1]), fmt(ends[2]), unit)
  }
  marks <- list()
  if (identical(e$model, "two")) {
    # one legend entry per timescale (its estimate, solid, and interval,
    # dotted, in its colour): six entries would crowd a small figure
    terms <- list(slow = list(e$tau_slow, iv$slow, fit_colour),
                  fast = list(e$tau_fast, iv$fast, component_colours[1]))
    for (nm in names(terms)) {
      t <- terms[[nm]]
      if (!(is.finite(t[[1]]) && t[[1]] > 0)) next
      ok <- has_iv(t[[2]])
      # (short, so that the legend holds two columns on a small figure)
      marks[[nm]] <- mark(t[[1]], sprintf("%s %s %s%s", nm, fmt(t[[1]]), u,
                                          if (ok) sprintf(", %g%%: %s to %s", 100 * iv$level,
                                                          fmt(t[[2]][1]), fmt(t[[2]][2]))
                                          else ""), 1, t[[3]],
                          key = sprintf("%s estimate, %s %s", nm, fmt(t[[1]]), u))
      if (ok) {
        marks[[paste0(nm, "_interval")]] <- mark(t[[2]], NA_character_, 3, t[[3]],
                                                 key = sprintf("%s %s", nm, iv_text(t[[2]], paste0(" ", u))))
      }
    }
  } else {
    if (is.finite(e$tau) && e$tau > 0) {
      marks$estimate <- mark(e$tau, sprintf("estimate, %s %s", fmt(e$tau), u), 1, fit_colour)
    }
    ends <- c(iv$lower, iv$upper)
    if (has_iv(ends)) marks$interval <- mark(ends, iv_text(ends, paste0(" ", u)), 3, "grey20")
  }
  list(tau = tau[keep], fast = fast[keep], two = two, marks = unname(marks), unit = u)
}

# ---- the default result ----------------------------------------------------

draw_autocovariance <- function(x, max_lag = NULL, log = "", main = NULL, ...) {
  log_y <- grepl("y", log, fixed = TRUE)
  d <- autocovariance_data(x, max_lag, log = log_y)
  u <- d$unit
  main <- main %||% verdict_title(x, "autocovariance")
  xlab <- sprintf("lag (%s)", u)
  comps <- setdiff(unique(d$curves$curve), "fit")
  has_fit <- any(d$curves$curve == "fit")
  has_band <- !is.null(d$band)
  has_offset <- is.finite(d$offset) && (!log_y || d$offset > 0)
  n_comp <- length(comps)
  comp_col <- component_colours[(seq_len(n_comp) - 1L) %% length(component_colours) + 1L]
  legend <- c("autocovariance",
              if (has_fit) sprintf("fit, tau = %s %s", fmt(d$tau), u),
              vapply(seq_len(n_comp), function(j) {
                nm <- sub(" component", "", comps[j])
                sprintf("%s term, tau = %s %s", nm, fmt(d$comp_tau[[nm]]), u)
              }, character(1)),
              if (has_band) sprintf("%g%% band, bootstrap fits", 100 * d$level),
              if (has_offset) sprintf("fitted offset, %s", fmt(d$offset)),
              if (has_fit) "end of the fitted lags")
  # the range of the data, the fit and its band: a fast term falls out of
  # a log axis within a few lags and is cut at its edge
  yvals <- c(d$points$value, d$curves$value[d$curves$curve == "fit"], d$band$upper,
             if (!log_y) c(d$band$lower, 0))
  yvals <- yvals[is.finite(yvals) & (!log_y | yvals > 0)]
  ylim <- if (length(yvals)) range(yvals) else c(0, 1)
  power <- if (log_y) 0 else axis_power(ylim)
  lay <- panel_layout(main, legend, d$notes,
                      ylab = paste(c("autocovariance", if (power != 0) power_text(power)),
                                   collapse = " "),
                      yunit = sprintf("(spikes per %s %s bin)\u00b2", format(d$bin), u))
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
  if (!nrow(d$points)) {
    empty_panel(xlab, "no autocovariance to draw")
    panel_annotate(lay)
    return(invisible(x))
  }
  graphics::plot(NA, xlim = range(c(0, d$points$lag)), ylim = ylim,
                 log = if (log_y) "y" else "", xlab = xlab, ylab = "", yaxt = "n", ...)
  if (log_y) log_axis(2, ylim) else linear_axis(2, ylim, power)
  if (has_band) {
    b <- d$band
    if (log_y) b$lower <- pmax(b$lower, ylim[1])
    graphics::polygon(c(b$lag, rev(b$lag)), c(b$lower, rev(b$upper)), col = band_colour,
                      border = NA)
  }
  if (!log_y) graphics::abline(h = 0, col = "grey60")
  if (has_offset) graphics::abline(h = d$offset, lty = 2, col = "grey40")
  if (has_fit) graphics::abline(v = d$window, lty = 3, col = "grey40")
  graphics::points(d$points$lag, d$points$value, pch = 16, cex = 0.6)
  if (has_fit) {
    f <- d$curves[d$curves$curve == "fit", ]
    graphics::lines(f$lag, f$value, col = fit_colour, lwd = 2)
  }
  # the terms dashed over the fit, which the slow one joins at long lags
  for (j in seq_len(n_comp)) {
    cj <- d$curves[d$curves$curve == comps[j], ]
    graphics::lines(cj$lag, cj$value, col = comp_col[j], lwd = 2, lty = 2)
  }
  panel_annotate(lay)
  legend_below(legend,
               pch = c(16, if (has_fit) NA, rep(NA, n_comp), if (has_band) 15,
                       if (has_offset) NA, if (has_fit) NA),
               pt.cex = c(0.8, if (has_fit) 1, rep(1, n_comp), if (has_band) 2,
                          if (has_offset) 1, if (has_fit) 1),
               lty = c(0, if (has_fit) 1, rep(2, n_comp), if (has_band) 0,
                       if (has_offset) 2, if (has_fit) 3),
               lwd = c(1, if (has_fit) 2, rep(2, n_comp), if (has_band) 1,
                       if (has_offset) 1, if (has_fit) 1),
               col = c("black", if (has_fit) fit_colour, comp_col, if (has_band) band_colour,
                       if (has_offset) "grey40", if (has_fit) "grey40"))
  invisible(x)
}

boot_title <- function(x) verdict_title(x, "bootstrap resamples of tau")

# A single neuron's plot title with its verdict, so that a plot of a neuron
# that is not usable never passes for a sound result: "autocovariance
# (usable)", "autocovariance (NOT usable: few_spikes)".
verdict_title <- function(x, what) {
  sprintf("%s (%s)", plot_title(x$neuron, what), verdict_label(x))
}

verdict_label <- function(x) {
  if (isTRUE(x$usable)) return("usable")
  reason <- main_reason(x$flags, x$remedy %||% list(profile = FALSE, offset = FALSE))
  if (!nzchar(reason)) reason <- "no tau"
  sprintf("NOT usable: %s", reason)
}

draw_boot_tau <- function(x, main = NULL, ...) {
  d <- boot_tau_data(x)
  s <- interval_source(x)
  main <- main %||% boot_title(x)
  if (!s$resamples) {
    lay <- panel_layout(main, character())
    old <- graphics::par(mar = lay$mar)
    on.exit(graphics::par(old), add = TRUE)
    empty_panel(sprintf("tau (%s)", d$unit),
                sprintf("no bootstrap resamples\n(%s)", s$why))
    panel_annotate(lay)
    return(invisible(x))
  }
  draw_tau_histogram(d$tau, d$marks, main = main,
                     xlab = sprintf("tau (%s, log scale)", d$unit),
                     ylab = "bootstrap resamples", what = "bootstrap resamples",
                     unit = d$unit, second = if (d$two) d$fast,
                     series = if (d$two) c("slow resamples", "fast resamples"),
                     notes = bootstrap_note(x), ...)
  invisible(x)
}

# The look at the data where the rate flags come from: the rate profile
# locked to the trial start and the rate per trial (with a straight line
# over the trials), each with its test's p-value against `diagnostic_p` and
# whether a remedy answered it.
draw_data_look <- function(x, ...) {
  lk <- x$look
  u <- x$neuron$unit_time
  w <- x$settings$t_per_bin
  per_second <- !is.na(rate_per_second(1, u))
  scale <- if (per_second) rate_per_second(1, u) / w else 1
  ylab <- if (per_second) "rate (spikes/s)" else "spikes per bin"
  p <- x$settings$diagnostic_p
  answered <- remedied_flags(x$remedy %||% list(profile = FALSE, offset = FALSE))
  test_note <- function(name, what, flag) {
    v <- x$tests[[name]] %||% NA_real_
    if (!is.finite(v)) return(sprintf("%s: not tested (too few trials or blocks)", what))
    sprintf("%s: p\u00a0=\u00a0%s (flagged below %s)%s", what, fmt_p(v), fmt(p),
            if (isTRUE(x$flags[[flag]]) && flag %in% answered) ", remedied" else "")
  }
  if (is.null(lk)) {
    lay <- panel_layout(verdict_title(x, "the data"), character())
    old <- graphics::par(mar = lay$mar)
    on.exit(graphics::par(old), add = TRUE)
    empty_panel("", "no counts kept with this result")
    panel_annotate(lay)
    return(invisible(x))
  }
  old <- split_device(2L)
  old$mar <- graphics::par("mar")
  on.exit(graphics::par(old), add = TRUE)
  lay <- panel_layout(verdict_title(x, "rate locked to the trial start"), character(),
                      test_note("profile", "locked profile", "locked_profile"), ylab = ylab)
  graphics::par(mar = lay$mar)
  t <- lk$profile_time * w
  graphics::plot(t, lk$profile * scale, type = "s", xlab = sprintf("time in trial (%s)", u),
                 ylab = "", ylim = range(0, lk$profile * scale, finite = TRUE), ...)
  graphics::abline(h = mean(lk$trial_rate) * scale, lty = 2, col = "grey40")
  panel_annotate(lay)
  notes <- c(test_note("variance", "rate variance across trials", "rate_variance"),
             test_note("trend", "trend across trials", "trial_trend"))
  lay <- panel_layout("rate per trial", character(), notes, ylab = ylab)
  graphics::par(mar = lay$mar)
  r <- lk$trial_rate * scale
  trial <- seq_along(r)
  graphics::plot(trial, r, pch = 16, cex = 0.6, xlab = "trial", ylab = "",
                 ylim = range(0, r, finite = TRUE), ...)
  if (length(r) > 2L) graphics::abline(stats::lm(r ~ trial), col = fit_colour, lwd = 2)
  panel_annotate(lay)
  invisible(x)
}

#' Plot the default analysis of a neuron
#'
#' The autocovariance panel draws the autocovariance of the binned counts
#' (the excess of the mean lagged products over the squared mean, points)
#' against the lag, the fitted decay over the lags the fit used (line; with
#' two timescales its fast and slow terms too, dashed), the central band of
#' the bootstrap resamples' fitted curves at the result's level (shaded; each
#' resample's curve is its fit of the chosen model, raised by the estimate's
#' offset when one was fitted), zero (grey), the fitted offset (dashed, when
#' there is one) and the end of the fitted lags (dotted). Above the plot, the
#' model check's verdict when the analysis ran one (see [surrogate_check()]).
#' The tau panel draws the distribution of the bootstrap resamples of `tau`
#' on a log axis (with two timescales, those of both, told apart by colour),
#' with the estimate and its interval; a note above it names the bootstrap
#' (trial, or block for a single trial resampled in segments), its number of
#' resamples and the intervals' method. When every resample gives
#' the same `tau` it draws one line and says so. Without a bootstrap
#' `which = "both"` draws the autocovariance alone, with a note saying why
#' it has no band.
#'
#' Titles name the neuron's recording and id, and its verdict: "usable", or
#' "NOT usable" with the first flag that makes it so, so that the plot of a
#' neuron that is not usable never passes for a sound result. Legends sit under the plot, in
#' as many columns as the width holds; log axes tick at round numbers. On a
#' device at least 1.4 times as wide as high the two panels sit side by side,
#' otherwise one under the other.
#'
#' @param x A `tessaly_estimate` result of [analyse_neuron()].
#' @param which "both", "autocovariance", "tau" or "data": the data where
#'   the rate flags come from, the rate profile locked to the trial start
#'   and the rate per trial (with a straight line over the trials), each
#'   with its test's p-value and whether a remedy answered it.
#' @param max_lag Largest lag drawn, in `unit_time`; by default twice the
#'   fitted window, within the longest window.
#' @param log "y" for a log axis of the autocovariance; lags whose
#'   autocovariance is 0 or below are left out, and a note above the plot
#'   counts them.
#' @param ... Passed on to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [autoplot.tessaly_estimate()] for the same plots with ggplot2.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- analyse_neuron(raster, recording = "example", t_per_bin = 5,
#'                       control = tessaly_control(n_sims = 0))
#' plot(res)
#' plot(res, which = "autocovariance", log = "y")
#' plot(res, which = "data")
#' @export
plot.tessaly_estimate <- function(x, which = c("both", "autocovariance", "tau", "data"),
                                  max_lag = NULL, log = "", ...) {
  which <- match.arg(which)
  if (which == "data") return(draw_data_look(x, ...))
  # without resamples there is no distribution to draw: the autocovariance
  # alone, and it says why it has no band
  if (which == "both" && !interval_source(x)$resamples) which <- "autocovariance"
  if (which == "both") {
    old <- split_device(2L)
    on.exit(graphics::par(old), add = TRUE)
  }
  if (which %in% c("both", "autocovariance")) draw_autocovariance(x, max_lag, log = log, ...)
  # under the first panel's title (the neuron and its verdict) the second
  # needs only its subject: a small figure keeps its height for the data
  if (which == "both") draw_boot_tau(x, main = "bootstrap resamples of tau", ...)
  if (which == "tau") draw_boot_tau(x, ...)
  invisible(x)
}
