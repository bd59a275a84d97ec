# tidy() and glance() of the default result, and the documented way to
# rebuild any row of a batch.

test_that("tidy() gives each parameter with its bootstrap spread and interval", {
  res <- analyse_neuron(small_spikes(), t_per_bin = 5,
                        control = tessaly_control(n_sims = 0, n_boot = 40))
  td <- tidy(res)
  expect_identical(td$term, c("tau", "A"))
  expect_equal(td$estimate, unname(coef(res)))
  expect_equal(td$std.error[1], sd(res$boot$tau_bins * 5))
  expect_equal(unname(as.matrix(td[, c("conf.low", "conf.high")])), unname(confint(res)))
  expect_equal(unname(as.matrix(tidy(res, conf.level = 0.5)[, c("conf.low", "conf.high")])),
               unname(confint(res, level = 0.5)))
  expect_identical(td$unit[1], "ms")
  expect_false("conf.low" %in% names(tidy(res, conf.int = FALSE)))
  expect_arg_error(tidy(res, conf.level = 2), "conf.level")
  no_boot <- res
  no_boot$boot <- NULL
  expect_true(all(is.na(unlist(tidy(no_boot)[, c("std.error", "conf.low", "conf.high")]))))
  gl <- glance(res)
  expect_identical(nrow(gl), 1L)
  row <- as.data.frame(res)
  expect_identical(gl[c("usable", "n_trials", "n_spikes", "seed")],
                   row[c("usable", "n_trials", "n_spikes", "seed")])
  expect_identical(gl$n_flags, length(strsplit(row$flags, "; ")[[1]]))
})

test_that("the one-liner of the batch help rebuilds a row's full result", {
  spikes <- rbind(cbind(neuron = "a", small_spikes(tau = 30, trials = 20L)),
                  cbind(neuron = "b", small_spikes(tau = 60, trials = 20L, seed = 2L)))
  control <- tessaly_control(n_sims = 0, n_boot = 20)
  batch <- analyse_neurons(spikes, t_per_bin = 5, seed = 7, control = control)
  for (i in 1:2) {
    res <- analyse_neuron(spikes[spikes$neuron == batch$neuron[i], c("time", "trial")],
                          t_per_bin = batch$t_per_bin[i], unit_time = batch$unit_time[i],
                          seed = batch$seed[i], control = control)
    again <- as.data.frame(res)
    expect_identical(again[c("tau", "tau_lower", "tau_upper", "usable", "flags")],
                     batch[i, c("tau", "tau_lower", "tau_upper", "usable", "flags")],
                     ignore_attr = TRUE)
  }
})

test_that("a batch keeps each neuron's full result when asked, equal to the one-liner's", {
  spikes <- rbind(cbind(neuron = "a", small_spikes(tau = 30, trials = 20L)),
                  cbind(neuron = "b", small_spikes(tau = 60, trials = 20L, seed = 2L)),
                  data.frame(neuron = "c", time = NA, trial = 1))
  control <- tessaly_control(n_sims = 0, n_boot = 20)
  batch <- analyse_neurons(spikes, t_per_bin = 5, seed = 7, control = control, keep_results = TRUE)
  expect_s3_class(batch, c("tessaly_batch", "data.frame"), exact = TRUE)
  kept <- attr(batch, "results")
  expect_identical(names(kept), c("a", "b", "c"))
  expect_null(kept$c)
  res <- analyse_neuron(spikes[spikes$neuron == "b", c("time", "trial")], t_per_bin = 5,
                        id = batch$id_num[2], seed = batch$seed[2], control = control)
  # (the kept result is named by its id in the batch)
  expect_identical(kept$b$neuron$label, "b")
  kept$b$neuron$label <- NULL
  expect_equal(kept$b, res)
  expect_identical(as.data.frame(kept$a)$tau, batch$tau[1])
  # without the option the table holds no results, and the rows are the same
  plain <- analyse_neurons(spikes, t_per_bin = 5, seed = 7, control = control)
  expect_null(attr(plain, "results"))
  attr(batch, "results") <- NULL
  expect_identical(plain, batch)
  expect_arg_error(analyse_neurons(spikes, keep_results = NA), "keep_results")
})

test_that("tidy() and glance() of a batch give each neuron's timescales and the batch's counts", {
  spikes <- rbind(cbind(unit = 5L, small_spikes(tau = 30, trials = 20L)),
                  data.frame(unit = 9L, time = NA, trial = 1))
  batch <- analyse_neurons(spikes, neuron = "unit", t_per_bin = 5,
                           control = tessaly_control(n_sims = 0, n_boot = 20))
  # a second neuron fitted with two timescales, made from the first's row
  two <- batch[1, ]
  two$unit <- 7L
  two[c("model", "tau_fast", "tau_fast_lower", "tau_fast_upper", "tau_slow", "tau_slow_lower",
        "tau_slow_upper")] <- list("two", 3, 2, 4, 40, 30, 50)
  two$usable <- TRUE
  # and a neuron analysed without an estimate: not a failure
  none <- batch[1, ]
  none$unit <- 8L
  none[c("tau", "tau_lower", "tau_upper")] <- NA_real_
  none$usable <- FALSE
  x <- rbind(batch, two, none)
  td <- tidy(x)
  expect_identical(names(td), c("neuron", "term", "estimate", "conf.low", "conf.high", "usable"))
  expect_identical(td$neuron, c(5L, 9L, 7L, 7L, 7L, 8L))
  expect_identical(td$term, c("tau", "tau", "tau", "tau_fast", "tau_slow", "tau"))
  expect_identical(td$estimate[c(1, 4, 5)], c(batch$tau[1], 3, 40))
  expect_identical(unlist(td[5, c("conf.low", "conf.high")], use.names = FALSE), c(30, 50))
  expect_identical(td$usable, c(batch$usable, TRUE, TRUE, TRUE, FALSE))
  expect_true(is.na(td$estimate[2]))
  gl <- glance(x)
  expect_identical(gl[c("neurons", "usable", "precise", "failed")],
                   data.frame(neurons = 4L, usable = sum(batch$usable) + 1L,
                              precise = sum(x$precise %in% TRUE), failed = 1L))
  # a count per flag, one column per flag column of the table
  flags <- grep("^flag_", names(x), value = TRUE)
  expect_identical(names(gl)[-(1:4)], flags)
  expect_identical(unlist(gl[flags], use.names = FALSE),
                   vapply(flags, function(f) sum(x[[f]] %in% TRUE), integer(1), USE.NAMES = FALSE))
})

# A batch table of five neurons from plain values: usable and precise,
# usable but imprecise, an interval at the search bound, two timescales
# with a rejected model, and a failure.
fixture_batch <- function() {
  row <- tessaly:::result_prototype()
  x <- row[rep(1, 5), ]
  x$tau <- c(43.8, 120, 12, 58.1, NA)
  x$tau_lower <- c(35.1, 61, 7.5, 38, NA)
  x$tau_upper <- c(54.6, 236, 11500, 88.7, NA)
  x$usable <- c(TRUE, TRUE, FALSE, FALSE, FALSE)
  x$precision <- c(1.25, 1.97, 958, 1.53, NA)
  x$precise <- c(TRUE, FALSE, FALSE, FALSE, NA)
  x$model <- c("one", "one", "one", "two", NA)
  flags <- grep("^flag_", names(x), value = TRUE)
  x[flags] <- FALSE
  x$flag_interval_at_bound[3] <- TRUE
  x$flag_few_spikes[3] <- TRUE
  x$flag_poor_fit[4] <- TRUE
  x$reason <- c("", "", "few_spikes", "poor_fit", "")
  x$error <- c(NA, NA, NA, NA, "the neuron has no spikes")
  x$level <- 0.9
  out <- cbind(neuron = c("u1", "u2", "u4", "u7", "u9"), x)
  rownames(out) <- NULL
  class(out) <- c("tessaly_batch", "data.frame")
  out
}

test_that("a batch prints one line per neuron by id, the search bound named, counts and what next", {
  x <- fixture_batch()
  expect_snapshot(print(x))
  expect_snapshot(print(x, n = 2))
  expect_snapshot(summary(x))
  # a table cut down to a few columns prints as a data frame
  expect_output(print(x[, c("neuron", "tau")]), "neuron +tau")
  # and one with the estimate's columns but not `precise` still reads by neuron
  few <- capture.output(print(x[, c("neuron", "tau", "tau_lower", "tau_upper", "usable")]))
  expect_length(grep("^ *u[0-9]", few), 5L)
  out <- capture.output(print(x))
  expect_false(any(grepl("11500|11,500", out)))
  expect_length(grep("^ *u[0-9]", out), 5L)
})
