# The batch analysis on a cluster plan: separate R processes reached over
# sockets, as on several machines, here two workers on this machine.

test_that("a batch on a cluster of two workers gives the result of the sequential plan", {
  skip_on_cran()
  skip_if_not_installed("future")
  parts <- lapply(1:4, function(i) {
    sp <- small_spikes(tau = 20 * i, trials = 12L, seed = i, trial_length = 600)
    cbind(neuron = c("a", "b", "c", "d")[i], region = if (i <= 2) "ca1" else "ca3", sp)
  })
  spikes <- do.call(rbind, parts)
  args <- list(spikes, t_per_bin = 5, seed = 9,
               control = tessaly_control(max_lag = 100, n_boot = 20, n_sims = 3))

  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- do.call(analyse_neurons, args)

  # The workers are fresh R processes: they are given this session's library
  # paths so that they load the same installed tessaly.
  started <- tryCatch({
    future::plan(future::cluster, workers = c("localhost", "localhost"),
                 rscript_libs = .libPaths(), connectTimeout = 60)
    TRUE
  }, error = function(e) conditionMessage(e))
  if (!isTRUE(started)) skip(paste("no cluster workers could be started:", started))
  here <- normalizePath(find.package("tessaly"))
  there <- tryCatch(future::value(future::future(normalizePath(find.package("tessaly")))),
                    error = function(e) NA_character_)
  expect_identical(there, here)

  cluster <- do.call(analyse_neurons, args)
  future::plan(future::sequential)
  expect_identical(cluster, sequential)
  expect_true(all(is.na(cluster$error)))
})
