# The fuzz harness's tables: the targets (every exported function and S3
# method, the module's constructor and methods, the three .Call routines)
# with a valid call each, and the argument mutations applied to them.
# Everything is R source text, so that every case is its own repro.
# Sourced by tools/fuzz.R; the fixtures (`fz_*`) are defined in `fuzz_prelude`.

# --- Fixtures, defined in every child before its first case ---------------------
fuzz_prelude <- '
suppressPackageStartupMessages(library(tessaly))
grDevices::pdf(NULL)
fz_raster <- function() cbind(time = c(1.5, 3, 7.25, 12, 20.5, 2, 9.5, 15, 31, 4, 11, 38.5),
                              trial = c(1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3))
# Fixed data from a given seed; the global generator state is put back.
fz_seeded <- function(seed, expr) {
  genv <- globalenv()
  old <- if (exists(".Random.seed", genv)) get(".Random.seed", genv)
  on.exit(if (is.null(old)) rm(".Random.seed", envir = genv) else assign(".Random.seed", old, genv))
  set.seed(seed); expr
}
fz_counts <- function() fz_seeded(3, matrix(rbinom(60 * 5, 1, 0.25), 60, 5))
fz_spikes <- function() fz_seeded(5, do.call(rbind, lapply(1:6, function(tr) {
  t <- sort(round(runif(rpois(1, 25), 0, 400), 1))
  data.frame(time = t, trial = rep(tr, length(t)))
})))
fz_new <- function(unit_time = "ms", t_per_bin = 2) {
  new(neuron, 1L, "r", "t", "g", "s", "h", "reg", "a", FALSE, unit_time, "Hz",
      "spike", t_per_bin, 1000)
}
fz_loaded <- function() { n <- fz_new("bin", 1); n$load_trial_data_R(fz_counts()); n }
fz_raster_neuron <- function() { n <- fz_new("ms", 2); n$load_spike_raster_R(fz_raster(), 0L, 0L); n }
fz_autocorr <- function() { n <- fz_loaded(); n$compute_autocorrelation("sum", 8L, TRUE); n }
fz_fitted <- function() {
  n <- fz_autocorr(); n$set_edf_initials(0.02, 3); n$fit_autocorrelation(); n
}
fz_dg <- function() { n <- fz_fitted(); n$dg_parameters(TRUE, FALSE); n }
fz_r_neuron <- function() neuron_from_spikes(fz_spikes(), unit_time = "ms", t_per_bin = 2)
fz_r_fitted <- function() { n <- fz_r_neuron(); autocorrelation(n, max_lag = 40); fit_edf(n); n }
fz_cache <- new.env()
# The result of the compiled pipeline (tessaly_timescale), cached per child.
fz_result <- function() {
  if (is.null(fz_cache$result)) {
    fz_cache$result <- suppressWarnings(estimate_timescale(fz_r_fitted(), n_sims = 2L, seed = 1L))
  }
  fz_cache$result
}
# The result of the default estimator (tessaly_estimate) on a neuron with a timescale.
fz_ou_spikes <- function() simulate_ou_neuron(tau = 20, rate = 40, trials = 20L,
                                              trial_length = 1000, seed = 1L)
fz_control <- function() tessaly_control(n_boot = 20L, n_sims = 2L)
fz_estimate <- function() {
  if (is.null(fz_cache$estimate)) {
    fz_cache$estimate <- suppressWarnings(analyse_neuron(fz_ou_spikes(), unit_time = "ms",
      t_per_bin = 2, seed = 1L, control = fz_control()))
  }
  fz_cache$estimate
}
fz_results_df <- function() {
  r <- as.data.frame(fz_estimate())
  r <- r[rep(1, 4), ]; r$group <- c("a", "a", "b", "b"); r$tau <- c(10, 12, 20, 25)
  r$usable <- TRUE; r
}
fz_validation <- function() {
  if (is.null(fz_cache$validation)) {
    fz_cache$validation <- suppressWarnings(validate_timescales(tau = c(10, 20), rate = 40,
      trials = 4L, trial_length = 200, t_per_bin = 2, seed = 1L,
      control = tessaly_control(n_boot = 10L, n_sims = 0L)))
  }
  fz_cache$validation
}
# Latent timescale from the lag-1 and lag-2 autocovariances: a fast analysis
# for the surrogate check.
fz_ratio_tau <- function(x) {
  n <- nrow(x); x <- x - mean(x)
  c1 <- sum(x[-1, ] * x[-n, ]) / (n - 1); c2 <- sum(x[-(1:2), ] * x[-((n - 1):n), ]) / (n - 2)
  1 / log(c1 / c2)
}
fz_nwb <- function() {
  if (is.null(fz_cache$nwb)) {
    f <- tempfile(fileext = ".nwb")
    s <- fz_spikes()
    sys.source(fz_nwb_helper, envir = environment())
    nwb_from_spikes(f, rbind(cbind(neuron = 1, s), cbind(neuron = 2, s[s$trial <= 3, ])),
                    starts = 10 * (0:5), length_ms = 400)
    fz_cache$nwb <- f
  }
  fz_cache$nwb
}
fz_many_spikes <- function() {
  s <- fz_spikes(); rbind(cbind(neuron = 1, s), cbind(neuron = 2, s))
}
# Reads every stored field of a record, so that a method that left freed or
# half-written data behind shows up (as a crash or a sanitizer report).
fz_touch <- function(n) {
  if (!methods::is(n, "Rcpp_neuron")) return(invisible())
  for (f in c("fetch_trial_data_R", "fetch_spike_raster_R", "fetch_autocorr_R",
              "fetch_autocorr_edf_R", "fetch_sigma_gauss_R", "fetch_EDF_parameters",
              "fetch_id_data", "fetch_lambda")) try(n[[f]](), silent = TRUE)
  invisible(gc())
}
'

# The NWB writer of the test suite makes the reader's fixture file.
fuzz_prelude <- paste0(fuzz_prelude, sprintf("fz_nwb_helper <- %s\n", deparse(normalizePath(
  file.path(if (exists("fuzz_dir")) fuzz_dir else "tools", "..", "tests", "testthat", "helper-nwb.R"),
  mustWork = FALSE))))

# --- Argument mutations ------------------------------------------------------------
# Each mutation is R source text for a value (or "<omit>" for a missing
# argument) with the argument kinds it applies to; "any" applies to all.
fuzz_mutations <- local({
  m <- function(kinds, ...) {
    codes <- c(...)
    data.frame(code = codes, kinds = rep(paste(kinds, collapse = " "), length(codes)),
               stringsAsFactors = FALSE)
  }
  rbind(
    m("any", "<omit>", "NULL", "NA", "list()", "list(1)", "new.env()", "function() 1",
      "quote(x)", "1i", "as.raw(1)", "character(0)", "numeric(0)", "c(1, 2)",
      "'a'", "TRUE", "-1", "0", "NaN", "Inf", "factor('a')"),
    m(c("num", "int", "count", "seed"),
      "-Inf", "-0.5", "0.5", "1e-310", "1e308", "-1e308", "2^31", "-2^31", "2^32",
      "2^53", ".Machine$integer.max", "-.Machine$integer.max", "NA_integer_",
      "NA_real_", "'1'", "1e9", "1e5", "c(NA, 1)", "FALSE", "1L", "1 + 0i", "-2^32"),
    m(c("string", "action"), "NA_character_", "''", "' '", "c('a', 'b')",
      "strrep('x', 1e5)", "'\\u00e9\\u00df'", "'sum '", "'SUM'", "'mean'", "'boolean'",
      "'bin'", "'ms'", "'us'", "'s'", "'%s%d%n'", "1L"),
    m("flag", "NA", "FALSE", "c(TRUE, FALSE)", "'TRUE'", "2", "NA_integer_", "logical(0)",
      "'yes'"),
    m("matrix", "matrix(NaN, 5, 3)", "matrix(Inf, 5, 3)", "matrix(-Inf, 5, 3)",
      "matrix(NA_real_, 5, 3)", "matrix(0, 0, 3)", "matrix(0, 5, 0)", "matrix(0, 0, 0)",
      "matrix(1, 1, 1)", "matrix(0, 5, 3)", "matrix(1, 5, 3)", "matrix(-1, 5, 3)",
      "matrix(1e300, 5, 3)", "matrix(0.5, 5, 3)", "matrix(2^31, 5, 3)",
      "matrix(1L, 5, 3)", "matrix(TRUE, 5, 3)", "matrix('1', 5, 3)", "1:10",
      "as.data.frame(matrix(1, 5, 3))", "matrix(c(1, 0), 2e5, 2)",
      "matrix(1, 2, 1e5)", "matrix(1, 1, 2)", "diag(3)",
      "matrix(c(1, 2, 3, 4), 2)", "matrix(c(1, 1, 1, 1), 2)",
      "matrix(c(1, NaN, NaN, 1), 2)", "matrix(c(1, 2, 2, 1), 2)",
      "matrix(c(4, 2, 2, 3), 2)", "-diag(3)", "diag(c(1, 0, 1))", "diag(1e200, 3)",
      "matrix(rnorm(400), 20)", "structure(1:6, dim = 2:3)",
      "array(1, c(2, 2, 2))"),
    m("raster",
      "cbind(time = numeric(0), trial = numeric(0))",
      "cbind(time = 1, trial = 1)",
      "cbind(time = c(1, 2), trial = c(1, 1))",
      "cbind(time = c(1, 2, 3))",
      "cbind(time = 1:3, trial = 1:3, x = 1:3)",
      "cbind(1:3, 1:3)",
      "cbind(trial = c(1, 2, 3), time = c(1, 2, 3))",
      "cbind(time = c(NaN, 2, 3), trial = c(1, 1, 2))",
      "cbind(time = c(NA, 2, 3), trial = c(1, 1, 2))",
      "cbind(time = c(Inf, 2, 3), trial = c(1, 1, 2))",
      "cbind(time = c(-Inf, 2, 3), trial = c(1, 1, 2))",
      "cbind(time = c(-5, 2, 3), trial = c(1, 1, 2))",
      "cbind(time = c(1, 3e8), trial = c(1, 1))",
      "cbind(time = c(1, 1e15), trial = c(1, 1))",
      "cbind(time = c(0, 2e9), trial = c(1, 100))",
      "cbind(time = c(1, 2^53), trial = c(1, 2))",
      "cbind(time = c(1, 2, 3), trial = c(0, 1, 2))",
      "cbind(time = c(1, 2, 3), trial = c(-1, 1, 2))",
      "cbind(time = c(1, 2, 3), trial = c(NA, 1, 2))",
      "cbind(time = c(1, 2, 3), trial = c(NaN, 1, 2))",
      "cbind(time = c(1, 2, 3), trial = c(Inf, 1, 2))",
      "cbind(time = c(1, 2, 3), trial = c(1e6, 1e6 + 1, 1e6 + 2))",
      "cbind(time = c(1, 2, 3), trial = c(1, 2^31, 2))",
      "cbind(time = c(1, 2, 3), trial = c(1, 1.5, 2))",
      "cbind(time = c(1, 2, 3), trial = c(1, 1e9, 2))",
      "cbind(time = c(5, 5, 5), trial = c(1, 1, 1))",
      "cbind(time = c(3, 1, 2), trial = c(2, 1, 1))",
      "cbind(time = c(0, 0), trial = c(1, 2))",
      "cbind(time = c(1e-300, 2e-300), trial = c(1, 1))",
      "cbind(time = 1:3, trial = 1:3)",
      "cbind(time = c(1, 2, 3) > 1, trial = c(1, 1, 1) > 0)",
      "rbind(fz_raster(), fz_raster())",
      "as.data.frame(fz_raster())",
      "cbind(time = rep(0.5, 1e5), trial = rep(1, 1e5))",
      "cbind(time = runif(2e4, 0, 1e4), trial = sample(1:50, 2e4, TRUE))"),
    m("neuron", "new(neuron)", "fz_new()", "fz_new('bin', 1)", "fz_loaded()",
      "fz_raster_neuron()", "fz_autocorr()", "fz_fitted()", "fz_dg()",
      "fz_new('us', 1e9)", "list(.pointer = NULL)", "structure(list(), class = 'Rcpp_neuron')",
      "neuron", "fz_result()", "fz_estimate()"),
    m("spikes", "data.frame()", "data.frame(time = numeric(0), trial = numeric(0))",
      "data.frame(time = 1, trial = 1)", "data.frame(time = c(1, 2))",
      "data.frame(time = c(NA, 2), trial = c(1, 1))",
      "data.frame(time = c(NaN, 2), trial = c(1, 1))",
      "data.frame(time = c(Inf, 2), trial = c(1, 1))",
      "data.frame(time = c(-3, 2), trial = c(1, 1))",
      "data.frame(time = c(1, 3e8), trial = c(1, 1))",
      "data.frame(time = c(1, 2), trial = c(1e6, 1e6 + 1))",
      "data.frame(time = c(1, 2), trial = c(0, -1))",
      "data.frame(time = c(1, 2), trial = c(1.5, 2))",
      "data.frame(time = c('1', '2'), trial = c(1, 1))",
      "data.frame(time = c(1, 2), trial = factor(c('a', 'b')))",
      "data.frame(time = c(1, 2), trial = c(NA, 1))",
      "data.frame(time = c(1, 1, 1), trial = c(1, 1, 1))",
      "data.frame(time = I(list(1, 2)), trial = c(1, 1))",
      "data.frame(time = c(1, 2), trial = c(1, 2), neuron = c(NA, 1))",
      "rbind(fz_spikes(), fz_spikes())",
      "fz_raster()", "as.list(fz_spikes())", "fz_many_spikes()",
      "fz_spikes()[0, ]", "fz_spikes()[, 2:1]",
      "transform(fz_spikes(), time = time * 1e6)",
      "transform(fz_spikes(), trial = trial + 1e6)"),
    m("result", "unclass(fz_result())", "structure(list(), class = 'tessaly_timescale')",
      "local({ r <- fz_result(); r$surrogates <- r$surrogates[0, ]; r })",
      "local({ r <- fz_result(); r$surrogates$tau[] <- NaN; r })",
      "local({ r <- fz_result(); r$autocorr <- numeric(0); r })",
      "local({ r <- fz_result(); r$edf[] <- Inf; r })",
      "local({ r <- fz_result(); r$neuron$t_per_bin <- 0; r })",
      "local({ r <- fz_result(); r$autocorr[] <- NA; r })",
      "fz_results_df()", "fz_r_fitted()", "fz_estimate()"),
    m("estimate", "unclass(fz_estimate())", "structure(list(), class = 'tessaly_estimate')",
      "fz_result()", "fz_results_df()", "fz_r_fitted()",
      "local({ e <- fz_estimate(); e$tau <- NULL; e })",
      "local({ e <- fz_estimate(); e$neuron$t_per_bin <- 0; e })",
      "local({ e <- fz_estimate(); e[] <- lapply(e, function(v) NULL); e })",
      "local({ e <- fz_estimate(); e$level <- NA; e })",
      "local({ e <- fz_estimate(); e$autocovariance <- NULL; e })",
      "local({ e <- fz_estimate(); e$neuron <- 1; e })",
      "rapply(fz_estimate(), function(v) v * NaN, classes = 'numeric', how = 'replace')",
      "rapply(fz_estimate(), function(v) v[0], classes = c('numeric', 'integer'), how = 'replace')"),
    m("control", "unclass(fz_control())", "structure(list(), class = 'tessaly_control')",
      "local({ k <- fz_control(); k$n_boot <- -1; k })",
      "local({ k <- fz_control(); k$window <- 'x'; k })",
      "local({ k <- fz_control(); k$level <- 2; k })",
      "local({ k <- fz_control(); k$n_sims <- NA; k })",
      "local({ k <- fz_control(); k$max_lag <- 1e9; k })",
      "local({ k <- fz_control(); k$n_boot <- 1e9; k })",
      "tessaly_control(window = 'fixed', max_lag = 3, n_boot = 2L, n_sims = 0L)",
      "tessaly_control(n_boot = 0L, n_sims = 0L)", "tessaly_control(n_boot = 2L, n_sims = 1L, match = TRUE)"),
    m("model", "list(p = 0.1, A = 0.03)", "list(p = 0, A = 0.03, tau = 10)",
      "list(p = 1, A = 0.03, tau = 10)", "list(p = 0.1, A = 1, tau = 10)",
      "list(p = 0.1, A = -0.03, tau = 10)", "list(p = 0.1, A = 0.03, tau = 1e9)",
      "list(p = 0.1, A = 0.03, tau = 1e-9)", "list(p = NA, A = 0.03, tau = 10)",
      "list(p = c(0.1, 0.2), A = 0.03, tau = 10)", "fz_estimate()", "fz_result()"),
    m("fun", "function(x) stop('no estimate')", "function(x) NA", "function(x) 1:2",
      "function(x) 'a'", "function(x) Inf", "function(x) -1", "function() 1",
      "function(x) { warning('w'); 5 }", "mean", "'fz_ratio_tau'"),
    m("file", "tempfile()", "'.'", "''", "c(fz_nwb(), fz_nwb())",
      "local({ f <- tempfile(); writeLines('not hdf5', f); f })",
      "local({ f <- tempfile(); file.create(f); f })",
      "system.file('extdata', 'example_raster.csv', package = 'tessaly')"),
    m("formula", "~ quality == 'good'", "~ 1", "~ TRUE", "~ FALSE", "~ NA", "~ nonexistent > 1",
      "~ stop('boom')", "y ~ x", "~ c(TRUE, FALSE)", "'x'"),
    m("vector", "c(1, 0.5)", "c(NaN, NaN, NaN)", "c(Inf, -Inf, 1)", "rep(NA_real_, 5)",
      "seq(1, 0, length.out = 1e6)", "c(1, 1e308, -1e308)", "c(0, 0, 0)",
      "c(1, 2, 3)", "c(-1, -2)", "letters", "1:5"),
    m("df", "data.frame()", "fz_results_df()[0, ]", "fz_results_df()",
      "transform(fz_results_df(), tau = NaN)", "transform(fz_results_df(), group = NA)",
      "transform(fz_results_df(), tau = -1)", "as.list(fz_results_df())",
      "data.frame(neuron = 1:2, genotype = c('a', 'b'))",
      "data.frame(neuron = c(1, 1), genotype = c('a', 'b'))",
      "data.frame(x = 1)")
  )
})

# --- Targets -------------------------------------------------------------------------
# `call`: the function (or method call prefix); `args`: named valid values (as
# source text) with their kinds; `setup`: source text run before the call;
# `post`: source text run after it whatever its outcome (e.g. reading the
# record back); `positional`: pass the arguments without names.
fuzz_targets <- local({
  a <- function(code, kind) list(code = code, kind = kind)
  t <- function(name, call, args, setup = "", post = "", positional = FALSE, self = NULL) {
    list(name = name, call = call, args = args, setup = setup, post = post,
         positional = positional, self = self)
  }
  # A method on a record: the receiver is mutated like an argument.
  meth <- function(method, args, self = "fz_loaded()") {
    t(paste0("neuron$", method), method, args, setup = "", post = "fz_touch(n)",
      positional = TRUE, self = self)
  }
  ctor_args <- list(id_num = a("1L", "int"), recording_name = a("'r'", "string"),
    type = a("'t'", "string"), genotype = a("'g'", "string"), sex = a("'s'", "string"),
    hemi = a("'h'", "string"), region = a("'reg'", "string"), age = a("'a'", "string"),
    sim = a("FALSE", "flag"), unit_time = a("'ms'", "string"),
    unit_sample_rate = a("'Hz'", "string"), unit_data = a("'spike'", "string"),
    t_per_bin = a("2", "num"), sample_rate = a("1000", "num"))
  Filter(Negate(is.null), list(
    # the module: the constructor, then a short analysis on what it built
    t("new(neuron)", "new", c(list(.class = a("neuron", "neuron")), ctor_args),
      post = paste("if (methods::is(.value, 'Rcpp_neuron')) { n <- .value;",
                   "try(n$load_spike_raster_R(fz_raster(), 0L, 0L), silent = TRUE);",
                   "try(n$compute_autocorrelation('sum', 4L, TRUE), silent = TRUE); fz_touch(n) }"),
      positional = TRUE),
    meth("set_edf_initials", list(A0 = a("0.02", "num"), tau0 = a("3", "num")), "fz_autocorr()"),
    meth("set_edf_termination", list(edf_ftol_rel = a("1e-7", "num"), edf_maxeval = a("200L", "count"))),
    meth("load_trial_data_R", list(trial_data = a("fz_counts()", "matrix"))),
    meth("load_spike_raster_R", list(raster = a("fz_raster()", "raster"),
      min_trial_length = a("0L", "count"), trial_start = a("0L", "int")), "fz_raster_neuron()"),
    meth("fetch_trial_data_R", list()), meth("fetch_spike_raster_R", list()),
    meth("fetch_autocorr_R", list(), "fz_autocorr()"),
    meth("fetch_autocorr_edf_R", list(), "fz_fitted()"),
    meth("fetch_sigma_gauss_R", list(), "fz_dg()"),
    meth("fetch_EDF_parameters", list(), "fz_fitted()"),
    meth("fetch_id_data", list()), meth("fetch_lambda", list()),
    meth("compute_autocorrelation", list(bin_count_action = a("'sum'", "action"),
      max_lag = a("8L", "count"), raw = a("TRUE", "flag"))),
    meth("compute_crosscorrelation_R", list(other = a("fz_loaded()", "neuron"),
      bin_count_action = a("'sum'", "action"), max_lag = a("8L", "count"),
      raw = a("TRUE", "flag"), verbose = a("FALSE", "flag"))),
    meth("fit_autocorrelation", list(), "fz_autocorr()"),
    meth("dg_parameters", list(raw = a("TRUE", "flag"), verbose = a("FALSE", "flag")), "fz_fitted()"),
    meth("estimate_autocorr_params", list(n_trials = a("5L", "count"), n_sims = a("2L", "count"),
      max_lag = a("8L", "count"), bin_count_action = a("'sum'", "action"), A0 = a("0.02", "num"),
      tau0 = a("3", "num"), edf_ftol_rel = a("1e-7", "num"), edf_maxeval = a("200L", "count"),
      raw = a("TRUE", "flag"), verbose = a("FALSE", "flag"), seed = a("3L", "seed")), "fz_fitted()"),
    # the three .Call routines
    t(".Call bvn_cdf_uppertail", ".Call", list(.name = a("tessaly:::`_tessaly_bvn_cdf_uppertail_test`", "any"),
      h = a("0.5", "num"), k = a("-0.3", "num"), rho = a("0.2", "num")), positional = TRUE),
    t(".Call makePositiveDefinite", ".Call", list(.name = a("tessaly:::`_tessaly_makePositiveDefinite_test`", "any"),
      x = a("matrix(c(1, 0.9, 0.9, 1), 2)", "matrix"), corr = a("TRUE", "flag"),
      keep_diag = a("TRUE", "flag"), posd_floor = a("TRUE", "flag")), positional = TRUE),
    t(".Call dg_mvn_draw_cholesky", ".Call", list(.name = a("tessaly:::`_tessaly_dg_mvn_draw_cholesky_test`", "any"),
      L = a("diag(2)", "matrix"), n = a("3L", "count"), seed = a("1L", "seed")), positional = TRUE),
    # exported R functions
    t("neuron_from_spikes", "neuron_from_spikes", list(spikes = a("fz_spikes()", "spikes"),
      time = a("'time'", "string"), trial = a("'trial'", "string"), id = a("1L", "int"),
      recording = a("'r'", "string"), type = a("''", "string"), genotype = a("''", "string"),
      sex = a("''", "string"), hemi = a("''", "string"), region = a("''", "string"),
      age = a("''", "string"), unit_time = a("'ms'", "string"), t_per_bin = a("2", "num"),
      sample_rate = a("NA_real_", "num"), unit_sample_rate = a("'Hz'", "string"),
      min_trial_length = a("0L", "count"), trial_start = a("0L", "int"),
      trials = a("NULL", "count"), trial_length = a("NULL", "num")),
      post = "if (methods::is(.value, 'Rcpp_neuron')) fz_touch(.value)"),
    t("neuron_from_trials", "neuron_from_trials", list(counts = a("fz_counts()", "matrix"),
      id = a("1L", "int"), recording = a("'r'", "string"), type = a("''", "string"),
      genotype = a("''", "string"), sex = a("''", "string"), hemi = a("''", "string"),
      region = a("''", "string"), age = a("''", "string"), unit_time = a("'ms'", "string"),
      t_per_bin = a("2", "num"), unit_data = a("'spike'", "string"),
      sample_rate = a("1000", "num"), unit_sample_rate = a("'Hz'", "string")),
      post = "if (methods::is(.value, 'Rcpp_neuron')) fz_touch(.value)"),
    t("neuron_info", "neuron_info", list(n = a("fz_r_neuron()", "neuron"))),
    t("neuron_seed", "neuron_seed", list(seed = a("1L", "seed"), neuron = a("c('a', 'b')", "string"))),
    t("autocorrelation", "autocorrelation", list(n = a("fz_r_neuron()", "neuron"),
      max_lag = a("40", "num"), bin_count_action = a("'sum'", "action"), raw = a("TRUE", "flag"))),
    t("autocovariance", "autocovariance", list(counts = a("fz_counts()", "matrix"),
      max_lag = a("8", "num"))),
    t("fit_edf", "fit_edf", list(n = a("local({ n <- fz_r_neuron(); autocorrelation(n, max_lag = 40); n })", "neuron"),
      A0 = a("NULL", "num"), tau0 = a("NULL", "num"), edf_ftol_rel = a("1e-7", "num"),
      edf_maxeval = a("300L", "count"))),
    t("dg_model", "dg_model", list(n = a("fz_r_fitted()", "neuron"), raw = a("NULL", "flag"))),
    t("estimate_timescale", "estimate_timescale", list(n = a("fz_r_fitted()", "neuron"),
      n_sims = a("2L", "count"), surrogate_trials = a("NULL", "count"), seed = a("1L", "seed"),
      max_lag = a("NULL", "num"), bin_count_action = a("NULL", "action"), raw = a("NULL", "flag"),
      A0 = a("NULL", "num"), tau0 = a("NULL", "num"), edf_ftol_rel = a("NULL", "num"),
      edf_maxeval = a("NULL", "count"), verbose = a("FALSE", "flag"), n_trials = a("NULL", "count"))),
    t("cross_correlation", "cross_correlation", list(a = a("fz_r_neuron()", "neuron"),
      b = a("fz_r_neuron()", "neuron"), max_lag = a("40", "num"),
      bin_count_action = a("'sum'", "action"), raw = a("TRUE", "flag"), verbose = a("FALSE", "flag"))),
    t("edf_start_values", "edf_start_values", list(autocorr = a("c(0.3, 0.2, 0.12, 0.08, 0.05, 0.04)", "vector"),
      lambda_bin = a("0.05", "num"), smooth = a("1L", "count"))),
    t("tessaly_control", "tessaly_control", list(window = a("'adaptive'", "string"),
      max_lag = a("NULL", "num"), window_taus = a("5", "num"), level = a("0.9", "num"),
      n_boot = a("20L", "count"), n_sims = a("2L", "count"), match = a("FALSE", "flag"),
      min_spikes = a("1000", "num"), min_trials = a("10L", "count"))),
    t("analyse_neuron", "analyse_neuron", list(spikes = a("fz_ou_spikes()", "spikes"),
      unit_time = a("'ms'", "string"), t_per_bin = a("2", "num"), trials = a("NULL", "count"),
      trial_length = a("NULL", "num"), seed = a("1L", "seed"), control = a("fz_control()", "control"))),
    t("analyse_neurons", "analyse_neurons", list(spikes = a("fz_many_spikes()", "spikes"),
      neuron = a("'neuron'", "string"), time = a("'time'", "string"), trial = a("'trial'", "string"),
      metadata = a("NULL", "df"), unit_time = a("'ms'", "string"), t_per_bin = a("2", "num"),
      min_trial_length = a("0L", "count"), trial_start = a("0L", "int"),
      trials = a("NULL", "count"), trial_length = a("NULL", "num"), seed = a("1L", "seed"),
      control = a("tessaly_control(n_boot = 5L, n_sims = 1L)", "control"))),
    t("simulate_ou_neuron", "simulate_ou_neuron", list(tau = a("20", "num"), rate = a("30", "num"),
      trials = a("3L", "count"), trial_length = a("200", "num"), depth = a("0.6", "num"),
      dt = a("1", "num"), seed = a("1L", "seed"))),
    t("simulate_renewal_neuron", "simulate_renewal_neuron", list(rate = a("30", "num"),
      trials = a("3L", "count"), trial_length = a("200", "num"), cv = a("1", "num"),
      refractory = a("0", "num"), seed = a("1L", "seed"))),
    t("validate_timescales", "validate_timescales", list(tau = a("10", "vector"), rate = a("40", "num"),
      trials = a("4L", "count"), trial_length = a("200", "num"), t_per_bin = a("2", "num"),
      depth = a("0.6", "num"), seed = a("1L", "seed"),
      control = a("tessaly_control(n_boot = 5L, n_sims = 0L)", "control"), native = a("FALSE", "flag"))),
    t("validation_summary", "validation_summary", list(v = a("fz_validation()", "df"))),
    t("dg_latent_correlation", "dg_latent_correlation", list(p = a("0.05", "num"),
      acov = a("0.2 * 0.05 * 0.95 * exp(-(1:10) / 3)", "vector"), tol = a("1e-12", "num"))),
    t("simulate_dg_counts", "simulate_dg_counts", list(p = a("0.1", "num"),
      rho = a("0.3 * exp(-(1:20) / 5)", "vector"), n_bins = a("100L", "count"),
      n_trials = a("3L", "count"), n_sims = a("2L", "count"), seed = a("1L", "seed"))),
    t("surrogate_check", "surrogate_check", list(model = a("list(p = 0.1, A = 0.03, tau = 10)", "model"),
      n_bins = a("200L", "count"), n_trials = a("5L", "count"), analyse = a("fz_ratio_tau", "fun"),
      n_sims = a("3L", "count"), seed = a("1L", "seed"), match = a("FALSE", "flag"),
      grid = a("NULL", "vector"), level = a("0.9", "num"), observed = a("10", "num"))),
    # the compiled pipeline's result (tessaly_timescale)
    t("timescale_flags", "timescale_flags", list(x = a("fz_result()", "result"))),
    t("print.tessaly_timescale", "print", list(x = a("fz_result()", "result"))),
    t("summary.tessaly_timescale", "summary", list(object = a("fz_result()", "result")),
      post = "try(print(.value), silent = TRUE)"),
    t("as.data.frame.tessaly_timescale", "as.data.frame", list(x = a("fz_result()", "result"))),
    t("plot.tessaly_timescale", "plot", list(x = a("fz_result()", "result"),
      which = a("'both'", "string"))),
    t("plot_autocorrelation", "plot_autocorrelation", list(x = a("fz_result()", "result"),
      band = a("c(0.05, 0.95)", "vector"), lag0 = a("FALSE", "flag"), main = a("NULL", "string"),
      xlab = a("NULL", "string"), ylab = a("'autocorrelation'", "string"), col = a("'black'", "string"))),
    t("plot_tau_distribution", "plot_tau_distribution", list(x = a("fz_result()", "result"),
      breaks = a("'Sturges'", "string"), main = a("NULL", "string"), xlab = a("NULL", "string"),
      col = a("'grey'", "string"))),
    # the default estimator's result (tessaly_estimate)
    t("coef.tessaly_estimate", "coef", list(object = a("fz_estimate()", "estimate"))),
    t("confint.tessaly_estimate", "confint", list(object = a("fz_estimate()", "estimate"),
      parm = a("c('tau', 'A')", "string"), level = a("NULL", "num"))),
    t("as.data.frame.tessaly_estimate", "as.data.frame", list(x = a("fz_estimate()", "estimate"),
      row.names = a("NULL", "string"), optional = a("FALSE", "flag"))),
    t("print.tessaly_estimate", "print", list(x = a("fz_estimate()", "estimate"))),
    t("summary.tessaly_estimate", "summary", list(object = a("fz_estimate()", "estimate")),
      post = "try(print(.value), silent = TRUE)"),
    t("plot.tessaly_estimate", "plot", list(x = a("fz_estimate()", "estimate"),
      which = a("'both'", "string"), max_lag = a("NULL", "num"))),
    t("plot_tau_by_group", "plot_tau_by_group", list(results = a("fz_results_df()", "df"),
      group = a("'group'", "string"), tau = a("'tau'", "string"), log = a("FALSE", "flag"),
      flagged = a("'apart'", "string"), main = a("NULL", "string"), ylab = a("NULL", "string"),
      ylim = a("NULL", "vector"))),
    if (requireNamespace("hdf5r", quietly = TRUE))
      t("read_nwb_units", "read_nwb_units", list(file = a("fz_nwb()", "file"),
        units = a("NULL", "vector"), unit_filter = a("NULL", "formula"),
        trial_filter = a("NULL", "formula"), event = a("NULL", "string"),
        window = a("NULL", "vector"), conditions = a("NULL", "string"), unit_time = a("'ms'", "string")))
  ))
})
