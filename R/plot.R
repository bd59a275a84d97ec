# Base-graphics plots of results and of batch tables, and the data behind
# them (shared with the ggplot2 methods of R/tidy.R).
#
# Every plot keeps its legend out of the data: under the plot region, below
# the x-axis title, in as many columns as the figure's width holds. Log axes
# tick at round numbers (powers of ten, then 1-2-5 steps, then 1-9 steps).

# ---- layout helpers --------------------------------------------------------

# The name of a neuron in titles: its recording and its id. A neuron with no
# recording and the default id 1 gets no name (a title "Neuron 1" would
# suggest an id that nobody gave).
neuron_label <- function(id) {
  rec <- id$recording_name %||% ""
  num <- id$id_num
  show_id <- !is.null(num) && length(num) == 1L && !is.na(num) && (num != 1 || nzchar(rec))
  paste(c(if (nzchar(rec)) rec, if (show_id) sprintf("neuron %s", format(num))),
        collapse = ", ")
}

plot_title <- function(id, what) {
  name <- neuron_label(id)
  if (nzchar(name)) sprintf("%s: %s", name, what) else what
}

# Tick positions at round numbers for a log axis over [lo, hi] (positive,
# in data units): the first of powers of ten, 1-2-5 steps and 1-9 steps
# that gives three ticks or more (powers of ten also when two of them stand
# where 1-2-5 steps would crowd the axis with more than five); a range within
# one such step gets linear round numbers. `log_minor()` gives the 1-2-5
# steps between labelled powers of ten, drawn as short unlabelled ticks.
log_candidates <- function(lo, hi) {
  k <- floor(log10(lo)):ceiling(log10(hi))
  inside <- function(at) at[at >= lo * (1 - 1e-9) & at <= hi * (1 + 1e-9)]
  lapply(list(1, c(1, 2, 5), 1:9), function(m) inside(sort(as.vector(outer(m, 10^k)))))
}

log_ticks <- function(lo, hi) {
  if (!(is.finite(lo) && is.finite(hi) && lo > 0 && hi >= lo)) return(numeric())
  cand <- log_candidates(lo, hi)
  if (length(cand[[1]]) == 2L && length(cand[[2]]) > 5L) return(cand[[1]])
  if (length(cand[[1]]) >= 3L) return(cand[[1]])
  if (length(cand[[2]]) >= 3L) return(cand[[2]])
  # 1-9 steps within a decade, unless they leave an end of the range
  # without a tick (30 to 190: nothing between 100 and 200)
  at <- cand[[3]]
  if (length(at) >= 3L && hi / max(at) <= 1.5 && min(at) / lo <= 1.5) return(at)
  at <- pretty(c(lo, hi), n = 4)
  at[at >= lo & at <= hi & at > 0]
}

# Draws a linear axis on `side` over `lim` with round ticks, as many as
# their labels leave room for on the panel (R would silently drop labels
# that overlap, the zero among them), labelled in units of 10^power.
# `axis_power()` gives the power that keeps labels of small values short
# (0.008 is labelled 8, the axis title says "× 1,000").
axis_power <- function(lim) {
  top <- max(abs(lim[is.finite(lim)]), 0)
  p <- if (top > 0) floor(log10(top)) else 0
  if (p <= -2 && p >= -9) p else 0
}

# The factor in an axis title for labels in units of 10^power: "× 1,000"
# for power -3 (characters every graphics device can draw).
power_text <- function(p) sprintf("\u00d7 %s", format(10^-p, big.mark = ",", scientific = FALSE))

linear_axis <- function(side, lim, power = 0) {
  along <- graphics::par("pin")[if (side %in% c(1L, 3L)) 1L else 2L]
  cex <- graphics::par("cex.axis") * graphics::par("cex")
  m <- graphics::strwidth("m", units = "inches", cex = cex)
  inside <- function(at) at[at >= lim[1] - 1e-9 * diff(lim) & at <= lim[2] + 1e-9 * diff(lim)]
  best <- NULL
  for (n in 5:1) {
    at <- inside(pretty(lim, n = n))
    if (length(at) < 2L) next
    best <- at
    labels <- format(at / 10^power, trim = TRUE)
    gap <- along * min(diff(at)) / diff(lim)
    widest <- max(graphics::strwidth(labels, units = "inches", cex = cex))
    # R drops a label closer than one "m" to the next (gap.axis = 1)
    if (gap >= widest + 1.2 * m) break
  }
  at <- best %||% inside(pretty(lim))
  labels <- format(at / 10^power, trim = TRUE)
  graphics::axis(side, at = at, labels = labels)
  invisible(at)
}

log_minor <- function(lo, hi, major) {
  if (!length(major)) return(numeric())
  setdiff(log_candidates(lo, hi)[[2]], major)
}

# Draws a log axis on `side` over the data range `lim` (not logged).
log_axis <- function(side, lim, logged = FALSE) {
  if (logged) lim <- 10^lim
  at <- log_ticks(lim[1], lim[2])
  minor <- log_minor(lim[1], lim[2], at)
  tf <- if (logged) log10 else identity
  graphics::axis(side, at = tf(at), labels = tick_labels(at))
  if (length(minor)) graphics::axis(side, at = tf(minor), labels = FALSE, tcl = -0.25)
}

# Labels of round numbers without trailing zeros or exponents in the usual
# range.
tick_labels <- function(at) {
  vapply(at, function(v) format(v, trim = TRUE, scientific = abs(log10(v)) >= 7,
                                drop0trailing = TRUE), character(1))
}

# Splits `text` into lines no wider than `width` inches at text size `cex`.
wrap_to_width <- function(text, width, cex = 1, font = 1) {
  words <- strsplit(text, " ", fixed = TRUE)[[1]]
  lines <- character()
  line <- ""
  for (wd in words) {
    trial <- if (nzchar(line)) paste(line, wd) else wd
    if (nzchar(line) &&
        graphics::strwidth(trial, units = "inches", cex = cex, font = font) > width) {
      lines <- c(lines, line)
      line <- wd
    } else {
      line <- trial
    }
  }
  c(lines, line)
}

# Width of the plot region the next panel will have, in inches, for margins
# `mar` (in lines).
panel_width <- function(mar) {
  graphics::par("fin")[1] - (mar[2] + mar[4]) * graphics::par("csi")
}

legend_cex <- 0.9
notes_cex <- 0.75

# Columns and rows of a legend of `labels` that fits the panel's width.
legend_shape <- function(labels, mar) {
  if (!length(labels)) return(c(ncol = 0, rows = 0))
  cex <- legend_cex * graphics::par("cex")
  # each entry: its symbol (about 2.5 character widths), a gap and its text
  # (a tenth wider than strwidth() says: text on bitmap devices is); legend()
  # gives every column the width of the widest entry
  entry <- 1.1 * max(graphics::strwidth(labels, units = "inches", cex = cex)) +
    3.5 * graphics::par("cin")[1] * cex
  ncol <- max(1L, min(length(labels), floor(panel_width(mar) / entry)))
  c(ncol = ncol, rows = ceiling(length(labels) / ncol))
}

# The layout of one panel, decided before it is drawn: its title wrapped to
# the figure's width, notes (wrapped) between the title and the plot, the
# y-axis title on one line or, when it is longer than the axis, as its name
# over its unit, and the legend's rows under the plot. Returns the margins
# and what panel_annotate() draws after the plot.
panel_layout <- function(main = NULL, legend = character(), notes = character(),
                         ylab = NULL, yunit = NULL) {
  cex <- graphics::par("cex")
  cex_main <- graphics::par("cex.main") * cex
  mar <- c(4.1, 4.1, 0.6, 1.1)
  title <- if (length(main) && nzchar(main)) {
    # the title is centred over the plot region
    wrap_to_width(main, panel_width(mar) + 0.2, cex_main, font = 2)
  } else character()
  notes <- unlist(lapply(notes, wrap_to_width, width = panel_width(mar), cex = notes_cex * cex))
  mar[3] <- mar[3] + length(notes) * 0.8 + length(title) * 1.2 * graphics::par("cex.main")
  legend_lines <- function(mar) {
    shape <- legend_shape(legend, mar)
    4.1 + if (shape[["rows"]]) 1.6 + shape[["rows"]] * legend_cex else 0
  }
  mar[1] <- legend_lines(mar)
  y_lines <- if (is.null(ylab)) character() else {
    one <- paste(c(ylab, yunit), collapse = " ")
    height <- graphics::par("fin")[2] - (mar[1] + mar[3]) * graphics::par("csi")
    if (is.null(yunit) || graphics::strwidth(one, units = "inches", cex = cex) <= height) one
    else c(ylab, yunit)
  }
  if (length(y_lines) == 2L) {
    # the wider left margin can take a column from the legend
    mar[2] <- mar[2] + 1
    mar[1] <- legend_lines(mar)
  }
  # the y-axis title is centred on the plot region and may reach into the
  # margins above and below, not past the figure: smaller text if needed
  ylab_cex <- 1
  if (length(y_lines)) {
    room <- graphics::par("fin")[2] - (mar[1] + mar[3]) * graphics::par("csi") +
      2 * min(mar[1], mar[3]) * graphics::par("csi")
    widest <- max(graphics::strwidth(y_lines, units = "inches", cex = cex))
    if (widest > room) ylab_cex <- max(0.6, room / widest)
  }
  list(mar = mar, title = title, notes = notes, ylab = y_lines, ylab_cex = ylab_cex,
       legend = legend)
}

# Draws the title, the notes and the y-axis title of a panel laid out by
# panel_layout(), after its plot.
panel_annotate <- function(layout) {
  n <- length(layout$notes)
  for (i in seq_len(n)) {
    graphics::mtext(layout$notes[i], side = 3, line = 0.2 + (n - i) * 0.8,
                    cex = notes_cex * graphics::par("cex"), col = "grey25")
  }
  base <- 0.3 + n * 0.8
  nt <- length(layout$title)
  step <- 1.2 * graphics::par("cex.main")
  for (i in seq_len(nt)) {
    graphics::mtext(layout$title[i], side = 3, line = base + (nt - i) * step, font = 2,
                    cex = graphics::par("cex.main") * graphics::par("cex"))
  }
  ny <- length(layout$ylab)
  for (i in seq_len(ny)) {
    graphics::mtext(layout$ylab[i], side = 2, line = 3 + (ny - i),
                    cex = graphics::par("cex") * (layout$ylab_cex %||% 1))
  }
  invisible()
}

# Draws a legend under the plot region, below the x-axis title. Arguments
# are those of graphics::legend() for the entries.
legend_below <- function(legend, ...) {
  if (!length(legend)) return(invisible())
  shape <- legend_shape(legend, graphics::par("mar"))
  gap <- 4 * graphics::par("csi") / graphics::par("pin")[2]
  # columns as wide as the text drawn: strwidth() falls short of it on bitmap
  # devices, and legend()'s own columns would then overlap
  width <- 1.1 * max(graphics::strwidth(legend, units = "user", cex = legend_cex * graphics::par("cex")))
  graphics::legend("top", legend = legend, ..., ncol = shape[["ncol"]], bty = "n",
                   cex = legend_cex, inset = c(0, 1 + gap), xpd = NA, text.width = width)
  invisible()
}

# An empty panel with a message in it.
empty_panel <- function(xlab, message) {
  graphics::plot(0, 0, type = "n", yaxt = "n", ylab = "", xaxt = "n", xlab = xlab)
  graphics::text(0, 0, message)
}

# Splits a device into `n` panels: side by side on a wide device, one under
# the other otherwise. Returns the old settings.
split_device <- function(n = 2L) {
  din <- graphics::par("din")
  wide <- din[1] >= 1.4 * din[2]
  graphics::par(mfrow = if (wide) c(1L, n) else c(n, 1L))
}

band_colour <- grDevices::adjustcolor("steelblue", alpha.f = 0.3)
fit_colour <- "firebrick"
component_colours <- c("darkorange3", "darkgreen", "purple4")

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
  sprintf("model check%s: %s", if (n) sprintf(" on %d surrogates", n) else "", verdict)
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
      marks[[nm]] <- mark(t[[1]], sprintf("%s %s %s%s", nm, fmt(t[[1]]), u,
                                          if (ok) sprintf(", %s (dotted)", iv_text(t[[2]], ""))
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

# ---- shared drawing of a distribution of tau -------------------------------

# A histogram of `values` on a log axis (positive values) or a linear one,
# with vertical `marks` (lists of at, label, lty, lwd, col) and their
# legend below. `second` (logical, one per value) stacks a second series in
# another colour; `notes` go above the plot. When all values are equal (to
# 1e-9 relative) it draws one bar with their count and a note instead of a
# bar as wide as the plot.
# Returns the breaks, counts and x range drawn (on the log10 scale for a
# log axis).
draw_tau_histogram <- function(values, marks, main, xlab, ylab, log = TRUE,
                               what = "values", unit = "", fill = "grey75",
                               second = NULL, series = NULL, notes = character(), ...) {
  keep <- is.finite(values) & (!log | values > 0)
  values <- values[keep]
  if (!is.null(second)) second <- second[keep]
  # marks without a label (NA) are drawn but not listed
  listed <- Filter(function(m) !is.na(m$label), marks)
  legend <- c(series[if (is.null(second)) 0L else c(any(!second), any(second))],
              vapply(listed, `[[`, character(1), "label"))
  equal <- length(values) > 0L && diff(range(values)) <= 1e-9 * max(abs(values))
  if (equal) {
    notes <- c(notes, sprintf("all %d %s equal %s %s", length(values), what,
                              format(signif(values[1], 4)), unit))
  }
  lay <- panel_layout(main, legend, notes, ylab = ylab)
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
  if (!length(values)) {
    empty_panel(xlab, sprintf("no %s", what))
    panel_annotate(lay)
    return(invisible())
  }
  at_marks <- as.double(unlist(lapply(marks, `[[`, "at")))
  at_marks <- at_marks[is.finite(at_marks) & (!log | at_marks > 0)]
  tf <- if (log) log10 else identity
  tv <- tf(values)
  if (equal) {
    half <- if (log) 0.01 else 0.01 * max(abs(values[1]), 1e-9)
    breaks <- tv[1] + c(-half, half)
  } else {
    n_bins <- if (length(values) >= 100L) 30L else max(5L, 2L * grDevices::nclass.Sturges(tv))
    breaks <- seq(min(tv), max(tv), length.out = n_bins + 1L)
  }
  cut_counts <- function(v) {
    graphics::hist(v, breaks = breaks, plot = FALSE, include.lowest = TRUE)$counts
  }
  first <- if (is.null(second)) tv else tv[!second]
  counts <- rbind(cut_counts(first), if (!is.null(second)) cut_counts(tv[second]))
  lim <- range(c(breaks, tf(at_marks)))
  if (equal) lim <- lim + if (log) c(-0.3, 0.3) else c(-1, 1) * 30 * half
  top <- max(colSums(counts))
  graphics::plot(NA, xlim = lim, ylim = c(0, top * 1.04), xaxt = "n", yaxt = "n",
                 xlab = xlab, ylab = "", ...)
  left <- breaks[-length(breaks)]
  right <- breaks[-1L]
  fills <- c(fill, "darkorange")
  base <- 0
  for (r in seq_len(nrow(counts))) {
    graphics::rect(left, base, right, base + counts[r, ], col = fills[r],
                   border = if (length(left) > 40L) NA else "white")
    base <- base + counts[r, ]
  }
  if (log) log_axis(1, lim, logged = TRUE) else graphics::axis(1)
  if (top <= 5) graphics::axis(2, at = 0:top) else linear_axis(2, c(0, top * 1.04))
  for (m in marks) graphics::abline(v = tf(m$at), lty = m$lty, lwd = m$lwd, col = m$col)
  panel_annotate(lay)
  n_series <- length(legend) - length(listed)
  legend_below(legend,
               pch = c(rep(15, n_series), rep(NA, length(listed))),
               pt.cex = c(rep(2, n_series), rep(1, length(listed))),
               lty = c(rep(0, n_series), vapply(listed, `[[`, numeric(1), "lty")),
               lwd = c(rep(1, n_series), vapply(listed, `[[`, numeric(1), "lwd")),
               col = c(fills[seq_len(n_series)], vapply(listed, `[[`, character(1), "col")))
  # what was drawn, for checks
  invisible(list(breaks = breaks, counts = counts, xlim = lim))
}

# ---- the default result ----------------------------------------------------

draw_autocovariance <- function(x, max_lag = NULL, log = "", main = NULL, ...) {
  log_y <- grepl("y", log, fixed = TRUE)
  d <- autocovariance_data(x, max_lag, log = log_y)
  u <- d$unit
  main <- main %||% plot_title(x$neuron, "autocovariance")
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

boot_title <- function(x) plot_title(x$neuron, "bootstrap resamples of tau")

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
#' Titles name the neuron's recording and id. Legends sit under the plot, in
#' as many columns as the width holds; log axes tick at round numbers. On a
#' device at least 1.4 times as wide as high the two panels sit side by side,
#' otherwise one under the other.
#'
#' @param x A `tessaly_estimate` result of [analyse_neuron()].
#' @param which "both", "autocovariance" or "tau".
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
#' @export
plot.tessaly_estimate <- function(x, which = c("both", "autocovariance", "tau"),
                                  max_lag = NULL, log = "", ...) {
  which <- match.arg(which)
  # without resamples there is no distribution to draw: the autocovariance
  # alone, and it says why it has no band
  if (which == "both" && !interval_source(x)$resamples) which <- "autocovariance"
  if (which == "both") {
    old <- split_device(2L)
    on.exit(graphics::par(old), add = TRUE)
  }
  if (which %in% c("both", "autocovariance")) draw_autocovariance(x, max_lag, log = log, ...)
  if (which %in% c("both", "tau")) draw_boot_tau(x, ...)
  invisible(x)
}

# ---- batch tables ----------------------------------------------------------

# Whether `x` looks like a batch table of analyse_neurons(): a data frame
# with the timescale columns.
is_batch_table <- function(x) is.data.frame(x) && all(c("tau", "A", "unit_time") %in% names(x))

batch_unit <- function(x) {
  u <- unique(stats::na.omit(as.character(x$unit_time)))
  if (length(u)) u[1] else ""
}

batch_usable <- function(x) {
  if ("usable" %in% names(x)) x$usable %in% TRUE else rep(TRUE, nrow(x))
}

# The fitted decays of a batch's neurons, each scaled to 1 at lag 0
# (exp(-lag / tau)), usable ones solid, the others dashed: a batch keeps no
# autocovariance, only each neuron's fit.
draw_batch_decays <- function(x, main = NULL, ...) {
  ok <- is.finite(x$tau) & x$tau > 0
  usable <- batch_usable(x) & ok
  flagged <- ok & !usable
  u <- batch_unit(x)
  legend <- c(if (any(usable)) sprintf("usable (%d)", sum(usable)),
              if (any(flagged)) sprintf("flagged, not usable (%d)", sum(flagged)))
  lay <- panel_layout(main %||% sprintf("fitted decays of %d neurons", sum(ok)), legend,
                      ylab = "fitted autocovariance / A")
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
  if (!any(ok)) {
    empty_panel(sprintf("lag (%s)", u), "no neuron with a fitted tau")
    panel_annotate(lay)
    return(invisible(x))
  }
  win <- if ("window" %in% names(x)) x$window[ok] else numeric()
  last <- max(c(win[is.finite(win)], 3 * stats::median(x$tau[ok])))
  lag <- seq(0, last, length.out = 200)
  graphics::plot(NA, xlim = c(0, last), ylim = c(0, 1), xlab = sprintf("lag (%s)", u),
                 ylab = "", ...)
  for (i in which(ok)) {
    graphics::lines(lag, exp(-lag / x$tau[i]), lty = if (usable[i]) 1 else 2, lwd = 1.5,
                    col = grDevices::adjustcolor(if (usable[i]) "steelblue" else "darkorange3",
                                                 alpha.f = 0.7))
  }
  panel_annotate(lay)
  legend_below(legend, lty = c(if (any(usable)) 1, if (any(flagged)) 2), lwd = 2,
               col = c(if (any(usable)) "steelblue", if (any(flagged)) "darkorange3"))
  invisible(x)
}

# The neurons' tau of a batch on a log axis, usable and flagged neurons
# stacked in two colours.
draw_batch_taus <- function(x, main = NULL, ...) {
  ok <- is.finite(x$tau) & x$tau > 0
  usable <- batch_usable(x)[ok]
  n_ok <- sum(ok)
  draw_tau_histogram(x$tau[ok], list(), main = main %||% sprintf("tau of %d neurons", n_ok),
                     xlab = sprintf("tau (%s, log scale)", batch_unit(x)), ylab = "neurons",
                     what = "neurons' tau", unit = batch_unit(x), fill = "steelblue",
                     second = !usable,
                     series = c(sprintf("usable (%d)", sum(usable)),
                                sprintf("flagged, not usable (%d)", sum(!usable))), ...)
  invisible(x)
}

# ---- the compiled pipeline's result ----------------------------------------

#' Plot a timescale estimate
#'
#' `plot_autocorrelation()` and `plot_tau_distribution()` draw one panel each
#' of any result:
#' \itemize{
#'   \item a `tessaly_estimate` of [analyse_neuron()]: the autocovariance with
#'     its fit and bootstrap band, and the bootstrap resamples of `tau` (see
#'     [plot.tessaly_estimate()]);
#'   \item a batch table of [analyse_neurons()]: the neurons' fitted decays,
#'     each scaled to 1 at lag 0, and the distribution of their `tau`, usable
#'     and flagged neurons told apart;
#'   \item a `tessaly_timescale` of the step-by-step pipeline
#'     ([estimate_timescale()]), or a neuron with an autocorrelation: the
#'     autocorrelation (points), the fitted exponential decay (line), the
#'     fixed offset (dashed) and, when there are surrogates, the band between
#'     the `band` quantiles of the surrogates' fitted curves at each lag
#'     (each surrogate curve is `A * exp(-lag / tau) + bias_term` with that
#'     surrogate's parameters); and the histogram of the surrogates' fitted
#'     `tau` with the neuron's fitted `tau` marked.
#' }
#' The `plot()` method of a `tessaly_timescale` draws both panels, or the
#' one named by `which`. Lag 0 holds the spike-count variance and is left out
#' of the fit; it is not drawn unless `lag0 = TRUE`.
#'
#' @param x A result (see above), a batch table, or (for
#'   `plot_autocorrelation()`) a neuron with an autocorrelation.
#' @param which "both", "autocorrelation" or "tau".
#' @param band Quantiles of the surrogate band.
#' @param lag0 Draw lag 0.
#' @param breaks Histogram breaks, as in [graphics::hist()].
#' @param main,xlab,ylab,col Titles and colour, as in [graphics::plot()].
#' @param ... Passed on to the underlying plotting function.
#' @return `x`, invisibly.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- estimate_timescale(neuron_from_spikes(raster, t_per_bin = 5),
#'                           max_lag = 500, n_sims = 10)
#' plot(res)
#' plot_autocorrelation(res, lag0 = TRUE)
#' @export
plot.tessaly_timescale <- function(x, which = c("both", "autocorrelation", "tau"), ...) {
  which <- match.arg(which)
  if (which == "both") {
    old <- split_device(2L)
    on.exit(graphics::par(old), add = TRUE)
  }
  if (which %in% c("both", "autocorrelation")) plot_autocorrelation(x, ...)
  if (which %in% c("both", "tau")) plot_tau_distribution(x, ...)
  invisible(x)
}

# The curves of a result or of a fitted neuron, on lags in unit_time.
curve_data <- function(x, call) {
  if (inherits(x, "tessaly_timescale")) {
    id <- x$neuron
    return(list(id = id, autocorr = x$autocorr, autocorr_edf = x$autocorr_edf,
                bias_term = x$edf[["bias_term"]], tau = x$edf[["tau"]],
                surrogates = x$surrogates))
  }
  if (!methods::is(x, "Rcpp_neuron")) {
    abort_arg("x", sprintf("must be a result of analyse_neuron() or estimate_timescale(), a batch table of analyse_neurons(), or a neuron, not %s",
                           describe_value(x)), call)
  }
  check_neuron(x, "x", call = call)
  ac <- x$fetch_autocorr_R()
  if (!length(ac)) {
    abort_arg("x", "has no autocorrelation to plot; run autocorrelation() first", call)
  }
  edf <- x$fetch_EDF_parameters()
  fitted <- x$fetch_autocorr_edf_R()
  list(id = x$fetch_id_data(), autocorr = ac, autocorr_edf = fitted,
       bias_term = if (length(fitted)) edf[["bias_term"]] else NA_real_,
       tau = if (length(fitted)) edf[["tau"]] else NA_real_,
       surrogates = NULL)
}

#' @rdname plot.tessaly_timescale
#' @export
plot_autocorrelation <- function(x, band = c(0.05, 0.95), lag0 = FALSE,
                                 main = NULL, xlab = NULL,
                                 ylab = "autocorrelation", col = "black", ...) {
  if (inherits(x, "tessaly_estimate")) return(draw_autocovariance(x, main = main, ...))
  if (is_batch_table(x)) return(draw_batch_decays(x, main = main, ...))
  d <- curve_data(x, sys.call())
  u <- d$id$unit_time
  lags <- (seq_along(d$autocorr) - 1) * d$id$t_per_bin
  keep <- if (lag0) rep(TRUE, length(lags)) else lags > 0
  y <- d$autocorr
  ylim <- range(c(y[keep], d$autocorr_edf[keep], d$bias_term), finite = TRUE)
  band_lo <- band_hi <- NULL
  s <- d$surrogates
  if (!is.null(s) && nrow(s)) {
    ok <- is.finite(s$A) & is.finite(s$tau) & is.finite(s$bias_term) & s$tau != 0
    if (any(ok)) {
      curves <- vapply(which(ok), function(r) {
        s$A[r] * exp(-lags / s$tau[r]) + s$bias_term[r]
      }, numeric(length(lags)))
      curves <- matrix(curves, nrow = length(lags))
      band_lo <- apply(curves, 1L, stats::quantile, probs = band[1], names = FALSE)
      band_hi <- apply(curves, 1L, stats::quantile, probs = band[2], names = FALSE)
      ylim <- range(c(ylim, band_lo[keep], band_hi[keep]), finite = TRUE)
    }
  }
  has_fit <- length(d$autocorr_edf) > 0L
  has_band <- !is.null(band_lo)
  has_bias <- is.finite(d$bias_term)
  legend <- c("autocorrelation", if (has_fit) sprintf("fit, tau = %s %s", fmt(d$tau), u),
              if (has_band) sprintf("surrogate fits, %g%% to %g%%", 100 * band[1], 100 * band[2]),
              if (has_bias) "fixed offset")
  lay <- panel_layout(main %||% plot_title(d$id, "autocorrelation"), legend, ylab = ylab)
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
  graphics::plot(lags[keep], y[keep], type = "n", ylim = ylim,
                 xlab = xlab %||% sprintf("lag (%s)", u), ylab = "", yaxt = "n", ...)
  linear_axis(2, ylim)
  if (has_band) {
    graphics::polygon(c(lags[keep], rev(lags[keep])), c(band_lo[keep], rev(band_hi[keep])),
                      col = band_colour, border = NA)
  }
  if (has_bias) graphics::abline(h = d$bias_term, lty = 2, col = "grey40")
  graphics::points(lags[keep], y[keep], pch = 16, cex = 0.6, col = col)
  if (has_fit) graphics::lines(lags[keep], d$autocorr_edf[keep], col = fit_colour, lwd = 2)
  panel_annotate(lay)
  legend_below(legend,
               pch = c(16, if (has_fit) NA, if (has_band) 15, if (has_bias) NA),
               pt.cex = c(0.8, if (has_fit) 1, if (has_band) 2, if (has_bias) 1),
               lty = c(0, if (has_fit) 1, if (has_band) 0, if (has_bias) 2),
               lwd = c(1, if (has_fit) 2, if (has_band) 1, if (has_bias) 1),
               col = c(col, if (has_fit) fit_colour, if (has_band) band_colour,
                       if (has_bias) "grey40"))
  invisible(x)
}

#' @rdname plot.tessaly_timescale
#' @export
plot_tau_distribution <- function(x, breaks = "Sturges", main = NULL, xlab = NULL,
                                  col = "grey85", ...) {
  if (inherits(x, "tessaly_estimate")) return(draw_boot_tau(x, main = main, ...))
  if (is_batch_table(x)) return(draw_batch_taus(x, main = main, ...))
  if (!inherits(x, "tessaly_timescale")) {
    abort_arg("x", sprintf("must be a result of analyse_neuron() or estimate_timescale(), or a batch table of analyse_neurons(), not %s",
                           describe_value(x)), sys.call())
  }
  u <- x$neuron$unit_time
  tau <- x$surrogates$tau
  tau <- tau[is.finite(tau)]
  fitted <- x$edf[["tau"]]
  main <- main %||% plot_title(x$neuron, "surrogate fits of tau")
  has_fit <- is.finite(fitted)
  # a log axis when every value is positive: the neuron's fit and its
  # surrogates' can lie a decade or more apart
  log <- all(c(tau, if (has_fit) fitted) > 0)
  xlab <- xlab %||% sprintf("tau (%s%s)", u, if (log && length(tau)) ", log scale" else "")
  marks <- list()
  if (has_fit) {
    marks$fit <- list(at = fitted, label = sprintf("neuron's fit, %s %s", fmt(fitted), u),
                      lty = 1, lwd = 2, col = fit_colour)
  }
  if (length(tau)) {
    marks$q <- list(at = stats::quantile(tau, c(0.05, 0.95), names = FALSE),
                    label = "surrogates' 5% and 95%", lty = 3, lwd = 2, col = "grey20")
    draw_tau_histogram(tau, marks, main = main, xlab = xlab, ylab = "surrogates",
                       log = log, what = "surrogates' tau", unit = u, fill = col, ...)
    return(invisible(x))
  }
  # Nothing but the neuron's own fit (if any) to draw: no histogram, and no
  # legend entry for surrogate quantiles that are not there.
  legend <- vapply(marks, `[[`, character(1), "label")
  lay <- panel_layout(main, legend)
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
  graphics::plot(if (has_fit) fitted else 0, 0, type = "n", yaxt = "n", ylab = "",
                 xaxt = if (has_fit) "s" else "n", xlab = xlab, ...)
  graphics::text(if (has_fit) fitted else 0, 0,
                 if (has_fit) "no surrogates" else "no surrogates and no fitted tau", pos = 3)
  panel_annotate(lay)
  if (has_fit) {
    graphics::abline(v = fitted, col = fit_colour, lwd = 2)
    legend_below(legend, lty = 1, lwd = 2, col = fit_colour)
  }
  invisible(x)
}

# ---- groups of neurons -----------------------------------------------------

#' Plot timescales by group
#'
#' Draws the fitted `tau` of each neuron of a batch result (from
#' [analyse_neurons()]) against a metadata column: a box per group over the
#' usable neurons, with each neuron as a point and its interval
#' (`tau_lower` to `tau_upper`, when the table has them) as a vertical line.
#' Neurons whose `usable` is FALSE (a flag advises against trusting their
#' `tau`) are kept out of the boxes: drawn apart, as open circles with dashed
#' intervals to the right of their group, or left out (`flagged = "omit"`).
#' Rows with an error or without a finite `tau` are left out. The legend
#' (under the plot) and the notes above it say how many neurons were drawn
#' apart or left out, and why.
#'
#' @param results A data frame from [analyse_neurons()]; without a `usable`
#'   column every row with a finite `tau` counts as usable.
#' @param group Name of the column that defines the groups.
#' @param tau Name of the column to draw (for example "surrogate_tau_median").
#'   Intervals are drawn from the columns named `tau` with "_lower" and
#'   "_upper" appended ("tau_lower", "tau_upper").
#' @param log Draw `tau` on a log scale.
#' @param flagged "apart" to draw neurons that are not usable beside the
#'   boxes, "omit" to leave them out.
#' @param main,ylab,ylim Titles and range of `tau`, as in [graphics::plot()].
#' @param ... Passed on to [graphics::boxplot()].
#' @return The data drawn (`group`, `tau`, `usable`, `lower`, `upper`, `x`
#'   the horizontal position), invisibly.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' spikes <- rbind(cbind(neuron = 1, raster),
#'                 cbind(neuron = 2, raster[raster$trial <= 50, ]))
#' meta <- data.frame(neuron = 1:2, genotype = c("wt", "ko"))
#' res <- analyse_neurons(spikes, metadata = meta, t_per_bin = 5,
#'                        control = tessaly_control(n_sims = 0))
#' plot_tau_by_group(res, "genotype")
#' @export
plot_tau_by_group <- function(results, group, tau = "tau", log = FALSE,
                              flagged = c("apart", "omit"), main = NULL,
                              ylab = NULL, ylim = NULL, ...) {
  call <- sys.call()
  results <- check_data_frame(results, "results", call = call)
  group <- check_column(results, group, "results", "group", numeric = FALSE, call = call)
  tau <- check_column(results, tau, "results", "tau", call = call)
  log <- check_flag(log, "log", call = call)
  flagged <- check_choice(flagged[1], "flagged", c("apart", "omit"), call = call)
  has_tau <- is.finite(results[[tau]])
  if ("error" %in% names(results)) has_tau <- has_tau & is.na(results$error)
  if (log) has_tau <- has_tau & results[[tau]] > 0
  usable <- batch_usable(results)
  ok <- has_tau & usable
  apart <- has_tau & !usable & flagged == "apart"
  if (!any(ok)) abort_arg("results", "has no row with a usable tau to draw", call)
  shown <- ok | apart
  bound <- function(suffix) {
    col <- paste0(tau, suffix)
    v <- if (col %in% names(results) && is.numeric(results[[col]])) results[[col]][shown]
         else rep(NA_real_, sum(shown))
    if (log) v[!(v > 0)] <- NA_real_
    v
  }
  d <- data.frame(group = factor(results[[group]][shown]), tau = results[[tau]][shown],
                  usable = ok[shown], lower = bound("_lower"), upper = bound("_upper"))
  # Positions: the usable neurons of a group spread evenly over the box, in
  # the order of their tau so that close values stand apart; flagged ones in
  # a narrow column to its right.
  g <- as.integer(d$group)
  d$x <- as.double(g)
  for (lev in unique(g)) {
    for (use in c(TRUE, FALSE)) {
      i <- which(g == lev & d$usable == use)
      if (!length(i)) next
      i <- i[order(d$tau[i])]
      half <- if (use) 0.18 else 0.06
      centre <- if (use) 0 else 0.38
      d$x[i] <- lev + centre + if (length(i) > 1L) seq(-half, half, length.out = length(i)) else 0
    }
  }
  unit <- if ("unit_time" %in% names(results)) batch_unit(results) else ""
  n_apart <- sum(apart)
  has_iv <- any(is.finite(d$lower) & is.finite(d$upper))
  legend <- c("usable (in the boxes)", if (n_apart) "flagged, not usable (apart)",
              if (has_iv) sprintf("interval (%s_lower to %s_upper)", tau, tau))
  n_omitted <- sum(has_tau & !usable & flagged == "omit")
  n_no_tau <- sum(!has_tau)
  notes <- c(if (n_apart) sprintf("%d flagged neuron(s) drawn apart, not in the boxes", n_apart),
             if (n_omitted) sprintf("%d flagged neuron(s) left out", n_omitted),
             if (n_no_tau) sprintf("%d neuron(s) without a tau (error or missing) left out", n_no_tau))
  notes <- if (length(notes)) paste(notes, collapse = "; ") else character()
  ylab <- ylab %||% sprintf("%s (%s)", tau, unit)
  lay <- panel_layout(main %||% sprintf("%s by %s", tau, group), legend, notes, ylab = ylab)
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
  ylim <- ylim %||% range(c(d$tau, d$lower, d$upper), finite = TRUE)
  boxes <- d[d$usable, ]
  graphics::boxplot(tau ~ group, data = boxes, log = if (log) "y" else "",
                    ylim = ylim, xlim = c(0.5, nlevels(d$group) + 0.6),
                    xlab = group, ylab = "", outline = FALSE, col = "grey92",
                    border = "grey55", boxwex = 0.5, yaxt = if (log) "n" else "s", ...)
  if (log) log_axis(2, ylim)
  iv <- is.finite(d$lower) & is.finite(d$upper)
  graphics::segments(d$x[iv], d$lower[iv], d$x[iv], d$upper[iv],
                     col = ifelse(d$usable[iv], "steelblue", "darkorange3"),
                     lty = ifelse(d$usable[iv], 1, 2))
  graphics::points(d$x, d$tau, pch = ifelse(d$usable, 16, 21),
                   col = ifelse(d$usable, "steelblue", "darkorange3"),
                   bg = ifelse(d$usable, "steelblue", "white"))
  panel_annotate(lay)
  legend_below(legend, pch = c(16, if (n_apart) 21, if (has_iv) NA),
               lty = c(0, if (n_apart) 0, if (has_iv) 1),
               col = c("steelblue", if (n_apart) "darkorange3", if (has_iv) "grey30"))
  invisible(d[, c("group", "tau", "usable", "lower", "upper", "x")])
}
