# A short run of the fuzz harness (tools/fuzz.R): a few hundred malformed and
# extreme calls to the exported functions, the module's constructor and
# methods and the .Call routines, each batch in a child R process. No call may
# crash R, hang or trip a sanitizer, apart from findings recorded in
# tools/fuzz-known.tsv that wait for their fix. The harness lives outside the
# package, so the test runs from the source tree only.

test_that("a short fuzz run gives only refusals and results", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("TESSALY_MEMCHECK")), "children of a fuzz run are not under valgrind")
  harness <- normalizePath(test_path("..", "..", "tools", "fuzz.R"), mustWork = FALSE)
  skip_if_not(file.exists(harness), "the fuzz harness is in the source tree only")
  fz <- new.env()
  sys.source(harness, envir = fz)
  fz$fuzz_dir <- dirname(harness)
  out <- tempfile("fuzz")
  on.exit(unlink(out, recursive = TRUE), add = TRUE)
  res <- fz$run_fuzz(n = 300L, seed = as.integer(Sys.getenv("TESSALY_FUZZ_SEED", "1")),
                     jobs = 2L, batch = 60L, timeout = 20, skip_known = TRUE,
                     lib = dirname(find.package("tessaly")), out = out, quiet = TRUE)
  expect_false(anyNA(res$outcome))
  bad <- res[res$outcome %in% fz$fuzz_bad & !nzchar(fz$fuzz_known(res)), ]
  expect(nrow(bad) == 0L, paste(c("fuzz cases that crashed, hung or tripped a sanitizer:",
    sprintf("  case %d %s: %s (%s %s)", bad$id, bad$outcome, bad$target, bad$mutation,
            ifelse(nzchar(bad$fault), bad$fault, bad$message))), collapse = "\n"))
  # both sides of the harness work: bad arguments are refused, good ones answered
  expect_true(all(c("refused", "result") %in% res$outcome))
})
