# The whole analysis of one neuron, and of many neurons through `future`.

#' Analyse one neuron: from spikes to its timescale
#'
#' Builds the neuron from a spike table (or takes a neuron), computes its
#' autocorrelation, fits the exponential decay from starting values chosen
#' from the data, and estimates its timescale with surrogates of its own
#' dichotomized Gaussian model. The result is the same as running
#' [neuron_from_spikes()], [autocorrelation()], [fit_edf()] and
#' [estimate_timescale()] in turn.
#'
#' @param spikes A spike table (see [neuron_from_spikes()]) or a neuron.
#' @param ... Arguments of [neuron_from_spikes()]: column names (`time`,
#'   `trial`), identity and metadata (`id`, `recording`, `genotype`, ...),
#'   units (`unit_time`, `t_per_bin`), `min_trial_length`, `trial_start`.
#'   Not allowed when `spikes` is a neuron.
#' @inheritParams autocorrelation
#' @inheritParams fit_edf
#' @inheritParams estimate_timescale
#' @return A `tessaly_timescale` result (see [estimate_timescale()]).
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' res <- analyse_neuron(raster, recording = "example", t_per_bin = 5,
#'                       max_lag = 500, n_sims = 5, seed = 1)
#' res
#' @export
analyse_neuron <- function(spikes, ..., max_lag = NULL, bin_count_action = "sum",
                           raw = TRUE, A0 = NULL, tau0 = NULL,
                           edf_ftol_rel = default_edf_ftol_rel,
                           edf_maxeval = default_edf_maxeval,
                           n_sims = 100L, n_trials = NULL, seed = 1L,
                           verbose = FALSE) {
  call <- sys.call()
  if (methods::is(spikes, "Rcpp_neuron")) {
    if (...length()) {
      abort_arg("...", "is only used to build a neuron from a spike table; `spikes` is already a neuron", call)
    }
    n <- check_neuron(spikes, "spikes", call = call)
  } else {
    n <- neuron_from_spikes(spikes, ...)
  }
  n_sims <- check_count(n_sims, "n_sims", lower = 0, call = call)
  seed <- check_seed(seed, call = call)
  autocorrelation(n, max_lag = max_lag, bin_count_action = bin_count_action, raw = raw)
  fit_edf(n, A0 = A0, tau0 = tau0, edf_ftol_rel = edf_ftol_rel,
          edf_maxeval = edf_maxeval)
  estimate_timescale(n, n_sims = n_sims, n_trials = n_trials, seed = seed,
                     verbose = verbose)
}

# Identity fields of the native record that metadata columns may fill.
identity_fields <- c("recording", "type", "genotype", "sex", "hemi", "region", "age")

# A 32-bit FNV-1a hash of a string, in double arithmetic (exact below 2^53).
fnv1a <- function(s) {
  h <- 2166136261
  for (byte in as.integer(charToRaw(enc2utf8(s)))) {
    low <- h %% 256
    h <- h - low + bitwXor(as.integer(low), byte)
    # h * 16777619 mod 2^32, with 16777619 = 2^24 + 403
    h <- ((h %% 256) * 16777216 + h * 403) %% 4294967296
  }
  h
}

#' Seed of one neuron in a batch
#'
#' Each neuron's surrogates are drawn from a seed derived from the batch seed
#' and the neuron's id alone, so results do not depend on the order in which
#' workers take the neurons, nor on how many workers there are.
#'
#' @param seed The batch seed (a whole number).
#' @param neuron Neuron ids (converted to text).
#' @return Whole numbers from 0 to 2^31 - 2, one per id.
#' @examples
#' neuron_seed(1, c("a", "b", 3))
#' @export
neuron_seed <- function(seed, neuron) {
  seed <- check_seed(seed, call = sys.call())
  vapply(as.character(neuron), function(id) {
    as.integer(fnv1a(sprintf("%d/%s", seed, id)) %% 2147483647)
  }, integer(1), USE.NAMES = FALSE)
}

# The one-row data frame of a neuron whose analysis failed: the columns of
# a result row, all missing except the identity and the error text.
error_row <- function(task, settings, message) {
  label <- function(f) task$labels[[f]] %||% ""
  proto <- new_tessaly_timescale(
    neuron = list(id_num = task$id_num, recording_name = label("recording"),
                  type = label("type"), genotype = label("genotype"),
                  sex = label("sex"), hemi = label("hemi"),
                  region = label("region"), age = label("age"),
                  sim = FALSE, unit_time = settings$unit_time,
                  unit_sample_rate = "Hz", unit_data = "spike",
                  t_per_bin = settings$t_per_bin, sample_rate = NA_real_),
    data = list(n_trials = NA_integer_, trial_length = NA_real_,
                n_spikes = nrow(task$spikes)),
    lambda = c(NA_real_, NA_real_), edf = c(NA_real_, NA_real_, NA_real_),
    autocorr = numeric(), autocorr_edf = numeric(),
    settings = list(max_lag = NA_real_, max_lag_bins = NA_integer_,
                    bin_count_action = settings$bin_count_action,
                    raw = settings$raw, n_sims = settings$n_sims,
                    n_trials = NA_integer_, edf_ftol_rel = settings$edf_ftol_rel,
                    edf_maxeval = settings$edf_maxeval, seed = task$seed),
    start = list(A0 = NA_real_, tau0 = NA_real_,
                 source = c(A0 = NA_character_, tau0 = NA_character_)),
    surrogates = matrix(numeric(), 0L, 9L),
    warnings = list(fit = character(), surrogates = character()))
  row <- as.data.frame(proto)
  row$max_lag <- settings$max_lag %||% NA_real_
  row$start_source <- NA_character_
  row$surrogate_tau_n <- NA_integer_
  flag_cols <- grep("^(flag_|surrogate_(fit|nan|tau_b|A_))", names(row))
  row[flag_cols] <- lapply(row[flag_cols], function(v) v[NA_integer_])
  row$flag_error <- TRUE
  row$error <- message
  row
}

# Runs inside a worker: builds the neuron from its spikes, analyses it and
# returns its row. Any error becomes the row's error text.
analyse_task <- function(task, settings, progress = NULL) {
  warnings <- character()
  row <- tryCatch(
    withCallingHandlers({
      if (!nrow(task$spikes)) stop("the neuron has no spikes")
      n <- do.call(neuron_from_spikes, c(
        list(task$spikes, id = task$id_num, unit_time = settings$unit_time,
             t_per_bin = settings$t_per_bin,
             min_trial_length = settings$min_trial_length,
             trial_start = settings$trial_start),
        task$labels))
      res <- analyse_neuron(n, max_lag = settings$max_lag,
                            bin_count_action = settings$bin_count_action,
                            raw = settings$raw, A0 = settings$A0,
                            tau0 = settings$tau0,
                            edf_ftol_rel = settings$edf_ftol_rel,
                            edf_maxeval = settings$edf_maxeval,
                            n_sims = settings$n_sims,
                            n_trials = settings$n_trials, seed = task$seed)
      res$record <- NULL
      as.data.frame(res)
    }, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) error_row(task, settings, conditionMessage(e)))
  row$warnings <- if (length(warnings)) paste(unique(warnings), collapse = " | ") else NA_character_
  if (!is.null(progress)) progress(sprintf("neuron %s", task$key))
  row
}

#' Analyse many neurons at once
#'
#' Takes one long table of spikes (a row per spike: neuron id, trial, time),
#' analyses every neuron as [analyse_neuron()] does, and returns one tidy data
#' frame with a row per neuron. The neurons are spread over the workers of
#' the current `future` plan (`future::plan(multisession)` for the cores of
#' this machine, a cluster plan for several machines); the result is the
#' same for every plan and number of workers. Progress is reported through
#' `progressr` (wrap the call in `progressr::with_progress()` to see it).
#'
#' Each neuron is built inside its worker from its rows of the table (native
#' neurons cannot travel between processes). Its surrogates use the seed
#' [neuron_seed()] derives from `seed` and the neuron's id. A neuron whose
#' analysis fails (no spikes, trials shorter than `max_lag`, ...) gets a row
#' with its error text in `error` and missing results; the other neurons are
#' not affected.
#'
#' Metadata (one value per neuron) come from `metadata`, a table with a
#' `neuron` column, or, when `metadata` is NULL, from the columns of `spikes`
#' other than the neuron, time and trial columns, which must then hold one
#' value per neuron. Metadata columns named `recording`, `type`, `genotype`,
#' `sex`, `hemi`, `region` or `age` are also stored in the native records.
#' Neurons listed in `metadata` without spikes in `spikes`, and rows of
#' `spikes` with a missing time (a way to list a neuron without spikes), give
#' rows with an error.
#'
#' @param spikes A data frame with one row per spike.
#' @param neuron,time,trial Names of the columns of `spikes` holding the
#'   neuron id, the spike time (in `unit_time`) and the trial number.
#' @param metadata NULL, or a data frame with one row per neuron and a column
#'   named as `neuron`.
#' @param max_lag Largest lag in `unit_time`, the same for every neuron. NULL
#'   takes a tenth of the time span of the whole table (rounded up to 10
#'   time units, as trial lengths are), a whole number of bins.
#' @param A0,tau0 Starting values for every neuron's fit (`tau0` in bins);
#'   NULL chooses them from each neuron's data.
#' @param n_trials Trials per surrogate; NULL takes each neuron's own number.
#' @param seed Batch seed; each neuron's seed is [neuron_seed()]`(seed, id)`.
#' @inheritParams neuron_from_spikes
#' @inheritParams autocorrelation
#' @inheritParams fit_edf
#' @inheritParams estimate_timescale
#' @return A data frame with one row per neuron: `neuron` (the id), the
#'   metadata columns, then `id_num` and the identity fields of the record
#'   not given as metadata, `unit_time`, `t_per_bin`, the data (`n_trials`,
#'   `trial_length`, `n_spikes`), the rates (`lambda` per time unit,
#'   `lambda_bin` per bin, `rate` per second), the settings (`max_lag`,
#'   `max_lag_bins`, `bin_count_action`, `raw`, `edf_ftol_rel`,
#'   `edf_maxeval`), the starting values (`A0`, `tau0_bins`,
#'   `start_source`), the fit (`A`, `tau` in `unit_time`, `tau_bins`,
#'   `bias_term`), the surrogates (`n_sims`, `surrogate_trials`, `seed`,
#'   `surrogate_tau_n`, `surrogate_tau_mean`, `surrogate_tau_sd`,
#'   `surrogate_tau_q05`, `surrogate_tau_q95`), the flags of
#'   [timescale_flags()] (`flag_*` for the neuron's fit, `surrogate_*` counts
#'   for the surrogates), `warnings` (the optimiser's warnings on the
#'   neuron's fit) and `error` (NA when the analysis ran).
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' # two neurons: the example and a copy of its first 50 trials
#' spikes <- rbind(cbind(neuron = "a", raster),
#'                 cbind(neuron = "b", raster[raster$trial <= 50, ]))
#' meta <- data.frame(neuron = c("a", "b"), genotype = c("wt", "ko"))
#' res <- analyse_neurons(spikes, metadata = meta, t_per_bin = 5,
#'                        max_lag = 200, n_sims = 3)
#' res[, c("neuron", "genotype", "rate", "tau", "surrogate_tau_mean", "error")]
#' @export
analyse_neurons <- function(spikes, neuron = "neuron", time = "time",
                            trial = "trial", metadata = NULL,
                            unit_time = "ms", t_per_bin = 1, max_lag = NULL,
                            bin_count_action = "sum", raw = TRUE,
                            A0 = NULL, tau0 = NULL,
                            edf_ftol_rel = default_edf_ftol_rel,
                            edf_maxeval = default_edf_maxeval,
                            n_sims = 100L, n_trials = NULL,
                            min_trial_length = 0L, trial_start = 0L,
                            seed = 1L) {
  call <- sys.call()
  spikes <- check_data_frame(spikes, "spikes", call = call)
  neuron <- check_column(spikes, neuron, "spikes", "neuron", numeric = FALSE, call = call)
  time <- check_column(spikes, time, "spikes", "time", call = call)
  trial <- check_column(spikes, trial, "spikes", "trial", call = call)
  if (anyNA(spikes[[neuron]])) {
    abort_arg("spikes", sprintf("column \"%s\" (neuron ids) has missing values", neuron), call)
  }

  # Every setting is checked once here, so that a bad one stops the batch
  # before any work instead of failing every row.
  units <- check_units(unit_time, t_per_bin, call = call)
  settings <- list(
    unit_time = units$unit_time, t_per_bin = units$t_per_bin,
    bin_count_action = check_choice(bin_count_action, "bin_count_action",
                                    c("sum", "boolean", "mean"), call = call),
    raw = check_flag(raw, "raw", call = call),
    A0 = if (is.null(A0)) NULL else check_number(A0, "A0", lower = 0, lower_open = TRUE, call = call),
    tau0 = if (is.null(tau0)) NULL else check_number(tau0, "tau0", lower = 0, lower_open = TRUE, call = call),
    edf_ftol_rel = check_number(edf_ftol_rel, "edf_ftol_rel", lower = 0, lower_open = TRUE, call = call),
    edf_maxeval = check_count(edf_maxeval, "edf_maxeval", lower = 1, call = call),
    n_sims = check_count(n_sims, "n_sims", lower = 0, call = call),
    n_trials = if (is.null(n_trials)) NULL else check_count(n_trials, "n_trials", lower = 1, call = call),
    min_trial_length = check_count(min_trial_length, "min_trial_length", call = call),
    trial_start = check_count(trial_start, "trial_start", lower = -.Machine$integer.max, call = call))
  seed <- check_seed(seed, call = call)

  has_time <- !is.na(spikes[[time]])
  if (is.null(max_lag)) {
    t <- spikes[[time]][has_time]
    span <- if (length(t)) max(t) - min(min(t), settings$trial_start) else 0
    len <- max(ceiling(span / 10) * 10, settings$min_trial_length)
    max_lag <- trunc(len / 10 / settings$t_per_bin) * settings$t_per_bin
  }
  settings$max_lag <- check_count(max_lag, "max_lag", lower = 1, call = call)

  # Metadata: one row per neuron.
  spike_ids <- unique(spikes[[neuron]])
  meta_cols <- setdiff(names(spikes), c(neuron, time, trial))
  if (is.null(metadata)) {
    first <- !duplicated(spikes[[neuron]])
    for (col in meta_cols) {
      n_values <- tapply(spikes[[col]], factor(spikes[[neuron]], levels = spike_ids),
                         function(v) length(unique(v)))
      if (any(n_values > 1L)) {
        abort_arg("spikes", sprintf("column \"%s\" holds more than one value for neuron %s; metadata columns need one value per neuron (or give them in `metadata`)",
                                    col, format(spike_ids[which(n_values > 1L)[1]])), call)
      }
    }
    meta <- spikes[first, c(neuron, meta_cols), drop = FALSE]
  } else {
    metadata <- check_data_frame(metadata, "metadata", call = call)
    if (!neuron %in% names(metadata)) {
      abort_arg("metadata", sprintf("has no column \"%s\" (the neuron ids, named as in `spikes`)", neuron), call)
    }
    if (anyDuplicated(metadata[[neuron]])) {
      abort_arg("metadata", sprintf("has more than one row for neuron %s",
                                    format(metadata[[neuron]][anyDuplicated(metadata[[neuron]])])), call)
    }
    extra <- spike_ids[!spike_ids %in% metadata[[neuron]]]
    meta <- metadata
    if (length(extra)) {
      add <- meta[rep(NA_integer_, length(extra)), , drop = FALSE]
      add[[neuron]] <- extra
      meta <- rbind(meta, add)
    }
  }
  rownames(meta) <- NULL
  clash <- intersect(setdiff(names(meta), c(neuron, identity_fields)), result_columns())
  if (length(clash)) {
    abort_arg(if (is.null(metadata)) "spikes" else "metadata",
              sprintf("has a metadata column \"%s\" named like a result column; rename it", clash[1]), call)
  }

  ids <- meta[[neuron]]
  whole <- is.numeric(ids) && all(ids == trunc(ids)) && all(abs(ids) <= .Machine$integer.max)
  id_num <- if (whole) as.integer(ids) else seq_along(ids)
  seeds <- neuron_seed(seed, ids)
  key <- as.character(ids)
  rows_of <- split(which(has_time), factor(as.character(spikes[[neuron]][has_time]), levels = key))
  tasks <- lapply(seq_along(ids), function(i) {
    labels <- lapply(intersect(identity_fields, names(meta)), function(f) {
      v <- meta[[f]][i]
      if (is.na(v)) "" else as.character(v)
    })
    names(labels) <- intersect(identity_fields, names(meta))
    r <- rows_of[[key[i]]]
    list(key = key[i], id_num = id_num[i], seed = seeds[i], labels = labels,
         spikes = data.frame(time = as.double(spikes[[time]][r]),
                             trial = as.double(spikes[[trial]][r])))
  })

  progress <- progressr::progressor(steps = length(tasks))
  rows <- future.apply::future_lapply(tasks, analyse_task, settings = settings,
                                      progress = progress,
                                      future.packages = "tessaly",
                                      future.seed = NULL)
  out <- do.call(rbind, rows)
  out <- out[, setdiff(names(out), intersect(names(meta), identity_fields)), drop = FALSE]
  out <- cbind(meta, out)
  rownames(out) <- NULL
  out
}

# Columns of a result row, and the identity columns that metadata replaces.
result_columns <- function() {
  names(error_row(list(id_num = 1L, labels = list(), spikes = data.frame(), seed = 1L),
                  list(unit_time = "ms", t_per_bin = 1, bin_count_action = "sum",
                       raw = TRUE, n_sims = 0L, edf_ftol_rel = 1e-7, edf_maxeval = 500L),
                  NA_character_))
}
