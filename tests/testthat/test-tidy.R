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
