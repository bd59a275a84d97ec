# Implausible input is caught before any analysis: what cannot give a
# timescale in the declared units is refused, what is probably a mistake
# loads as given with a warning; every message says what to do.

base <- local({
  sp <- simulate_ou_neuron(tau = 20, rate = 30, trials = 20, trial_length = 1000, seed = 1)
  sp[!duplicated(sp), ]
})
long_seconds <- transform(simulate_renewal_neuron(rate = 30, trials = 1, trial_length = 1e5,
                                                  seed = 2), time = time / 1000)

# The warning raised by `expr` (of class tessaly_implausible_input, naming
# `arg`, with `pattern` in its text) and the value `expr` returned anyway.
catch_input_warning <- function(expr) {
  w <- NULL
  value <- withCallingHandlers(expr, warning = function(cond) {
    w <<- c(w, list(cond))
    invokeRestart("muffleWarning")
  })
  list(warnings = w, value = value)
}

test_that("input that cannot give a timescale in its units is refused with the remedy", {
  cases <- list(
    # expression, argument named, remedy in the text
    list(quote(neuron_from_spikes(transform(base, time = time / 1000))),
         "spikes", "span only 0.99"),
    list(quote(neuron_from_spikes(transform(base, time = time / 1000))),
         "spikes", "multiply them by 1000 (spikes$time * 1000)"),
    list(quote(neuron_from_spikes(long_seconds)), "spikes", "spikes per second"),
    list(quote(neuron_from_spikes(long_seconds, t_per_bin = 5)), "spikes", "look like seconds"),
    list(quote(tessaly:::check_time_span(c(base$time / 1000, NA), "ms")), "spikes",
         "multiply them by 1000 (spikes$time * 1000)"),
    list(quote(neuron_from_spikes(base, unit_time = "us")), "spikes",
         "give milliseconds with unit_time = \"ms\""),
    list(quote(neuron_from_spikes(base, unit_time = "s")), "unit_time",
         "multiply them by 1000 (spikes$time * 1000) and use unit_time = \"ms\""),
    list(quote(neuron_from_spikes(base, unit_time = "Seconds")), "unit_time", "use unit_time = \"ms\""),
    # milliseconds declared as seconds
    list(quote(analyse_neurons(cbind(neuron = 1, base), unit_time = "sec")), "spikes",
         "they look like milliseconds: give unit_time = \"ms\""),
    list(quote(analyse_neuron(base, unit_time = "s")), "spikes",
         "they look like milliseconds: give unit_time = \"ms\""),
    list(quote(neuron_from_spikes(base[7, ])), "spikes", "single spike"),
    list(quote(neuron_from_spikes(base[7, ], trial_length = 1000)), "spikes", "pool more trials"),
    list(quote(neuron_from_spikes(base, t_per_bin = 2000)), "t_per_bin",
         "fewer than two bins in a trial of 1000 ms; choose a bin of at most 500 ms"),
    list(quote(neuron_from_spikes(base, t_per_bin = 600)), "t_per_bin", "at most 500 ms"),
    list(quote(neuron_from_spikes(base[base$time < 150, ], t_per_bin = 100)), "t_per_bin",
         "state the trial length with `trial_length`"),
    list(quote(neuron_from_spikes(base, trial_length = 500)), "spikes",
         "outside the trials that `trial_start` (0) and `trial_length` (500) set"),
    list(quote(neuron_from_spikes(base, trial_length = 1000, trial_start = 100)), "spikes",
         "give times relative to each trial's start"),
    list(quote(neuron_from_spikes(base, trials = 15)), "trials",
         "smaller than the largest trial number in `spikes` (20)"),
    list(quote(neuron_from_spikes(base, trial_length = 1000, min_trial_length = 1000)),
         "trial_length", "give one of them"),
    list(quote(neuron_from_trials(matrix(0, 1000, 5))), "counts", "no spikes to analyse"),
    list(quote(neuron_from_trials(matrix(2, 1000, 5))), "counts",
         "fires 2000 spikes per second): each row must be one ms"),
    list(quote(neuron_from_trials(matrix(1, 5, 20))), "counts", "span only 5 ms"),
    list(quote(neuron_from_trials(diag(1000)[, 1, drop = FALSE])), "counts", "single spike"),
    list(quote(neuron_from_trials(diag(100)[, 1:20], t_per_bin = 60)), "t_per_bin",
         "trial of 100 ms; choose a bin of at most 50 ms"))
  for (case in cases) {
    expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
  }
})

test_that("probable mistakes load unchanged, with a warning that says what to do", {
  copy <- base[base$trial == 3, ]
  cases <- list(
    # spike table, warning text
    list(transform(base, trial = trial * 10),
         "multiples of 10, so the neuron gets 200 trials of which 180 have no spike"),
    list(transform(base, trial = trial * 10), "renumber them 1, 2, 3"),
    list(transform(base, trial = trial + 100), "start at 101, so the neuron gets 120 trials"),
    list(transform(base, trial = ifelse(trial > 10, trial + 100, trial)),
         "skip 100 trials in a row"),
    list(transform(base[base$trial == 1, ], trial = 1000), "start at 1000"),
    list(transform(base, trial = trial + 100), "state the count with `trials`"),
    list(rbind(base, copy), sprintf("has %d row(s) that repeat an earlier row", nrow(copy))),
    list(rbind(base, base), "drop them first: spikes[!duplicated("))
  for (case in cases) {
    got <- catch_input_warning(neuron_from_spikes(case[[1]], t_per_bin = 5))
    expect_length(got$warnings, 1L)
    w <- got$warnings[[1]]
    expect_s3_class(w, "tessaly_implausible_input")
    expect_identical(w$arg, "spikes")
    expect_match(conditionMessage(w), case[[2]], fixed = TRUE)
    # nothing silently changed: the data are those the loader makes of the table
    n <- make_neuron(t_per_bin = 5)
    n$load_spike_raster_R(cbind(time = case[[1]]$time, trial = case[[1]]$trial), 0L, 0L)
    expect_identical(got$value$fetch_trial_data_R(), n$fetch_trial_data_R())
  }
})

test_that("plausible input raises nothing: sparse trials, chance coincidences, stated counts", {
  sparse <- simulate_renewal_neuron(rate = 0.5, trials = 400, trial_length = 1000, seed = 2)
  dense <- simulate_ou_neuron(tau = 30, rate = 200, trials = 100, trial_length = 1000, seed = 1)
  expect_gt(sum(duplicated(dense)), 100)   # shared 0.1 ms times, by chance
  whole_ms <- transform(base, time = round(time))
  for (expr in list(quote(neuron_from_spikes(sparse)),
                    quote(neuron_from_spikes(dense)),
                    quote(neuron_from_spikes(whole_ms)),
                    quote(neuron_from_spikes(transform(base, trial = trial + 100), trials = 120)),
                    quote(neuron_from_spikes(transform(base, trial = trial * 10), trials = 200)),
                    quote(neuron_from_spikes(base, unit_time = "bin")),
                    # a handful of close spikes says nothing about the unit
                    quote(neuron_from_spikes(data.frame(time = c(3, 5, 8), trial = c(1, 1, 2)),
                                             trial_length = 1000)),
                    quote(neuron_from_trials(diag(100)[, 1:20], t_per_bin = 50)))) {
    expect_no_condition(eval(expr))
  }
})

test_that("a stated trial count and length keep the trials without spikes after the last", {
  # 20 trials with spikes up to about 1 s, in a recording of 30 trials of 2 s
  n <- neuron_from_spikes(base, t_per_bin = 5, trials = 30, trial_length = 2000)
  counts <- n$fetch_trial_data_R()
  expect_identical(dim(counts), c(2000L, 30L))
  expect_identical(sum(counts), as.double(nrow(base)))
  expect_identical(unname(colSums(counts)[21:30]), rep(0, 10))
  expect_equal(n$fetch_lambda()[["lambda_bin"]], nrow(base) / (30 * 2000) * 5)
  info <- neuron_info(n)
  expect_identical(c(info$n_trials, info$trial_length), c(30L, 2000L))
  expect_equal(info$rate, nrow(base) / 30 / 2)
  # the spikes keep their places: the first 20 trials are what the loader
  # makes of the table with that length
  m <- make_neuron(t_per_bin = 5)
  m$load_spike_raster_R(cbind(time = base$time, trial = base$trial), 2000L, 0L)
  expect_identical(unname(counts[, 1:20]), unname(m$fetch_trial_data_R()))
  # trial_length alone: rows from trial_start, as long as stated
  later <- neuron_from_spikes(transform(base, time = time + 500), trial_start = 500,
                              trial_length = 1500)
  expect_identical(dim(later$fetch_trial_data_R()), c(1500L, 20L))
})

test_that("a batch keeps each neuron's input warning and error in its row", {
  spikes <- rbind(cbind(neuron = "copied", rbind(base, base[base$trial == 3, ])),
                  cbind(neuron = "seconds", transform(base, time = time / 1000)))
  res <- analyse_neurons(spikes, t_per_bin = 5, control = tessaly_control(max_lag = 100, n_sims = 0))
  expect_match(res$warnings[1], "repeat an earlier row", fixed = TRUE)
  expect_match(res$error[2], "they look like seconds; multiply them by 1000", fixed = TRUE)
})

test_that("the common mistakes of a single neuron and a batch get messages that name the fix", {
  ctl <- tessaly_control(n_boot = 10, n_sims = 0)
  from_zero <- transform(base, trial = trial - 1)
  micro <- transform(base, time = time * 1000)
  in_batch <- function(sp) cbind(neuron = "a", sp)
  cases <- list(
    # call, argument named, text of the message
    list(quote(analyse_neuron(from_zero, control = ctl)), "spikes",
         "they start at 0: add 1 (spikes$trial <- spikes$trial + 1)"),
    list(quote(analyse_neurons(in_batch(from_zero), control = ctl)$error), NULL,
         "they start at 0: add 1"),
    # microseconds given as ms: the unit is blamed, not the bootstrap
    list(quote(analyse_neuron(micro, t_per_bin = 5, control = ctl)), "spikes",
         "they look like microseconds: give unit_time = \"us\""),
    list(quote(analyse_neurons(in_batch(micro), t_per_bin = 5, control = ctl)), "spikes",
         "they look like microseconds: give unit_time = \"us\""),
    list(quote(analyse_neuron(list(base$time, "12"), control = ctl)), "spikes",
         "a list of numeric vectors of spike times, one per trial"))
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = function(e) e)
    text <- if (inherits(e, "error")) conditionMessage(e) else paste(e, collapse = " ")
    expect_match(text, case[[3]], fixed = TRUE, label = label)
    expect_false(grepl("n_boot", text), label = label)
    if (!is.null(case[[2]])) expect_identical(e$arg, case[[2]], label = label)
  }
  # a stated trial length in microseconds is refused on the same grounds
  expect_arg_error(analyse_neuron(micro, trial_length = 1e6, t_per_bin = 5, control = ctl),
                   "spikes", "look like microseconds")
})

test_that("missing times are dropped with their count, alike for one neuron and in a batch", {
  ctl <- tessaly_control(n_boot = 10, n_sims = 0)
  holes <- base
  holes$time[c(3, 50)] <- NA
  holes$trial[70] <- NA
  one <- catch_input_warning(analyse_neuron(holes, t_per_bin = 5, control = ctl))
  expect_length(one$warnings, 1L)
  expect_match(conditionMessage(one$warnings[[1]]), "has 3 spike(s) with a missing time or trial; they were dropped",
               fixed = TRUE)
  clean <- analyse_neuron(base[-c(3, 50, 70), ], t_per_bin = 5, control = ctl)
  expect_identical(as.data.frame(one$value), as.data.frame(clean))
  # in a batch: the same count in the neuron's own row, the same estimate;
  # a neuron listed by a single missing time still gets its error row,
  # without a warning; nothing is said for the whole call
  spikes <- rbind(cbind(neuron = "a", holes), data.frame(neuron = "b", time = NA, trial = 1),
                  cbind(neuron = "c", base))
  expect_no_warning(batch <- analyse_neurons(spikes, t_per_bin = 5, control = ctl))
  expect_identical(batch$warnings, c(conditionMessage(one$warnings[[1]]), NA, NA))
  expect_identical(batch$tau[1], clean$estimate$tau)
  expect_match(batch$error[2], "no spikes")
  # a neuron of a list that loses values: its own row says so
  per_trial <- function(s) split(s$time, factor(s$trial, levels = seq_len(max(s$trial, na.rm = TRUE))))
  listed <- list(a = per_trial(base), c = per_trial(base))
  listed$a[[2]][c(1, 4)] <- NA
  expect_no_warning(from_list <- analyse_neurons(listed, t_per_bin = 5, control = ctl))
  expect_match(from_list$warnings[1], "has 2 spike(s) with a missing time or trial; they were dropped",
               fixed = TRUE)
  expect_identical(from_list$warnings[2], NA_character_)
})

test_that("a list of spike-time vectors is a spike table of one trial per element", {
  ctl <- tessaly_control(n_boot = 10, n_sims = 0)
  trials <- split(base$time, factor(base$trial, levels = 1:22))   # two empty trials at the end
  from_list <- analyse_neuron(unname(trials), t_per_bin = 5, control = ctl)
  from_table <- analyse_neuron(base, trials = 22, t_per_bin = 5, control = ctl)
  expect_identical(as.data.frame(from_list), as.data.frame(from_table))
  expect_identical(from_list$data$n_trials, 22L)
  # with one length per trial
  lens <- rep(c(1000, 900), 11)
  keep <- base$time < lens[base$trial]
  expect_identical(
    as.data.frame(analyse_neuron(lapply(seq_along(trials), function(i) trials[[i]][trials[[i]] < lens[i]]),
                                 trial_length = lens, t_per_bin = 5, control = ctl)),
    as.data.frame(analyse_neuron(base[keep, ], trial_length = lens, t_per_bin = 5, control = ctl)))
})
