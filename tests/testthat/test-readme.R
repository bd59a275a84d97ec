# The README's R code runs as printed: its ```r blocks, in order, in a fresh
# R process with the installed package. A block that uses an optional
# package not installed here is left out.

# The ```r blocks of a markdown file, each as its lines.
r_blocks <- function(lines) {
  fence <- grepl("^```", lines)
  starts <- which(grepl("^```r\\s*$", lines))
  lapply(starts, function(s) {
    end <- which(fence & seq_along(lines) > s)[1]
    lines[seq_len(end - s - 1L) + s]
  })
}

test_that("every R block of the README runs without an error", {
  skip_on_cran()
  readme <- testthat::test_path("..", "..", "README.md")
  if (!file.exists(readme)) skip("the README is not in the installed package")
  blocks <- r_blocks(readLines(readme, warn = FALSE))
  expect_gt(length(blocks), 0L)
  # functions that need an optional package
  optional <- c(read_nwb_units = "hdf5r", autoplot = "ggplot2")
  usable <- vapply(blocks, function(b) {
    needs <- optional[vapply(names(optional), function(f) any(grepl(f, b, fixed = TRUE)), logical(1))]
    all(vapply(needs, requireNamespace, logical(1), quietly = TRUE))
  }, logical(1))
  dir <- tempfile("readme")
  dir.create(dir)
  script <- file.path(dir, "readme.R")
  writeLines(unlist(lapply(which(usable), function(i) {
    c(sprintf("cat('--- README block %d\\n')", i), blocks[[i]])
  })), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  # (in its own folder: plots go to its Rplots.pdf)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE,
                                  stderr = TRUE, env = paste0("R_LIBS=", shQuote(libs))))
  status <- attr(out, "status") %||% 0L
  expect(status == 0L, paste(c("a README block failed:", utils::tail(out, 20)), collapse = "\n"))
})
