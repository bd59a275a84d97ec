# The help page of the result columns lists every column and flag, so that
# a column added to the results cannot go undocumented.

# The text of the help page `name`: from the installed help, or from the
# source tree's man/ when the package was installed without its help.
help_page_text <- function(name) {
  db <- tryCatch(tools::Rd_db("tessaly"), error = function(e) list())
  rd <- db[[paste0(name, ".Rd")]]
  if (is.null(rd)) {
    path <- testthat::test_path("..", "..", "man", paste0(name, ".Rd"))
    if (!file.exists(path)) testthat::skip("the help pages are neither installed nor in the source tree")
    rd <- tools::parse_Rd(path)
  }
  paste(as.character(rd), collapse = "")
}

test_that("every column of a result row and of a batch, flags included, is on the columns page", {
  text <- help_page_text("tessaly_columns")
  spikes <- cbind(neuron = "a", small_spikes(tau = 30, trials = 20L))
  batch <- analyse_neurons(spikes, t_per_bin = 5, control = tessaly_control(n_sims = 3, n_boot = 10))
  cols <- names(batch)
  expect_true(any(startsWith(cols, "flag_")))
  expect_true("warnings" %in% cols)
  documented <- vapply(cols, function(col) grepl(sprintf("\\code{%s}", col), text, fixed = TRUE),
                       logical(1))
  expect_identical(names(documented)[!documented], character())
  # each flag's entry names its threshold or what it answers to: the flag
  # vocabulary has a line for every flag column
  flags <- sub("^flag_", "", grep("^flag_", cols, value = TRUE))
  expect_identical(setdiff(flags, names(tessaly:::flag_text)), character())
})

test_that("the thresholds the columns page gives are the settings' defaults", {
  text <- help_page_text("tessaly_columns")
  m <- regmatches(text, gregexpr("\\\\code\\{[a-z_]+\\}\\s*\\[[0-9.e+-]+\\]", text))[[1]]
  expect_gt(length(m), 10L)
  name <- sub("^\\\\code\\{([a-z_]+)\\}.*$", "\\1", m)
  given <- as.numeric(sub("^.*\\[([0-9.e+-]+)\\]$", "\\1", m))
  defaults <- formals(tessaly_control)
  expect_true(all(name %in% names(defaults)), info = paste(setdiff(name, names(defaults)), collapse = ", "))
  expect_identical(given, vapply(name, function(n) as.numeric(eval(defaults[[n]])), numeric(1),
                                 USE.NAMES = FALSE))
})
