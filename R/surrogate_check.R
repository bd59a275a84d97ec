# Surrogates of a model and their analysis: surrogate_check() simulates
# dichotomized Gaussian surrogates of a neuron's model and applies an
# analysis to each; with `match` it calibrates a biased estimate over a
# grid of model timescales.
#
# Interface (all lags and timescales in bins):
#
#   surrogate_check(model, n_bins, n_trials, analyse, n_sims = 200L,
#                   seed = NULL, match = FALSE, grid = NULL, level = 0.9,
#                   observed = model$tau, fit = NULL, stop = NULL, block = 10L)
#     model = list(p, A, tau): acov[k] = A * exp(-k / tau), k >= 1, or the
#     sum of two such terms (A and tau of length 2). Applies
#     analyse(counts) (a timescale in bins, or a vector of figures whose
#     first is the timescale) to n_sims surrogates of the model. Returns a list: the estimates (NA where analyse failed), their
#     quantiles, the failure count, and with match = TRUE the calibrated
#     timescale and interval read off a grid of model timescales (the
#     argument `observed`, the neuron's own estimate, defaults to
#     model$tau). `fit` finishes a block of analysed surrogates in one call;
#     `stop` ends the check early (a sequential test).

#' Check a timescale estimate on surrogates of the neuron's own model
#'
#' Simulates surrogate neurons from a dichotomized Gaussian model with the
#' neuron's firing probability and an exponential autocovariance, with the
#' neuron's own trial length and number of trials, applies the same analysis
#' to each, and returns the distribution of the estimates: what the analysis
#' gives on data whose timescale is known.
#'
#' With `match = TRUE` it also calibrates the estimate: for each model
#' timescale on a grid around `observed`, the surrogates' median estimate and
#' quantiles are found (the same random draws at every grid point, so the
#' curves are smooth); the calibrated timescale is the model timescale whose
#' median estimate equals `observed` (interpolated on a log scale), and the
#' interval holds the model timescales whose central `level` range of
#' estimates contains `observed`. Grid points keep `p` and `A`.
#'
#' An analysis that fails (an error, or a result that is not one finite
#' number) gives NA for its surrogate and is counted; it does not stop the
#' check. Warnings of the analysis are counted and muffled. An analysis may
#' also return several figures (a named numeric vector, the timescale
#' first): all are kept, one row per surrogate, in `values`, e.g. a
#' discrepancy of the fitted model for a goodness-of-fit test.
#'
#' @param model A list with `p` (firing probability per bin), `A` (the
#'   autocovariance of the 0/1 bins at lag 0+, so that lag k has
#'   `A * exp(-k / tau)`) and `tau` (the timescale in bins); `A` and `tau`
#'   may hold two values each for a sum of two exponentials.
#' @param n_bins,n_trials Bins per trial and trials of the neuron.
#' @param analyse A function of one integer matrix (bins x trials of 0/1)
#'   returning a timescale estimate in bins.
#' @param n_sims Surrogates per model.
#' @param seed NULL to draw a seed from R's random stream, or a whole number;
#'   R's stream is left as it was in either case except for that one draw.
#' @param match Also calibrate the estimate on a grid of model timescales.
#' @param grid Model timescales (in bins) for `match`; by default `observed`
#'   times 2^(-2, -1.5, ..., 2).
#' @param level Central probability of the quantile range and interval.
#' @param observed The neuron's own estimate, in bins, for `match`.
#' @param fit NULL, or a function that finishes the analysis of several
#'   surrogates at once: given a matrix whose rows are what `analyse`
#'   returned for them (numeric vectors of one length), it returns a
#'   matrix of their figures, one row each (the timescale first). Fitting
#'   a block of surrogates in one vectorised call spares the setup of each
#'   fit. Should the call fail or warn, each row is fitted alone.
#' @param stop NULL, or a function of the figures of the surrogates analysed
#'   so far (the vector of estimates, or the matrix of figures for an
#'   analysis that returns several), in the order drawn: TRUE stops the
#'   check at that surrogate, and the result holds only the surrogates up to
#'   it. It is asked of every number of surrogates in turn, so a sequential
#'   test stops exactly where its rule says. Not with `match`. A FALSE
#'   with a numeric attribute "block" (and the function itself, with one,
#'   for the first look) asks for that many surrogates before the next
#'   look, at most `block`.
#' @param block Surrogates drawn and analysed between two looks at `stop`
#'   (and fitted together by `fit`), at most; the result does not depend on
#'   it.
#' @return A list with `estimates` (one per surrogate drawn, NA where the
#'   analysis failed; fewer than `n_sims` when `stop` stopped the check), `values` (NULL, or a matrix of the figures of an analysis
#'   that returns several, one row per surrogate), `quantiles` (named `lower`, `median`, `upper`: the estimates'
#'   quantiles at `(1 - level) / 2`, 0.5 and `(1 + level) / 2`), `n_failed`,
#'   `failures` (distinct error messages), `n_warned`, `level`, `seed`,
#'   `model`, `n_bins`, `n_trials`, `embedding` (see [simulate_dg_counts()]),
#'   `unreachable_lags` (lags whose covariance the model cannot give),
#'   `notes` (messages about the model, character(0) when none), and `match`:
#'   NULL, or a list with `observed`, `tau` (the calibrated timescale),
#'   `lower` and `upper` (the interval; NA where the grid does not reach it)
#'   and `grid` (a data frame with one row per grid timescale: `tau`,
#'   `median`, `lower`, `upper`, `n_failed`).
#' @examples
#' \donttest{
#' # A fast analysis: tau from the ratio of the lag-1 and lag-2
#' # autocovariances of the pooled bins.
#' ratio_tau <- function(x) {
#'   n <- nrow(x)
#'   x <- x - mean(x)
#'   c1 <- sum(x[-1, ] * x[-n, ]) / (n - 1)
#'   c2 <- sum(x[-(1:2), ] * x[-((n - 1):n), ]) / (n - 2)
#'   1 / log(c1 / c2)
#' }
#' model <- list(p = 0.1, A = 0.03, tau = 10)
#' chk <- surrogate_check(model, n_bins = 500, n_trials = 20, ratio_tau,
#'                        n_sims = 50, seed = 1)
#' chk$quantiles
#' }
#' @export
surrogate_check <- function(model, n_bins, n_trials, analyse, n_sims = 200L,
                            seed = NULL, match = FALSE, grid = NULL,
                            level = 0.9, observed = model$tau, fit = NULL,
                            stop = NULL, block = 10L) {
  call <- sys.call()
  model <- check_dg_model(model, call)
  n_bins <- check_count(n_bins, "n_bins", lower = 1, call = call)
  n_trials <- check_count(n_trials, "n_trials", lower = 1, call = call)
  if (!is.function(analyse)) {
    abort_arg("analyse", sprintf("must be a function of a count matrix, not %s",
                                 describe_value(analyse)), call)
  }
  n_sims <- check_count(n_sims, "n_sims", lower = 1, call = call)
  check_memory(max(as.numeric(n_sims) * 8 * 2, dg_draw_bytes(n_bins, n_trials)),
               sprintf("A surrogate check of %s surrogates of %s trials of %s bins", format(n_sims),
                       format(n_trials), format(n_bins)),
               "are n_sims, n_trials and n_bins meant to be this large?", call = call)
  match <- check_flag(match, "match", call = call)
  level <- check_level(level, call = call)
  for (arg in c("fit", "stop")) {
    f <- get(arg)
    if (!is.null(f) && !is.function(f)) {
      abort_arg(arg, sprintf("must be NULL or a function, not %s", describe_value(f)), call)
    }
  }
  if (match && !is.null(stop)) {
    abort_arg("stop", "cannot be used with `match = TRUE`: the calibration needs every surrogate", call)
  }
  block <- check_count(block, "block", lower = 1, call = call)
  if (match) {
    observed <- check_number(observed, "observed", lower = 0, lower_open = TRUE,
                             call = call)
    if (is.null(grid)) grid <- observed * 2^seq(-2, 2, by = 0.5)
    if (!is.numeric(grid) || length(grid) < 2L || anyNA(grid) ||
        any(!is.finite(grid) | grid <= 0)) {
      abort_arg("grid", "must be at least two positive finite timescales (in bins)", call)
    }
    grid <- sort(unique(as.double(grid)))
  }
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
  } else {
    seed <- check_seed(seed, call = call)
  }
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)

  run <- function(m) surrogate_run(m, n_bins, n_trials, analyse, n_sims, seed, probs,
                                   fit = fit, stop = stop, block = block)
  main <- run(model)
  out <- c(list(estimates = main$estimates, values = main$values, quantiles = main$quantiles,
                n_failed = main$n_failed, failures = main$failures,
                n_warned = main$n_warned, level = level, seed = seed,
                model = model, n_bins = n_bins, n_trials = n_trials),
           main[c("embedding", "unreachable_lags", "notes")],
           list(match = NULL))
  if (match) {
    # Same seed at every grid point; the model's own timescale (on the
    # default grid) is the run already made.
    runs <- lapply(grid, function(tau) {
      if (tau == model$tau) return(main)
      m <- model
      m$tau <- tau
      run(m)
    })
    table <- data.frame(
      tau = grid,
      median = vapply(runs, function(r) r$quantiles[["median"]], numeric(1)),
      lower = vapply(runs, function(r) r$quantiles[["lower"]], numeric(1)),
      upper = vapply(runs, function(r) r$quantiles[["upper"]], numeric(1)),
      n_failed = vapply(runs, `[[`, integer(1), "n_failed"))
    notes <- unique(unlist(lapply(runs, `[[`, "notes")))
    out$notes <- unique(c(out$notes, notes))
    out$match <- list(
      observed = observed,
      tau = invert_grid(table$tau, table$median, observed),
      # The smallest model timescale still consistent with the observation
      # is where the upper quantile reaches it, and the largest where the
      # lower quantile does.
      lower = invert_grid(table$tau, table$upper, observed),
      upper = invert_grid(table$tau, table$lower, observed),
      grid = table)
  }
  out
}

# One model: latent correlations, n_sims surrogates, the analysis of each.
# Surrogates are drawn and analysed `block` at a time (with `fit`, each
# block's rows fitted in one call); after each block, `stop` is asked of
# every prefix of the surrogates in turn, and the first prefix it accepts is
# the result. The draws come from one stream in order, so the surrogates and
# the result do not depend on `block`.
surrogate_run <- function(model, n_bins, n_trials, analyse, n_sims, seed, probs,
                          fit = NULL, stop = NULL, block = 10L) {
  notes <- character(0)
  note <- function(w) {
    notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  h <- stats::qnorm(model$p, lower.tail = FALSE)
  rho <- model_latent_correlation(model, h, n_bins)
  unreachable <- attr(rho, "unreachable")
  if (length(unreachable)) {
    notes <- c(notes, sprintf(paste0(
      "the model's autocovariance cannot be reached at %d lags (A = %s exceeds ",
      "what p = %s allows); their latent correlations were clipped"),
      length(unreachable), paste(format(model$A), collapse = " + "), format(model$p)))
  }
  plan <- latent_plan(rho, n_bins)
  restore_rng <- local_seed(seed)
  on.exit(restore_rng(), add = TRUE)
  withCallingHandlers(report_clipping(plan), warning = note)
  estimates <- rep(NA_real_, n_sims)
  values <- NULL
  failures <- rep(NA_character_, n_sims)
  warned <- logical(n_sims)
  # a call of `f` that fails gives a "surrogate_failure"; its warnings are
  # muffled and marked against surrogates `at`
  guarded <- function(f, at) {
    tryCatch(
      withCallingHandlers(f(), warning = function(w) {
        warned[at] <<- TRUE
        invokeRestart("muffleWarning")
      }),
      error = function(e) structure(conditionMessage(e), class = "surrogate_failure"))
  }
  keep <- function(i, value) {
    if (inherits(value, "surrogate_failure")) {
      failures[i] <<- unclass(value)
    } else if (is.numeric(value) && length(value) == 1L && is.finite(value)) {
      estimates[i] <<- as.double(value)
    } else if (is.numeric(value) && length(value) > 1L && any(is.finite(value))) {
      # several figures: the first is the estimate, all are kept
      if (is.null(values)) values <<- matrix(NA_real_, n_sims, length(value), dimnames = list(NULL, names(value)))
      estimates[i] <<- if (is.finite(value[1])) as.double(value[1]) else NA_real_
      values[i, ] <<- as.double(value)
    } else {
      failures[i] <<- "the analysis did not return one finite number"
    }
  }
  # A single trial is drawn with the next surrogate's: one transform gives
  # two independent trials (its real and imaginary parts), so a long
  # recording's surrogates cost half a transform each.
  spare <- NULL
  draw <- function() {
    if (n_trials > 1L) return(draw_counts(plan, n_trials, h))
    if (!is.null(spare)) {
      x <- spare
      spare <<- NULL
      return(x)
    }
    both <- draw_counts(plan, 2L, h)
    spare <<- both[, 2L, drop = FALSE]
    both[, 1L, drop = FALSE]
  }
  drawn <- n_sims
  size <- block_asked(stop, block)
  first <- 1L
  while (first <= n_sims) {
    ids <- first:min(n_sims, first + size - 1L)
    rows <- lapply(ids, function(i) guarded(function() analyse(draw()), i))
    if (!is.null(fit)) rows <- fit_rows_of(fit, rows, ids, guarded)
    for (j in seq_along(ids)) keep(ids[j], rows[[j]])
    first <- first + length(ids)
    if (!is.null(stop)) {
      verdict <- FALSE
      for (i in ids) {
        verdict <- stop(if (is.null(values)) estimates[seq_len(i)] else values[seq_len(i), , drop = FALSE])
        if (isTRUE(verdict)) break
      }
      if (isTRUE(verdict)) {
        drawn <- i
        break
      }
      size <- block_asked(verdict, block)
    }
  }
  keep_drawn <- seq_len(drawn)
  estimates <- estimates[keep_drawn]
  if (!is.null(values)) values <- values[keep_drawn, , drop = FALSE]
  failures <- failures[keep_drawn]
  ok <- estimates[!is.na(estimates)]
  quantiles <- if (length(ok)) {
    stats::quantile(ok, probs, names = FALSE, type = 7)
  } else {
    rep(NA_real_, 3)
  }
  names(quantiles) <- c("lower", "median", "upper")
  list(estimates = estimates, values = values, quantiles = quantiles,
       n_failed = as.integer(sum(is.na(estimates))),
       failures = unique(failures[!is.na(failures)]), n_warned = as.integer(sum(warned[keep_drawn])),
       embedding = embedding_info(plan), unreachable_lags = unreachable,
       notes = unique(notes))
}

# The next block's size: `block`, or fewer where the stopping rule (or its
# last verdict) asks for fewer in its attribute "block".
block_asked <- function(x, block) {
  b <- attr(x, "block")
  if (is.numeric(b) && length(b) == 1L && !is.na(b) && b >= 1) as.integer(min(block, b)) else block
}

# The figures of a block of surrogates from their analysed rows: `fit` on
# the rows that were analysed, in one call; should that call fail or warn,
# each row alone, so that a failure or warning is the surrogate's own.
fit_rows_of <- function(fit, rows, ids, guarded) {
  ok <- which(!vapply(rows, inherits, logical(1), "surrogate_failure"))
  if (!length(ok)) return(rows)
  together <- tryCatch(
    withCallingHandlers(fit(do.call(rbind, rows[ok])),
                        warning = function(w) stop(w)),
    error = function(e) NULL)
  if (!is.null(together) && NROW(together) == length(ok)) {
    together <- as.matrix(together)
    for (j in seq_along(ok)) rows[[ok[j]]] <- together[j, ]
    return(rows)
  }
  for (j in ok) {
    row <- rows[[j]]
    rows[[j]] <- guarded(function() {
      out <- as.matrix(fit(matrix(row, 1L)))
      stats::setNames(out[1L, ], colnames(out))
    }, ids[j])
  }
  rows
}

# The model timescale at which a curve over the grid equals `target`,
# interpolated linearly in log(timescale) and log(value). Where the curve
# crosses the target more than once, the crossing nearest the target itself
# is taken; NA when it never does.
invert_grid <- function(tau, value, target) {
  ok <- is.finite(value) & value > 0
  x <- log(tau[ok])
  y <- log(value[ok]) - log(target)
  if (length(x) < 2L) return(NA_real_)
  hit <- which(y == 0)
  roots <- x[hit]
  i <- which(y[-length(y)] * y[-1] < 0)
  roots <- c(roots, x[i] - y[i] * (x[i + 1] - x[i]) / (y[i + 1] - y[i]))
  if (!length(roots)) return(NA_real_)
  exp(roots[which.min(abs(roots - log(target)))])
}
