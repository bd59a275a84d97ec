# Plots of many neurons: the decays and timescales of a batch table, and
# timescales by group (plot_tau_by_group()).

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
#' The axis is set by the usable neurons alone: a flagged neuron whose `tau`
#' lies beyond it is drawn at its edge as a triangle pointing out, and its
#' interval is cut there, so that one neuron with an interval at the search
#' bound cannot flatten the others.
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
#' @param log Draw `tau` on a log scale (the default: timescales spread
#'   over decades, and their intervals are symmetric on a log scale).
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
plot_tau_by_group <- function(results, group, tau = "tau", log = TRUE,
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
  # the axis from the usable neurons: their estimates and intervals
  ylim <- ylim %||% range(c(d$tau[d$usable], d$lower[d$usable], d$upper[d$usable]), finite = TRUE)
  if (log && ylim[1] == ylim[2]) ylim <- ylim * c(0.8, 1.25)
  beyond <- ifelse(d$tau > ylim[2], 1L, ifelse(d$tau < ylim[1], -1L, 0L))
  n_beyond <- sum(beyond != 0)
  n_omitted <- sum(has_tau & !usable & flagged == "omit")
  n_no_tau <- sum(!has_tau)
  notes <- c(if (n_apart) sprintf("%d flagged neuron(s) drawn apart, not in the boxes", n_apart),
             if (n_omitted) sprintf("%d flagged neuron(s) left out", n_omitted),
             if (n_beyond) sprintf("%d flagged neuron(s) beyond the axis, drawn at its edge", n_beyond),
             if (n_no_tau) sprintf("%d neuron(s) without a tau (error or missing) left out", n_no_tau))
  notes <- if (length(notes)) paste(notes, collapse = "; ") else character()
  ylab <- ylab %||% sprintf("%s (%s)", tau, unit)
  lay <- panel_layout(main %||% sprintf("%s by %s", tau, group), legend, notes, ylab = ylab)
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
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
  # (a neuron beyond the axis: a triangle at its edge, pointing out)
  shown_tau <- pmin(pmax(d$tau, ylim[1]), ylim[2])
  graphics::points(d$x, shown_tau, pch = ifelse(beyond > 0, 24, ifelse(beyond < 0, 25, ifelse(d$usable, 16, 21))),
                   col = ifelse(d$usable, "steelblue", "darkorange3"),
                   bg = ifelse(d$usable, "steelblue", "white"))
  panel_annotate(lay)
  legend_below(legend, pch = c(16, if (n_apart) 21, if (has_iv) NA),
               lty = c(0, if (n_apart) 0, if (has_iv) 1),
               col = c("steelblue", if (n_apart) "darkorange3", if (has_iv) "grey30"))
  invisible(d[, c("group", "tau", "usable", "lower", "upper", "x")])
}
