# The module "neuron" exposes the native record; loadModule() makes the class
# generator `neuron` available in the namespace when the package loads.
loadModule("neuron", TRUE)
