# Plots of results and batch tables: what they draw, their titles, legends,
# axes and bands, read back from the device's display list.

plot_fixture <- local({
  res <- NULL
  function() {
    if (is.null(res)) {
      res <<- analyse_neuron(small_spikes(), recording = "cellA", id = 3, t_per_bin = 5,
                             control = tessaly_control(n_sims = 0, n_boot = 40))
    }
    res
  }
})

test_that("titles name the recording and id, never a default neuron 1, and the verdict", {
  res <- plot_fixture()
  v <- sprintf("(%s)", tessaly:::verdict_label(res))
  id_only <- res
  id_only$neuron$recording_name <- ""
  plain <- id_only
  plain$neuron$id_num <- 1L
  rec_only <- res
  rec_only$neuron$id_num <- 1L
  cases <- list(
    # result, titles drawn
    list(res, paste("cellA, neuron 3: autocovariance", v), "bootstrap resamples of tau",
         paste("cellA, neuron 3: bootstrap resamples of tau", v)),
    list(id_only, paste("neuron 3: autocovariance", v), "bootstrap resamples of tau",
         paste("neuron 3: bootstrap resamples of tau", v)),
    list(rec_only, paste("cellA, neuron 1: autocovariance", v), "bootstrap resamples of tau",
         paste("cellA, neuron 1: bootstrap resamples of tau", v)),
    list(plain, paste("autocovariance", v), "bootstrap resamples of tau",
         paste("bootstrap resamples of tau", v)))
  for (i in seq_along(cases)) {
    # both panels: the neuron and its verdict over the first; alone, each
    # panel names them
    txt <- drawn_text(plot(cases[[i]][[1]]))
    expect_true(all(unlist(cases[[i]][2:3]) %in% txt), info = i)
    expect_true(cases[[i]][[4]] %in% drawn_text(plot(cases[[i]][[1]], which = "tau")), info = i)
  }
  expect_false(any(grepl("neuron 1", drawn_text(plot(plain)), ignore.case = TRUE)))
  # a neuron in a batch is named by its id there, not its position
  in_batch <- res
  in_batch$neuron$label <- "u4"
  expect_true(paste("cellA, neuron u4: autocovariance", v) %in% drawn_text(plot(in_batch)))
  # the verdict on both sides: usable, and not usable with its first flag
  usable <- res
  usable$flags[] <- FALSE
  usable$usable <- TRUE
  flagged <- usable
  flagged$flags$interval_at_bound <- TRUE
  flagged$usable <- FALSE
  expect_true("cellA, neuron 3: autocovariance (usable)" %in%
                drawn_text(plot(usable, which = "autocovariance")))
  expect_true("cellA, neuron 3: autocovariance (NOT usable: interval_at_bound)" %in%
                drawn_text(plot(flagged, which = "autocovariance")))
})

test_that("legends name only what is drawn", {
  res <- plot_fixture()
  no_boot <- res
  no_boot$boot <- NULL
  no_fit <- res
  no_fit$curve$fitted <- NA_real_
  no_curve <- res
  no_curve$curve$excess <- NA_real_
  fit <- sprintf("fit, tau = %s ms", tessaly:::fmt(res$estimate$tau))
  cases <- list(
    # result, texts drawn, texts not drawn
    list(res, c(fit, "90% band, bootstrap fits", "end of the fitted lags",
                sprintf("estimate, %s ms", tessaly:::fmt(res$estimate$tau))),
         c("fast term", "slow resamples", "fitted offset")),
    list(no_boot, c("no band of the fit: no bootstrap (no resamples were drawn)", fit),
         c("90% band, bootstrap fits", "bootstrap resamples of tau")),
    list(no_fit, "autocovariance", c(fit, "90% band, bootstrap fits", "end of the fitted lags")),
    list(no_curve, "no autocovariance to draw", fit))
  for (i in seq_along(cases)) {
    txt <- drawn_text(plot(cases[[i]][[1]]))
    expect_true(all(cases[[i]][[2]] %in% txt), info = i)
    expect_false(any(cases[[i]][[3]] %in% txt), info = i)
  }
})

test_that("the fit's band is the central band of the resamples' fitted curves at the result's level", {
  res <- plot_fixture()
  d <- tessaly:::autocovariance_data(res)
  k <- res$curve$lag_bins[is.finite(res$curve$fitted)]
  lag5 <- which(k == 5)
  curves <- res$boot$A * exp(-5 / res$boot$tau_bins)
  expect_equal(c(d$band$lower[lag5], d$band$upper[lag5]),
               stats::quantile(curves, c(0.05, 0.95), names = FALSE, type = 6))
  expect_identical(d$band$lag, d$curves$lag[d$curves$curve == "fit"])
  # the band holds the fit at most lags
  fit <- d$curves$value[d$curves$curve == "fit"]
  expect_gt(mean(d$band$lower <= fit & fit <= d$band$upper), 0.8)
  # another level, another band
  wide <- res
  wide$interval$level <- 0.5
  expect_lt(mean(tessaly:::autocovariance_data(wide)$band$upper), mean(d$band$upper))
})

# The plot fixture refitted as a two-timescale result: fast term 2 bins,
# slow term the single fit; the third resample found no two-timescale fit.
two_fixture <- function() {
  res <- plot_fixture()
  two <- res
  A <- res$estimate$A
  two$estimate[c("model", "tau_fast", "A_fast", "tau_slow", "A_slow")] <-
    list("two", 10, 0.5 * A, res$estimate$tau, A)
  k <- two$curve$lag_bins
  two$curve$fitted <- ifelse(is.finite(res$curve$fitted),
                             0.5 * A * exp(-k / 2) + A * exp(-k / res$estimate$tau_bins), NA)
  n <- length(res$boot$tau_bins)
  two$boot$tau2_bins <- cbind(rep(2, n), res$boot$tau_bins)
  two$boot$A2 <- cbind(rep(0.5 * A, n), res$boot$A)
  two$boot$A2[3, ] <- 0
  two$interval$fast <- c(5, 20)
  two$interval$slow <- c(res$interval$lower, res$interval$upper)
  two
}

test_that("two timescales draw both terms, a band of both and the resamples of both", {
  two <- two_fixture()
  d <- tessaly:::autocovariance_data(two)
  expect_setequal(unique(d$curves$curve), c("fit", "fast component", "slow component"))
  fast <- d$curves[d$curves$curve == "fast component", ]
  expect_equal(fast$value, two$estimate$A_fast * exp(-fast$lag / 10))
  # the band holds the sum of each resample's terms; a resample without a
  # two-timescale fit stands by its single one
  b <- two$boot
  k <- 1
  curves <- b$A2[, 1] * exp(-k / 2) + b$A2[, 2] * exp(-k / b$tau2_bins[, 2])
  curves[3] <- b$A[3] * exp(-k / b$tau_bins[3])
  expect_equal(c(d$band$lower[1], d$band$upper[1]),
               stats::quantile(curves, c(0.05, 0.95), names = FALSE, type = 6))
  txt <- drawn_text(plot(two))
  expect_true(all(c("fast term, tau = 10 ms", sprintf("slow term, tau = %s ms", tessaly:::fmt(two$estimate$tau)),
                    "slow resamples", "fast resamples") %in% txt))
  expect_true("fast 10 ms, 90%: 5 to 20" %in% txt)
  tau <- tessaly:::boot_tau_data(two)
  expect_identical(sum(tau$fast), length(b$tau_bins))
  expect_equal(sort(tau$tau[tau$fast]), sort(b$tau2_bins[, 1] * 5))
  # on a log axis the fast term, gone within a few lags, does not set the range
  grDevices::pdf(NULL)
  plot(two, which = "autocovariance", log = "y")
  usr <- 10^graphics::par("usr")[3:4]
  grDevices::dev.off()
  expect_gt(usr[1], min(d$points$value[d$points$value > 0]) / 100)
})

test_that("the plots show the model check's verdict, never the surrogates' tau range", {
  res <- plot_fixture()
  checked <- res
  checked$check <- list(p_value = 0.3, estimates = rep(1, 19), quantiles = c(median = 9, lower = 8, upper = 12))
  txt <- drawn_text(plot(checked))
  expect_true("model check on 19 surrogates: not rejected at level 0.05 (p\u00a0=\u00a00.3)" %in% txt)
  expect_false(any(grepl("surrogate", setdiff(txt, "model check on 19 surrogates: not rejected at level 0.05 (p\u00a0=\u00a00.3)"))))
  rejected <- checked
  rejected$check$p_value <- 0.01
  expect_true(any(grepl("rejected at level 0.05", drawn_text(plot(rejected, which = "autocovariance")))))
  expect_false(any(grepl("model check", drawn_text(plot(res)))))
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(checked)
  expect_match(gsub("\n", " ", p$labels$subtitle), "model check on 19 surrogates: not rejected")
  q <- ggplot2::autoplot(checked, which = "tau")
  labels <- unique(ggplot2::ggplot_build(q)$plot$layers[[2]]$data$label)
  expect_false(any(grepl("surrogate", labels)))
})

test_that("the tau panel names the bootstrap and the intervals' method", {
  res <- plot_fixture()
  block <- res
  block$remedy$blocks <- c(length = 20L, n = 12L)
  percentile <- res
  percentile$interval$method <- "percentile"
  cases <- list(
    # result, note drawn
    list(res, sprintf("trial bootstrap of 40 resamples; %s intervals", res$interval$method)),
    list(block, sprintf("block bootstrap of 40 resamples (12 segments of 100 ms); %s intervals",
                        res$interval$method)),
    list(percentile, "trial bootstrap of 40 resamples; percentile intervals"))
  for (i in seq_along(cases)) {
    expect_true(cases[[i]][[2]] %in% drawn_text(plot(cases[[i]][[1]], which = "tau")), info = i)
  }
})

test_that("a fitted offset is drawn, and raises the band's curves", {
  res <- plot_fixture()
  off <- res
  off$estimate$offset <- 0.002
  off$curve$fitted <- res$curve$fitted + 0.002
  d <- tessaly:::autocovariance_data(off)
  expect_equal(d$band$upper, tessaly:::autocovariance_data(res)$band$upper + 0.002)
  expect_true("fitted offset, 0.002" %in% drawn_text(plot(off, which = "autocovariance")))
  # each resample's own offset when the result keeps them
  own <- off
  own$boot$offset <- rep(0.001, length(res$boot$tau_bins))
  expect_equal(tessaly:::autocovariance_data(own)$band$upper,
               tessaly:::autocovariance_data(res)$band$upper + 0.001)
})

test_that("a linear axis of small values is labelled in round units the panel has room for", {
  res <- plot_fixture()
  top <- max(res$curve$excess[-1], na.rm = TRUE)
  p <- tessaly:::axis_power(c(0, top))
  txt <- drawn_text(plot(res, which = "autocovariance"))
  expect_true(any(startsWith(txt, sprintf("autocovariance \u00d7 %s", format(10^-p, big.mark = ",")))))
  expect_identical(tessaly:::axis_power(c(-0.002, 0.008)), -3)
  expect_identical(tessaly:::axis_power(c(0, 0.5)), 0)
  # on a short panel fewer ticks, each of them labelled (R drops labels that
  # would touch)
  for (h in c(3, 8)) {
    grDevices::pdf(NULL, width = 6, height = h)
    graphics::plot(NA, xlim = 0:1, ylim = c(-0.2, 0.9), yaxt = "n")
    at <- tessaly:::linear_axis(2, c(-0.2, 0.9))
    gap <- graphics::par("pin")[2] * min(diff(at)) / 1.1
    need <- max(graphics::strwidth(format(at), units = "inches")) +
      graphics::strwidth("m", units = "inches")
    grDevices::dev.off()
    expect_gte(gap, need)
    expect_true(0 %in% at)
  }
})

test_that("log axes work, drop what they cannot draw with a note, and tick at round numbers", {
  res <- plot_fixture()
  n_bad <- sum(res$curve$excess[res$curve$lag_bins > 0 &
                                  res$curve$lag_bins <= 2 * res$estimate$window_bins] <= 0)
  txt <- drawn_text(plot(res, which = "autocovariance", log = "y"))
  if (n_bad) expect_true(any(grepl(sprintf("^%d of [0-9]+ lags with autocovariance at or below 0 not drawn", n_bad), txt)))
  logged <- tessaly:::autocovariance_data(res, log = TRUE)
  expect_true(all(logged$points$value > 0))
  expect_identical(nrow(logged$points) + n_bad, nrow(tessaly:::autocovariance_data(res)$points))
  expect_true(all(logged$band$lower > 0 & is.finite(logged$band$lower)))
  ticks <- list(
    # range, ticks
    list(c(39, 81), c(40, 50, 60, 70, 80)),
    list(c(25, 95), c(30, 40, 50, 60, 70, 80, 90)),
    list(c(3, 70), c(5, 10, 20, 50)),
    list(c(0.5, 2000), c(1, 10, 100, 1000)),
    list(c(2.5e-5, 8e-3), c(1e-4, 1e-3)),
    list(c(45, 47), c(45, 45.5, 46, 46.5, 47)),
    # 1-9 steps would leave 100 to 190 without a tick
    list(c(30, 190), c(50, 100, 150)))
  for (case in ticks) {
    expect_equal(tessaly:::log_ticks(case[[1]][1], case[[1]][2]), case[[2]], info = case[[1]][1])
  }
  expect_identical(tessaly:::tick_labels(c(0.001, 50, 2e6)), c("0.001", "50", "2000000"))
  # the histogram's axis shows those labels, no rounded logarithms
  txt <- drawn_text(plot(res, which = "tau"))
  iv <- range(c(res$boot$tau_bins * 5, res$interval$lower, res$interval$upper))
  expect_true(all(tessaly:::tick_labels(tessaly:::log_ticks(iv[1], iv[2]))[-1] %in% txt))
})

test_that("the bootstrap distribution is labelled as such, and equal resamples draw one bar", {
  res <- plot_fixture()
  txt <- drawn_text(plot(res, which = "tau"))
  expect_true(all(c("bootstrap resamples", "tau (ms, log scale)") %in% txt))
  equal <- res
  equal$boot$tau_bins[] <- 10
  txt <- drawn_text(plot(equal, which = "tau"))
  expect_true("all 40 bootstrap resamples equal 50 ms" %in% txt)
  # one bar, a small share of the axis wide
  grDevices::pdf(NULL)
  drawn <- tessaly:::draw_tau_histogram(rep(50, 40), list(), "t", "x", "y")
  grDevices::dev.off()
  expect_length(drawn$counts, 1L)
  expect_lt(diff(drawn$breaks) / diff(drawn$xlim), 0.1)
})

test_that("the panel functions take the default result and the batch table", {
  res <- plot_fixture()
  batch <- data.frame(neuron = c("a", "b", "c"), tau = c(20, 60, NA), A = 0.01,
                      tau_lower = c(15, 40, NA), tau_upper = c(30, 90, NA),
                      window = c(100, 300, NA), unit_time = "ms",
                      usable = c(TRUE, FALSE, FALSE), genotype = c("wt", "ko", "ko"))
  cases <- list(
    list(quote(plot_autocorrelation(res)), sprintf("cellA, neuron 3: autocovariance (%s)", tessaly:::verdict_label(res))),
    list(quote(plot_tau_distribution(res)), sprintf("cellA, neuron 3: bootstrap resamples of tau (%s)", tessaly:::verdict_label(res))),
    list(quote(plot_autocorrelation(batch)), c("fitted decays of 2 neurons", "usable (1)",
                                               "flagged, not usable (1)")),
    list(quote(plot_tau_distribution(batch)), c("tau of 2 neurons", "usable (1)",
                                                "flagged, not usable (1)", "tau (ms, log scale)")))
  for (case in cases) {
    txt <- drawn_text(expect_identical(eval(case[[1]]), get(as.character(case[[1]][[2]]))))
    expect_true(all(case[[2]] %in% txt), info = deparse(case[[1]]))
  }
  expect_arg_error(plot_tau_distribution(list(1)), "x", "a batch table of analyse_neurons()")
  expect_arg_error(plot_autocorrelation(data.frame(tau = 1)), "x", "a batch table")
})

test_that("the group plot draws intervals, keeps flagged neurons apart and says what it left out", {
  batch <- data.frame(genotype = c("wt", "wt", "wt", "ko", "ko", "ko", "ko"),
                      tau = c(40, 50, 400, 80, 60, 90, 70), unit_time = "ms",
                      tau_lower = c(30, 45, 100, 60, NA, 70, 50),
                      tau_upper = c(55, 70, 900, 110, NA, 150, 95),
                      usable = c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE),
                      error = c(NA, NA, NA, NA, "no spikes", NA, NA))
  txt <- drawn_text(drawn <- plot_tau_by_group(batch, "genotype"))
  expect_identical(as.character(drawn$group), c("wt", "wt", "wt", "ko", "ko", "ko"))
  expect_identical(drawn$usable, c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE))
  expect_identical(drawn$upper, c(55, 70, 900, 110, 150, 95))
  # flagged neurons stand right of their group's usable ones
  expect_true(all(drawn$x[!drawn$usable] > tapply(drawn$x[drawn$usable], drawn$group[drawn$usable], max)[as.character(drawn$group[!drawn$usable])]))
  expect_true(all(c("flagged, not usable (apart)", "interval (tau_lower to tau_upper)") %in% txt))
  notes <- paste(txt, collapse = " ")
  expect_match(notes, "2 flagged neuron(s) drawn apart, not in the boxes; 1 flagged neuron(s) beyond the axis",
               fixed = TRUE)
  expect_match(notes, "neuron(s) without a tau (error or missing) left out", fixed = TRUE)
  txt <- drawn_text(drawn <- plot_tau_by_group(batch, "genotype", flagged = "omit", log = TRUE))
  expect_identical(drawn$tau, c(40, 50, 80, 90))
  expect_true(any(grepl("2 flagged neuron(s) left out", txt, fixed = TRUE)))
  expect_false("flagged, not usable (apart)" %in% txt)
  # without a usable column every finite tau counts
  drawn_text(d <- plot_tau_by_group(batch[-5], "genotype"))
  expect_identical(d$tau, c(40, 50, 400, 80, 90, 70))
  expect_arg_error(plot_tau_by_group(transform(batch, usable = FALSE), "genotype"),
                   "results", "no row with a usable tau")
  expect_arg_error(plot_tau_by_group(batch, "genotype", flagged = "hide"), "flagged")
})

test_that("the group plot's axis comes from the usable neurons, on a log scale by default", {
  # a flagged neuron whose interval reaches the search bound (11,500 ms) and
  # whose estimate lies beyond every usable one
  batch <- data.frame(area = c("a", "a", "b", "b", "b"), tau = c(30, 45, 60, 80, 5000),
                      tau_lower = c(20, 30, 40, 55, 900), tau_upper = c(45, 70, 95, 120, 11500),
                      usable = c(TRUE, TRUE, TRUE, TRUE, FALSE), unit_time = "ms")
  f <- tempfile(fileext = ".pdf")
  grDevices::pdf(f)
  on.exit(unlink(f))
  d <- plot_tau_by_group(batch, "area")
  usr <- graphics::par("usr")
  expect_true(graphics::par("ylog"))
  grDevices::dev.off()
  # the axis spans the usable neurons' intervals, 20 to 120 ms, not 11,500
  expect_lt(10^usr[4], 200)
  expect_gt(10^usr[3], 10)
  txt <- drawn_text(plot_tau_by_group(batch, "area"))
  expect_true(any(grepl("1 flagged neuron(s) beyond the axis, drawn at its edge", txt, fixed = TRUE)))
  expect_identical(d$usable, c(TRUE, TRUE, TRUE, TRUE, FALSE))
  # a linear axis on request, from the usable neurons too
  grDevices::pdf(f)
  plot_tau_by_group(batch, "area", log = FALSE)
  usr <- graphics::par("usr")
  expect_false(graphics::par("ylog"))
  grDevices::dev.off()
  expect_lt(usr[4], 200)
})

test_that("legends sit under the plot region and titles fit the panel", {
  res <- plot_fixture()
  for (size in list(c(480, 480), c(1200, 800))) {
    f <- tempfile(fileext = ".pdf")
    grDevices::pdf(f, width = size[1] / 72, height = size[2] / 72)
    plot(res)
    lay <- tessaly:::panel_layout(strrep("a title longer than any panel can hold ", 12),
                                  c("one entry", "another entry"))
    grDevices::dev.off()
    expect_gt(length(lay$title), 1L)
    expect_gt(lay$mar[1], 4.1 + 1)
  }
})

test_that("autoplot draws the same data with ggplot2", {
  skip_if_not_installed("ggplot2")
  res <- plot_fixture()
  p <- ggplot2::autoplot(res)
  expect_s3_class(p, "ggplot")
  b <- ggplot2::ggplot_build(p)
  ribbon <- b$data[[which(vapply(p$layers, function(l) inherits(l$geom, "GeomRibbon"), logical(1)))]]
  d <- tessaly:::autocovariance_data(res)
  expect_equal(ribbon$ymax, d$band$upper)
  # titles wrapped to 40 characters, a 480-pixel figure's width, verdict included
  expect_identical(gsub("\n", " ", p$labels$title),
                   sprintf("cellA, neuron 3: autocovariance (%s)", tessaly:::verdict_label(res)))
  q <- ggplot2::autoplot(res, which = "tau")
  expect_true(all(nchar(strsplit(q$labels$title, "\n")[[1]]) <= 40))
  expect_match(q$labels$title, "^cellA, neuron 3: bootstrap resamples of")
  expect_s3_class(ggplot2::ggplot_build(q), "ggplot_built")
  expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(res, log = "y")), "ggplot_built")
})

test_that("the data look shows the rate profile and the rate per trial behind the rate flags", {
  # trials of 2 s: the trial tests need two blocks of ten timescales
  sp <- small_spikes(trials = 20L, trial_length = 2000)
  res <- analyse_neuron(sp, t_per_bin = 5, control = tessaly_control(n_sims = 0, n_boot = 20))
  lk <- res$look
  # spikes per observed bin of each trial, and the profile averages to the mean rate
  per_trial <- as.vector(table(factor(sp$trial, levels = 1:20))) / res$data$n_bins
  expect_equal(lk$trial_rate, per_trial)
  expect_equal(mean(lk$profile), mean(per_trial), tolerance = 0.02)
  txt <- drawn_text(plot(res, which = "data"))
  expect_true(all(c("rate per trial", "time in trial (ms)", "rate (spikes/s)") %in% txt))
  expect_true(any(grepl("^trend across trials: p\u00a0=\u00a0[0-9.e-]+ \\(flagged below 0.001\\)$", txt)))
  expect_true(any(startsWith(txt, "locked profile: ")))
  none <- res
  none$look <- NULL
  expect_true("no counts kept with this result" %in% drawn_text(plot(none, which = "data")))
})
