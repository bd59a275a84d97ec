// Parts of the library's published interface that the record offers besides
// the neuron class, so that the binding reaches them through the record: the
// trailing rolling mean that smooths every correlation the record computes,
// in its dense and sequence forms (the binding adds the R form).
#ifndef TESSALY_RECORD_INTERFACE_ONLY_H
#define TESSALY_RECORD_INTERFACE_ONLY_H

#include "correlation/smoothing.h"

#endif
