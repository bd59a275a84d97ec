# Reads a valgrind log written while R ran the test suite and fails when an
# error or a definite leak has a stack frame in the package's own code.
# Reports that lie wholly inside R or other libraries are not ours to fix.
args <- commandArgs(trailingOnly = TRUE)
lines <- readLines(args[[1]], warn = FALSE)
body <- sub("^==[0-9]+== ?", "", lines)
starts <- grep("^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap|[0-9,]+ bytes in [0-9,]+ blocks are definitely lost)", body)
ours <- character()
for (s in starts) {
  end <- s
  while (end < length(body) && nzchar(body[end + 1])) end <- end + 1
  block <- body[s:end]
  if (any(grepl("tessaly\\.so|/src/(binding|record|ingest|correlation|edf|dg)/", block)))
    ours <- c(ours, paste(block, collapse = "\n"))
}
summary <- grep("ERROR SUMMARY", body, value = TRUE)
cat("valgrind:", tail(summary, 1), "\n")
if (length(ours)) {
  cat(ours, sep = "\n\n")
  stop(length(ours), " memcheck report(s) in the package's code", call. = FALSE)
}
cat("memcheck: no error or definite leak in the package's code\n")
