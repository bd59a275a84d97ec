# The fuzz harness's own machinery (tools/fuzz.R). The fuzz run itself has a
# command of its own (`./run fuzz`; `./run ci` runs a short one). The harness
# lives outside the package, so these tests run from the source tree only.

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
  expect_match(long$message, "^interrupted after 1 s, stopped [0-9.]+ s later")
  expect_equal(res$batch_failure, c("", "", "", "", "hang", ""))
  summary <- readLines(file.path(out, "summary.txt"))
  expect_true(any(grepl("long (interrupted within 1 s)", summary, fixed = TRUE)))
  expect_true(any(grepl("Sys.sleep(60)", summary, fixed = TRUE)))   # reported with its call
})
