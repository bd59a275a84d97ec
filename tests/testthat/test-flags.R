# Flags on synthetic neurons whose trouble is known, and `usable`.

test_that("each awkward neuron raises its flags and is not usable; a clean one is", {
  cases <- list(
    list(name = "OU-modulated", flags = character(), usable = TRUE,
         spikes = simulate_ou_neuron(tau = 50, rate = 30, trials = 60, trial_length = 1000, seed = 1)),
    list(name = "refractory Poisson", flags = "refractory", usable = FALSE,
         spikes = renewal_spikes(function(n) 5 + rexp(n, 1 / 20), 60)),
    list(name = "gamma renewal, CV 0.2", flags = "oscillation", usable = FALSE,
         spikes = renewal_spikes(function(n) rgamma(n, 25, 25 / 40), 60)),
    list(name = "200 spikes", flags = "few_spikes", usable = FALSE,
         spikes = simulate_ou_neuron(tau = 50, rate = 2, trials = 100, trial_length = 1000, seed = 1)),
    list(name = "single trial", flags = "single_trial", usable = FALSE,
         spikes = simulate_ou_neuron(tau = 50, rate = 30, trials = 1, trial_length = 20000, seed = 1)),
    list(name = "Poisson, no correlation", flags = "no_excess", usable = FALSE,
         spikes = simulate_ou_neuron(tau = 50, rate = 30, trials = 60, trial_length = 1000, depth = 0, seed = 1)))
  for (w in c(1, 5)) for (case in cases) {
    res <- analyse_neuron(case$spikes, t_per_bin = w, control = tessaly_control(n_sims = 0))
    raised <- names(res$flags)[vapply(res$flags, isTRUE, logical(1))]
    info <- sprintf("%s at %d ms bins: %s", case$name, w, paste(raised, collapse = ", "))
    expect_identical(res$usable, case$usable, info = info)
    expect_true(all(case$flags %in% raised), info = info)
    if (case$usable) expect_length(raised, 0L)
    # each raised flag is explained in print and has its column
    row <- as.data.frame(res)
    flag_cols <- setdiff(grep("^flag_", names(row), value = TRUE), "flag_check_failed")
    expect_setequal(flag_cols[unlist(row[flag_cols]) %in% TRUE], sprintf("flag_%s", raised))
    out <- paste(capture.output(print(res)), collapse = "\n")
    for (f in raised) expect_match(out, tessaly:::estimate_flag_text[[f]], fixed = TRUE, info = info)
  }
})

test_that("sparse data with empty first lags are not called refractory", {
  sp <- simulate_ou_neuron(tau = 50, rate = 2, trials = 100, trial_length = 1000, seed = 1)
  res <- analyse_neuron(sp, t_per_bin = 1, control = tessaly_control(n_sims = 0))
  expect_false(res$flags$refractory)
})
