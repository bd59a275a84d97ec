# Reading spike tables from files: detected separators and decimal marks, and
# a message naming the fix for each malformed file.

write_lines <- function(lines) {
  f <- tempfile(fileext = ".csv")
  writeLines(lines, f)
  f
}

# 12 spikes over two trials of about 1 s, in ms.
spike_lines <- function(sep = ",", dec = ".", trial0 = 1, scale = 1, end = "") {
  t <- c(12.5, 80.25, 150, 310.75, 402, 555.5, 10, 95.5, 240, 388.25, 610, 905.75) * scale
  k <- rep(c(0, 1), each = 6) + trial0
  tt <- format(t, trim = TRUE, scientific = FALSE)
  if (dec == ",") tt <- chartr(".", ",", tt)
  c(paste0(paste("trial", "time", sep = sep), end), paste0(paste(k, tt, sep = sep), end))
}

test_that("separators and decimal marks are detected and give the same table", {
  reference <- read_spike_table(write_lines(spike_lines()))
  expect_identical(names(reference), c("trial", "time"))
  expect_identical(reference$trial, rep(c(1, 2), each = 6))
  expect_equal(reference$time[1:2], c(12.5, 80.25))
  cases <- list(
    semicolon_decimal_comma = spike_lines(";", ","),
    tab = spike_lines("\t"),
    spaces = spike_lines(" "),
    trailing_comma = spike_lines(end = ","),
    byte_order_mark = { l <- spike_lines(); l[1] <- paste0("\ufeff", l[1]); l },
    blank_and_crlf_lines = c(paste0(spike_lines(), "\r"), ""))
  for (name in names(cases)) {
    expect_equal(read_spike_table(write_lines(cases[[name]])), reference, info = name)
  }
  # given instead of detected
  expect_equal(read_spike_table(write_lines(spike_lines(";", ",")), sep = ";", dec = ","), reference)
  # other columns keep their type; neuron ids stay as written
  got <- read_spike_table(write_lines(c("neuron;trial;time;depth", "a;1;1,5;10,25",
                                        "b;1;2,5;20,5")), unit_time = "bin")
  expect_identical(got$neuron, c("a", "b"))
  expect_identical(got$depth, c(10.25, 20.5))
})

test_that("each malformed file is refused with a message naming the fix", {
  cases <- list(
    # file lines, arguments, pieces of the message
    list(character(), list(), "is empty: a spike table needs a header line"),
    list(c("", "  "), list(), "is empty"),
    list("trial,time", list(), "holds a header (\"trial,time\") but no spikes"),
    list(c("time", "1", "2"), list(), "has a single column (\"time\")"),
    list(spike_lines(";", ","), list(sep = ","),
         "has no \",\" in its header line (\"trial;time\"): its fields look separated by \";\", give sep = \";\""),
    list(spike_lines(",", ","), list(),
         c("line 2 has 3 fields, the header 2", "decimal commas in a comma-separated file",
           "sep = \";\", dec = \",\"")),
    list(spike_lines(";", ","), list(dec = "."),
         c("column \"time\" holds 12 value(s) that are not numbers (line 2: \"12,50\")",
           "give dec = \",\"")),
    list(c(spike_lines(), "2,14,3"), list(), c("line 14 has 3 fields, the header 2", "remove the extra fields")),
    list(c(spike_lines(), "2"), list(), c("line 14 has 1 fields", "fill in the missing fields")),
    list(c(spike_lines(), "2,abc"), list(), c("line 14: \"abc\"", "correct those lines")),
    list(spike_lines(), list(time = "t"),
         c("has no column \"t\" (its columns: trial, time)", "set `time` to the name")),
    list(sub("time", "Time", spike_lines()), list(), "give time = \"Time\""),
    list(spike_lines(trial0 = 0), list(),
         c("numbers trials from 0", "add 1 (spikes$trial <- spikes$trial + 1")),
    list(c(spike_lines(), "1.5,3"), list(), "not whole numbers (line 14: \"1.5\")"),
    list(c(spike_lines(), "-1,3"), list(), "negative trial numbers (line 14"),
    list(spike_lines(scale = 1000), list(),
         c("do not fit `unit_time` \"ms\"", "trials would last up to 15.1 min",
           "look like microseconds: give unit_time = \"us\"")),
    list(spike_lines(scale = 1e6), list(),
         c("trials would last up to 10.5 days", "look like microseconds")),
    list(spike_lines(scale = 0.001), list(), c("they look like seconds", "multiply them by 1000")))
  for (case in cases) {
    f <- write_lines(case[[1]])
    e <- expect_arg_error(do.call(read_spike_table, c(list(f), case[[2]])), "file")
    for (piece in case[[3]]) {
      expect_match(conditionMessage(e), piece, fixed = TRUE, info = paste(case[[1]], collapse = "|"))
    }
    expect_match(conditionMessage(e), basename(f), fixed = TRUE)
  }
  # arguments
  expect_arg_error(read_spike_table(tempfile()), "file", "names no file")
  expect_arg_error(read_spike_table(write_lines(spike_lines()), sep = ";;"), "sep")
  expect_arg_error(read_spike_table(write_lines(spike_lines()), dec = ";"), "dec")
})

test_that("lines without a time or trial are dropped with a count, a neuron listed without spikes is kept", {
  lines <- c("neuron,trial,time", paste0("a,", sub("^", "", spike_lines()[-1])),
             "a,1,", "a,,20", "b,1,")
  expect_warning(got <- read_spike_table(write_lines(lines)),
                 "has 2 line(s) with a missing time or trial (line 14, 15); they were dropped",
                 fixed = TRUE, class = "tessaly_implausible_input")
  expect_identical(nrow(got), 13L)
  expect_identical(got$neuron[13], "b")
  expect_true(is.na(got$time[13]))
  # the listing reaches the batch as a row with an error
  batch <- analyse_neurons(got, control = tessaly_control(n_sims = 0, n_boot = 0))
  expect_identical(batch$neuron, c("a", "b"))
  expect_false(is.na(batch$error[2]))
})
