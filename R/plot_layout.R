# The drawing helpers every base-graphics plot shares: titles, log and
# linear axes that tick at round numbers, the layout that keeps legends and
# notes out of the data (under the plot region, in as many columns as the
# figure's width holds), and the histogram of a distribution of tau.

# ---- layout helpers --------------------------------------------------------

# The width of text drawn at the absolute size `cex` (as mtext() and the
# layout below reckon it): strwidth() takes its `cex` relative to
# par("cex"), so a figure whose par("cex") is not 1 would otherwise be
# measured at that factor squared.
text_width <- function(s, units = "inches", cex = 1, font = 1) {
  graphics::strwidth(s, units = units, cex = cex / graphics::par("cex"), font = font)
}

# The name of a neuron in titles: its recording and its id (the batch's id
# when the neuron comes from a batch, not its position). A neuron with no
# recording and the default id 1 gets no name (a title "Neuron 1" would
# suggest an id that nobody gave).
neuron_label <- function(id) {
  rec <- id$recording_name %||% ""
  if (!is.null(id$label)) {
    return(paste(c(if (nzchar(rec)) rec, sprintf("neuron %s", id$label)), collapse = ", "))
  }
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
  m <- text_width("m", units = "inches", cex = cex)
  inside <- function(at) at[at >= lim[1] - 1e-9 * diff(lim) & at <= lim[2] + 1e-9 * diff(lim)]
  best <- NULL
  for (n in 5:1) {
    at <- inside(pretty(lim, n = n))
    if (length(at) < 2L) next
    best <- at
    labels <- format(at / 10^power, trim = TRUE)
    gap <- along * min(diff(at)) / diff(lim)
    widest <- max(text_width(labels, units = "inches", cex = cex))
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
        text_width(trial, units = "inches", cex = cex, font = font) > width) {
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
  entry <- 1.1 * max(text_width(labels, units = "inches", cex = cex)) +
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
    if (is.null(yunit) || text_width(one, units = "inches", cex = cex) <= height) one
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
    widest <- max(text_width(y_lines, units = "inches", cex = cex))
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
  width <- 1.1 * max(text_width(legend, units = "user", cex = legend_cex * graphics::par("cex")))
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
  # panels stacked on a figure under 7 inches high (480 pixels are 6.7):
  # text a little smaller, as R makes it for a grid of 2 x 2, so that the
  # legends keep two columns and the plots their height
  small <- !wide && din[2] < 7
  graphics::par(mfrow = if (wide) c(1L, n) else c(n, 1L),
                cex = if (small) 0.83 else graphics::par("cex"))
}

band_colour <- grDevices::adjustcolor("steelblue", alpha.f = 0.3)
fit_colour <- "firebrick"
component_colours <- c("darkorange3", "darkgreen", "purple4")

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
