# Spike tables from NWB files: round trip, selection, windows, conditions,
# and the files the reader refuses or reads with warnings.

# Two units (ids 5 and 8) and three trials with a cue and a condition, small
# enough to work out every row by hand.
hand_file <- function(path = tempfile(fileext = ".nwb"), index = NULL,
                      spike_times = list(c(0.95, 1.05, 1.10, 1.55, 2.02, 2.30, 3.5),
                                         c(1.2, 2.2)),
                      trials = hand_trials(), unit_ids = c(5L, 8L)) {
  write_nwb(path, spike_times, unit_ids = unit_ids,
            unit_columns = data.frame(quality = c("good", "noise")[seq_along(unit_ids)],
                                      location = c("CA1", "CA3")[seq_along(unit_ids)]),
            trials = trials, index = index)
}

hand_trials <- function() {
  data.frame(start_time = c(1, 2, 3), stop_time = c(1.5, 2.5, 3.5),
             cue = c(1.1, 2.1, 3.1), correct = c(1, 0, 1), stim = c("a", "b", "a"))
}

read_quietly <- function(...) suppressMessages(read_nwb_units(...))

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

  # the table goes straight into the batch analysis, with the same results
  # as the table it was written from (bins of 5 ms)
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
         time = c(-150, -50, 0, 450, 920, -80, 200, 400), outside = 0),
    # each stimulus is a neuron of its own, its trials numbered from 1
    list(args = list(units = 5, conditions = "stim"),
         neuron = c("5/a", "5/a", "5/b", "5/b"), trial = c(1L, 1L, 1L, 1L),
         time = c(50, 100, 20, 300), outside = 3),
    list(args = list(units = 8, conditions = c("stim", "correct")),
         neuron = c("8/a/1", "8/b/0"), trial = c(1L, 1L), time = c(200, 200), outside = 0)
  )
  for (case in cases) {
    label <- deparse(case$args)
    got <- do.call(read_quietly, c(list(path), case$args))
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

test_that("broken or unusual files give an error or a warning that names what was skipped", {
  skip_if_not_installed("hdf5r")
  text_file <- tempfile(fileext = ".nwb")
  writeLines("not an HDF5 file", text_file)
  no_units <- write_nwb(tempfile(fileext = ".nwb"), NULL, trials = hand_trials())
  no_trials <- write_nwb(tempfile(fileext = ".nwb"), list(1.2), trials = NULL)
  nan_trials <- transform(hand_trials(), cue = c(1.1, NaN, 3.1))
  cases <- list(
    list(file = tempfile(), error = "names no file"),
    list(file = text_file, error = "is not an HDF5 file"),
    list(file = no_units, error = "has no units table (group \"units\")"),
    list(file = no_trials, error = "has no trials table (group \"intervals/trials\")"),
    # unit 8's run ends before unit 5's
    list(file = hand_file(index = c(7, 6)), error = "spike index out of order at unit 8"),
    list(file = hand_file(index = c(7, 10)), error = "spike index out of range at unit 8: its spikes end at 10, but spike_times holds 9"),
    list(file = hand_file(index = c(7)), error = "2 ids but 1 entries in spike_times_index"),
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
    call <- function() do.call(read_quietly, c(list(case$file), case$args))
    if (!is.null(case$error)) {
      e <- expect_error(call(), class = "tessaly_bad_argument")
      expect_identical(e$arg, "file")
      expect_match(conditionMessage(e), case$error, fixed = TRUE)
    } else {
      warns <- character()
      got <- withCallingHandlers(call(), warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      expect_true(case$warning %in% warns, label = paste(c(case$warning, warns), collapse = " / "))
      expect_false(anyNA(got$time))
    }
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
    list(args = list(event = "go"), arg = "event", msg = "names no column of the trials table: \"go\""),
    list(args = list(event = "stim"), arg = "event", msg = "holds no times"),
    list(args = list(conditions = "block"), arg = "conditions", msg = "\"block\""),
    list(args = list(window = c(100, -100)), arg = "window", msg = "start before end"),
    list(args = list(window = 500), arg = "window", msg = "two finite numbers"),
    list(args = list(unit_time = "s"), arg = "unit_time", msg = "\"ms\", \"us\"")
  )
  for (case in cases) {
    expect_arg_error(do.call(read_quietly, c(list(path), case$args)), case$arg, case$msg)
  }
})

test_that("without the HDF5 binding the reader says how to install it", {
  e <- expect_error(need_hdf5r("hdf5r.not.installed"), class = "tessaly_missing_package")
  expect_match(conditionMessage(e), "install.packages(\"hdf5r.not.installed\")", fixed = TRUE)
  expect_match(conditionMessage(e), "apt-get install r-cran-hdf5r.not.installed", fixed = TRUE)
  if (!requireNamespace("hdf5r", quietly = TRUE)) {
    expect_error(read_nwb_units("session.nwb"), "install.packages(\"hdf5r\")", fixed = TRUE)
  }
})
