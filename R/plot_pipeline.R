# Plots of the compiled pipeline's result (plot.tessaly_timescale(),
# plot_autocorrelation(), plot_tau_distribution()); the last two also take
# the default result and a batch table.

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
