# A neuron with the given units; everything else fixed.
make_neuron <- function(id = 1L, recording = "rec1", unit_time = "ms",
                        unit_data = "spike", t_per_bin = 1, sim = FALSE) {
  new(neuron, id, recording, "pyr", "wt", "f", "left", "ca1", "p30", sim,
      unit_time, "Hz", unit_data, t_per_bin, 1000)
}

# The condition object raised by `expr`.
catch_error <- function(expr) tryCatch(expr, error = function(e) e)
