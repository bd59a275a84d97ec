# The whole analysis of one neuron, and of many neurons through `future`.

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

# A result row of a neuron whose analysis failed: every column of a result
# row, missing except the identity, what was known of the data before the
# failure (`known`: trials, trial length, spikes, rates) and the error text.
error_row <- function(task, settings, message, known = NULL) {
  label <- function(f) task$labels[[f]] %||% ""
  row <- result_prototype()
  row[] <- lapply(row, function(v) v[NA_integer_])
  row$id_num <- task$id_num
  for (f in identity_fields) row[[if (f == "recording") "recording" else f]] <- label(f)
  row$unit_time <- settings$unit_time
  row$t_per_bin <- settings$t_per_bin
  row$n_spikes <- as.double(nrow(task$spikes))
  for (f in names(known)) row[[f]] <- known[[f]]
  row$seed <- task$seed
  row$usable <- FALSE
  row$error <- message
  row
}

# What the neuron's binned data tell before any estimate.
known_data <- function(data) {
  list(n_trials = as.integer(data$n_trials), trial_length = as.double(data$trial_length),
       lambda = data$lambda[["lambda"]], lambda_bin = data$lambda[["lambda_bin"]],
       rate = rate_per_second(data$lambda[["lambda"]], data$id$unit_time))
}

# Runs inside a worker: builds the neuron from its spikes, analyses it and
# returns its row. An error becomes the row's error text; once the neuron is
# built its trials and rates stay in the row.
analyse_task <- function(task, settings, progress = NULL) {
  warnings <- character()
  known <- NULL
  row <- tryCatch(
    withCallingHandlers({
      if (!nrow(task$spikes)) stop("the neuron has no spikes")
      data <- do.call(spike_data, c(
        list(task$spikes, id = task$id_num, unit_time = settings$unit_time,
             t_per_bin = settings$t_per_bin,
             min_trial_length = settings$min_trial_length,
             trial_start = settings$trial_start, trials = task$trials %||% settings$trials,
             trial_length = settings$trial_length),
        task$labels))
      known <- known_data(data)
      # the batch reports progress per neuron, not within one
      as.data.frame(analyse_data(with_window(data, settings$control, call = NULL),
                                 settings$control, task$seed))
    }, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) error_row(task, settings, conditionMessage(e), known))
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
#' neurons cannot travel between processes). Its bootstrap and surrogates use
#' the seed [neuron_seed()] derives from `seed` and the neuron's id. A neuron
#' whose analysis fails (no spikes, trials too short, ...) gets a row with
#' its error text in `error`, missing estimates and `usable` FALSE; whatever
#' was known before the failure (trials, trial length, rates) stays in the
#' row, and the other neurons are not affected. A failure of a neuron's
#' surrogate check keeps its estimate (`flag_check_failed`, `check_error`).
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
#' @param trials,trial_length Number of trials and trial length (in
#'   `unit_time`; one value, or one per trial) of every neuron, when trials
#'   run on after their last spike or trials without spikes follow the last
#'   one with a spike; NULL lets each neuron's spikes set them (see
#'   [neuron_from_spikes()]). `trials` may instead be a trial table (see
#'   [analyse_neuron()]) with a `neuron` column for tables that differ by
#'   neuron; the attribute "trials" of `spikes` (as [read_nwb_units()] sets
#'   it) is used when neither is given. The default lag window is half of
#'   the (median observed) trial length.
#' @param seed Batch seed; each neuron's seed is [neuron_seed()]`(seed, id)`.
#' @param control Settings of every neuron's analysis, from
#'   [tessaly_control()].
#' @inheritParams neuron_from_spikes
#' @return A data frame with one row per neuron: `neuron` (the id), the
#'   metadata columns, then `id_num` and the identity fields of the record
#'   not given as metadata, `unit_time`, `t_per_bin`, the data (`n_trials`,
#'   `trial_length`, `n_spikes`), the rates (`lambda` per time unit,
#'   `lambda_bin` per bin, `rate` per second), the estimate (`tau` in
#'   `unit_time`, its interval `tau_lower` and `tau_upper` at `level`,
#'   `tau_bins`, the amplitude `A`, the lag `window` the fit used and the
#'   longest window `max_lag`, both in `unit_time`, `n_boot`, `seed`, the
#'   first fitted lag `first_lag` in `unit_time`, the fitted `offset` (0
#'   without one) and the `remedies` applied, in words),
#'   `usable` (FALSE when a flag advises against trusting `tau`), one logical
#'   `flag_*` column per flag (see [analyse_neuron()]) and `flags` (the
#'   raised flags in words), the surrogate check (`n_sims` surrogates with a
#'   finite estimate, `surrogate_failed` without one, `surrogate_tau_median`
#'   and the central `level` range `surrogate_tau_lower`,
#'   `surrogate_tau_upper`, the matched `matched_tau`, `matched_tau_lower`,
#'   `matched_tau_upper` when asked for, `flag_check_failed`, `check_error`,
#'   `check_notes`),
#'   `warnings` and `error` (NA when the analysis ran).
#' @examples
#' raster <- read.csv(system.file("extdata", "example_raster.csv",
#'                                package = "tessaly"))
#' # two neurons: the example and a copy of its first 50 trials
#' spikes <- rbind(cbind(neuron = "a", raster),
#'                 cbind(neuron = "b", raster[raster$trial <= 50, ]))
#' meta <- data.frame(neuron = c("a", "b"), genotype = c("wt", "ko"))
#' res <- analyse_neurons(spikes, metadata = meta, t_per_bin = 5,
#'                        control = tessaly_control(n_sims = 0))
#' res[, c("neuron", "genotype", "rate", "tau", "tau_lower", "tau_upper", "usable")]
#' @export
analyse_neurons <- function(spikes, neuron = "neuron", time = "time",
                            trial = "trial", metadata = NULL,
                            unit_time = "ms", t_per_bin = 1,
                            min_trial_length = 0L, trial_start = 0L,
                            trials = NULL, trial_length = NULL,
                            seed = 1L, control = tessaly_control()) {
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
  # Times in the wrong unit would otherwise surface later as an unrelated
  # error of each neuron (a lag window longer than its trials).
  check_time_span(spikes[[time]], units$unit_time, call = call)
  settings <- list(
    unit_time = units$unit_time, t_per_bin = units$t_per_bin,
    min_trial_length = check_count(min_trial_length, "min_trial_length", call = call),
    trial_start = check_count(trial_start, "trial_start", lower = -.Machine$integer.max, call = call),
    trials = if (!is.null(trials) && !is.data.frame(trials)) check_count(trials, "trials", lower = 1, call = call),
    trial_length = if (length(trial_length) > 1L) check_trial_lengths(trial_length, trials, call)
                   else if (!is.null(trial_length)) check_count(trial_length, "trial_length", lower = 1, call = call),
    control = check_control(control, call = call))
  if (!is.null(settings$trial_length) && settings$min_trial_length > 0L) {
    abort_arg("trial_length", "and `min_trial_length` both set the trial length; give one of them", call)
  }
  seed <- check_seed(seed, call = call)
  # A trial table (given, or attached to the spike table by read_nwb_units())
  # is split by neuron when it has a `neuron` column.
  if (is.null(trials) && is.null(trial_length) && is.data.frame(attr(spikes, "trials"))) {
    trials <- attr(spikes, "trials")
  }
  table <- if (is.data.frame(trials)) check_trial_table(trials, call)
  has_time <- !is.na(spikes[[time]])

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
         trials = if (!is.null(table)) trials_of_neuron(table, ids[i]),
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

# Columns of a result row.
result_columns <- function() names(result_prototype())
