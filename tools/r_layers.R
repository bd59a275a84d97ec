# Draws the R layer's structure from the code: which file's functions call
# which other file's functions, the files' sizes and their longest functions;
# fails on a cycle between files.
#
#   Rscript tools/r_layers.R [R-directory]      (default: R)
#
# A file A "uses" a file B when a function defined at the top level of A
# names a function defined at the top level of B (a call, or a function
# passed by name). S3 methods and functions called only through dispatch are
# not seen, which is the one-way flow we want anyway: generics are called,
# methods are not.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "R"
files <- sort(list.files(dir, pattern = "[.]R$", full.names = TRUE))

defs <- list()
bodies <- list()
lengths <- list()
for (f in files) {
  exprs <- parse(f, keep.source = TRUE)
  for (i in seq_along(exprs)) {
    e <- exprs[[i]]
    if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
      name <- as.character(e[[2]])
      defs[[name]] <- basename(f)
      bodies[[name]] <- e[[3]]
      ref <- attr(exprs, "srcref")[[i]]
      lengths[[name]] <- ref[3] - ref[1] + 1L
    }
  }
}

names_in <- function(x) {
  if (is.name(x)) return(as.character(x))
  if (is.call(x) || is.pairlist(x) || is.expression(x) || is.list(x)) {
    return(unique(unlist(lapply(as.list(x), names_in), use.names = FALSE)))
  }
  character()
}

edges <- unique(do.call(rbind, lapply(names(bodies), function(fn) {
  used <- intersect(names_in(bodies[[fn]]), names(defs))
  to <- unique(unlist(defs[used], use.names = FALSE))
  to <- setdiff(to, defs[[fn]])
  if (!length(to)) return(NULL)
  data.frame(from = defs[[fn]], to = to, stringsAsFactors = FALSE)
})))

cat("R files, lines and longest function:\n")
for (f in files) {
  mine <- names(defs)[unlist(defs) == basename(f)]
  long <- if (length(mine)) mine[which.max(unlist(lengths[mine]))] else ""
  cat(sprintf("  %-22s %5d lines  longest: %s (%s lines)\n", basename(f),
              length(readLines(f)), long,
              if (nzchar(long)) lengths[[long]] else "-"))
}
cat("\nUses (file -> files whose functions it calls):\n")
if (!is.null(edges)) {
  for (f in unique(edges$from)) {
    cat(sprintf("  %-22s -> %s\n", f, paste(sort(edges$to[edges$from == f]), collapse = ", ")))
  }
}

# Cycles: strongly connected components of more than one file.
nodes <- basename(files)
reach <- matrix(FALSE, length(nodes), length(nodes), dimnames = list(nodes, nodes))
if (!is.null(edges)) reach[cbind(edges$from, edges$to)] <- TRUE
for (k in nodes) reach <- reach | outer(reach[, k], reach[k, ], "&")
cyclic <- nodes[diag(reach)]
long_functions <- names(lengths)[unlist(lengths) > 80]
if (length(long_functions)) {
  cat("\nFunctions over 80 lines:", paste(sprintf("%s (%s, %d)", long_functions,
      unlist(defs[long_functions]), unlist(lengths[long_functions])), collapse = "; "), "\n")
}
if (length(cyclic)) {
  cat("\nFiles on a cycle:", paste(cyclic, collapse = ", "), "\n")
  quit(status = 1)
}
cat("\nNo cycle between files.\n")
