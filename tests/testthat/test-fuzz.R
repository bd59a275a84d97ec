# A short run of the fuzz harness (tools/fuzz.R): a few hundred malformed and
# extreme calls to the exported functions, the module's constructor and
# methods and the .Call routines, each batch in a child R process. No call may
# crash R, hang or trip a sanitizer, apart from findings recorded in
# tools/fuzz-known.tsv that wait for their fix. The harness lives outside the
# package, so the test runs from the source tree only.

# The harness loaded into an environment of its own (skips where it cannot run).
fuzz_harness <- function() {
  skip_on_cran()
  skip_if(under_valgrind(), "children of a fuzz run are not under valgrind")
  harness <- normalizePath(test_path("..", "..", "tools", "fuzz.R"), mustWork = FALSE)
  skip_if_not(file.exists(harness), "the fuzz harness is in the source tree only")
  fz <- new.env()
  sys.source(harness, envir = fz)
  fz$fuzz_dir <- dirname(harness)
  fz
}

test_that("a short fuzz run gives only refusals and results", {
  fz <- fuzz_harness()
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

# The watchdog's classification, on fake cases under a short timeout: a case
# that stops when interrupted is "long" (whatever the interrupt turns into on
# its way out) and its child goes on with the batch; a case deaf to SIGINT is
# killed and counted as a hang.
test_that("the watchdog interrupts long cases and kills only deaf ones", {
  fz <- fuzz_harness()
  fake <- data.frame(stringsAsFactors = FALSE, rbind(
    c("quick",    ".value <- 1",                                                  "result"),
    c("sleeps",   ".value <- Sys.sleep(60)",                                      "long"),
    c("loops",    ".value <- repeat NULL",                                        "long"),
    c("as-error", ".value <- tryCatch(Sys.sleep(60), interrupt = function(i) stop('stopped'))", "long"),
    # interrupts held back, as in a native step that never checks for them
    c("deaf",     ".value <- suspendInterrupts({ t <- Sys.time(); while (Sys.time() - t < 60) NULL })", "hang"),
    c("after",    ".value <- 2",                                                  "result")))
  names(fake) <- c("target", "call", "expected")
  cases <- lapply(seq_len(nrow(fake)), function(i) list(id = i, target = fake$target[i], key = "",
                                                        setup = "", call = fake$call[i], post = ""))
  out <- tempfile("fuzz")
  on.exit(unlink(out, recursive = TRUE), add = TRUE)
  res <- fz$run_fuzz(cases = cases, prelude = "", jobs = 1L, batch = 10L, timeout = 1, grace = 1,
                     lib = dirname(find.package("tessaly")), out = out, quiet = TRUE)
  expect_equal(setNames(res$outcome, res$target), setNames(fake$expected, fake$target))
  # the interrupted cases stopped within the grace time, in the child that ran them
  long <- res[res$outcome == "long", ]
  expect_match(long$message, "^interrupted after 1 s, stopped 0\\.[0-9]+ s later")
  expect_equal(res$batch_failure, c("", "", "", "", "hang", ""))
  summary <- readLines(file.path(out, "summary.txt"))
  expect_true(any(grepl("long (interrupted within 1 s)", summary, fixed = TRUE)))
  expect_true(any(grepl("Sys.sleep(60)", summary, fixed = TRUE)))   # reported with its call
})
