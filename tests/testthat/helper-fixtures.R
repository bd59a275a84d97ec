# Spike tables of awkward neurons: renewal processes with a given
# inter-spike interval distribution, started at a random phase.
renewal_spikes <- function(isi, trials, trial_length = 1000, seed = 1) {
  set.seed(seed)
  do.call(rbind, lapply(seq_len(trials), function(k) {
    t <- cumsum(isi(ceiling(trial_length / 2))) - stats::runif(1, 0, 200)
    t <- t[t >= 0 & t < trial_length]
    data.frame(time = round(t, 1), trial = rep(k, length(t)))
  }))
}
