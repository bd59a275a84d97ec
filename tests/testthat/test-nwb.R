# Spike tables from NWB files: round trip, selection, windows, conditions,
# observed intervals, and what the reader leaves out with a warning (the
# files it refuses are in test-nwb_file.R).

test_that("a spike table written to an NWB file reads back as the same table", {
  skip_if_not_installed("hdf5r")
  set.seed(4)
  parts <- lapply(c(3L, 7L, 12L), function(id) {
    sp <- simulate_ou_neuron(tau = 30, rate = 20, trials = 4, trial_length = 800, seed = id)
    data.frame(neuron = id, trial = sp$trial, time = sp$time)
  })
  spikes <- do.call(rbind, parts)
  # times on half milliseconds, which must stay on their side of the rounding
  spikes$time[1:20] <- floor(spikes$time[1:20]) + 0.5
  spikes$location <- c("CA1", "CA3", "DG")[match(spikes$neuron, c(3, 7, 12))]
  spikes$depth <- c(120.5, 340, 80)[match(spikes$neuron, c(3, 7, 12))]
  # a unit column named like a result column of the analysis
  spikes$n_spikes <- as.numeric(table(spikes$neuron)[as.character(spikes$neuron)])
  # spikes between the trials (1 s long, 2.5 s apart) lie outside them
  outside <- spikes[c(1, 1, nrow(spikes)), ]
  outside$trial <- c(1L, 2L, 4L)
  outside$time <- c(1200, 1999.5, 1000)
  path <- tempfile(fileext = ".nwb")
  nwb_from_spikes(path, rbind(spikes, outside), starts = 10 + 2.5 * (0:3), length_ms = 1000)

  expect_message(back <- read_nwb_units(path),
                 sprintf("3 of %s spikes lie outside every trial window",
                         format(nrow(spikes) + 3, big.mark = ",")), fixed = TRUE)
  want <- spikes[order(spikes$neuron, spikes$trial, spikes$time), ]
  rownames(want) <- NULL
  names(want)[names(want) == "n_spikes"] <- "unit_n_spikes"
  expect_identical(back[names(want)], want)
  expect_identical(back$unit, back$neuron)
  expect_identical(attr(back, "n_outside"), c(`3` = 2, `7` = 0, `12` = 1))
  # every trial of every neuron, from 0 to its length, spikes or not
  expect_identical(attr(back, "trials"),
                   data.frame(neuron = rep(c(3L, 7L, 12L), each = 4), trial = rep(1:4, 3),
                              start = 0, stop = 1000))

  # the table goes straight into the batch analysis, with the same results
  # as the table it was written from, with the same trials (bins of 5 ms)
  attr(want, "trials") <- attr(back, "trials")
  args <- list(t_per_bin = 5, seed = 3,
               control = tessaly_control(max_lag = 100, n_boot = 20, n_sims = 2))
  from_nwb <- do.call(analyse_neurons, c(list(back), args))
  direct <- do.call(analyse_neurons, c(list(want), args))
  expect_identical(from_nwb[names(direct)], direct)
})

test_that("units, trials, windows around an event and conditions are chosen by arguments", {
  skip_if_not_installed("hdf5r")
  path <- hand_file()
  cases <- list(
    list(args = list(units = 5),
         neuron = 5L, trial = c(1L, 1L, 2L, 2L), time = c(50, 100, 20, 300), outside = 3),
    list(args = list(unit_filter = ~ quality == "good" & location == "CA1"),
         neuron = 5L, trial = c(1L, 1L, 2L, 2L), time = c(50, 100, 20, 300), outside = 3),
    list(args = list(units = 5, unit_time = "us"),
         neuron = 5L, trial = c(1L, 1L, 2L, 2L), time = c(5e4, 1e5, 2e4, 3e5), outside = 3),
    # trials 1 and 3 kept, numbered 1 and 2
    list(args = list(units = 5, trial_filter = ~ correct == 1),
         neuron = 5L, trial = c(1L, 1L), time = c(50, 100), outside = 5),
    # windows from 200 ms before to 1 s after each cue overlap: the spike
    # at 2.02 s belongs to trials 1 and 2
    list(args = list(units = 5, event = "cue", window = c(-200, 1000)),
         neuron = 5L, trial = c(1L, 1L, 1L, 1L, 1L, 2L, 2L, 3L),
         time = c(-150, -50, 0, 450, 920, -80, 200, 400), outside = 0,
         warning = "1 of the 7 spikes inside the trial windows fall in more than one window and are counted in each (8 rows for 7 spikes)"),
    # each stimulus is a neuron of its own, its trials numbered from 1
    list(args = list(units = 5, conditions = "stim"),
         neuron = c("5/a", "5/a", "5/b", "5/b"), trial = c(1L, 1L, 1L, 1L),
         time = c(50, 100, 20, 300), outside = 3),
    list(args = list(units = 8, conditions = c("stim", "correct")),
         neuron = c("8/a/1", "8/b/0"), trial = c(1L, 1L), time = c(200, 200), outside = 0)
  )
  for (case in cases) {
    label <- deparse(case$args)
    warns <- character()
    got <- withCallingHandlers(do.call(read_quietly, c(list(path), case$args)),
                               warning = function(w) {
                                 warns <<- c(warns, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
    expect_identical(warns, as.character(case$warning), label = label)
    expect_identical(unique(got$neuron), unique(case$neuron), label = label)
    if (length(case$neuron) > 1L) expect_identical(got$neuron, case$neuron, label = label)
    expect_identical(got$trial, case$trial, label = label)
    expect_equal(got$time, case$time, tolerance = 1e-12, label = label)
    expect_equal(unname(attr(got, "n_outside")), case$outside, label = label)
  }
  both <- read_quietly(path, conditions = "stim")
  expect_identical(names(both), c("neuron", "trial", "time", "unit", "quality", "location", "stim"))
  expect_identical(unique(both[c("neuron", "unit", "quality", "stim")]),
                   data.frame(neuron = c("5/a", "5/b", "8/a", "8/b"), unit = c(5L, 5L, 8L, 8L),
                              quality = c("good", "good", "noise", "noise"),
                              stim = c("a", "b", "a", "b")),
                   ignore_attr = "row.names")
})

test_that("trials of unequal lengths and a unit lost mid-session give from the file the tau of the spike table with its own trials", {
  skip_if_not_installed("hdf5r")
  # two units over 100 trials of 1 to 3 s, 0.5 s apart; unit 2 is lost from
  # 400 ms into trial 40 to 700 ms into trial 60 (no spikes, and its
  # obs_intervals say so)
  set.seed(11)
  n <- 100L
  len <- round(stats::runif(n, 1000, 3000))
  starts <- 5 + cumsum(c(0, len[-n] / 1000 + 0.5))
  full <- do.call(rbind, lapply(1:2, function(id) {
    sp <- simulate_ou_neuron(tau = 50, rate = 30, trials = n, trial_length = 3000, seed = id)
    sp <- sp[sp$time < len[sp$trial], ]
    data.frame(neuron = id, trial = sp$trial, time = sp$time)
  }))
  lost <- full$neuron == 2 & ((full$trial == 40 & full$time >= 400) | (full$trial > 40 & full$trial < 60) |
                                (full$trial == 60 & full$time < 700))
  spikes <- full[!lost, ]
  end <- starts[n] + 4
  path <- tempfile(fileext = ".nwb")
  nwb_from_spikes(path, spikes, starts, len,
                  obs_intervals = list(rbind(c(0, end)), rbind(c(0, starts[40] + 0.4), c(starts[60] + 0.7, end))))
  back <- read_quietly(path)

  # the trial table as the experiment defines it, made by hand
  whole <- data.frame(neuron = rep(1:2, each = n), trial = rep(seq_len(n), 2), start = 0, stop = rep(len, 2))
  observed <- whole[!(whole$neuron == 2 & whole$trial > 40 & whole$trial < 60), ]
  observed$stop[observed$neuron == 2 & observed$trial == 40] <- 400
  observed$start[observed$neuron == 2 & observed$trial == 60] <- 700
  rownames(observed) <- NULL
  expect_identical(attr(back, "trials"), observed)

  control <- tessaly_control(n_boot = 20, n_sims = 2)
  from_file <- analyse_neurons(back, t_per_bin = 5, seed = 3, control = control)
  direct <- analyse_neurons(spikes, trials = observed, t_per_bin = 5, seed = 3, control = control)
  expect_equal(from_file$tau, direct$tau, tolerance = 1e-8)
  expect_identical(from_file$usable, direct$usable)

  # unit 2 read from the file against the same unit never lost: the gap is
  # not taken for silence (which would give 68 ms and an unusable verdict
  # on this fixture); the estimate without the gap is 51 ms, the truth 50
  one <- function(sp, trials) {
    analyse_neuron(sp[sp$neuron == 2, ], trials = trials[trials$neuron == 2, c("trial", "start", "stop")],
                   t_per_bin = 5, seed = 3, control = control)
  }
  gap <- one(back, attr(back, "trials"))
  no_gap <- one(full, whole)
  expect_equal(coef(gap)[["tau"]], from_file$tau[2], tolerance = 1e-8)
  expect_lt(abs(coef(gap)[["tau"]] / coef(no_gap)[["tau"]] - 1), 0.15)
  # and the verdict is the never-lost unit's
  expect_identical(as.data.frame(gap)$usable, as.data.frame(no_gap)$usable)
})

test_that("units, spikes and trials that cannot be used are left out with a warning naming them", {
  skip_if_not_installed("hdf5r")
  nan_trials <- transform(hand_trials(), cue = c(1.1, NaN, 3.1))
  cases <- list(
    list(file = hand_file(spike_times = list(c(1.05, NaN, 1.1), c(NaN, 2.2))),
         warning = "NaN spike times were left out: unit 5 (1), unit 8 (1)"),
    list(file = hand_file(spike_times = list(c(1.05, 1.1), numeric())),
         warning = "units without spikes were left out: 8"),
    list(file = hand_file(spike_times = list(c(1.05, 1.1), NaN)),
         warning = "units without spikes were left out: 8"),
    list(file = hand_file(spike_times = list(c(1.05, 1.1), c(0.5, 9))),
         warning = "units without spikes inside the trial windows were left out: 8"),
    list(file = hand_file(trials = nan_trials), args = list(event = "cue"),
         warning = "trials without a time for \"cue\" or a window of positive length were left out: ids 1"),
    list(file = hand_file(trials = transform(hand_trials(), stop_time = c(1.5, 2, 3.5))),
         warning = "trials without a time for \"start_time\" or a window of positive length were left out: ids 1")
  )
  for (case in cases) {
    warns <- character()
    got <- withCallingHandlers(do.call(read_quietly, c(list(case$file), case$args)),
                               warning = function(w) {
                                 warns <<- c(warns, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
    expect_true(case$warning %in% warns, label = paste(c(case$warning, warns), collapse = " / "))
    expect_false(anyNA(got$time))
    # a unit left out has no trials either
    expect_setequal(unique(attr(got, "trials")$neuron), unique(got$neuron))
  }
})

test_that("any intervals table gives the trials, and events of any of its columns the windows", {
  skip_if_not_installed("hdf5r")
  flashes <- data.frame(start_time = c(1, 2), stop_time = c(1.25, 2.25), flash_on = c(1.05, 2.2),
                        colour = c("red", "blue"))
  path <- hand_file(trials = NULL, intervals = list(flashes = flashes, epochs = hand_trials()[1, 1:2]))
  expect_arg_error(read_quietly(path), "intervals",
                   "names no intervals table of the file: \"trials\" (the file's intervals tables: \"intervals/epochs\", \"intervals/flashes\")")
  for (name in c("flashes", "intervals/flashes", "/intervals/flashes")) {
    got <- read_quietly(path, units = 5, intervals = name)
    expect_identical(got$trial, c(1L, 1L, 2L), label = name)
    expect_equal(got$time, c(50, 100, 20))
  }
  got <- read_quietly(path, units = 5, intervals = "flashes", event = "flash_on", window = c(-100, 200),
                      conditions = "colour")
  expect_identical(got$neuron, c("5/blue", "5/red", "5/red", "5/red"))
  expect_equal(got$time, c(100, -100, 0, 50))
  expect_identical(attr(got, "trials"),
                   data.frame(neuron = c("5/blue", "5/red"), trial = 1L, start = -100, stop = 200))
  expect_arg_error(read_quietly(path, intervals = "flashes", event = "cue"), "event",
                   "names no column of the intervals table \"intervals/flashes\": \"cue\"")
})

test_that("observation intervals cut each unit's trials to the times it was recorded", {
  skip_if_not_installed("hdf5r")
  # unit 5: two overlapping intervals (one from 0.9 to 1.3 s), a gap from
  # 1.3 to 2.25 s and one from 3.1 to 3.2 s; unit 8 only from 2 to 2.6 s
  obs <- list(rbind(c(0.9, 1.2), c(1.1, 1.3), c(2.25, 3.1), c(3.2, 4)), rbind(c(2, 2.6)))
  path <- hand_file(obs_intervals = obs)
  said <- capture_messages(got <- read_nwb_units(path))
  expect_true("obs_intervals: 2 trial windows of 1 units lie outside the times the unit was recorded and were left out for that unit; 3 were kept in part\n" %in% said)
  # 2.02 s lies in unit 5's gap, 1.2 s in unit 8's unobserved first trial
  expect_identical(got[c("neuron", "trial")], data.frame(neuron = c(5L, 5L, 5L, 8L), trial = c(1L, 1L, 2L, 2L)))
  expect_equal(got$time, c(50, 100, 300, 200))
  expect_identical(attr(got, "trials"),
                   data.frame(neuron = c(5L, 5L, 5L, 5L, 8L), trial = c(1L, 2L, 3L, 3L, 2L),
                              start = c(0, 250, 0, 200, 0), stop = c(300, 500, 100, 500, 500)))
  expect_identical(attr(got, "unobserved"),
                   data.frame(unit = c(5L, 8L), trials_left_out = c(0L, 2L), trials_in_part = c(3L, 0L)))
  expect_identical(attr(got, "n_outside"), c(`5` = 4, `8` = 1))
  # around an event, the pieces are measured from it
  around <- read_quietly(path, event = "cue", window = c(-100, 300))
  expect_identical(attr(around, "trials"),
                   data.frame(neuron = c(5L, 5L, 5L, 5L, 8L), trial = c(1L, 2L, 3L, 3L, 2L),
                              start = c(-100, 150, -100, 100, -100), stop = c(200, 300, 0, 300, 300)))
})

test_that("overlapping trial windows are counted in each with a warning, and refused when most spikes would be copies", {
  skip_if_not_installed("hdf5r")
  # three trials that each span the whole session
  whole <- data.frame(start_time = c(0, 0, 0), stop_time = c(10, 10, 10))
  path <- hand_file(trials = whole)
  expect_arg_error(read_quietly(path), "intervals",
                   "9 of the 9 spikes inside the trial windows fall in more than one window and are counted in each (27 rows for 9 spikes)")
  expect_arg_error(read_quietly(hand_file(), event = "cue", window = c(-1000, 1000)), "window",
                   "most spikes would be copies")
  expect_warning(got <- read_quietly(path, allow_overlap = TRUE), "(27 rows for 9 spikes)", fixed = TRUE)
  expect_identical(as.vector(table(got$neuron, got$trial)), rep(c(7L, 2L), 3))
  expect_arg_error(read_quietly(path, allow_overlap = NA), "allow_overlap", "TRUE or FALSE")
  # max_copied moves the limit both ways; at the limit the windows are read
  expect_warning(read_quietly(path, max_copied = 1), "(27 rows for 9 spikes)", fixed = TRUE)
  one_in_seven <- list(hand_file(), units = 5, event = "cue", window = c(-200, 1000))
  expect_warning(do.call(read_quietly, c(one_in_seven, max_copied = 1 / 7)), "(8 rows for 7 spikes)",
                 fixed = TRUE)
  expect_arg_error(do.call(read_quietly, c(one_in_seven, max_copied = 0.1)), "window",
                   "more than 0.1 of the spikes would be copies")
  for (bad in list(-0.1, 1.5, NA, "half")) {
    expect_arg_error(read_quietly(path, max_copied = bad), "max_copied", "must be")
  }
})

test_that("bad selections and windows are refused naming the argument", {
  skip_if_not_installed("hdf5r")
  path <- hand_file()
  cases <- list(
    list(args = list(units = c(5, 6, 7)), arg = "units", msg = "not in the file: 6, 7"),
    list(args = list(units = "5"), arg = "units", msg = "must be unit ids"),
    list(args = list(unit_filter = "quality == 'good'"), arg = "unit_filter", msg = "one-sided formula"),
    list(args = list(unit_filter = ~ depth > 3), arg = "unit_filter", msg = "columns: unit, quality, location"),
    list(args = list(unit_filter = ~ quality), arg = "unit_filter", msg = "TRUE or FALSE for each row"),
    list(args = list(unit_filter = ~ quality == "mua"), arg = "unit_filter", msg = "leaves no unit"),
    list(args = list(trial_filter = ~ correct == 2), arg = "trial_filter", msg = "leaves no trial"),
    list(args = list(event = "go"), arg = "event", msg = "names no column of the intervals table \"intervals/trials\": \"go\""),
    list(args = list(event = "stim"), arg = "event", msg = "holds no times"),
    list(args = list(conditions = "block"), arg = "conditions", msg = "\"block\""),
    list(args = list(window = c(100, -100)), arg = "window", msg = "start before end"),
    list(args = list(window = 500), arg = "window", msg = "two finite numbers"),
    list(args = list(unit_time = "min"), arg = "unit_time", msg = "\"ms\", \"us\", \"s\"")
  )
  for (case in cases) {
    expect_arg_error(do.call(read_quietly, c(list(path), case$args)), case$arg, case$msg)
  }
})
