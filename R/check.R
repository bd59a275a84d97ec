# The surrogate check as a test of the fitted model: dichotomized Gaussian
# surrogates of the neuron's own model (R/dg.R), analysed like the neuron,
# and how far the neuron's autocovariance lies from theirs; also the
# calibration of a biased estimate over a grid of timescales.
#
# Interface (all lags and timescales in bins):
#
#   surrogate_check(model, n_bins, n_trials, analyse, n_sims = 200L,
#                   seed = NULL, match = FALSE, grid = NULL, level = 0.9,
#                   observed = model$tau)
#     model = list(p, A, tau): acov[k] = A * exp(-k / tau), k >= 1, or the
#     sum of two such terms (A and tau of length 2). Applies
#     analyse(counts) (a timescale in bins, or a vector of figures whose
#     first is the timescale) to n_sims surrogates of the model. Returns a list: the estimates (NA where analyse failed), their
#     quantiles, the failure count, and with match = TRUE the calibrated
#     timescale and interval read off a grid of model timescales (the
#     argument `observed`, the neuron's own estimate, defaults to
#     model$tau).

# Step 4: the model check. Surrogates are simulated from the fitted model
# (the neuron's spike probability per bin and its one or two exponential
# terms), with the neuron's trial length and number of trials, and analysed
# like the neuron: the same lags (first lag to the neuron's window), the same
# model refitted. The discrepancy of a fit is the shape discrepancy of its
# residuals (shape_discrepancy()); for the single model also the gain of a
# second timescale (two_gain()), the misfit a fast second component leaves.
# Each p-value is the share of surrogates (counting the neuron) whose figure
# reaches the neuron's. A model the data do not follow leaves the neuron's
# figures larger than the surrogates'. When the single model is rejected,
# the two-timescale fit is checked too, to tell a poor choice from a shape
# neither model has. A failure never costs the estimate: it is returned as
# the check's error.
surrogate_step <- function(data, est, control, seed) {
  if (control$n_sims == 0L || !is.finite(est$tau)) return(NULL)
  # the model's spike probability: the counts' own rate (also when the
  # analysis removed a rate profile from them)
  p <- est$count_mean %||% est$mean
  tryCatch({
    if (p >= 1) {
      stop(sprintf("the model needs a spike probability per bin below 1, and the neuron fires %s spikes per bin; use narrower bins",
                   format(signif(p, 3))), call. = FALSE)
    }
    has_two <- !is.null(est$two) && is.finite(est$two$tau[1])
    auto <- identical(control$model, "auto") && has_two
    # the first run's surrogates are the analysis's progress steps
    out <- model_check(data, est, if (auto) "one" else est$model, control, seed, test_two = auto,
                       tick = control$progress)
    if (auto && is.finite(out$choice_p) && out$choice_p < control$two_alpha) {
      # two timescales chosen: the check is of that model
      two <- model_check(data, est, "two", control, seed)
      two$choice_p <- out$choice_p
      two$p_value_one <- out$p_value
      out <- two
    } else if (out$model_name == "one" && is.finite(out$p_value) &&
               out$p_value < control$check_alpha && has_two) {
      out$p_value_two <- model_check(data, est, "two", control, seed)$p_value
    }
    c(out, list(error = NA_character_))
  }, error = function(e) list(error = conditionMessage(e)))
}

# The shape discrepancy of a fit: its residuals summed in blocks of lags
# that double in length from the first lag (1, 2, 4, ... lags), each block's
# squared sum divided by its length. Summing neighbouring lags averages
# their noise while keeping a misfit of the curve's shape, which lies on
# consecutive lags; the doubling blocks give the short lags, where a fast
# component or a burst shows, as much weight as the long tail.
shape_discrepancy <- function(resid, first_lag) {
  k <- seq_along(resid)
  used <- k >= first_lag
  block <- floor(log2(k[used] - first_lag + 1))
  sums <- rowsum(resid[used], block)[, 1]
  sum(sums^2 / as.vector(table(block)))
}

# The lags of the gain of a second timescale: from the first lag over
# `choice_taus` single timescales (at least `min_window` lags), within the
# fit window. A fast second component shows at the first lags; the long tail
# of the fit window adds to the gain of the surrogates (noise a slow second
# term can follow) far more than to the neuron's.
choice_window <- function(est, control) {
  w <- est$window[1]
  tau <- est$one$tau %||% est$tau
  if (!is.finite(tau)) return(as.integer(w))
  n <- max(control$min_window %||% 10L, ceiling((control$choice_taus %||% 2.5) * tau))
  as.integer(min(w, est$first_lag - 1L + n))
}

# How much two timescales lower the residual sum of squares of one (each
# row of `y`, lags 1..ncol(y), fitted from the estimate's first lag with its
# offset setting): the likelihood-ratio-like gain the model choice tests.
two_gain <- function(y, est, control) {
  one <- fit_decay(y, est$lower, est$upper, first_lag = est$first_lag, offset = est$fit_offset)
  two <- fit_decay2(y, est$lower, est$upper2 %||% est$upper, min_ratio = control$min_tau_ratio,
                    first_lag = est$first_lag, offset = est$fit_offset)
  pmax(one$rss - two$rss, 0)
}

# The check of one model ("one" or "two") of the estimate: the neuron's
# shape discrepancy against that of surrogates of the model. The single
# model's surrogates also give the null distribution of the gain of a
# second timescale: its p-value (`p_gain`) chooses the model (`choice_p`,
# with `test_two`), and the single model's check rejects where either the
# shape discrepancy or the gain is extreme (combined_p()).
model_check <- function(data, est, model_name, control, seed, test_two = FALSE,
                        tick = NULL) {
  tick <- tick %||% function(...) NULL
  w <- est$window[1]
  wc <- choice_window(est, control)
  fit_stat <- function(y) {
    f <- if (model_name == "two") {
      fit_decay2(y, est$lower, est$upper2 %||% est$upper, min_ratio = control$min_tau_ratio,
                 first_lag = est$first_lag, offset = est$fit_offset)
    } else {
      fit_decay(y, est$lower, est$upper, first_lag = est$first_lag, offset = est$fit_offset)
    }
    resid <- y[1, ] - model_curves(ncol(y), f$tau, f$A, f$offset)[1, ]
    c(tau = if (model_name == "two") f$tau[1, 2] else f$tau,
      discrepancy = shape_discrepancy(resid, est$first_lag),
      gain = if (model_name == "one") two_gain(y[, seq_len(wc), drop = FALSE], est, control) else NA_real_)
  }
  size <- surrogate_size(data, w, control$check_bins %||% Inf)
  noise <- count_noise_ratio(data)
  analyse <- function(counts) {
    # each surrogate trial is observed where the neuron's trial was, and
    # analysed with the neuron's remedies
    dd <- lag_input(counts, w, size$mask, size$condition, control, pooled = TRUE)
    p <- lag_products(dd, unit_weights(dd))
    on.exit(tick("surrogate"))
    out <- fit_stat(p$product[, -1L, drop = FALSE] - p$mean^2)
    # a smaller surrogate's residuals are noisier, and 0/1 bins' products
    # less noisy than counts': scaled to the neuron's size and counts
    out[c("discrepancy", "gain")] <- out[c("discrepancy", "gain")] * size$scale * noise
    out
  }
  observed <- fit_stat(matrix(est$excess[seq_len(w)], 1L))
  terms <- if (model_name == "two") est$two else est$one
  model <- list(p = est$count_mean %||% est$mean, A = terms$A, tau = terms$tau)
  match <- control$match && model_name == "one"
  out <- surrogate_check(model, n_bins = size$n_bins, n_trials = size$n_trials,
                         analyse = analyse, n_sims = control$n_sims, seed = seed,
                         match = match, grid = if (match) match_grid(est, control$level),
                         level = control$level, observed = est$one$tau)
  tail_p <- function(col) {
    sims <- if (is.null(out$values)) numeric() else out$values[, col]
    sims <- sims[is.finite(sims)]
    obs <- observed[[col]]
    if (!length(sims) || !is.finite(obs)) return(NA_real_)
    (1 + sum(sims >= obs)) / (1 + length(sims))
  }
  out$statistic <- observed[["discrepancy"]]
  out$scale <- size$scale
  out$p_shape <- tail_p("discrepancy")
  out$p_gain <- if (model_name == "one") tail_p("gain") else NA_real_
  both <- if (model_name == "one" && !is.null(out$values)) {
    combined_p(out$values[, c("discrepancy", "gain"), drop = FALSE], observed[c("discrepancy", "gain")])
  }
  out$p_value <- if (is.finite(both %||% NA_real_)) both else out$p_shape
  out$choice_p <- if (test_two) out$p_gain else NA_real_
  out$model_name <- model_name
  out
}

# How much more the lagged products of the neuron's counts vary than those
# of its surrogates, whose bins hold 0 or 1 spike: the ratio of the
# variances of the product of two independent bins, E[x^2]^2 - p^4 against
# p^2 - p^4 (about (1 + p)^2 for Poisson counts of mean p). The residuals'
# sums of squares and the gain grow with that variance. A neuron that never
# has two spikes in a bin gets 1.
count_noise_ratio <- function(data) {
  n <- sum(observed_bins(data))
  p <- sum(colSums(data$counts)) / n
  if (!is.finite(p) || p <= 0 || p >= 1) return(1)
  m2 <- sum_of_squares(data$counts) / n
  max(1, (m2^2 - p^4) / (p^2 - p^4))
}

# sum(x^2) of a counts matrix, a block of trials at a time: squaring the
# whole matrix would hold a copy of it in doubles.
sum_of_squares <- function(x) {
  per <- max(1L, 2^20 %/% max(nrow(x), 1L))
  total <- 0
  for (first in seq.int(1L, ncol(x), by = per)) {
    total <- total + sum(as.double(x[, first:min(ncol(x), first + per - 1L), drop = FALSE])^2)
  }
  total
}

# The p-value of the smaller of several tail p-values, calibrated on the
# surrogates: among the neuron and the surrogates (rows of `sims`) each
# member's tail p-value in every column (the share of members reaching its
# value, itself counted), their minimum per member, and the share of members
# whose minimum is at most the neuron's. Under the model every member is
# alike, so this is a p-value at any level. NA without finite figures.
combined_p <- function(sims, obs) {
  if (is.null(sims) || !all(is.finite(obs))) return(NA_real_)
  sims <- sims[stats::complete.cases(sims), , drop = FALSE]
  if (!nrow(sims)) return(NA_real_)
  all <- rbind(obs, sims, deparse.level = 0)
  n <- nrow(all)
  # tail p-value of every member in every column: members at or above it
  tail <- apply(all, 2, function(v) (n + 1 - rank(v, ties.method = "min")) / n)
  m <- apply(matrix(tail, n), 1, min)
  mean(m <= m[1])
}

# The shape of the model check's surrogates: the neuron's own, or, when it
# holds more than `max_bins` bins, fewer trials spread evenly over its
# trials (at least two where it has two, so that a rate profile can still
# be removed) and, if that is not enough, the first bins of each, at least
# 50 fit windows `w`. `mask` and `condition` are those of the trials kept;
# `scale` is the surrogate's observed bins over the neuron's, the factor by
# which the variance of the lagged products (and so the residuals' sums of
# squares) of the smaller surrogate exceeds the neuron's.
surrogate_size <- function(data, w, max_bins) {
  N <- data$n_trials
  n <- data$n_bins
  same <- list(n_bins = n, n_trials = N, mask = data$mask, condition = data$condition,
               scale = 1, trials = seq_len(N))
  if (as.numeric(N) * n <= max_bins) return(same)
  N2 <- as.integer(min(N, max(min(N, 2L), floor(max_bins / n))))
  n2 <- as.integer(min(n, max(ceiling(max_bins / N2), 50 * w)))
  trials <- unique(round(seq(1, N, length.out = N2)))
  N2 <- length(trials)
  mask <- if (!is.null(data$mask)) data$mask[seq_len(n2), trials, drop = FALSE]
  observed <- if (is.null(mask)) as.numeric(n2) * N2 else sum(mask)
  total <- sum(observed_bins(data))
  list(n_bins = n2, n_trials = N2, mask = mask,
       condition = if (!is.null(data$condition)) data$condition[trials],
       scale = observed / total, trials = trials)
}

# Model timescales (bins) for matching: 13 steps, even in log tau, from half
# the bootstrap interval's lower end to twice its upper end, so that the
# matched interval's ends fall inside the grid; NULL (the check's own grid)
# without resamples.
match_grid <- function(est, level) {
  if (is.null(est$boot)) return(NULL)
  iv <- boot_interval(est$boot$tau, level)
  lo <- min(iv[1], est$tau) / 2
  hi <- max(iv[2], est$tau) * 2
  exp(seq(log(max(lo, est$lower)), log(min(hi, est$upper)), length.out = 13L))
}

# --- Surrogate check ---------------------------------------------------------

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
#' @return A list with `estimates` (one per surrogate, NA where the analysis
#'   failed), `values` (NULL, or a matrix of the figures of an analysis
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
                            level = 0.9, observed = model$tau) {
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

  main <- surrogate_run(model, n_bins, n_trials, analyse, n_sims, seed, probs)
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
      surrogate_run(m, n_bins, n_trials, analyse, n_sims, seed, probs)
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
surrogate_run <- function(model, n_bins, n_trials, analyse, n_sims, seed, probs) {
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
  failures <- character(0)
  n_warned <- 0L
  for (i in seq_len(n_sims)) {
    counts <- draw_counts(plan, n_trials, h)
    warned <- FALSE
    value <- tryCatch(
      withCallingHandlers(analyse(counts), warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }),
      error = function(e) structure(conditionMessage(e), class = "surrogate_failure"))
    n_warned <- n_warned + warned
    if (inherits(value, "surrogate_failure")) {
      failures <- c(failures, unclass(value))
    } else if (is.numeric(value) && length(value) == 1L && is.finite(value)) {
      estimates[i] <- as.double(value)
    } else if (is.numeric(value) && length(value) > 1L && any(is.finite(value))) {
      # several figures: the first is the estimate, all are kept
      if (is.null(values)) values <- matrix(NA_real_, n_sims, length(value), dimnames = list(NULL, names(value)))
      estimates[i] <- if (is.finite(value[1])) as.double(value[1]) else NA_real_
      values[i, ] <- as.double(value)
    } else {
      failures <- c(failures, "the analysis did not return one finite number")
    }
  }
  ok <- estimates[!is.na(estimates)]
  quantiles <- if (length(ok)) {
    stats::quantile(ok, probs, names = FALSE, type = 7)
  } else {
    rep(NA_real_, 3)
  }
  names(quantiles) <- c("lower", "median", "upper")
  list(estimates = estimates, values = values, quantiles = quantiles,
       n_failed = as.integer(sum(is.na(estimates))),
       failures = unique(failures), n_warned = as.integer(n_warned),
       embedding = embedding_info(plan), unreachable_lags = unreachable,
       notes = unique(notes))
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
