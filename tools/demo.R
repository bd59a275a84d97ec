# The demo: the package's main job on its shipped example neuron.
library(tessaly)
raster_file <- system.file("extdata", "example_raster.csv", package = "tessaly")
raster <- as.matrix(utils::read.csv(raster_file))
n <- new(neuron, 1L, "example", "unknown", "wt", "unknown", "left", "unknown",
         "unknown", FALSE, "ms", "Hz", "spike", 5, 1000)
cat("Example neuron:", nrow(raster), "spikes in",
    length(unique(raster[, "trial"])), "trials\n")
str(n$fetch_id_data())
