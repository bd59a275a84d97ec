# Group comparisons of timescales: the multilevel model over a batch table.

# A batch-like table whose neurons have log timescales `y` and intervals at
# `level` of known sampling variance `v` (the robust interval is tau times
# and divided by exp(z sqrt(v))).
known_table <- function(y, v, level = 0.9, ...) {
  z <- qnorm((1 + level) / 2)
  data.frame(neuron = seq_along(y), tau = exp(y), tau_lower = exp(y - z * sqrt(v)),
             tau_upper = exp(y + z * sqrt(v)), level = level, usable = TRUE,
             unit_time = "ms", ..., stringsAsFactors = FALSE)
}

# Four areas of 12 neurons in 3 animals of 2 sessions, with animal effects.
hierarchy_table <- function(seed = 3L, animal_sd = 0.3) {
  withr_seed(seed, {
    d <- expand.grid(i = 1:2, session = c("s1", "s2"), animal = c("m1", "m2", "m3"),
                     area = c("V1", "V2", "LIP", "PFC"), stringsAsFactors = FALSE)
    typical <- c(V1 = 30, V2 = 60, LIP = 120, PFC = 240)
    effect <- c(m1 = -1, m2 = 0, m3 = 1) * animal_sd
    v <- runif(nrow(d), 0.01, 0.1)
    y <- log(typical[d$area]) + effect[d$animal] + rnorm(nrow(d), 0, 0.2) + rnorm(nrow(d), 0, sqrt(v))
    known_table(y, v, area = d$area, animal = d$animal, session = d$session)
  })
}

test_that("the model gives the closed-form answers of known-variance fixtures", {
  # one group, equal sampling variances: the mean of log tau with the t
  # interval of a mean, and the between-neuron variance is var(y) - v
  y <- log(c(40, 55, 61, 70, 90, 120, 35, 80))
  v <- 0.01
  cmp <- compare_timescales(known_table(y, rep(v, length(y))), level = 0.9)
  g <- as.data.frame(cmp)
  half <- qt(0.95, length(y) - 1) * sd(y) / sqrt(length(y))
  expect_equal(g$tau, exp(mean(y)), tolerance = 1e-6)
  expect_equal(c(g$tau_lower, g$tau_upper), exp(mean(y) + c(-half, half)), tolerance = 1e-5)
  expect_equal(g$spread, sqrt(var(y) - v), tolerance = 1e-4)
  expect_lt(g$spread_lower, g$spread)
  expect_gt(g$spread_upper, g$spread)

  # one group whose neurons agree more than their variances allow: no
  # between-neuron spread, so the inverse-variance weighted mean
  y <- log(c(50, 52, 49, 51, 50.5, 48))
  v <- c(0.04, 0.09, 0.02, 0.25, 0.05, 0.16)
  g <- as.data.frame(compare_timescales(known_table(y, v)))
  w <- 1 / v
  mean_w <- sum(w * y) / sum(w)
  half <- qt(0.95, length(y) - 1) / sqrt(sum(w))
  expect_equal(g$spread, 0, tolerance = 1e-3)
  expect_equal(g$tau, exp(mean_w), tolerance = 1e-6)
  expect_equal(c(g$tau_lower, g$tau_upper), exp(mean_w + c(-half, half)), tolerance = 1e-5)
  # the weighted mean, not the plain one
  expect_false(isTRUE(all.equal(g$tau, exp(mean(y)), tolerance = 1e-4)))
})

test_that("groups, their ratios and the adjusted p-values agree with each other", {
  d <- hierarchy_table()
  cmp <- compare_timescales(d, by = "area", nested = c("animal", "session"))
  g <- as.data.frame(cmp)
  # groups in the order of their values, each with its neurons
  expect_identical(g$group, sort(unique(d$area)))
  expect_identical(g$area, g$group)
  expect_identical(g$n_neurons, rep(12L, 4))
  expect_equal(g$tau[match(c("V1", "PFC"), g$group)], c(30, 240), tolerance = 0.25)
  p <- cmp$pairwise
  expect_identical(nrow(p), 6L)
  # a ratio is the second group's typical tau over the first's
  expect_equal(p$ratio, g$tau[match(p$group2, g$group)] / g$tau[match(p$group1, g$group)],
               tolerance = 1e-8)
  expect_true(all(p$ratio_lower < p$ratio & p$ratio < p$ratio_upper))
  expect_equal(p$p_adjusted, p.adjust(p$p_value, "holm"))
  expect_equal(compare_timescales(d, by = "area", nested = "animal", adjust = "bonferroni",
                                  spread_interval = FALSE)$pairwise$p_adjusted,
               pmin(1, 6 * compare_timescales(d, by = "area", nested = "animal",
                                              spread_interval = FALSE)$pairwise$p_value),
               tolerance = 1e-8)
  # two columns: their combinations are the groups
  two <- as.data.frame(compare_timescales(d, by = c("area", "session"), spread_interval = FALSE))
  expect_identical(nrow(two), 8L)
  expect_true(all(c("area", "session") %in% names(two)))
  expect_identical(two$group[1], paste(two$area[1], two$session[1], sep = " / "))
})

test_that("nesting neurons in animals widens the group intervals it explains", {
  d <- hierarchy_table(animal_sd = 0.4)
  flat <- as.data.frame(compare_timescales(d, by = "area", spread_interval = FALSE))
  nested <- compare_timescales(d, by = "area", nested = "animal", spread_interval = FALSE)
  width <- function(g) log(g$tau_upper / g$tau_lower)
  expect_true(all(width(as.data.frame(nested)) > 1.3 * width(flat)))
  expect_gt(nested$nested$sd, 0.2)
  # the spread between neurons no longer holds the animals' differences
  expect_true(all(as.data.frame(nested)$spread < flat$spread))
  # session labels repeat across animals: "s1" of m1 is not "s1" of m2
  ids <- tessaly:::nesting_ids(d, c("animal", "session"))
  expect_identical(length(unique(ids[[2]])), 6L)
})

test_that("`level` sets every interval", {
  d <- hierarchy_table()
  d$epoch <- "a"
  at <- function(level) compare_timescales(d, by = "area", nested = "animal", level = level)
  lo <- at(0.6)
  hi <- at(0.95)
  half <- function(est, upper) log(upper / est)
  g_lo <- as.data.frame(lo)
  g_hi <- as.data.frame(hi)
  # the same fit, intervals scaled by the t quantiles of the two levels
  df <- lo$model$ddf[1]
  expect_equal(half(g_hi$tau, g_hi$tau_upper) / half(g_lo$tau, g_lo$tau_upper),
               rep(qt(0.975, df) / qt(0.8, df), 4), tolerance = 1e-6)
  expect_equal(g_lo$tau, g_hi$tau)
  expect_true(all(hi$pairwise$ratio_upper > lo$pairwise$ratio_upper))
  expect_equal(hi$pairwise$p_value, lo$pairwise$p_value)
  expect_true(all(g_hi$spread_upper - g_hi$spread_lower > g_lo$spread_upper - g_lo$spread_lower))
  t_lo <- tidy(lo)
  expect_equal(t_lo$conf.high[t_lo$term == "tau"], g_lo$tau_upper)
  expect_identical(glance(hi)$level, 0.95)
  # the neurons drawn with their intervals at the level too
  n_lo <- tessaly:::comparison_plot_data(lo)$neurons
  n_hi <- tessaly:::comparison_plot_data(hi)$neurons
  expect_equal(log(n_hi$upper / n_hi$value) / log(n_lo$upper / n_lo$value),
               rep(qnorm(0.975) / qnorm(0.8), nrow(n_lo)))
})

test_that("only usable neurons with a finite interval enter the model, and are counted", {
  d <- hierarchy_table()
  base <- as.data.frame(compare_timescales(d, by = "area", spread_interval = FALSE))
  bad <- d
  # wild estimates that must not count: not usable, no interval, zero width,
  # an estimate outside its own interval
  bad$tau[1] <- 1e6
  bad$usable[1] <- FALSE
  bad$tau_lower[2] <- NA
  bad$tau[2] <- 1e6
  bad$tau_lower[3] <- bad$tau_upper[3] <- bad$tau[3] <- 1e6
  bad$tau[4] <- bad$tau_upper[4] * 10
  # a neuron without a group label is left out and counted apart
  bad$area[5] <- NA
  cmp <- compare_timescales(bad, by = "area", spread_interval = FALSE)
  g <- as.data.frame(cmp)
  expect_identical(sum(g$n_excluded), 4L)
  expect_identical(sum(g$n_neurons), nrow(d) - 5L)
  expect_identical(glance(cmp)$n_unlabelled, 1L)
  expect_equal(g$tau, base$tau, tolerance = 0.1)
  expect_true(all(g$tau < 1000))
  nothing <- d
  nothing$usable <- FALSE
  expect_error(compare_timescales(nothing, by = "area"), "no neuron that is usable",
               class = "tessaly_bad_argument")
})

test_that("within-neuron comparisons pool each neuron's ratio between two conditions", {
  d <- hierarchy_table()
  # every neuron twice as slow in the delay, give or take its sampling error
  delay <- d
  withr_seed(5L, {
    shift <- log(2) + rnorm(nrow(d), 0, 0.05)
  })
  delay$tau <- d$tau * exp(shift)
  delay$tau_lower <- d$tau_lower * exp(shift)
  delay$tau_upper <- d$tau_upper * exp(shift)
  d$epoch <- "baseline"
  delay$epoch <- "delay"
  both <- rbind(d, delay)
  cmp <- compare_timescales(both, by = "area", within = "epoch")
  g <- as.data.frame(cmp)
  expect_true(all(c("ratio", "ratio_lower", "ratio_upper", "p_value") %in% names(g)))
  expect_equal(g$ratio, rep(2, 4), tolerance = 0.05)
  expect_true(all(g$ratio_lower < 2 & 2 < g$ratio_upper))
  expect_true(all(g$p_value < 1e-3))
  # the pair's variance is the sum of the two: the mean difference of
  # neurons whose ratio is known exactly is their weighted mean
  one <- as.data.frame(compare_timescales(both, within = "epoch"))
  n <- cmp$neurons
  expect_equal(n$v, 2 * ((log(d$tau_upper / d$tau_lower)) / (2 * qnorm(0.95)))^2)
  expect_equal(one$ratio, exp(sum(n$y / n$v) / sum(1 / n$v)), tolerance = 0.02)
  # no difference: the ratio's interval holds 1
  same <- rbind(d, transform(d, epoch = "delay"))
  expect_true(with(as.data.frame(compare_timescales(same, within = "epoch")),
                   ratio_lower < 1 & 1 < ratio_upper))
  # a neuron unusable in one condition drops out of the pairs, counted
  delay$usable[1] <- FALSE
  g2 <- as.data.frame(compare_timescales(rbind(d, delay), by = "area", within = "epoch"))
  expect_identical(sum(g2$n_neurons), nrow(d) - 1L)
  expect_identical(sum(g2$n_excluded), 1L)
})

test_that("bad calls fail with a message naming the argument", {
  d <- hierarchy_table()
  d$epoch <- rep(c("a", "b", "c"), length.out = nrow(d))
  twice <- rbind(transform(d, epoch = "a"), transform(d, epoch = "a"), transform(d, epoch = "b"))
  cases <- list(
    list(args = list(d, by = "region"), arg = "by", msg = "does not have"),
    list(args = list(d, nested = 3), arg = "nested", msg = "must name columns"),
    list(args = list(d, within = "epoch"), arg = "within", msg = "two values"),
    list(args = list(twice, within = "epoch"), arg = "results", msg = "twice in condition"),
    list(args = list(transform(d, epoch = rep(c("a", "b"), length.out = nrow(d))),
                     by = "epoch", within = "epoch"), arg = "within", msg = "also is in"),
    list(args = list(d, level = 1.5), arg = "level", msg = "below 1"),
    list(args = list(d, adjust = "tukey"), arg = "adjust", msg = "must be one of"),
    list(args = list(d[setdiff(names(d), "level")]), arg = "results", msg = "level"),
    list(args = list(list(1, 2)), arg = "results", msg = "element 1"))
  for (case in cases) {
    e <- tryCatch(do.call(compare_timescales, case$args), error = function(e) e)
    expect_s3_class(e, "tessaly_bad_argument")
    expect_identical(e$arg, case$arg)
    expect_match(conditionMessage(e), case$msg)
  }
})

test_that("results of single neurons and lists of tables are compared as one table", {
  raster <- example_raster()
  ctl <- tessaly_control(n_sims = 0, n_boot = 40)
  a <- analyse_neuron(raster, t_per_bin = 5, control = ctl, seed = 1)
  b <- analyse_neuron(raster, t_per_bin = 5, control = ctl, seed = 2)
  from_list <- compare_timescales(list(first = a, second = b), spread_interval = FALSE)
  rows <- rbind(as.data.frame(a), as.data.frame(b))
  expect_equal(as.data.frame(from_list)$tau,
               as.data.frame(compare_timescales(rows, spread_interval = FALSE))$tau)
  expect_identical(from_list$neurons$neuron, c("first", "second"))
  d <- hierarchy_table()
  halves <- split(d, d$animal == "m1")
  expect_equal(as.data.frame(compare_timescales(unname(halves), by = "area", spread_interval = FALSE))$tau,
               as.data.frame(compare_timescales(rbind(halves[[1]], halves[[2]]), by = "area",
                                                spread_interval = FALSE))$tau)
})

test_that("a comparison prints, summarises, tidies and draws", {
  d <- hierarchy_table()
  d$usable[1] <- FALSE
  cmp <- compare_timescales(d, by = "area", nested = c("animal", "session"))
  expect_snapshot(print(cmp))
  expect_snapshot(print(summary(cmp)))
  t <- tidy(cmp)
  expect_identical(table(t$term)[c("tau", "spread", "ratio")],
                   table(c(rep("tau", 4), rep("spread", 4), rep("ratio", 6)))[c("tau", "spread", "ratio")])
  gl <- glance(cmp)
  expect_identical(gl$n_neurons, nrow(d) - 1L)
  expect_true(all(c("sd_animal", "sd_session", "p.value") %in% names(gl)))
  expect_lt(gl$p.value, 1e-6)
  # the hierarchy figure: groups ordered by their typical tau
  pd <- tessaly:::comparison_plot_data(cmp)
  expect_identical(pd$groups$group, c("V1", "V2", "LIP", "PFC"))
  expect_identical(nrow(pd$neurons), nrow(d) - 1L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(cmp))
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(cmp)
  expect_s3_class(p, "ggplot")
  built <- ggplot2::ggplot_build(p)
  expect_identical(nrow(built$data[[1]]), nrow(d) - 1L)
})

# An NWB session of 9 units on electrodes in 3 locations (two electrodes
# each; one unit spans both electrodes of its location), with a session id.
located_session <- function(path) {
  location <- rep(c("V1", "CA1", "PFC"), each = 3)
  tau <- c(V1 = 20, CA1 = 40, PFC = 80)[location]
  # precise enough for most units to be usable with the default settings
  n_trials <- 200L
  starts <- (seq_len(n_trials) - 1) * 1.2
  times <- lapply(seq_along(location), function(u) {
    s <- simulate_ou_neuron(tau[[u]], rate = 50, trials = n_trials, trial_length = 1000, seed = u)
    sort(starts[s$trial] + s$time / 1000)
  })
  electrode <- list(0, 1, c(0, 1), 2, 3, 2, 4, 5, 4)
  write_nwb(path, times, unit_ids = 10:18, unit_columns = list(electrodes = electrode),
            trials = data.frame(start_time = starts, stop_time = starts + 1),
            edit = function(file) {
              file$create_group("general/extracellular_ephys")
              nwb_table(file, "general/extracellular_ephys/electrodes", "DynamicTable",
                        "hdmf-common", list(location = rep(c("V1", "CA1", "PFC"), each = 2)))
              file$create_dataset("general/session_id", "session-7", chunk_dims = NULL)
            })
  location
}

test_that("an NWB session's units carry their location and session into a group table", {
  skip_if_not_installed("hdf5r")
  path <- tempfile(fileext = ".nwb")
  on.exit(unlink(path))
  location <- located_session(path)
  spikes <- read_quietly(path)
  units <- spikes[!duplicated(spikes$unit), ]
  expect_identical(units$location, location)
  expect_identical(unique(spikes$session), "session-7")
  # the two lines
  batch <- analyse_neurons(spikes, t_per_bin = 5, control = tessaly_control(n_sims = 0, n_boot = 60))
  groups <- as.data.frame(compare_timescales(batch, by = "location"))
  expect_identical(groups$location, c("CA1", "PFC", "V1"))
  expect_identical(groups$n_neurons + groups$n_excluded, rep(3L, 3))
  expect_true(all(diff(groups$tau[match(c("V1", "CA1", "PFC"), groups$group)]) > 0))

  # the command line writes the group table beside the neurons' table
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  f_in <- file.path(dir, "spikes.csv")
  f_out <- file.path(dir, "neurons.csv")
  write.csv(spikes, f_in, row.names = FALSE)
  script <- system.file("scripts", "tessaly", package = "tessaly")
  run <- function(...) {
    suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), ...),
                             stdout = TRUE, stderr = TRUE,
                             env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))))
  }
  out <- run("--by=location", "--t-per-bin=5", "--n-sims=0", "--n-boot=60", "--quiet", f_in, f_out)
  expect_null(attr(out, "status"))
  written <- read.csv(file.path(dir, "neurons_groups.csv"), stringsAsFactors = FALSE)
  expect_identical(written$group, c("CA1", "PFC", "V1"))
  expect_true(all(c("tau", "tau_lower", "tau_upper", "spread", "n_neurons") %in% names(written)))
  # a column the table does not have: the neurons' table stands, no group table
  unlink(file.path(dir, "neurons_groups.csv"))
  out <- run("--by=area", "--t-per-bin=5", "--n-sims=0", "--n-boot=20", "--quiet", f_in, f_out)
  expect_match(paste(out, collapse = "\n"), "no group table: `by` names column \"area\"")
  expect_true(file.exists(f_out))
  expect_false(file.exists(file.path(dir, "neurons_groups.csv")))
})
