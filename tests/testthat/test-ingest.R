# Loading spike rasters and trial data.

raster <- function(time, trial) cbind(time = time, trial = trial)

loaded <- function(r, min_trial_length = 0L, trial_start = 0L, ...) {
  n <- make_neuron(...)
  n$load_spike_raster_R(r, as.integer(min_trial_length), as.integer(trial_start))
  n
}

counts <- function(n) unname(n$fetch_trial_data_R())

test_that("the span rule, min_trial_length and the origin fix the rows", {
  cases <- list(
    # times, trials, min_trial_length, trial_start, expected rows
    list(c(1, 995, 500), 1, 0, 0, 1000),
    list(c(1, 11), 1, 10, 1, 10),
    list(c(1, 11), 1, 0, 1, 10),
    list(c(3, 3, 3), 1, 50, 0, 50),
    list(c(1, 5), 1, 37, 0, 37)
  )
  for (cs in cases) {
    n <- loaded(raster(cs[[1]], cs[[2]]), cs[[3]], cs[[4]])
    expect_identical(nrow(counts(n)), as.integer(cs[[5]]))
    expect_identical(sum(counts(n)), as.numeric(length(cs[[1]])))
  }
  # Times 1..11 from trial_start 1: the spikes at 1 and 2 share row 1.
  n <- loaded(raster(1:11, 1), 0, 1)
  expect_identical(counts(n)[, 1], c(2, rep(1, 9)))
  # With origin 0 a spike at 0 and one at 1 both land in row 1.
  n <- loaded(raster(c(0, 1, 7), 1), 0, 0)
  expect_identical(counts(n)[1:2, 1], c(2, 0))
  # trial_start above the earliest rounded time: the earliest spike sets the
  # origin.
  n <- loaded(raster(c(20, 25), 1), 0, 100)
  expect_identical(which(counts(n)[, 1] > 0), c(1L, 5L))
})

test_that("spike times round half away from zero and share cells", {
  # -2.5 -> -3 fixes the origin at -3; 2.5 -> 3 lands in row 3 - (-3) - 1 = 5
  # (R row 6). Half-to-even or half-up rounding would put it elsewhere.
  n <- loaded(raster(c(2.5, -2.5), 1), 0, 100)
  expect_identical(which(counts(n)[, 1] > 0), c(1L, 6L))
  # 4.6 and 5.4 of one trial both round to 5: one cell holding 2.
  n <- loaded(raster(c(4.6, 5.4, 12), c(1, 1, 1)), 0, 0)
  expect_identical(counts(n)[5, 1], 2)
})

test_that("columns are trials counted from 1, gaps included", {
  n <- loaded(raster(c(1, 5, 9), c(1, 3, 3)), 0, 0)
  td <- n$fetch_trial_data_R()
  expect_identical(ncol(td), 3L)
  expect_identical(colnames(td), c("trial1", "trial2", "trial3"))
  expect_identical(unname(colSums(td)), c(1, 0, 2))
})

test_that("the raster is stored as received and the rates follow the counts", {
  # 10 rows x 4 trials holding 8 spikes of 0/1 data.
  r <- raster(c(9, 1, 3, 10, 5, 2, 7, 4), c(1, 2, 2, 3, 4, 4, 1, 3))
  n <- loaded(r, 10, 0, t_per_bin = 2.5)
  expect_identical(dim(counts(n)), c(10L, 4L))
  expect_identical(n$fetch_spike_raster_R(), r)
  expect_equal(n$fetch_lambda(), c(lambda = 0.2, lambda_bin = 0.5))
  # An integer matrix is accepted (coerced to double).
  ri <- r; storage.mode(ri) <- "integer"
  expect_identical(counts(loaded(ri, 10, 0)), counts(n))
})

test_that("spikes past the span rule's last row enlarge the trial data", {
  # Times 0.4 and 10.6: span 10 gives 10 rows, but 10.6 rounds to 11 and
  # needs row 11.
  n <- loaded(raster(c(0.4, 10.6), 1), 0, 1000)
  expect_identical(counts(n)[, 1], c(1, rep(0, 9), 1))
  # A trial_start far below the first spike: the spike at 14 lands in row
  # 14 + 100 (1-based), past the 10 rows of the span.
  n <- loaded(raster(5:14, 1), 0, -100)
  td <- counts(n)
  expect_identical(nrow(td), 114L)
  expect_identical(which(td[, 1] > 0), (5:14) + 100L)
  expect_identical(n$fetch_lambda()[["lambda"]], 10 / 114)
})

test_that("raster refusals come in order, with their messages", {
  good <- raster(c(1, 12), c(1, 2))
  no_names <- unname(good)
  rownames_only <- good; dimnames(rownames_only) <- list(c("a", "b"), NULL)
  cases <- list(
    list(1:4, "spike", "Not a matrix."),
    list(cbind(good, x = 1), "Spike",
         "Spike raster can only be loaded if unit_data is 'spike'"),
    list(cbind(good, x = 1), "spike", "Spike raster must have two columns"),
    list(matrix(1, 2, 1, dimnames = list(NULL, "time")), "spike",
         "Spike raster must have two columns"),
    list(raster(1, 1)[, c(2, 1), drop = FALSE], "spike",
         "Spike raster must have columns named 'time' and 'trial'"),
    list(cbind(Time = 1, trial = 1), "spike",
         "Spike raster must have columns named 'time' and 'trial'"),
    list(no_names, "spike",
         "Spike raster must have columns named 'time' and 'trial'"),
    list(rownames_only, "spike",
         "Spike raster must have columns named 'time' and 'trial'"),
    list(raster(numeric(0), numeric(0)), "spike",
         "Spike raster has no spikes (zero rows)"),
    list(raster(c(1, NaN), 1), "spike",
         "Spike raster times must be finite (row 2 holds nan)"),
    list(raster(c(-Inf, 1), c(NaN, 1)), "spike",
         "Spike raster times must be finite (row 1 holds -inf)"),
    list(raster(c(1, 2), c(1, NaN)), "spike",
         "Spike raster trial numbers must be whole numbers from 1 to 2147483647 (row 2 holds nan)"),
    list(raster(c(1, 2), c(0, 1)), "spike",
         "Spike raster trial numbers must be whole numbers from 1 to 2147483647 (row 1 holds 0)"),
    list(raster(c(1, 2), c(1, 1.5)), "spike",
         "Spike raster trial numbers must be whole numbers from 1 to 2147483647 (row 2 holds 1.5)"),
    list(raster(c(1, 2), c(-1, 1)), "spike",
         "Spike raster trial numbers must be whole numbers from 1 to 2147483647 (row 1 holds -1)"),
    list(raster(c(1, 2), c(1, Inf)), "spike",
         "Spike raster trial numbers must be whole numbers from 1 to 2147483647 (row 2 holds inf)"),
    list(raster(c(1, 2), c(1, 3e9)), "spike",
         "Spike raster trial numbers must be whole numbers from 1 to 2147483647 (row 2 holds 3e+09)"),
    list(raster(c(0, 3e9), 1), "spike",
         "Spike raster times span 3e+09 time units, more rows than trial data can hold"),
    list(raster(c(2.2e9, 2.2e9 + 5), 1), "spike",
         "Spike raster needs 2200000005 rows of trial data, more than a matrix can hold (check the times and trial_start)")
  )
  for (cs in cases) {
    n <- make_neuron(unit_data = cs[[2]])
    # A previous load, which a refusal must leave untouched.
    if (cs[[2]] == "spike") n$load_spike_raster_R(good, 0L, 0L)
    before <- list(n$fetch_trial_data_R(), n$fetch_lambda(),
                   if (cs[[2]] == "spike") n$fetch_spike_raster_R())
    # No warning either: a missing column name is never looked up.
    warned <- FALSE
    e <- withCallingHandlers(
      catch_error(n$load_spike_raster_R(cs[[1]], 0L, 0L)),
      warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") })
    expect_false(warned)
    expect_identical(conditionMessage(e), cs[[3]])
    expect_identical(list(n$fetch_trial_data_R(), n$fetch_lambda(),
                          if (cs[[2]] == "spike") n$fetch_spike_raster_R()),
                     before)
  }
})

test_that("a raster of zero duration is refused and leaves the record as it was", {
  n <- loaded(raster(c(1, 12), c(1, 2)))
  before <- list(n$fetch_trial_data_R(), n$fetch_lambda())
  same_time <- raster(c(3, 3.2, 2.9), c(1, 2, 1))
  e <- catch_error(n$load_spike_raster_R(same_time, 0L, 0L))
  expect_identical(conditionMessage(e),
                   "Spike raster has zero or negative duration")
  expect_identical(n$fetch_spike_raster_R(), raster(c(1, 12), c(1, 2)))
  expect_identical(list(n$fetch_trial_data_R(), n$fetch_lambda()), before)
})

test_that("trial data loads as given and spiking data gets one raster row per spike", {
  m <- rbind(c(0, 1), c(1, 1), c(0, 0))
  n <- make_neuron(t_per_bin = 2)
  n$load_trial_data_R(m)
  expect_identical(n$fetch_spike_raster_R(),
                   raster(c(1, 2, 2), c(2, 1, 2)))
  expect_identical(n$fetch_lambda(), c(lambda = 0.5, lambda_bin = 1))
  expect_identical(counts(n), m)

  # Counts above 1: k spikes give k rows, in time order, then trial order.
  n$load_trial_data_R(rbind(c(3, 0), c(0, 2)))
  expect_identical(n$fetch_spike_raster_R(),
                   raster(c(1, 1, 1, 2, 2), c(1, 1, 1, 2, 2)))

  # Any other unit_data leaves the raster as it was (empty here).
  for (unit in c("Spike", "rate")) {
    o <- make_neuron(unit_data = unit)
    o$load_trial_data_R(m)
    expect_identical(counts(o), m)
    expect_error(o$fetch_spike_raster_R(), "dimension extent is '0'")
  }

  # An empty matrix: NaN rates and, for spiking data, a 0 x 2 raster.
  n$load_trial_data_R(matrix(numeric(0), 0, 0))
  expect_true(all(is.nan(n$fetch_lambda())))
  expect_identical(dim(n$fetch_spike_raster_R()), c(0L, 2L))
})

test_that("raster -> trial data -> raster keeps every spike, times counted from 1", {
  r <- raster(c(104.6, 105.4, 101, 110, 103), c(2, 2, 1, 1, 3))
  n <- loaded(r, 0, 200)
  back <- make_neuron()
  back$load_trial_data_R(n$fetch_trial_data_R())
  rr <- back$fetch_spike_raster_R()
  expect_identical(nrow(rr), nrow(r))
  # The origin is 101, so row 1 holds rounded times up to 102; the raster of
  # the trial data counts times from 1 at that row.
  expect_identical(rr, raster(c(1, 2, 4, 4, 9), c(1, 3, 2, 2, 1)))
  expect_identical(counts(back), counts(n))
})

test_that("trial data of a spiking neuron must hold whole counts of 0 or more", {
  cases <- list(
    list(rbind(c(0, 1), c(0.5, 1)),
         "Trial data of a spiking neuron must hold whole spike counts of 0 or more (row 2, trial 1 holds 0.5)"),
    list(rbind(c(0, -1), c(1, 1)),
         "Trial data of a spiking neuron must hold whole spike counts of 0 or more (row 1, trial 2 holds -1)"),
    list(rbind(c(0, 1), c(1, NaN)),
         "Trial data of a spiking neuron must hold whole spike counts of 0 or more (row 2, trial 2 holds nan)"),
    list(rbind(c(0, 1), c(NA, 1)),
         "Trial data of a spiking neuron must hold whole spike counts of 0 or more (row 2, trial 1 holds nan)"),
    list(rbind(c(Inf, 1)),
         "Trial data of a spiking neuron must hold whole spike counts of 0 or more (row 1, trial 1 holds inf)"),
    list(rbind(c(2e9, 2e9)),
         "Trial data holds 4000000000 spikes, more rows than a spike raster can hold")
  )
  for (cs in cases) {
    n <- make_neuron()
    n$load_trial_data_R(diag(2))
    before <- list(counts(n), n$fetch_lambda(), n$fetch_spike_raster_R())
    e <- catch_error(n$load_trial_data_R(cs[[1]]))
    expect_identical(conditionMessage(e), cs[[2]])
    expect_identical(list(counts(n), n$fetch_lambda(), n$fetch_spike_raster_R()),
                     before)
    # Without spiking data there is no raster to build: stored unchanged.
    o <- make_neuron(unit_data = "rate")
    o$load_trial_data_R(cs[[1]])
    expect_identical(counts(o), cs[[1]])
  }
  e <- catch_error(make_neuron()$load_trial_data_R(c(0, 1)))
  expect_identical(conditionMessage(e), "Not a matrix.")
})
