# Reads the valgrind logs written while R ran the test suite (one log per test
# file) and fails when an error or a definite leak has a stack frame in the
# package's own code. Reports that lie wholly inside R or other libraries are
# not ours to fix.
logs <- commandArgs(trailingOnly = TRUE)
ours <- character()
summaries <- character()
for (log in logs) {
  lines <- readLines(log, warn = FALSE)
  body <- sub("^==[0-9]+== ?", "", lines)
  starts <- grep("^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap|[0-9,]+ bytes in [0-9,]+ blocks are definitely lost)", body)
  for (s in starts) {
    end <- s
    while (end < length(body) && nzchar(body[end + 1])) end <- end + 1
    block <- body[s:end]
    if (any(grepl("tessaly\\.so|/src/(binding|record|ingest|correlation|edf|dg)/", block)))
      ours <- c(ours, paste(c(sprintf("[%s]", basename(log)), block), collapse = "\n"))
  }
  summary <- grep("ERROR SUMMARY", body, value = TRUE)
  summaries <- c(summaries, sprintf("%-40s %s", basename(log), if (length(summary)) tail(summary, 1) else "(no summary: valgrind did not finish)"))
}
cat("valgrind:", summaries, sep = "\n")
if (length(ours)) {
  cat(ours, sep = "\n\n")
  stop(length(ours), " memcheck report(s) in the package's code", call. = FALSE)
}
if (any(grepl("no summary", summaries))) stop("a valgrind log has no summary", call. = FALSE)
cat("memcheck: no error or definite leak in the package's code\n")
