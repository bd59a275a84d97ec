# Many neurons at once: one tidy row per neuron, the same for every plan.

# Six neurons in one long table with a genotype column, plus neuron "silent"
# listed with a missing time (no spikes).
batch_table <- function() {
  taus <- c(n1 = 20, n2 = 40, n3 = 60, n4 = 30, n5 = 50, n6 = 80)
  parts <- lapply(seq_along(taus), function(i) {
    sp <- small_spikes(tau = taus[[i]], trials = 20L, seed = i)
    cbind(neuron = names(taus)[i], genotype = if (i <= 3) "wt" else "ko", sp)
  })
  silent <- data.frame(neuron = "silent", genotype = "ko", time = NA_real_, trial = NA_real_)
  do.call(rbind, c(parts, list(silent)))
}

batch_args <- list(t_per_bin = 5, control = tessaly_control(max_lag = 100, n_sims = 3), seed = 5)

test_that("a batch gives one complete row per neuron and an error row for a neuron without spikes", {
  spikes <- batch_table()
  res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  expect_identical(res$neuron, c(paste0("n", 1:6), "silent"))
  expect_identical(res$genotype, c(rep("wt", 3), rep("ko", 4)))
  expect_identical(names(res)[1:3], c("neuron", "genotype", "id_num"))
  ok <- res[1:6, ]
  expect_true(all(is.na(ok$error)))
  expect_true(all(is.finite(ok$tau) & is.finite(ok$tau_lower) & is.finite(ok$tau_upper)))
  expect_identical(ok$n_trials, rep(20L, 6))
  expect_identical(ok$seed, neuron_seed(5, paste0("n", 1:6)))
  bad <- res[7, ]
  expect_identical(bad$error, "the neuron has no spikes")
  expect_false(bad$usable)
  expect_true(is.na(bad$tau))

  # each row is what the single-neuron analysis gives with the derived seed
  one <- analyse_neuron(spikes[spikes$neuron == "n2", c("time", "trial")], id = 2,
                        t_per_bin = 5, control = batch_args$control,
                        seed = neuron_seed(5, "n2"))
  row <- as.data.frame(one)
  shared <- setdiff(intersect(names(row), names(res)), c("id_num", "genotype", "recording"))
  expect_equal(res[2, shared], row[, shared], ignore_attr = TRUE)
})

test_that("the result is identical under sequential and multisession plans", {
  skip_if_not_installed("future")
  skip_across_valgrind()
  spikes <- batch_table()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  future::plan(future::multisession, workers = 2)
  par_res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  future::plan(future::sequential)
  expect_identical(par_res, seq_res)
})

test_that("the result is identical for any row order", {
  spikes <- batch_table()
  res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  # shuffled spikes and neurons: same row per neuron
  set.seed(3)
  shuffled <- spikes[sample(nrow(spikes)), ]
  shuf_res <- do.call(analyse_neurons, c(list(shuffled), batch_args))
  shuf_res <- shuf_res[match(res$neuron, shuf_res$neuron), ]
  rownames(shuf_res) <- NULL
  expect_identical(shuf_res[, -which(names(shuf_res) == "id_num")],
                   res[, -which(names(res) == "id_num")])
})

test_that("metadata come from the spike table or from a second table", {
  spikes <- batch_table()
  spikes <- spikes[spikes$neuron %in% c("n1", "n4"), ]
  from_spikes <- do.call(analyse_neurons, c(list(spikes), batch_args))
  meta <- data.frame(neuron = c("n4", "n1", "n9"), genotype = c("ko", "wt", "wt"),
                     region = c("ca1", "ca3", "ca1"))
  from_meta <- do.call(analyse_neurons, c(list(spikes[c("neuron", "time", "trial")], metadata = meta),
                                          batch_args))
  expect_identical(from_meta$neuron, c("n4", "n1", "n9"))
  expect_identical(from_meta$region, c("ca1", "ca3", "ca1"))
  expect_identical(from_meta$tau[match(c("n1", "n4"), from_meta$neuron)], from_spikes$tau)
  expect_identical(from_meta$error[3], "the neuron has no spikes")
  # numeric ids become the records' id numbers
  num <- transform(spikes, neuron = ifelse(neuron == "n1", 11, 14))
  res <- do.call(analyse_neurons, c(list(num), batch_args))
  expect_identical(res$id_num, c(11L, 14L))
})

test_that("a named list of neurons, each a list of per-trial spike times, is a batch", {
  spikes <- batch_table()
  spikes <- spikes[spikes$neuron %in% c("n1", "n2", "silent"), ]
  per_trial <- function(s, n) split(s$time, factor(s$trial, levels = seq_len(n)))
  n1 <- spikes[spikes$neuron == "n1", ]
  n2 <- spikes[spikes$neuron == "n2", ]
  # n1 with three more trials without spikes at the end, n2 as a spike table
  neurons <- list(n1 = per_trial(n1, 23), n2 = n2[c("time", "trial")], silent = list())
  meta <- data.frame(neuron = c("n1", "n2", "silent"), genotype = c("wt", "wt", "ko"))
  res <- do.call(analyse_neurons, c(list(neurons, metadata = meta), batch_args))
  expect_identical(res$neuron, c("n1", "n2", "silent"))
  expect_identical(res$genotype, c("wt", "wt", "ko"))
  expect_identical(res$n_trials[1:2], c(23L, 20L))
  expect_identical(res$error[3], "the neuron has no spikes")
  # each neuron as analyse_neuron() gives it from the same list
  one <- analyse_neuron(per_trial(n1, 23), id = 1, t_per_bin = 5, control = batch_args$control,
                        seed = neuron_seed(5, "n1"))
  expect_identical(res$tau[1], one$estimate$tau)
  # and the table and the list give the same batch when no trial is empty
  listed <- do.call(analyse_neurons, c(list(list(n1 = per_trial(n1, 20), n2 = per_trial(n2, 20))),
                                       batch_args))
  table <- do.call(analyse_neurons, c(list(spikes[spikes$neuron != "silent", c("neuron", "time", "trial")]),
                                      batch_args))
  expect_identical(listed[c("tau", "tau_lower", "tau_upper", "usable")],
                   table[c("tau", "tau_lower", "tau_upper", "usable")])
  # stated trials apply to every neuron, as for a table
  stated <- do.call(analyse_neurons, c(list(neurons[1:2], trials = 25), batch_args))
  expect_identical(stated$n_trials, c(25L, 25L))
  bad <- list(
    # spikes, words of the message
    list(list(per_trial(n1, 20)), "not all named"),
    list(list(a = list(1, 2), a = list(3)), "names neuron \"a\" twice"),
    list(list(a = c(1, 2, 3)), "element \"a\" is a double vector"),
    list(list(a = list(1, "2")), "element \"a\" is a list"),
    list(list(a = data.frame(time = 1)), "element \"a\" is a spike table without column \"trial\""),
    list(list(), "an empty list"))
  for (case in bad) expect_arg_error(analyse_neurons(case[[1]]), "spikes", case[[2]])
})

test_that("a neuron whose analysis fails keeps its row, its error text and what was known", {
  spikes <- batch_table()[batch_table()$neuron %in% c("n1", "n2"), ]
  # neuron n2 spans only 80 ms: shorter than the 100 ms lag window
  spikes <- spikes[spikes$neuron == "n1" | spikes$time < 80, ]
  res <- do.call(analyse_neurons, c(list(spikes), batch_args))
  expect_true(is.na(res$error[1]))
  expect_match(res$error[2], "max_lag")
  expect_true(is.finite(res$tau[1]))
  expect_identical(res$n_trials[2], 20L)
  expect_equal(res$trial_length[2], 80, tolerance = 1)
  expect_true(is.finite(res$rate[2]) && res$rate[2] > 0)
  expect_true(is.na(res$tau[2]) && !res$usable[2])
})

test_that("stated trials and trial length reach every neuron; times in seconds are refused first", {
  spikes <- batch_table()[batch_table()$neuron %in% c("n1", "n2"), ]
  res <- analyse_neurons(spikes, t_per_bin = 5, trials = 25, trial_length = 1200,
                         control = tessaly_control(n_sims = 0, n_boot = 20))
  expect_identical(res$n_trials, c(25L, 25L))
  expect_identical(res$trial_length, c(1200, 1200))
  # the default lag window is half of the stated trial, in ms
  expect_identical(res$max_lag, c(600, 600))
  single <- neuron_info(neuron_from_spikes(spikes[spikes$neuron == "n1", c("time", "trial")],
                                           t_per_bin = 5, trials = 25, trial_length = 1200))
  expect_equal(res$rate[1], single$rate)

  cases <- list(
    # call, argument named, remedy in the text
    list(quote(analyse_neurons(cbind(neuron = 1, transform(spikes[c("time", "trial")], time = time / 1000)),
                               t_per_bin = 5, control = tessaly_control(max_lag = 100))),
         "spikes", "multiply them by 1000"),
    list(quote(analyse_neurons(spikes, trials = 0)), "trials", "at least 1"),
    list(quote(analyse_neurons(spikes, trial_length = 1000, min_trial_length = 1000)),
         "trial_length", "give one of them"))
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("progress is reported once per neuron", {
  spikes <- batch_table()[batch_table()$neuron %in% c("n1", "n2", "silent"), ]
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  steps <- 0
  withCallingHandlers(
    do.call(analyse_neurons, c(list(spikes), utils::modifyList(batch_args, list(control = tessaly_control(max_lag = 100, n_sims = 0))))),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_identical(steps, 3)
})

test_that("neuron seeds depend on the seed and the id only", {
  s <- neuron_seed(1, c("a", "b", "c"))
  expect_identical(neuron_seed(1, c("c", "a")), s[c(3, 1)])
  expect_identical(length(unique(s)), 3L)
  expect_false(any(neuron_seed(2, c("a", "b", "c")) == s))
  expect_true(all(s >= 0 & s < 2^31 - 1))
  expect_identical(neuron_seed(1, 3), neuron_seed(1, "3"))
})
