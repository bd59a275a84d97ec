# Fuzz harness: malformed and extreme calls to every exported function, every
# method of the module `neuron` (its constructor too) and the three .Call
# routines, each case run crash-isolated in a child R process.
#
#   Rscript tools/fuzz.R [--n=N] [--seed=S] [--jobs=J] [--batch=B]
#                        [--timeout=SECONDS] [--grace=SECONDS] [--lib=DIR] [--out=DIR] [--sanitize]
#                        [--only=REGEX]   (only the cases whose "target mutation" matches)
#                        [--skip-known]   (do not run the findings of tools/fuzz-known.tsv)
#
# Cases come from the tables of tools/fuzz-cases.R: first every single
# mutation of every argument (in a seeded order), then seeded combinations of
# two or three mutations until N cases. Children run batches of cases; each
# child reports the start and the outcome of every case to a log.
#
# The watchdog: a case still running after the timeout (20 s) is sent SIGINT,
# R's interrupt, as a user's Ctrl-C would. A case that stops within the grace
# time (1 s) is "long": a workload that is merely big, and the promise that
# every long step can be interrupted held; the child goes on with its batch.
# A child that does not answer within the grace time is killed: a "hang".
# A child that dies (signal, abort, sanitizer report) or hangs has the case
# it was running run again alone, in a fresh child, to tell its own fault
# from one left behind by earlier cases; the rest of the batch goes on in
# another child.
#
# Outcomes: refused (an R error), result, warning (a result with a warning),
# long (interrupted within the grace time), crash (signal or abort), hang
# (no answer to the interrupt), sanitizer (an AddressSanitizer or
# UndefinedBehaviorSanitizer report), setup-error (the harness's own fixture
# failed: a fault of the harness or of a function the fixture uses). Crashes,
# hangs, sanitizer reports and setup errors fail the run. Written to OUT:
# results.tsv (one row per case), summary.txt (long cases listed with their
# call) and failures.R (each failing and long case as runnable R code).
#
# Children get at most `TESSALY_FUZZ_MEM_MB` (default 3000) MB of address space
# (ulimit -v), so that a request for gigabytes fails fast instead of taking the
# machine's memory; under the sanitizers ASan's own limits do this instead.

fuzz_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "tools"
})

`%||%` <- function(a, b) if (is.null(a)) b else a

# --- Child ------------------------------------------------------------------------
fuzz_child <- function(job_file, log_file) {
  job <- readRDS(job_file)
  .libPaths(c(job$lib, .libPaths()))
  con <- file(log_file, "a")
  say <- function(...) { writeLines(paste(..., sep = "\t"), con); flush(con) }
  oneline <- function(x) substr(gsub("[\t\r\n]+", " ", paste(x, collapse = " ")), 1, 300)
  say("P", Sys.getpid())
  eval(parse(text = job$prelude), globalenv())
  for (cs in job$cases) {
    ended <- FALSE
    t0 <- proc.time()[["elapsed"]]
    # The watchdog interrupts a case that runs too long (SIGINT, as Ctrl-C
    # would): the case ends as "interrupted" with the time it took to stop,
    # and the batch goes on. The handler covers the whole case, so an
    # interrupt that comes late (while the case is being closed) cannot end
    # the child.
    tryCatch({
      say("S", cs$id, format(as.numeric(Sys.time()), nsmall = 3))
      cat(sprintf("\n@@case %d\n", cs$id), file = stderr())
      env <- new.env(parent = globalenv())
      setup <- tryCatch({ eval(parse(text = cs$setup), env); NULL },
                        error = function(e) conditionMessage(e))
      warned <- NULL
      if (!is.null(setup)) {
        # a receiver made by new(neuron) without arguments is refused when it is
        # made: the malformed input never reaches the method
        outcome <- if (grepl("^no valid constructor available", setup)) "refused" else "setup-error"
        msg <- setup
      } else {
        msg <- ""
        outcome <- tryCatch(withCallingHandlers({
          eval(parse(text = cs$call), env)
          "result"
        }, warning = function(w) {
          warned <<- c(warned, conditionMessage(w))
          invokeRestart("muffleWarning")
        }), error = function(e) { msg <<- conditionMessage(e); "refused" })
        if (outcome == "result" && length(warned)) { outcome <- "warning"; msg <- warned[1] }
        if (nzchar(cs$post)) try(suppressWarnings(eval(parse(text = cs$post), env)), silent = TRUE)
      }
      rm(env); invisible(gc())
      say("E", cs$id, outcome, format(proc.time()[["elapsed"]] - t0, digits = 3), oneline(msg))
      ended <- TRUE
    }, interrupt = function(i) {
      # the message holds the moment the interrupt was caught
      if (!ended) say("E", cs$id, "interrupted", format(proc.time()[["elapsed"]] - t0, digits = 3),
                      format(as.numeric(Sys.time()), nsmall = 3))
    })
  }
  say("D")
  close(con)
}

# --- Cases ------------------------------------------------------------------------
# A case is the source text of its setup, its call and what runs after it.
fuzz_case_code <- function(target, muts) {
  args <- target$args
  if (!is.null(target$self)) args <- c(list(.self = list(code = target$self, kind = "neuron")), args)
  code <- vapply(names(args), function(a) muts[[a]] %||% args[[a]]$code, "")
  extra <- muts[[".extra"]]
  self <- NULL
  if (!is.null(target$self)) { self <- code[[".self"]]; code <- code[names(code) != ".self"] }
  code <- code[code != "<omit>"]
  if (length(muts[[".all"]])) code <- code[startsWith(names(code), ".")]
  shown <- if (target$positional) unname(code) else
    ifelse(startsWith(names(code), "."), code, paste(names(code), "=", code))
  if (!is.null(extra)) shown <- c(shown, extra)
  arglist <- paste(shown, collapse = ", ")
  if (!is.null(self)) {
    setup <- if (self == "<omit>") "n <- fz_loaded()" else paste("n <-", self)
    call <- sprintf(".value <- n$%s(%s)", target$call, arglist)
  } else {
    setup <- target$setup
    call <- sprintf(".value <- %s(%s)", target$call, arglist)
  }
  list(setup = setup, call = call, post = target$post,
       key = paste(sprintf("%s=%s", names(muts), unlist(muts)), collapse = "; "))
}

# The mutations that apply to an argument of the given kind.
fuzz_applicable <- function(mutations, kind) {
  if (kind == "fixed") return(character())
  ok <- vapply(strsplit(mutations$kinds, " "), function(k) any(k %in% c("any", kind)), NA)
  mutations$code[ok]
}

fuzz_mutable_args <- function(target) {
  args <- target$args
  if (!is.null(target$self)) args <- c(list(.self = list(kind = "neuron")), args)
  kinds <- vapply(args, `[[`, "", "kind")
  kinds[!names(kinds) %in% c(".name", ".class")]
}

fuzz_generate <- function(n, seed, targets, mutations) {
  set.seed(seed)
  singles <- list()
  for (tg in targets) {
    kinds <- fuzz_mutable_args(tg)
    for (a in names(kinds)) for (code in fuzz_applicable(mutations, kinds[[a]])) {
      if (a == ".self" && code == "<omit>") next
      singles[[length(singles) + 1L]] <- list(target = tg, muts = setNames(list(code), a))
    }
    singles[[length(singles) + 1L]] <- list(target = tg, muts = list(.all = "<omit>"))
    singles[[length(singles) + 1L]] <- list(target = tg, muts = list(.extra = "1"))
  }
  singles <- singles[sample(length(singles))]
  cases <- if (n <= length(singles)) singles[seq_len(n)] else singles
  weights <- vapply(targets, function(tg) length(fuzz_mutable_args(tg)), 1)
  while (length(cases) < n) {
    tg <- targets[[sample(length(targets), 1, prob = pmax(weights, 0.5))]]
    kinds <- fuzz_mutable_args(tg)
    if (length(kinds) < 2L) next
    pick <- sample(names(kinds), min(length(kinds), sample(2:3, 1)))
    muts <- lapply(pick, function(a) { m <- fuzz_applicable(mutations, kinds[[a]]); m[sample(length(m), 1)] })
    cases[[length(cases) + 1L]] <- list(target = tg, muts = setNames(muts, pick))
  }
  out <- lapply(seq_along(cases), function(i) {
    cc <- fuzz_case_code(cases[[i]]$target, cases[[i]]$muts)
    c(list(id = i, target = cases[[i]]$target$name), cc)
  })
  out
}

# --- Parent -----------------------------------------------------------------------
fuzz_sanitizer_env <- function() {
  asan <- system2("gcc", "-print-file-name=libasan.so", stdout = TRUE)
  c(LD_PRELOAD = asan,
    ASAN_OPTIONS = paste0("detect_leaks=0:allocator_may_return_null=1:hard_rss_limit_mb=",
                          Sys.getenv("TESSALY_FUZZ_MEM_MB", "3000"), ":abort_on_error=1"),
    UBSAN_OPTIONS = "halt_on_error=1:print_stacktrace=1")
}

fuzz_start <- function(cases, dir, lib, prelude, env, sanitize, single) {
  stem <- file.path(dir, sprintf("child-%05d", cases[[1]]$id))
  stem <- paste0(stem, if (single) "-alone" else "")
  job <- list(lib = lib, prelude = prelude, cases = cases)
  saveRDS(job, paste0(stem, ".rds"))
  unlink(paste0(stem, c(".log", ".err", ".rc")))
  envs <- if (length(env)) paste(sprintf("%s=%s", names(env), shQuote(env)), collapse = " ") else ""
  limit <- if (sanitize) "" else sprintf("ulimit -v %d 2>/dev/null; ",
                                          as.integer(Sys.getenv("TESSALY_FUZZ_MEM_MB", "3000")) * 1024L)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("(%sexec env %s %s --vanilla %s --child %s %s) >/dev/null 2>%s; echo $? > %s",
                 limit, envs, shQuote(rscript), shQuote(file.path(fuzz_dir, "fuzz.R")),
                 shQuote(paste0(stem, ".rds")), shQuote(paste0(stem, ".log")),
                 shQuote(paste0(stem, ".err")), shQuote(paste0(stem, ".rc")))
  system(paste("sh -c", shQuote(cmd), "2>/dev/null"), wait = FALSE)
  list(cases = cases, stem = stem, single = single, killed = FALSE, t0 = Sys.time(),
       sigint = numeric())
}

fuzz_read_log <- function(stem) {
  f <- paste0(stem, ".log")
  lines <- if (file.exists(f)) readLines(f, warn = FALSE) else character()
  parts <- strsplit(lines, "\t", fixed = TRUE)
  pick <- function(tag) Filter(function(p) length(p) && p[1] == tag, parts)
  pid <- pick("P")
  list(pid = if (length(pid)) as.integer(pid[[1]][2]) else NA_integer_,
       started = vapply(pick("S"), function(p) as.integer(p[2]), 1L),
       start_time = vapply(pick("S"), function(p) as.numeric(p[3]), 1),
       ended = lapply(pick("E"), function(p) {
         list(id = as.integer(p[2]), outcome = p[3], elapsed = as.numeric(p[4]),
              message = if (length(p) >= 5) p[5] else "")
       }))
}

# The child's stderr, cut into one piece per case.
fuzz_stderr_by_case <- function(stem) {
  f <- paste0(stem, ".err")
  lines <- if (file.exists(f)) readLines(f, warn = FALSE) else character()
  marks <- grep("^@@case [0-9]+$", lines)
  out <- list()
  for (j in seq_along(marks)) {
    id <- sub("^@@case ", "", lines[marks[j]])
    end <- if (j < length(marks)) marks[j + 1] - 1 else length(lines)
    out[[id]] <- if (end > marks[j]) lines[(marks[j] + 1):end] else character()
  }
  out
}

fuzz_sanitizer_text <- function(err) {
  hit <- grep("ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer", err, value = TRUE)
  if (length(hit)) hit[1] else NULL
}

# The first frame of a sanitizer stack trace in the package's code, or the
# abort message of a crash.
fuzz_fault_frame <- function(err) {
  frames <- grep("^ *#[0-9]+ 0x[0-9a-f]+ in ", err, value = TRUE)
  ours <- grep("(binding|record|ingest|correlation|edf|dg)/[A-Za-z_]+\\.(cpp|h):[0-9]+|init\\.cpp:[0-9]+", frames, value = TRUE)
  if (length(ours)) return(sub("^ *#[0-9]+ 0x[0-9a-f]+ in ", "", ours[1]))
  why <- grep("terminate called|caught segfault|^address|^cause|Sanitizer|runtime error", err, value = TRUE)
  if (length(why)) paste(utils::head(why, 2), collapse = " | ") else ""
}

# `cases` (a list of cases with id, target, key, setup, call and post, as
# fuzz_generate() makes them) and `prelude` replace the generated ones: the
# harness's own test runs fake cases through it.
run_fuzz <- function(n = 300L, seed = 1L, jobs = 2L, batch = 50L, timeout = 20, grace = 1,
                     lib = file.path(getwd(), ".lib"), out = file.path(getwd(), ".build", "fuzz"),
                     sanitize = FALSE, quiet = FALSE, skip_known = FALSE, only = NULL,
                     cases = NULL, prelude = NULL) {
  source(file.path(fuzz_dir, "fuzz-cases.R"), local = TRUE)
  if (!is.null(prelude)) fuzz_prelude <- prelude
  # under a preloaded ASan runtime (the sanitizer test run) children are sanitized too
  sanitize <- sanitize || grepl("libasan", Sys.getenv("LD_PRELOAD"))
  lib <- normalizePath(lib, mustWork = TRUE)
  unlink(out, recursive = TRUE); dir.create(out, recursive = TRUE)
  work <- file.path(out, "children"); dir.create(work)
  env <- c(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = ":"),
           R_LIBS_USER = Sys.getenv("R_LIBS_USER"),
           if (sanitize) fuzz_sanitizer_env())
  env <- env[nzchar(env) | names(env) == "R_LIBS_USER"]
  t_start <- Sys.time()
  if (is.null(cases)) cases <- fuzz_generate(n, seed, fuzz_targets, fuzz_mutations)
  if (!is.null(only)) {
    # a subset of the same cases (same ids), e.g. to re-run findings
    cases <- Filter(function(cc) grepl(only, paste(cc$target, cc$key), perl = TRUE), cases)
    if (!length(cases)) stop("no case matches --only=", only)
  }
  by_id <- setNames(cases, vapply(cases, function(cc) as.character(cc$id), ""))
  res <- data.frame(id = vapply(cases, `[[`, 1L, "id"),
                    target = vapply(cases, `[[`, "", "target"),
                    mutation = vapply(cases, `[[`, "", "key"),
                    outcome = NA_character_, elapsed = NA_real_, batch_failure = "",
                    message = "", fault = "", stringsAsFactors = FALSE)
  row <- function(id) match(id, res$id)
  if (skip_known) {
    # documented findings are not run again (a known long case costs 20 s)
    known <- nzchar(fuzz_known(res))
    res$outcome[known] <- "skipped-known"
    cases <- cases[!known]
  }
  queue <- lapply(split(cases, ceiling(seq_along(cases) / batch)), function(b) list(cases = b, single = FALSE))
  running <- list()
  children <- 0L
  shown <- Sys.time()
  while (length(queue) || length(running)) {
    while (length(running) < jobs && length(queue)) {
      q <- queue[[1]]; queue <- queue[-1]
      running[[length(running) + 1L]] <- fuzz_start(q$cases, work, lib, fuzz_prelude, env, sanitize, q$single)
      children <- children + 1L
    }
    Sys.sleep(0.2)
    keep <- rep(TRUE, length(running))
    for (w in seq_along(running)) {
      ch <- running[[w]]
      log <- fuzz_read_log(ch$stem)
      rc_file <- paste0(ch$stem, ".rc")
      ended_ids <- vapply(log$ended, `[[`, 1L, "id")
      open <- setdiff(log$started, ended_ids)
      if (!file.exists(rc_file) || !length(readLines(rc_file, warn = FALSE))) {
        if (length(open) && !ch$killed && !is.na(log$pid)) {
          now <- as.numeric(Sys.time())
          id <- as.character(open[1])
          sent <- ch$sigint[id]
          if (is.na(sent)) {
            # the watchdog: past the timeout the case is interrupted (SIGINT)
            if (now - log$start_time[match(open[1], log$started)] > timeout) {
              tools::pskill(log$pid, tools::SIGINT)
              running[[w]]$sigint[id] <- now
            }
          } else if (now - sent > grace) {
            # no answer to the interrupt: the child is deaf, a hang
            tools::pskill(log$pid, tools::SIGKILL)
            running[[w]]$killed <- TRUE
          }
        }
        next
      }
      keep[w] <- FALSE
      rc <- as.integer(readLines(rc_file, warn = FALSE)[1])
      errs <- fuzz_stderr_by_case(ch$stem)
      for (e in log$ended) {
        i <- row(e$id)
        res$outcome[i] <- e$outcome; res$elapsed[i] <- e$elapsed; res$message[i] <- e$message
        sent <- ch$sigint[as.character(e$id)]
        if (!is.na(sent)) {
          # interrupted by the watchdog: "long" if it stopped within the grace
          # time (whatever the interrupt became on its way out), else a hang
          stopped <- log$start_time[match(e$id, log$started)] + e$elapsed - sent
          res$outcome[i] <- if (stopped <= grace) "long" else "hang"
          res$message[i] <- sprintf("interrupted after %g s, stopped %.2f s later (%s)",
                                    timeout, max(stopped, 0), e$outcome)
        } else if (e$outcome == "interrupted") {
          # an interrupt meant for the case before it (a race at its end):
          # run this case again alone
          res$outcome[i] <- NA
          queue <- c(list(list(cases = by_id[as.character(e$id)], single = TRUE)), queue)
          next
        }
        san <- fuzz_sanitizer_text(errs[[as.character(e$id)]])
        if (!is.null(san)) {
          res$outcome[i] <- "sanitizer"; res$message[i] <- san
          res$fault[i] <- fuzz_fault_frame(errs[[as.character(e$id)]])
        }
      }
      if (length(open)) {
        culprit <- open[1]
        i <- row(culprit)
        err <- errs[[as.character(culprit)]] %||% character()
        kind <- if (isTRUE(ch$killed)) "hang" else if (!is.null(fuzz_sanitizer_text(err))) "sanitizer" else "crash"
        if (ch$single) {
          res$outcome[i] <- kind
          res$elapsed[i] <- if (kind == "hang") timeout + grace else as.numeric(Sys.time()) - log$start_time[match(culprit, log$started)]
          res$message[i] <- if (kind == "hang") sprintf("no answer within %g s to SIGINT sent after %g s", grace, timeout) else
            sprintf("child exited with status %d", rc)
          if (kind == "sanitizer") res$message[i] <- fuzz_sanitizer_text(err)
          res$fault[i] <- fuzz_fault_frame(err)
        } else {
          res$batch_failure[i] <- kind
          queue <- c(list(list(cases = by_id[as.character(culprit)], single = TRUE)), queue)
        }
        rest <- Filter(function(cc) !cc$id %in% c(log$started), ch$cases)
        if (length(rest)) queue <- c(queue, list(list(cases = rest, single = FALSE)))
      } else if (length(ended_ids) < length(ch$cases)) {
        # the child died outside any case (its fixtures failed to load)
        tail_err <- utils::tail(readLines(paste0(ch$stem, ".err"), warn = FALSE), 3)
        for (cc in Filter(function(cc) !cc$id %in% ended_ids, ch$cases)) {
          i <- row(cc$id); res$outcome[i] <- "setup-error"
          res$message[i] <- paste(c(sprintf("child exited with status %d:", rc), tail_err), collapse = " ")
        }
      }
    }
    running <- running[keep]
    done <- sum(!is.na(res$outcome))
    if (!quiet && (done == nrow(res) || as.numeric(difftime(Sys.time(), shown, units = "secs")) > 30)) {
      cat(sprintf("[fuzz] %d/%d cases done, %d children so far, %.0f s\n", done, nrow(res), children,
                  as.numeric(difftime(Sys.time(), t_start, units = "secs"))), file = stderr())
      shown <- Sys.time()
    }
  }
  wall <- as.numeric(difftime(Sys.time(), t_start, units = "secs"))
  fuzz_write(res, by_id, out, wall, seed, sanitize, quiet, timeout, grace, fuzz_prelude)
  invisible(res)
}

fuzz_bad <- c("crash", "hang", "sanitizer", "setup-error")

# Documented and accepted findings (tools/fuzz-known.tsv: a regular
# expression for the target and one for the mutation, the outcome seen and
# why it is accepted). Returns, for each case, the finding it matches or "";
# a case that has run matches only with the outcome recorded (a known long
# workload that hangs is a new finding).
fuzz_known <- function(res, file = file.path(fuzz_dir, "fuzz-known.tsv")) {
  known <- if (file.exists(file)) utils::read.delim(file, stringsAsFactors = FALSE, quote = "") else NULL
  out <- rep("", nrow(res))
  ran <- !is.na(res$outcome)
  for (k in seq_len(NROW(known))) {
    hit <- out == "" & (!ran | res$outcome == known$outcome[k]) &
      grepl(known$target[k], res$target, perl = TRUE) & grepl(known$mutation[k], res$mutation, perl = TRUE)
    out[hit] <- known$finding[k]
  }
  out
}

fuzz_outcome_labels <- c(refused = "refused", result = "result", warning = "warning",
  long = "long (interrupted within 1 s)", crash = "crash", hang = "hang", sanitizer = "sanitizer",
  `setup-error` = "setup-error", `skipped-known` = "skipped-known")

fuzz_write <- function(res, by_id, out, wall, seed, sanitize, quiet, timeout = 20, grace = 1,
                       prelude = "") {
  utils::write.table(res, file.path(out, "results.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)
  labels <- fuzz_outcome_labels
  labels[["long"]] <- sprintf("long (interrupted within %g s)", grace)
  counts <- table(factor(res$outcome, levels = names(labels), labels = labels))
  by_target <- table(res$target, factor(res$outcome, levels = names(labels)))
  old <- options(width = 200); on.exit(options(old))
  by_lines <- utils::capture.output(print(by_target))
  slow <- res[!is.na(res$elapsed) & res$elapsed > 5 & !res$outcome %in% c("hang", "long"), ]
  call_of <- function(ids) vapply(as.character(ids), function(id) by_id[[id]]$call, "")
  long <- res[res$outcome %in% "long", ]
  long_known <- fuzz_known(long)
  lines <- c(sprintf("fuzz: %d cases, seed %d%s, %.0f s wall, watchdog %g s (SIGINT, then %g s to stop)",
                     nrow(res), seed, if (sanitize) ", ASan+UBSan build" else "", wall, timeout, grace),
             "", "outcomes:", utils::capture.output(print(cbind(cases = counts))),
             "", "by target:", by_lines,
             "", sprintf("cases slower than 5 s (not interrupted): %d", nrow(slow)),
             if (nrow(slow)) sprintf("  %5d %-28s %6.1f s  %s", slow$id, slow$target, slow$elapsed, slow$mutation),
             "", sprintf("%s: %d", labels[["long"]], nrow(long)),
             if (nrow(long)) sprintf("  %5d %-28s %s  [%s]%s\n        %s", long$id, long$target, long$mutation,
                                     long$message, ifelse(nzchar(long_known), "  (known)", "  (NEW: not in tools/fuzz-known.tsv)"),
                                     call_of(long$id)),
             "", sprintf("failing cases (%s): %d", paste(fuzz_bad, collapse = ", "),
                         sum(res$outcome %in% fuzz_bad)))
  bad <- res[res$outcome %in% fuzz_bad, ]
  known <- fuzz_known(bad)
  if (nrow(bad)) lines <- c(lines, sprintf("  %5d %-10s %-28s %s  [%s]%s", bad$id, bad$outcome, bad$target, bad$mutation,
                                            ifelse(nzchar(bad$fault), bad$fault, bad$message),
                                            ifelse(nzchar(known), "  (known)", "")))
  batch_only <- res[nzchar(res$batch_failure) & !res$outcome %in% fuzz_bad, ]
  if (nrow(batch_only)) lines <- c(lines, "", "failed in a batch but not alone (state left by earlier cases):",
                                   sprintf("  %5d %-10s %-28s %s", batch_only$id, batch_only$batch_failure,
                                           batch_only$target, batch_only$mutation))
  writeLines(lines, file.path(out, "summary.txt"))
  repro <- c("# Failing and long fuzz cases as R code. Run the fixture block first, then any case.",
             "# Each case is independent; run it in a fresh R session to see its outcome.",
             "", "## fixtures", trimws(prelude), "")
  show <- rbind(bad, long)
  for (k in seq_len(nrow(show))) {
    cc <- by_id[[as.character(show$id[k])]]
    repro <- c(repro, sprintf("## case %d: %s, %s (%s)", show$id[k], show$outcome[k], cc$target, cc$key),
               if (nzchar(show$fault[k])) paste("## at:", show$fault[k]),
               if (nzchar(show$message[k])) paste("##", show$message[k]),
               "local({", paste0("  ", c(cc$setup[nzchar(cc$setup)], cc$call, cc$post[nzchar(cc$post)])), "})", "")
  }
  writeLines(repro, file.path(out, "failures.R"))
  if (!quiet) writeLines(setdiff(lines, c("by target:", by_lines)))
  if (!quiet) cat(sprintf("[fuzz] summary, results and repros in %s\n", out))
}

# --- Command line ---------------------------------------------------------------
if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) && args[1] == "--child") {
    fuzz_child(args[2], args[3])
  } else {
    opt <- function(name, default) {
      hit <- grep(sprintf("^--%s(=|$)", name), args, value = TRUE)
      if (!length(hit)) return(default)
      v <- sub(sprintf("^--%s=?", name), "", hit[1])
      if (!nzchar(v)) TRUE else v
    }
    res <- run_fuzz(n = as.integer(opt("n", 300)), seed = as.integer(opt("seed", 1)),
                    jobs = as.integer(opt("jobs", 2)), batch = as.integer(opt("batch", 50)),
                    timeout = as.numeric(opt("timeout", 20)), grace = as.numeric(opt("grace", 1)),
                    lib = opt("lib", file.path(getwd(), ".lib")),
                    out = opt("out", file.path(getwd(), ".build", "fuzz")),
                    sanitize = isTRUE(opt("sanitize", FALSE)), only = opt("only", NULL),
                    skip_known = isTRUE(opt("skip-known", FALSE)))
    if (any(res$outcome %in% fuzz_bad)) quit(status = 1)
  }
}
