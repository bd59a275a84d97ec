# The NWB file as the reader sees it: files it refuses (each problem named),
# the units table found by its type, and the HDF5 binding's absence.

test_that("files laid out otherwise than NWB lays them out are refused naming the dataset and the problem", {
  skip_if_not_installed("hdf5r")
  text_file <- tempfile(fileext = ".nwb")
  writeLines("not an HDF5 file", text_file)
  edited <- function(edit, ...) hand_file(edit = edit, ...)
  # 20,000 spike times in compressed chunks: most of the file is their data
  # (written once only, so that no dead copy lies where the damage goes)
  times <- withr_seed(1L, sort(runif(20000, 0, 4)))
  big <- write_nwb(tempfile(fileext = ".nwb"), list(0.5), index = 20000,
                   trials = hand_trials(), edit = function(f) {
                     replace_dataset(f, "units/spike_times", make = function(f) {
                       f[["units"]]$create_dataset("spike_times", times,
                                                   chunk_dims = 1000, gzip_level = 4)
                     })
                   })
  cases <- list(
    list(file = tempfile(), error = "names no file"),
    list(file = text_file, error = "is not an HDF5 file"),
    list(file = damaged_copy(big, 0.5), error = "cannot be opened (file has been truncated)"),
    list(file = damaged_copy(big, 0.5, 0.6),
         error = "has a dataset \"units/spike_times\" that cannot be read (read failed); the file may be damaged"),
    list(file = write_nwb(tempfile(fileext = ".nwb"), NULL, trials = hand_trials()),
         error = "has no units table (no group of neurodata_type \"Units\""),
    list(file = write_nwb(tempfile(fileext = ".nwb"), NULL, trials = hand_trials(),
                          edit = function(f) f[["units"]] <- c(1, 2)),
         error = "has a dataset \"units\" where the units table (a group) belongs"),
    list(file = write_nwb(tempfile(fileext = ".nwb"), NULL, trials = hand_trials(),
                          edit = function(f) f$link_create_soft("/units", "units")),
         error = "has \"units\" as a link to \"/units\", which leads to no object (a loop of links or a missing target)"),
    list(file = write_nwb(tempfile(fileext = ".nwb"), NULL, trials = hand_trials(),
                          edit = function(f) f$link_create_external("other.nwb", "/units", "units")),
         error = "has \"units\" as a link to another file (\"other.nwb\", object \"/units\"); objects in other files are not read"),
    list(file = edited(function(f) {
      replace_dataset(f, "units/spike_times", make = function(f) {
        f[["units"]]$link_create_external("other.nwb", "/t", "spike_times")
      })
    }),
         error = "has \"units/spike_times\" as a link to another file"),
    # unit 8's run ends before unit 5's
    list(file = hand_file(index = c(7, 6)),
         error = "has an index \"units/spike_times_index\" out of order at unit 8: its run ends at 6, before the 7"),
    list(file = hand_file(index = c(7, 10)),
         error = "has an index \"units/spike_times_index\" out of range at unit 8: its run ends at 10, but \"units/spike_times\" holds 9"),
    list(file = hand_file(index = c(7)), error = "2 ids but 1 entries in spike_times_index"),
    list(file = edited(function(f) {
      replace_dataset(f, "units/spike_times_index", make = function(f) {
        times <- f[["units/spike_times"]]
        f[["units/spike_times_index"]] <- c(times$create_reference(1:7), times$create_reference(8:9))
      })
    }), error = "has a dataset \"units/spike_times_index\" that holds references to regions of the column it indexes"),
    list(file = edited(function(f) replace_dataset(f, "units/id", c("a", "b"))),
         error = "has a dataset \"units/id\" that holds text, not whole numbers"),
    list(file = edited(function(f) replace_dataset(f, "units/spike_times", matrix(c(0.95, 1.05, 1.1, 1.55, 2.02, 2.3, 3.5, 1.2, 2.2, 0), 5))),
         error = "has a dataset \"units/spike_times\" of 2 dimensions (2 x 5); it must hold one number per row"),
    list(file = edited(function(f) replace_dataset(f, "units/spike_times", data.frame(t = 1:9, u = 1:9))),
         error = "has a dataset \"units/spike_times\" that holds compound values (records of several fields), not numbers"),
    list(file = edited(function(f) replace_dataset(f, "units/spike_times", letters[1:9])),
         error = "has a dataset \"units/spike_times\" that holds text, not numbers"),
    list(file = hand_file(trials = NULL), arg = "intervals",
         error = "names no intervals table of the file: \"trials\" (the file's intervals tables: none)"),
    list(file = edited(function(f) replace_dataset(f, "intervals/trials/stop_time", c(1.5, 2.5))),
         error = "has a dataset \"intervals/trials/stop_time\" of 2 values but \"intervals/trials/start_time\" has 3"),
    list(file = hand_file(obs_intervals = list(rbind(c(0, 1), c(3, 2)), rbind(c(0, 9)))),
         error = "has an observation interval of unit 5 in \"units/obs_intervals\" from 3 to 2 s"),
    list(file = hand_file(obs_intervals = list(rbind(c(0, 9)), rbind(c(0, 9))),
                          edit = function(f) replace_dataset(f, "units/obs_intervals", c(0, 9, 0, 9))),
         error = "has a dataset \"units/obs_intervals\" of 1 dimension (4); it must hold two numbers (start, stop) per row")
  )
  for (case in cases) {
    e <- expect_error(read_quietly(case$file), class = "tessaly_bad_argument")
    expect_identical(e$arg, case$arg %||% "file", label = case$error)
    expect_match(conditionMessage(e), case$error, fixed = TRUE)
    expect_false(grepl("HDF5-API|error #0", conditionMessage(e)))
  }
})

test_that("a units table in a processing module is found by its type, or chosen by path when there are several", {
  skip_if_not_installed("hdf5r")
  at_root <- read_quietly(hand_file())
  in_module <- hand_file(units_path = "processing/ecephys/units")
  expect_identical(read_quietly(in_module), at_root)
  expect_identical(read_quietly(in_module, units_table = "/processing/ecephys/units"), at_root)
  # a second, curated table beside it, with unit 5 only
  two <- hand_file(units_path = "processing/ecephys/units", edit = function(f) {
    nwb_table(f, "units", "Units", "core", list(spike_times = list(c(1.05, 1.1))), ids = 5L)
  })
  expect_arg_error(read_quietly(two), "units_table",
                   "must name one of the file's units tables: \"processing/ecephys/units\", \"units\"")
  expect_identical(read_quietly(two, units_table = "processing/ecephys/units"), at_root)
  expect_identical(read_quietly(two, units_table = "units")$time, c(50, 100))
  expect_arg_error(read_quietly(two, units_table = "sorted"), "units_table",
                   "names no units table of the file: \"sorted\" (the file's units tables: \"processing/ecephys/units\", \"units\")")
})

test_that("without the HDF5 binding the reader says how to install it", {
  e <- expect_error(need_hdf5r("hdf5r.not.installed"), class = "tessaly_missing_package")
  expect_match(conditionMessage(e), "install.packages(\"hdf5r.not.installed\")", fixed = TRUE)
  expect_match(conditionMessage(e), "apt-get install r-cran-hdf5r.not.installed", fixed = TRUE)
  if (!requireNamespace("hdf5r", quietly = TRUE)) {
    expect_error(read_nwb_units("session.nwb"), "install.packages(\"hdf5r\")", fixed = TRUE)
  }
})

test_that("the shipped example and the test files are laid out as NWB lays them out", {
  skip_if_not_installed("hdf5r")
  # every attribute a scalar (column names an array of text), every text
  # UTF-8, and the file's own texts scalar datasets: the reference reader
  # takes each attribute as one value
  layout <- function(path) {
    h5 <- hdf5r::H5File$new(path, mode = "r")
    on.exit(h5$close_all())
    problems <- character()
    check <- function(obj, name) {
      for (a in hdf5r::h5attr_names(obj)) {
        at <- obj$attr_open(a)
        dims <- at$get_space()$dims
        type <- at$get_type()
        if (a == "colnames") {
          if (length(dims) != 1L) problems <<- c(problems, paste(name, a, "not a list"))
        } else if (length(dims)) {
          problems <<- c(problems, paste(name, a, "not a scalar"))
        }
        if (inherits(type, "H5T_STRING") && type$get_cset() != "H5T_CSET_UTF8") {
          problems <<- c(problems, paste(name, a, "not UTF-8"))
        }
      }
    }
    check(h5, "/")
    for (name in h5$ls(recursive = TRUE)$name) {
      obj <- h5[[name]]
      check(obj, name)
      if (inherits(obj, "H5D")) {
        type <- obj$get_type()
        if (inherits(type, "H5T_STRING") && type$get_cset() != "H5T_CSET_UTF8") {
          problems <- c(problems, paste(name, "text not UTF-8"))
        }
      }
    }
    for (name in c("identifier", "session_description", "session_start_time")) {
      if (length(h5[[name]]$get_space()$dims)) problems <- c(problems, paste(name, "not a scalar"))
    }
    problems
  }
  example <- system.file("extdata", "example_session.nwb", package = "tessaly")
  expect_identical(layout(example), character())
  expect_identical(layout(hand_file()), character())
  h5 <- hdf5r::H5File$new(example, mode = "r")
  on.exit(h5$close_all())
  expect_identical(hdf5r::h5attr(h5, "nwb_version"), "2.6.0")
  expect_identical(hdf5r::h5attr(h5[["units"]], "neurodata_type"), "Units")
})
