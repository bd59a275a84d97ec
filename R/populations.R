# From neurons to populations: the typical timescale of groups of neurons
# (areas, conditions, genotypes) and their ratios, from a batch table. Each
# neuron's log tau is an observation with a known sampling variance (read
# off its bootstrap interval); a multilevel random-effects meta-regression
# (metafor's rma.mv) pools them with one mean per group, a between-neuron
# spread per group and random effects for the levels that nest the neurons
# (animals, sessions). It takes the batch's rows as they are and never
# reaches back into the single-neuron analysis.

#' Compare the timescales of groups of neurons
#'
#' Pools the neurons of a batch into the typical timescale of each group
#' (brain area, condition, genotype, ...) with an interval, the spread of
#' the neurons around it and the ratios between groups, using each neuron's
#' own uncertainty and the nesting of neurons in sessions and animals.
#'
#' **The model.** Each neuron `i` gives `y = log(tau)` with the sampling
#' variance `v = (log(tau_upper / tau_lower) / (2 z))^2`, `z` the normal
#' quantile of its interval's `level` (the bootstrap interval is
#' `tau` times and divided by `exp(z s)`, so `v = s^2`). The model is
#' `y = mu[g] + u[1] + ... + u[k] + e + d`: `mu[g]` the mean log timescale
#' of the neuron's group, `u` one random effect per level of `nested`
#' (levels nested in the ones before, so `c("animal", "session")` gives a
#' session effect within each animal), `e` the neuron's departure from its
#' group, with a variance of its own in each group, and `d` the sampling
#' error with the known variance `v`. It is fitted by restricted maximum
#' likelihood with [metafor::rma.mv()]; intervals and tests of the group
#' means use the t distribution. A group's typical timescale is
#' `exp(mu[g])` (the median timescale of its neurons) and its `spread` the
#' standard deviation of `e` (between neurons of the group, on the log
#' scale; its interval is a profile-likelihood interval). When the groups
#' have too few neurons for a variance each to be fitted, one variance for
#' all groups is fitted instead (`shared_spread` is then TRUE and every
#' group shows the same `spread`). Neurons with tight
#' intervals weigh more, but imprecise neurons still count: an interval
#' that is wide but honest is not a reason to leave a neuron out.
#'
#' **Which neurons.** Neurons that are `usable` with an estimate and a
#' finite interval of positive width enter the model. The others (a flag
#' advises against their `tau`, the analysis failed, or there is no
#' bootstrap interval) are left out: their estimates cannot be trusted, and
#' without an interval their weight is unknown. They are counted in each
#' group's `n_excluded`. Neurons with a missing value in a `by` or `nested`
#' column are left out too, and counted in `n_excluded` of no group (see
#' [glance()]).
#'
#' **Pairwise ratios.** For every pair of groups the ratio of their typical
#' timescales (the second group's over the first's), its interval at
#' `level` and the p-value of the test that it is 1, with p-values
#' adjusted for the number of pairs by `adjust` (see [stats::p.adjust()]).
#'
#' **Within-neuron comparisons.** With `within`, the table holds each neuron
#' twice, once per condition or epoch (for example two batches of the same
#' neurons, one on the baseline and one on the delay window, bound by rows
#' with a column that names the epoch). Each neuron that is usable in both
#' gives the difference of its log timescales (the second level of
#' `within` over the first) with the sum of their sampling variances, and
#' the same model pools the differences by group: each group's row then
#' gives the typical `ratio` with its interval and the p-value of the test
#' that it is 1.
#'
#' @param results A batch table of [analyse_neurons()], a data frame with
#'   its columns (`tau`, `tau_lower`, `tau_upper`, `level`, `usable` and
#'   those named in `by`, `nested` and `within`), or a list of results of
#'   [analyse_neuron()] or of batch tables (bound by rows; the list's names
#'   become the neuron ids of single results).
#' @param by Names of the columns that define the groups (their
#'   combinations are the groups); NULL for one group of every neuron.
#' @param nested NULL, or names of columns that nest the neurons, outermost
#'   first (for example `c("animal", "session")`): each level gets a random
#'   effect.
#' @param level Level of every interval.
#' @param within NULL, or the name of a column with two values (the
#'   conditions or epochs each neuron was analysed in): compare each
#'   neuron with itself (see above).
#' @param neuron Name of the column of neuron ids (used to pair rows with
#'   `within`); NULL for the batch table's first column, else a column
#'   "neuron", else the first column.
#' @param adjust Method of [stats::p.adjust()] for the pairwise p-values.
#' @param spread_interval Compute the profile-likelihood intervals of the
#'   spreads (they refit the model many times; FALSE leaves them NA).
#' @param ... Not used.
#' @return An object of class `tessaly_comparison`: a list with `groups`
#'   (the table of [as.data.frame()]: one row per group, `group`, the `by`
#'   columns, `tau`, `tau_lower`, `tau_upper` (with `within`: `ratio`,
#'   `ratio_lower`, `ratio_upper` and `p_value`), `spread`, `spread_lower`,
#'   `spread_upper`, `n_neurons` (in the model), `n_excluded`), `pairwise`
#'   (one row per pair of groups: `group1`, `group2`, `ratio` of group2 over
#'   group1, `ratio_lower`, `ratio_upper`, `p_value`, `p_adjusted`),
#'   `neurons` (the neurons in the model with their group, `y`, `v` and,
#'   with `within`, the pair's two timescales), `nested` (the standard
#'   deviation of each nesting level, on the log scale), the fitted
#'   `model`, `shared_spread` (TRUE when one spread was fitted for all
#'   groups) and the settings. Methods: `print()`, `summary()`,
#'   `as.data.frame()`, [tidy()], [glance()], `plot()` and `autoplot()`.
#' @seealso [analyse_neurons()], [read_nwb_units()] for the locations and
#'   sessions of an NWB file's units.
#' @examples
#' \donttest{
#' # two areas, 8 neurons each, in 2 animals
#' set.seed(1)
#' meta <- data.frame(neuron = 1:16, area = rep(c("V1", "PFC"), each = 8),
#'                    animal = rep(c("m1", "m2"), 8))
#' spikes <- do.call(rbind, lapply(1:16, function(i) {
#'   tau <- if (meta$area[i] == "V1") 40 else 120
#'   cbind(neuron = i, simulate_ou_neuron(tau, rate = 20, trials = 60, seed = i))
#' }))
#' batch <- analyse_neurons(spikes, metadata = meta, t_per_bin = 5,
#'                          control = tessaly_control(n_sims = 0, n_boot = 100))
#' cmp <- compare_timescales(batch, by = "area", nested = "animal")
#' cmp
#' as.data.frame(cmp)
#' plot(cmp)
#' }
#' @export
compare_timescales <- function(results, by = NULL, nested = NULL, level = 0.9,
                               within = NULL, neuron = NULL, adjust = "holm",
                               spread_interval = TRUE, ...) {
  call <- sys.call()
  level <- check_level(level, call = call)
  adjust <- check_choice(adjust, "adjust", stats::p.adjust.methods, call = call)
  spread_interval <- check_flag(spread_interval, "spread_interval", call = call)
  table <- comparison_table(results, call)
  id_col <- comparison_neuron_column(table, results, neuron, call)
  by <- comparison_columns(table, by, "by", call)
  nested <- comparison_columns(table, nested, "nested", call)
  if (!is.null(within)) within <- comparison_columns(table, within, "within", call)
  if (length(within) > 1L) abort_arg("within", "must name one column", call)
  clash <- intersect(c(by, nested), within)
  if (length(clash)) {
    abort_arg("within", sprintf("names column \"%s\", which also is in `by` or `nested`", clash[1]), call)
  }
  for (col in c("tau", "tau_lower", "tau_upper", "level")) {
    check_column(table, col, "results", col, call = call)
  }
  if (!"usable" %in% names(table)) {
    abort_arg("results", "has no column \"usable\" (give a batch table of analyse_neurons())", call)
  }

  obs <- neuron_observations(table)
  group <- comparison_groups(table, by)
  labelled <- !is.na(group$id) & Reduce(`&`, lapply(nested, function(n) !is.na(table[[n]])), TRUE)
  ids <- as.character(table[[id_col]])
  nest <- nesting_ids(table, nested)

  if (is.null(within)) {
    keep <- obs$ok & labelled
    data <- data.frame(neuron = ids, group = group$id, y = obs$y, v = obs$v,
                       tau = table$tau, tau_lower = table$tau_lower,
                       tau_upper = table$tau_upper, stringsAsFactors = FALSE)
    data <- cbind(data, nest)[keep, , drop = FALSE]
    excluded <- tabulate(group$id[!keep & labelled], nbins = nrow(group$levels))
    unlabelled <- sum(!labelled)
  } else {
    paired <- paired_observations(table, ids, within, group$id, obs, nest, labelled, call)
    data <- paired$data
    excluded <- paired$excluded
    unlabelled <- paired$unlabelled
  }
  if (nrow(data) < 2L) {
    abort_arg("results", sprintf("has %s neuron that is usable with a finite interval%s: a comparison needs two or more",
                                 if (nrow(data)) "only one" else "no",
                                 if (is.null(within)) "" else " in both conditions"), call)
  }
  fit <- fit_population(data, nrow(group$levels), names(nest), level, spread_interval)

  scale <- if (is.null(within)) "tau" else "ratio"
  groups <- group$levels
  groups$group <- group$labels
  groups <- groups[c("group", by)]
  groups[[scale]] <- exp(fit$means$estimate)
  groups[[paste0(scale, "_lower")]] <- exp(fit$means$lower)
  groups[[paste0(scale, "_upper")]] <- exp(fit$means$upper)
  if (!is.null(within)) groups$p_value <- fit$means$p_value
  groups$spread <- fit$spread$estimate
  groups$spread_lower <- fit$spread$lower
  groups$spread_upper <- fit$spread$upper
  groups$n_neurons <- tabulate(data$group, nbins = nrow(groups))
  groups$n_excluded <- excluded
  rownames(groups) <- NULL

  pairs <- fit$pairs
  pairwise <- data.frame(group1 = group$labels[pairs$first], group2 = group$labels[pairs$second],
                         ratio = exp(pairs$estimate), ratio_lower = exp(pairs$lower),
                         ratio_upper = exp(pairs$upper), p_value = pairs$p_value,
                         p_adjusted = stats::p.adjust(pairs$p_value, method = adjust),
                         stringsAsFactors = FALSE)
  data$group <- group$labels[data$group]
  structure(list(groups = groups, pairwise = pairwise, neurons = data, nested = fit$nested,
                 model = fit$model, shared_spread = fit$shared_spread, by = by, nested_columns = nested, within = within,
                 conditions = if (!is.null(within)) paired$conditions,
                 level = level, adjust = adjust, unlabelled = unlabelled,
                 unit_time = comparison_unit(table)),
            class = "tessaly_comparison")
}

# The rows to compare: a data frame as it is, or a list of results of
# analyse_neuron() or of tables, bound by rows on their common columns.
comparison_table <- function(results, call) {
  if (is.data.frame(results)) return(as.data.frame(results))
  if (!is.list(results) || !length(results)) {
    abort_arg("results", sprintf("must be a batch table or a list of results, not %s",
                                 describe_value(results)), call)
  }
  rows <- lapply(seq_along(results), function(i) {
    r <- results[[i]]
    if (inherits(r, "tessaly_estimate")) {
      row <- as.data.frame(r)
      nm <- names(results)[i]
      row <- cbind(neuron = if (!is.null(nm) && nzchar(nm)) nm else as.character(row$id_num), row,
                   stringsAsFactors = FALSE)
      return(row)
    }
    if (is.data.frame(r)) return(as.data.frame(r))
    abort_arg("results", sprintf("is a list whose element %d is %s; give results of analyse_neuron() or batch tables",
                                 i, describe_value(r)), call)
  })
  common <- Reduce(intersect, lapply(rows, names))
  do.call(rbind, lapply(rows, function(r) r[common]))
}

# The column of neuron ids: as named, else the batch table's first column
# (analyse_neurons() puts the ids there), else "neuron", else row numbers.
comparison_neuron_column <- function(table, results, neuron, call) {
  if (!is.null(neuron)) return(check_column(table, neuron, "results", "neuron", numeric = FALSE, call = call))
  if (inherits(results, "tessaly_batch")) return(names(table)[1])
  if ("neuron" %in% names(table)) return("neuron")
  names(table)[1]
}

comparison_columns <- function(table, cols, arg, call) {
  if (is.null(cols)) return(NULL)
  if (!is.character(cols) || !length(cols) || anyNA(cols) || !all(nzchar(cols))) {
    abort_arg(arg, sprintf("must name columns of `results`, not %s", describe_value(cols)), call)
  }
  gone <- setdiff(cols, names(table))
  if (length(gone)) {
    abort_arg(arg, sprintf("names column \"%s\", which `results` does not have (its columns include %s)",
                           gone[1], paste0("\"", utils::head(names(table), 6), "\"", collapse = ", ")), call)
  }
  unique(cols)
}

# Each row's log timescale and its sampling variance, read off its
# interval, and whether the row can enter the model: usable, with a
# positive estimate and a finite interval of positive width around it.
neuron_observations <- function(table) {
  z <- stats::qnorm((1 + table$level) / 2)
  width <- log(table$tau_upper) - log(table$tau_lower)
  ok <- table$usable %in% TRUE & is.finite(table$tau) & table$tau > 0 &
    is.finite(table$tau_lower) & table$tau_lower > 0 & is.finite(table$tau_upper) &
    is.finite(width) & width > 0 & is.finite(z)
  ok <- ok & table$tau_lower <= table$tau & table$tau <= table$tau_upper
  list(ok = ok, y = log(table$tau), v = (width / (2 * z))^2)
}

# The groups: every combination of the `by` columns that occurs, in the
# order of their values (factor levels, else sorted), and each row's group.
comparison_groups <- function(table, by) {
  if (is.null(by)) {
    return(list(id = rep(1L, nrow(table)), levels = data.frame(row.names = 1L), labels = "all"))
  }
  keys <- table[by]
  missing <- !stats::complete.cases(keys)
  levels <- unique(keys[!missing, , drop = FALSE])
  levels <- levels[do.call(order, unname(as.list(levels))), , drop = FALSE]
  rownames(levels) <- NULL
  label <- function(k) do.call(paste, c(lapply(k, as.character), sep = " / "))
  id <- match(label(keys), label(levels))
  id[missing] <- NA_integer_
  list(id = id, levels = levels, labels = label(levels))
}

# Identifiers of the nesting levels, each made unique within the levels
# before it (a session "s1" of two animals is two sessions).
nesting_ids <- function(table, nested) {
  out <- data.frame(row.names = seq_len(nrow(table)))
  path <- rep("", nrow(table))
  for (n in nested) {
    path <- paste(path, as.character(table[[n]]), sep = "\r")
    out[[paste0(".nest_", n)]] <- path
  }
  out
}

# With `within`: each neuron's two rows become one difference of log
# timescales (second condition over first), with the sum of their
# variances. The neuron's group and nesting are those of its first row.
paired_observations <- function(table, ids, within, group_id, obs, nest, labelled, call) {
  cond <- table[[within]]
  values <- if (is.factor(cond)) levels(droplevels(cond)) else sort(unique(cond[!is.na(cond)]))
  if (length(values) != 2L) {
    abort_arg("within", sprintf("must name a column with two values (the conditions), not %d", length(values)), call)
  }
  first <- which(cond %in% values[1])
  second <- which(cond %in% values[2])
  if (anyDuplicated(ids[first]) || anyDuplicated(ids[second])) {
    abort_arg("results", sprintf("has a neuron twice in condition \"%s\"; give each neuron once per condition",
                                 if (anyDuplicated(ids[first])) values[1] else values[2]), call)
  }
  a <- first[ids[first] %in% ids[second]]
  b <- second[match(ids[a], ids[second])]
  same <- group_id[a] %in% group_id[b] & group_id[a] == group_id[b]
  if (any(!same & !is.na(group_id[a]) & !is.na(group_id[b]))) {
    abort_arg("by", "gives a neuron different groups in its two conditions; group neurons by columns that do not change with the condition", call)
  }
  ok <- obs$ok[a] & obs$ok[b] & labelled[a] & labelled[b]
  data <- data.frame(neuron = ids[a], group = group_id[a], y = obs$y[b] - obs$y[a],
                     v = obs$v[a] + obs$v[b], tau_1 = table$tau[a], tau_2 = table$tau[b],
                     stringsAsFactors = FALSE)
  data <- cbind(data, nest[a, , drop = FALSE])[ok, , drop = FALSE]
  unpaired <- setdiff(seq_len(nrow(table)), c(a, b))
  n_groups <- max(c(0L, group_id), na.rm = TRUE)
  list(data = data, conditions = as.character(values),
       excluded = tabulate(group_id[a][!ok & labelled[a]], nbins = n_groups) +
         tabulate(group_id[unpaired][labelled[unpaired]], nbins = n_groups),
       unlabelled = sum(!(labelled[a] & labelled[b])) + sum(!labelled[unpaired]))
}

# The multilevel model of `data` (columns y, v, group and the nesting ids):
# a mean per group, a between-neuron variance per group, a variance per
# nesting level. Returns the group means, the spreads and every pairwise
# difference on the log scale, with intervals at `level`.
fit_population <- function(data, n_groups, nest_cols, level, spread_interval) {
  present <- sort(unique(data$group))
  g <- factor(data$group, levels = present)
  data$.g <- g
  data$.obs <- seq_len(nrow(data))
  many <- length(present) > 1L
  random <- lapply(nest_cols, function(n) stats::as.formula(sprintf("~ 1 | %s", n)))
  random <- c(random, if (many) list(~ .g | .obs) else list(~ 1 | .obs))
  args <- list(yi = data$y, V = data$v, data = data, random = random, method = "REML",
               test = "t", sparse = nrow(data) > 200L)
  if (many) {
    args$mods <- ~ 0 + .g
    args$struct <- "DIAG"
  }
  fit <- function(args) tryCatch(suppressWarnings(do.call(metafor::rma.mv, args, quote = TRUE)),
                                  error = function(e) e)
  model <- fit(args)
  shared <- FALSE
  if (inherits(model, "error") && many) {
    # A variance per group needs enough neurons in each: with few, its
    # fit may not converge, and one between-neuron variance for all
    # groups is fitted instead.
    args$random[[length(args$random)]] <- ~ 1 | .obs
    args$struct <- NULL
    model <- fit(args)
    shared <- TRUE
  }
  if (inherits(model, "error")) {
    stop(sprintf("the model of %d neurons could not be fitted: %s", nrow(data),
                 conditionMessage(model)), call. = FALSE)
  }
  beta <- as.vector(model$beta)
  vc <- as.matrix(model$vb)
  df <- model$ddf[1]
  q <- stats::qt((1 + level) / 2, df)
  se <- sqrt(diag(vc))
  p <- 2 * stats::pt(-abs(beta / se), df)
  blank <- rep(NA_real_, n_groups)
  means <- data.frame(estimate = blank, lower = blank, upper = blank, p_value = blank)
  means[present, ] <- data.frame(beta, beta - q * se, beta + q * se, p)

  # between-neuron spread: one variance per group (or the one of a single group)
  per_group <- many && !shared
  s2 <- if (per_group) model$tau2 else model$sigma2[length(model$sigma2)]
  spread <- data.frame(estimate = blank, lower = blank, upper = blank)
  spread$estimate[present] <- sqrt(s2)
  if (spread_interval) {
    if (per_group) {
      for (k in seq_along(present)) spread[present[k], c("lower", "upper")] <- spread_bounds(model, k, level)
    } else {
      b <- spread_bounds(model, NULL, level)
      spread$lower[present] <- b[1]
      spread$upper[present] <- b[2]
    }
  }

  nested <- if (length(nest_cols)) {
    data.frame(level = sub("^\\.nest_", "", nest_cols),
               sd = sqrt(model$sigma2[seq_along(nest_cols)]), stringsAsFactors = FALSE)
  } else data.frame(level = character(), sd = numeric())

  pairs <- if (many) utils::combn(length(present), 2L) else matrix(integer(), 2L, 0L)
  d <- beta[pairs[2, ]] - beta[pairs[1, ]]
  dse <- sqrt(vc[cbind(pairs[2, ], pairs[2, ])] + vc[cbind(pairs[1, ], pairs[1, ])] -
                2 * vc[cbind(pairs[1, ], pairs[2, ])])
  pairs <- data.frame(first = present[pairs[1, ]], second = present[pairs[2, ]],
                      estimate = d, lower = d - q * dse, upper = d + q * dse,
                      p_value = 2 * stats::pt(-abs(d / dse), df))
  list(model = model, means = means, spread = spread, nested = nested, pairs = pairs,
       shared_spread = shared)
}

# The profile-likelihood interval of a group's between-neuron standard
# deviation (`k`: its variance among the model's per-group ones; NULL: the
# last variance component of a single group). The profile's refits can fail
# to converge on the way to a bound; the search is then run again with
# other upper limits of the variance, and a bound that is never found stays
# NA.
spread_bounds <- function(model, k, level) {
  bounds <- c(NA_real_, NA_real_)
  for (vc_max in list(NULL, 5, 1, 25)) {
    args <- list(model, level = level * 100)
    if (is.null(k)) args$sigma2 <- length(model$sigma2) else args$tau2 <- k
    if (!is.null(vc_max)) args$control <- list(vc.max = vc_max)
    ci <- tryCatch(suppressWarnings(do.call(stats::confint, args)), error = function(e) NULL)
    if (!is.null(ci)) {
      found <- unlist(ci$random[2, c("ci.lb", "ci.ub")])
      bounds[is.na(bounds)] <- found[is.na(bounds)]
    }
    if (!anyNA(bounds)) break
  }
  bounds
}

# The time unit of the rows, when they share one.
comparison_unit <- function(table) {
  u <- unique(table$unit_time[!is.na(table$unit_time)])
  if (length(u) == 1L) u else ""
}

#' @rdname compare_timescales
#' @param x,object A `tessaly_comparison` of `compare_timescales()`.
#' @param row.names,optional Not used.
#' @export
as.data.frame.tessaly_comparison <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$groups
}

#' @export
print.tessaly_comparison <- function(x, ...) {
  cat(comparison_heading(x), "\n", sep = "")
  g <- x$groups
  est <- if (is.null(x$within)) "tau" else "ratio"
  unit <- if (is.null(x$within) && nzchar(x$unit_time)) paste0(" ", x$unit_time) else ""
  shown <- data.frame(group = g$group,
                      estimate = sprintf("%s%s [%s, %s]", fmt(g[[est]]), unit,
                                         fmt(g[[paste0(est, "_lower")]]), fmt(g[[paste0(est, "_upper")]])),
                      spread = sprintf("%s [%s, %s]", fmt(round(g$spread, 3)), fmt(round(g$spread_lower, 3)),
                                       fmt(round(g$spread_upper, 3))),
                      neurons = g$n_neurons, excluded = g$n_excluded, stringsAsFactors = FALSE)
  if (!is.null(x$within)) shown$p_value <- format.pval(g$p_value, digits = 2)
  names(shown)[2] <- if (is.null(x$within)) "tau" else sprintf("ratio %s / %s", x$conditions[2], x$conditions[1])
  print(shown, row.names = FALSE, right = FALSE)
  if (isTRUE(x$shared_spread)) {
    cat("The spread is one between-neuron variance for all groups (too few neurons to fit one each).\n")
  }
  if (nrow(x$pairwise)) {
    cat(sprintf("\nRatios between groups (%g%% intervals; p-values adjusted by %s):\n",
                100 * x$level, x$adjust))
    p <- x$pairwise
    print(data.frame(ratio = sprintf("%s / %s", p$group2, p$group1),
                     estimate = sprintf("%s [%s, %s]", fmt(p$ratio), fmt(p$ratio_lower), fmt(p$ratio_upper)),
                     p_adjusted = format.pval(p$p_adjusted, digits = 2), stringsAsFactors = FALSE),
          row.names = FALSE, right = FALSE)
  }
  invisible(x)
}

# What was compared, in one line.
comparison_heading <- function(x) {
  what <- if (is.null(x$within)) "Typical timescales" else
    sprintf("Within-neuron ratios of timescales (%s: %s / %s)", x$within, x$conditions[2], x$conditions[1])
  sprintf("<tessaly_comparison> %s of %d neurons in %d group%s%s%s; %g%% intervals",
          what, sum(x$groups$n_neurons), nrow(x$groups), if (nrow(x$groups) == 1L) "" else "s",
          if (length(x$by)) sprintf(" (by %s)", paste(x$by, collapse = ", ")) else "",
          if (length(x$nested_columns)) sprintf(", nested in %s", paste(x$nested_columns, collapse = " / ")) else "",
          100 * x$level)
}

#' @rdname compare_timescales
#' @export
summary.tessaly_comparison <- function(object, ...) {
  structure(list(heading = comparison_heading(object), groups = object$groups,
                 pairwise = object$pairwise, nested = object$nested, glance = glance(object),
                 level = object$level),
            class = "summary.tessaly_comparison")
}

#' @export
print.summary.tessaly_comparison <- function(x, ...) {
  cat(x$heading, "\n\nGroups:\n", sep = "")
  g <- x$groups
  for (col in c("spread", "spread_lower", "spread_upper")) g[[col]] <- round(g[[col]], 3)
  print(g, row.names = FALSE, digits = 3)
  if (nrow(x$pairwise)) {
    cat("\nPairwise ratios (group2 / group1):\n")
    print(x$pairwise, row.names = FALSE, digits = 3)
  }
  cat("\nBetween-neuron spread: standard deviation of log tau within each group.\n")
  if (nrow(x$nested)) {
    cat(sprintf("Nesting levels (standard deviation of log tau): %s\n",
                paste(sprintf("%s %s", x$nested$level, fmt(round(x$nested$sd, 3))), collapse = ", ")))
  }
  g <- x$glance
  cat(sprintf("Neurons left out: %d not usable or without an interval, %d without a group or nesting label.\n",
              g$n_excluded, g$n_unlabelled))
  if (is.finite(g$p.value)) {
    p <- format.pval(g$p.value, digits = 2)
    cat(sprintf("Test that every group has the same timescale: F(%d, %s) = %s, p %s\n",
                g$df, fmt(g$df.residual), fmt(g$statistic), if (startsWith(p, "<")) p else paste("=", p)))
  }
  invisible(x)
}

#' @rdname compare_timescales
#' @return `tidy()`: one row per group (`term` "tau", or "ratio" with
#'   `within`; and "spread") and per pair of groups (`term` "ratio",
#'   `group` "group2 / group1"), with `estimate`, `conf.low`, `conf.high`,
#'   `p.value` and `p.adjusted`. `glance()`: one row with `n_neurons`,
#'   `n_groups`, `n_excluded`, `n_unlabelled`, `level`, the test that every
#'   group has the same timescale (`statistic`, `df`, `df.residual`,
#'   `p.value`), `logLik` and `AIC`, and the standard deviation of each
#'   nesting level (`sd_<column>`).
#' @export
tidy.tessaly_comparison <- function(x, ...) {
  g <- x$groups
  est <- if (is.null(x$within)) "tau" else "ratio"
  rows <- list(
    data.frame(term = est, group = g$group, estimate = g[[est]], conf.low = g[[paste0(est, "_lower")]],
               conf.high = g[[paste0(est, "_upper")]], p.value = g$p_value %||% NA_real_,
               p.adjusted = NA_real_, stringsAsFactors = FALSE),
    data.frame(term = "spread", group = g$group, estimate = g$spread, conf.low = g$spread_lower,
               conf.high = g$spread_upper, p.value = NA_real_, p.adjusted = NA_real_,
               stringsAsFactors = FALSE))
  p <- x$pairwise
  if (nrow(p)) {
    rows[[3]] <- data.frame(term = "ratio", group = sprintf("%s / %s", p$group2, p$group1),
                            estimate = p$ratio, conf.low = p$ratio_lower, conf.high = p$ratio_upper,
                            p.value = p$p_value, p.adjusted = p$p_adjusted, stringsAsFactors = FALSE)
  }
  do.call(rbind, rows)
}

#' @rdname compare_timescales
#' @export
glance.tessaly_comparison <- function(x, ...) {
  m <- x$model
  k <- nrow(x$groups)
  present <- which(x$groups$n_neurons > 0)
  test <- list(statistic = NA_real_, df = NA_integer_, df.residual = NA_real_, p.value = NA_real_)
  if (length(present) > 1L) {
    # every group's mean equal to the first's: differences to it
    L <- cbind(-1, diag(length(present) - 1L))
    a <- tryCatch(stats::anova(m, X = L), error = function(e) NULL)
    if (!is.null(a)) {
      test <- list(statistic = a$QM, df = as.integer(a$QMdf[1]), df.residual = a$QMdf[2],
                   p.value = a$QMp)
    }
  }
  out <- data.frame(n_neurons = sum(x$groups$n_neurons), n_groups = k,
                    n_excluded = sum(x$groups$n_excluded), n_unlabelled = x$unlabelled,
                    level = x$level, statistic = test$statistic, df = test$df,
                    df.residual = test$df.residual, p.value = test$p.value,
                    logLik = as.numeric(stats::logLik(m)), AIC = stats::AIC(m))
  for (i in seq_len(nrow(x$nested))) out[[paste0("sd_", x$nested$level[i])]] <- x$nested$sd[i]
  out
}

# What the hierarchy figure draws: the groups ordered by their estimate
# (x from 1), each neuron at its group's x (spread sideways, in a fixed
# order so that the figure does not change from one call to the next) with
# its own interval, and each group's estimate with its interval.
comparison_plot_data <- function(x) {
  est <- if (is.null(x$within)) "tau" else "ratio"
  g <- x$groups[x$groups$n_neurons > 0, , drop = FALSE]
  g <- g[order(g[[est]]), , drop = FALSE]
  g$x <- seq_len(nrow(g))
  n <- x$neurons
  n$x <- g$x[match(n$group, g$group)]
  half <- 0.3
  n$x <- n$x + stats::ave(seq_len(nrow(n)), n$group, FUN = function(i) {
    if (length(i) == 1L) 0 else seq(-half, half, length.out = length(i))[order(order(n$y[i]))]
  })
  z <- stats::qnorm((1 + x$level) / 2)
  n$value <- exp(n$y)
  n$lower <- exp(n$y - z * sqrt(n$v))
  n$upper <- exp(n$y + z * sqrt(n$v))
  ylab <- if (is.null(x$within)) {
    sprintf("tau (%slog scale)", if (nzchar(x$unit_time)) paste0(x$unit_time, ", ") else "")
  } else sprintf("ratio of tau, %s / %s (log scale)", x$conditions[2], x$conditions[1])
  list(groups = data.frame(group = g$group, x = g$x, value = g[[est]],
                           lower = g[[paste0(est, "_lower")]], upper = g[[paste0(est, "_upper")]],
                           n = g$n_neurons, stringsAsFactors = FALSE),
       neurons = n, ylab = ylab, xlab = paste(x$by, collapse = " / "),
       title = if (is.null(x$within)) "typical timescale by group" else "within-neuron ratio by group",
       note = sprintf("neurons with their %g%% intervals; group estimates with theirs", 100 * x$level))
}

#' @rdname compare_timescales
#' @param main Title of the figure.
#' @export
plot.tessaly_comparison <- function(x, main = NULL, ...) {
  d <- comparison_plot_data(x)
  lay <- panel_layout(main %||% d$title, c("neurons", "group estimate"), notes = d$note,
                      ylab = d$ylab)
  old <- graphics::par(mar = lay$mar)
  on.exit(graphics::par(old), add = TRUE)
  n <- d$neurons
  range <- range(c(n$lower, n$upper, d$groups$lower, d$groups$upper), finite = TRUE)
  graphics::plot(NA, xlim = c(0.5, nrow(d$groups) + 0.5), ylim = range, log = "y",
                 xaxt = "n", yaxt = "n", xlab = d$xlab, ylab = "", ...)
  graphics::axis(1, at = d$groups$x, labels = d$groups$group)
  log_axis(2, range)
  if (!is.null(x$within)) graphics::abline(h = 1, col = "grey60", lty = 3)
  faint <- grDevices::adjustcolor("grey45", alpha.f = 0.6)
  graphics::segments(n$x, n$lower, n$x, n$upper, col = faint)
  graphics::points(n$x, n$value, pch = 16, cex = 0.6, col = faint)
  g <- d$groups
  graphics::segments(g$x, g$lower, g$x, g$upper, col = fit_colour, lwd = 4)
  graphics::points(g$x, g$value, pch = 23, cex = 1.6, bg = fit_colour, col = "black")
  panel_annotate(lay)
  legend_below(c("neurons", "group estimate"), pch = c(16, 23), lty = 1, lwd = c(1, 4),
               col = c(faint, fit_colour), pt.bg = c(NA, fit_colour))
  invisible(x)
}

#' @rdname compare_timescales
#' @exportS3Method ggplot2::autoplot
autoplot.tessaly_comparison <- function(object, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package; install it, or use plot()", call. = FALSE)
  }
  gg <- asNamespace("ggplot2")
  d <- comparison_plot_data(object)
  g <- d$groups
  p <- gg$ggplot(d$neurons, gg$aes(x = .data$x, y = .data$value)) +
    gg$geom_linerange(gg$aes(ymin = .data$lower, ymax = .data$upper), colour = "grey45", alpha = 0.6) +
    gg$geom_point(colour = "grey45", size = 1, alpha = 0.6) +
    gg$geom_linerange(data = g, gg$aes(ymin = .data$lower, ymax = .data$upper),
                      colour = fit_colour, linewidth = 1.5) +
    gg$geom_point(data = g, shape = 23, size = 3, fill = fit_colour) +
    gg$scale_x_continuous(breaks = g$x, labels = g$group) +
    gg$scale_y_log10(breaks = function(l) log_ticks(l[1], l[2])) +
    gg$labs(x = d$xlab, y = d$ylab, title = gg_title(d$title), subtitle = gg_wrap(d$note, 45))
  if (!is.null(object$within)) p <- p + gg$geom_hline(yintercept = 1, linetype = 3, colour = "grey60")
  p + gg$theme_bw()
}
