# Under valgrind (./run memcheck sets TESSALY_MEMCHECK) a long table of cases
# shrinks to a subset in which every pair of values of any two columns still
# occurs together in some row (all-pairs), so every native path still runs,
# only fewer times. `keep` drops rows first (e.g. the largest sizes, whose
# paths smaller sizes already take). Outside valgrind the table is unchanged.
memcheck_cases <- function(cases, keep = rep(TRUE, nrow(cases))) {
  if (!nzchar(Sys.getenv("TESSALY_MEMCHECK"))) return(cases)
  cases <- cases[keep, , drop = FALSE]
  vals <- lapply(cases, as.character)
  cols <- seq_along(vals)
  pair_keys <- function(r) {
    unlist(lapply(cols, function(i) lapply(cols[cols > i], function(j) {
      paste(i, vals[[i]][r], j, vals[[j]][r], sep = "\r")
    })))
  }
  row_pairs <- lapply(seq_len(nrow(cases)), pair_keys)
  if (length(cols) < 2L) row_pairs <- lapply(seq_len(nrow(cases)), function(r) vals[[1]][r])
  todo <- unique(unlist(row_pairs))
  chosen <- integer()
  while (length(todo)) {
    gain <- vapply(row_pairs, function(p) sum(p %in% todo), 1)
    best <- which.max(gain)
    chosen <- c(chosen, best)
    todo <- setdiff(todo, row_pairs[[best]])
  }
  cases[sort(chosen), , drop = FALSE]
}

# Valgrind runs R's long double sums (means, the multinomial's total) in double
# precision, so values computed under it and in a child process outside it
# (a CLI run, a future worker) differ in the last digits and resampling draws
# can differ: comparisons across that boundary only hold outside valgrind.
under_valgrind <- function() nzchar(Sys.getenv("TESSALY_MEMCHECK"))
skip_across_valgrind <- function() {
  skip_if(under_valgrind(), "values from processes inside and outside valgrind differ in long double sums")
}
