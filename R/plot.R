# Base-graphics plots of results and of batch tables.

#' Plot a timescale estimate
#'
#' `plot_autocorrelation()` draws the neuron's autocorrelation (points), the
#' fitted exponential decay (line), the fixed offset (dashed) and, when there
#' are surrogates, the band between the 5 % and 95 % quantiles of the
#' surrogates' fitted curves at each lag (each surrogate curve is
#' `A * exp(-lag / tau) + bias_term` with that surrogate's parameters).
#' `plot_tau_distribution()` draws the histogram of the surrogates' fitted
#' `tau` with the neuron's fitted `tau` marked. The `plot()` method draws
#' both side by side, or the one named by `which`.
#'
#' Lag 0 holds the spike-count variance and is left out of the fit; it is
#' not drawn unless `lag0 = TRUE`.
#'
#' @param x A `tessaly_timescale` result, or (for `plot_autocorrelation()`) a
#'   neuron with an autocorrelation.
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
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old), add = TRUE)
  }
  if (which %in% c("both", "autocorrelation")) plot_autocorrelation(x, ...)
  if (which %in% c("both", "tau")) plot_tau_distribution(x, ...)
  invisible(x)
}

# The curves of a result or of a fitted neuron, on lags in unit_time.
curve_data <- function(x) {
  if (inherits(x, "tessaly_timescale")) {
    id <- x$neuron
    return(list(id = id, autocorr = x$autocorr, autocorr_edf = x$autocorr_edf,
                bias_term = x$edf[["bias_term"]], tau = x$edf[["tau"]],
                surrogates = x$surrogates))
  }
  check_neuron(x, "x", call = sys.call(-1))
  ac <- x$fetch_autocorr_R()
  if (!length(ac)) {
    abort_arg("x", "has no autocorrelation to plot; run autocorrelation() first", sys.call(-1))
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
  d <- curve_data(x)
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
  graphics::plot(lags[keep], y[keep], type = "n", ylim = ylim,
                 main = main %||% sprintf("Neuron %d: autocorrelation", d$id$id_num),
                 xlab = xlab %||% sprintf("lag (%s)", u), ylab = ylab, ...)
  if (!is.null(band_lo)) {
    graphics::polygon(c(lags[keep], rev(lags[keep])), c(band_lo[keep], rev(band_hi[keep])),
                      col = grDevices::adjustcolor("steelblue", alpha.f = 0.3), border = NA)
  }
  if (is.finite(d$bias_term)) graphics::abline(h = d$bias_term, lty = 2, col = "grey40")
  graphics::points(lags[keep], y[keep], pch = 16, cex = 0.6, col = col)
  if (length(d$autocorr_edf)) {
    graphics::lines(lags[keep], d$autocorr_edf[keep], col = "firebrick", lwd = 2)
  }
  legend_text <- c("autocorrelation", if (length(d$autocorr_edf))
    sprintf("fit, tau = %s %s", fmt(d$tau), u), if (!is.null(band_lo))
    sprintf("surrogate fits, %g%%-%g%%", 100 * band[1], 100 * band[2]))
  graphics::legend("topright", legend = legend_text, bty = "n",
                   pch = c(16, if (length(d$autocorr_edf)) NA, if (!is.null(band_lo)) 15),
                   lty = c(NA, if (length(d$autocorr_edf)) 1, if (!is.null(band_lo)) NA),
                   col = c(col, if (length(d$autocorr_edf)) "firebrick",
                           if (!is.null(band_lo)) grDevices::adjustcolor("steelblue", alpha.f = 0.3)))
  invisible(x)
}

#' @rdname plot.tessaly_timescale
#' @export
plot_tau_distribution <- function(x, breaks = "Sturges", main = NULL, xlab = NULL,
                                  col = "grey85", ...) {
  if (!inherits(x, "tessaly_timescale")) {
    abort_arg("x", sprintf("must be a tessaly_timescale result, not %s",
                           describe_value(x)), sys.call())
  }
  u <- x$neuron$unit_time
  tau <- x$surrogates$tau
  tau <- tau[is.finite(tau)]
  fitted <- x$edf[["tau"]]
  main <- main %||% sprintf("Neuron %d: surrogate tau", x$neuron$id_num)
  xlab <- xlab %||% sprintf("tau (%s)", u)
  if (!length(tau)) {
    graphics::plot(fitted, 0, type = "n", yaxt = "n", ylab = "", main = main, xlab = xlab, ...)
    graphics::text(fitted, 0, "no surrogates", pos = 3)
  } else {
    h <- graphics::hist(tau, breaks = breaks, plot = FALSE)
    graphics::plot(h, col = col, border = "white", main = main, xlab = xlab,
                   xlim = range(c(h$breaks, fitted), finite = TRUE), ...)
    q <- stats::quantile(tau, c(0.05, 0.95), names = FALSE)
    graphics::abline(v = q, lty = 3, col = "grey30")
  }
  graphics::abline(v = fitted, col = "firebrick", lwd = 2)
  graphics::legend("topright", bty = "n", lty = c(1, 3), lwd = c(2, 1),
                   col = c("firebrick", "grey30"),
                   legend = c(sprintf("neuron's fit, %s %s", fmt(fitted), u),
                              "surrogates' 5% and 95%"))
  invisible(x)
}

#' Plot the default analysis of a neuron
#'
#' The left panel draws the autocovariance of the binned counts (the excess
#' of the mean lagged products over the squared mean, points) against the
#' lag, with the fitted exponential decay over the lags the fit used (line)
#' and zero (dashed). The right panel draws the bootstrap distribution of
#' `tau` with the estimate and its interval, and the central range of the
#' surrogate check's estimates when there is one.
#'
#' @param x A `tessaly_estimate` result of [analyse_neuron()].
#' @param which "both", "autocovariance" or "tau".
#' @param max_lag Largest lag drawn, in `unit_time`; by default twice the
#'   fitted window, within the longest window.
#' @param ... Passed on to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- analyse_neuron(raster, t_per_bin = 5,
#'                       control = tessaly_control(n_sims = 0))
#' plot(res)
#' @export
plot.tessaly_estimate <- function(x, which = c("both", "autocovariance", "tau"),
                                  max_lag = NULL, ...) {
  which <- match.arg(which)
  if (which == "both") {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old), add = TRUE)
  }
  id <- x$neuron
  u <- id$unit_time
  w <- x$settings$t_per_bin
  title <- if (nzchar(id$recording_name)) id$recording_name else sprintf("Neuron %d", id$id_num)
  e <- x$estimate
  if (which %in% c("both", "autocovariance")) {
    cv <- x$curve[-1L, ]
    last <- if (is.null(max_lag)) min(e$max_lag_bins, 2 * e$window_bins) else max_lag / w
    cv <- cv[cv$lag_bins <= last, ]
    lag <- cv$lag_bins * w
    graphics::plot(lag, cv$excess, pch = 16, cex = 0.6,
                   ylim = range(c(cv$excess, cv$fitted, 0), finite = TRUE),
                   main = sprintf("%s: autocovariance", title),
                   xlab = sprintf("lag (%s)", u), ylab = "excess over squared mean", ...)
    graphics::abline(h = 0, lty = 2, col = "grey40")
    fitted <- is.finite(cv$fitted)
    if (any(fitted)) graphics::lines(lag[fitted], cv$fitted[fitted], col = "firebrick", lwd = 2)
    graphics::legend("topright", bty = "n", pch = c(16, if (any(fitted)) NA),
                     lty = c(NA, if (any(fitted)) 1), col = c("black", if (any(fitted)) "firebrick"),
                     legend = c("autocovariance", if (any(fitted))
                       sprintf("fit, tau = %s %s", fmt(e$tau), u)))
  }
  if (which %in% c("both", "tau")) {
    boot <- if (is.null(x$boot)) numeric() else x$boot$tau_bins * w
    cs <- check_summary(x)
    main <- sprintf("%s: tau", title)
    xlab <- sprintf("tau (%s)", u)
    if (!length(boot)) {
      graphics::plot(0, 0, type = "n", yaxt = "n", ylab = "", xaxt = "n", main = main, xlab = xlab)
      graphics::text(0, 0, "no bootstrap resamples")
    } else {
      h <- graphics::hist(log10(boot), breaks = 30, plot = FALSE)
      graphics::plot(h, col = "grey85", border = "white", main = main, xlab = xlab,
                     xaxt = "n", ...)
      at <- pretty(h$breaks)
      graphics::axis(1, at = at, labels = signif(10^at, 3))
      graphics::abline(v = log10(c(x$interval$lower, x$interval$upper)), lty = 3, col = "grey30")
      if (is.finite(e$tau)) graphics::abline(v = log10(e$tau), col = "firebrick", lwd = 2)
      has_check <- is.finite(cs[["lower"]])
      if (has_check) graphics::abline(v = log10(cs[c("lower", "upper")]), lty = 2, col = "steelblue")
      graphics::legend("topright", bty = "n", lty = c(1, 3, if (has_check) 2),
                       col = c("firebrick", "grey30", if (has_check) "steelblue"),
                       legend = c("estimate", sprintf("%g%% interval", 100 * x$interval$level),
                                  if (has_check) sprintf("surrogates' %g%% range", 100 * x$interval$level)))
    }
  }
  invisible(x)
}

#' Plot timescales by group
#'
#' Draws the fitted `tau` of each neuron of a batch result (from
#' [analyse_neurons()]) against a metadata column: a box per group with the
#' neurons as points. Rows with an error, a non-finite `tau` or (when the
#' table has the column) `usable` FALSE are left out and counted in the
#' subtitle.
#'
#' @param results A data frame from [analyse_neurons()].
#' @param group Name of the column that defines the groups.
#' @param tau Name of the column to draw (for example "surrogate_tau_median").
#' @param log Draw `tau` on a log scale.
#' @param main,ylab Titles, as in [graphics::plot()].
#' @param ... Passed on to [graphics::boxplot()].
#' @return The data drawn (group and tau), invisibly.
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
                              main = NULL, ylab = NULL, ...) {
  call <- sys.call()
  results <- check_data_frame(results, "results", call = call)
  group <- check_column(results, group, "results", "group", numeric = FALSE, call = call)
  tau <- check_column(results, tau, "results", "tau", call = call)
  log <- check_flag(log, "log", call = call)
  ok <- is.finite(results[[tau]])
  if ("error" %in% names(results)) ok <- ok & is.na(results$error)
  if ("usable" %in% names(results)) ok <- ok & results$usable %in% TRUE
  if (log) ok <- ok & results[[tau]] > 0
  d <- data.frame(group = factor(results[[group]][ok]), tau = results[[tau]][ok])
  if (!nrow(d)) abort_arg("results", "has no row with a usable tau to draw", call)
  unit <- if ("unit_time" %in% names(results)) results$unit_time[ok][1] else ""
  graphics::boxplot(tau ~ group, data = d, log = if (log) "y" else "",
                    main = main %||% sprintf("%s by %s", tau, group),
                    xlab = group, ylab = ylab %||% sprintf("%s (%s)", tau, unit),
                    outline = FALSE, col = "grey90", ...)
  graphics::stripchart(tau ~ group, data = d, vertical = TRUE, add = TRUE,
                       method = "jitter", pch = 16, col = "steelblue")
  dropped <- sum(!ok)
  if (dropped) graphics::mtext(sprintf("%d neuron(s) without a usable tau (error, flags or missing) left out", dropped),
                               side = 3, line = 0.2, cex = 0.8)
  invisible(d)
}
