# The model check's cost in one process, for the two workloads of a session:
# the estimate alone (n_sims = 0) against the full default analysis (the
# sequential model check), how many surrogates the check drew, and one
# surrogate's parts (draw, lagged products, fits of both models) against
# their floors, and the ratio over ten neurons of the workload. Prints one
# line of name=value pairs (and the ten neurons on stderr). Times are CPU seconds
# of this process (user + system), which a busy machine inflates less than
# elapsed time; elapsed seconds are printed beside them.
#   Rscript bench/check.R <trials100|long600>
suppressMessages(library(tessaly))
name <- commandArgs(trailingOnly = TRUE)[1]
workloads <- list(
  # 100 trials of 2 s at 30 spikes/s, timescale 50 ms, 1 ms bins
  trials100 = list(trials = 100, len = 2000, rate = 30),
  # one 10-minute recording at 5 spikes/s
  long600 = list(trials = 1, len = 6e5, rate = 5))
w <- workloads[[name]]
if (is.null(w)) stop("unknown workload: ", name)
spikes <- simulate_ou_neuron(tau = 50, rate = w$rate, trials = w$trials, trial_length = w$len, seed = 1)

cpu <- function(expr) {
  t <- system.time(expr)
  c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]])
}
# median over `reps` runs of both figures
timed <- function(f, reps = 3L) {
  t <- vapply(seq_len(reps), function(i) cpu(f()), numeric(2))
  apply(t, 1, stats::median)
}

# Each part's time inside the check, by wrapping the functions that do it.
ns <- asNamespace("tessaly")
spent <- c(draw = 0, lags = 0, fits = 0, check = 0)
wrap <- function(fun, part) {
  orig <- get(fun, ns)
  f <- function(...) {
    # the arguments first: a promise of another part (the draw handed to
    # the lag sums) is timed as that part
    args <- list(...)
    t0 <- proc.time()
    on.exit({
      d <- proc.time() - t0
      spent[[part]] <<- spent[[part]] + d[["user.self"]] + d[["sys.self"]]
    })
    do.call(orig, args)
  }
  utils::assignInNamespace(fun, f, "tessaly")
  orig
}

ctl0 <- tessaly_control(n_sims = 0)
ctl <- tessaly_control()
invisible(analyse_neuron(spikes, t_per_bin = 1, control = ctl0))  # warm up
est <- timed(function() analyse_neuron(spikes, t_per_bin = 1, control = ctl0))
full <- timed(function() res <<- analyse_neuron(spikes, t_per_bin = 1, control = ctl))
fixed <- timed(function() res_all <<- analyse_neuron(spikes, t_per_bin = 1, control = tessaly_control(check_exceed = Inf)), 1L)
drawn <- length(res$check$estimates)

# the parts, over one full default analysis; the surrogates' lagged
# products from their spikes are timed in the function the check makes for
# them, and counted: each surrogate analysed is one call
analysed <- 0L
spike_orig <- get("spike_excess_of", ns)
utils::assignInNamespace("spike_excess_of", function(...) {
  f <- spike_orig(...)
  function(counts) {
    force(counts)
    analysed <<- analysed + 1L
    t0 <- proc.time()
    on.exit({
      d <- proc.time() - t0
      spent[["lags"]] <<- spent[["lags"]] + d[["user.self"]] + d[["sys.self"]]
    })
    f(counts)
  }
}, "tessaly")
originals <- list(draw_counts = wrap("draw_counts", "draw"), lag_input = wrap("lag_input", "lags"),
                  lag_products = wrap("lag_products", "lags"), fit_decay = wrap("fit_decay", "fits"),
                  fit_decay2 = wrap("fit_decay2", "fits"), surrogate_step = wrap("surrogate_step", "check"))
spent[] <- 0
check_cpu <- cpu(res2 <- analyse_neuron(spikes, t_per_bin = 1, control = ctl))[["cpu"]]
parts <- spent[c("draw", "lags", "fits")]
# the model check as a whole, and the rest of the full default analysis
check_s <- spent[["check"]]
rest_s <- check_cpu - check_s
for (f in names(originals)) utils::assignInNamespace(f, originals[[f]], "tessaly")
utils::assignInNamespace("spike_excess_of", spike_orig, "tessaly")
spent[] <- 0
# the estimate's own share of the wrapped functions (its fits and lag sums)
for (f in setdiff(names(originals), "surrogate_step")) wrap(f, c(draw_counts = "draw", lag_input = "lags", lag_products = "lags",
                                      fit_decay = "fits", fit_decay2 = "fits")[[f]])
invisible(analyse_neuron(spikes, t_per_bin = 1, control = ctl0))
for (f in setdiff(names(originals), "surrogate_step")) utils::assignInNamespace(f, originals[[f]], "tessaly")
# per surrogate analysed (those past the stop included)
n_checked <- analysed
per <- (parts - spent[c("draw", "lags", "fits")]) / n_checked

# Floors of one surrogate's parts: the normals and one complex transform per
# pair of trials, cut at the threshold (the draw); the pooled lagged sums by
# one transform per trial (the lag sums); the fits of a block of 200
# surrogates at once, per surrogate (the fits, without per-call setup).
chk <- res$check
m <- chk$embedding$size
n <- chk$n_bins
N <- chk$n_trials
pairs <- (N + 1) %/% 2
reps <- max(1L, ceiling(2e6 / (m * pairs)))
floor_draw <- cpu(for (i in seq_len(reps)) {
  x <- dqrng::dqrnorm(2 * m * pairs)
  z <- matrix(complex(real = x[seq_len(m * pairs)], imaginary = x[-seq_len(m * pairs)]), m)
  y <- ns$column_fft(z, m, n)
  k <- Re(y) >= 1
})[["cpu"]] / reps
# a single trial shares its transform with the next surrogate's
if (N == 1L) floor_draw <- floor_draw / 2
counts <- matrix(stats::rbinom(n * N, 1, 0.03), n)
window <- res$estimate$window_bins
size <- stats::nextn(n + window)
# the cheaper of the transforms and the spikes' pairs within the window
# (every trial followed by `window` empty bins, the pairs' distances counted)
floor_lags <- min(cpu(for (i in seq_len(reps)) {
  f <- stats::mvfft(rbind(counts, matrix(0, size - n, N)))
  s <- Re(stats::fft(rowSums(Mod(f)^2), inverse = TRUE))[seq_len(window + 1L)] / size
})[["cpu"]], cpu(for (i in seq_len(reps)) {
  pos <- which(rbind(counts, matrix(0L, window, N)) != 0)
  lo <- seq_along(pos)
  cnt <- findInterval(pos + window, pos) - lo
  d <- pos[sequence(cnt, from = lo + 1L)] - rep(pos, cnt)
  s <- c(length(pos), tabulate(d, window))
})[["cpu"]]) / reps
rows <- matrix(rep(res$curve$excess[1L + seq_len(window)], each = 200), 200) *
  (1 + matrix(stats::rnorm(200 * window, 0, 0.2), 200))
e <- list(lower = 0.1, upper = 10 * window, first_lag = max(1L, res$estimate$first_lag_bins, na.rm = TRUE))
floor_fits <- cpu({
  f1 <- ns$fit_decay(rows, e$lower, e$upper, first_lag = e$first_lag)
  f2 <- ns$fit_decay2(rows, e$lower, e$upper, first_lag = e$first_lag)
})[["cpu"]] / 200
floors <- c(draw = floor_draw, lags = floor_lags, fits = floor_fits)

# The check's length depends on each neuron's p-values: the same over ten
# neurons of the workload (seeds 1 to 10), one run each, as the ratio of the
# summed times and the mean number of surrogates drawn.
many <- vapply(1:10, function(s) {
  sp <- simulate_ou_neuron(tau = 50, rate = w$rate, trials = w$trials, trial_length = w$len, seed = s)
  e <- cpu(analyse_neuron(sp, t_per_bin = 1, control = ctl0))[["cpu"]]
  f <- cpu(r <- analyse_neuron(sp, t_per_bin = 1, control = ctl))[["cpu"]]
  c(e, f, length(r$check$estimates))
}, numeric(3))
# (on stderr: the table of `./run bench` reads the one line below)
message(sprintf("ten neurons of %s: estimate_cpu_s=%.3f full_cpu_s=%.3f ratio=%.2f mean_surrogates=%.1f",
                name, sum(many[1, ]), sum(many[2, ]), sum(many[2, ]) / sum(many[1, ]), mean(many[3, ])))
cat(sprintf(paste0(
  "workload=%s estimate_cpu_s=%.3f full_cpu_s=%.3f ratio=%.2f estimate_elapsed_s=%.3f ",
  "full_elapsed_s=%.3f all_sims_cpu_s=%.3f check_cpu_s=%.3f rest_cpu_s=%.3f surrogates=%d analysed=%d p_value=%.3f ",
  "surrogate_bins=%d draw_ms=%.2f draw_floor_ms=%.2f lags_ms=%.2f lags_floor_ms=%.2f ",
  "fits_ms=%.2f fits_floor_ms=%.2f per_surrogate_ms=%.2f floors_ms=%.2f part_ratio=%.2f\n"),
  name, est[["cpu"]], full[["cpu"]], full[["cpu"]] / est[["cpu"]], est[["elapsed"]],
  full[["elapsed"]], fixed[["cpu"]], check_s, rest_s, drawn, n_checked, chk$p_value, as.integer(n * N),
  1e3 * per[["draw"]], 1e3 * floors[["draw"]], 1e3 * per[["lags"]], 1e3 * floors[["lags"]],
  1e3 * per[["fits"]], 1e3 * floors[["fits"]], 1e3 * sum(per), 1e3 * sum(floors),
  sum(per) / sum(floors)))
