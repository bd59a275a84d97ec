// Vector utilities on the library's own dense types. Nothing here touches R,
// so the correlation code can use them on any thread.
#ifndef TESSALY_BINDING_VECTOR_UTILS_H
#define TESSALY_BINDING_VECTOR_UTILS_H

#include <RcppEigen.h>

#include <vector>

// Trailing rolling mean: output i is the mean of the (at most) `window`
// inputs ending at i; the first outputs average the shorter prefix. A window
// of 0 gives NaN everywhere; a negative window is refused.
Eigen::VectorXd roll_mean(const Eigen::VectorXd& x, int window);
std::vector<double> roll_mean(const std::vector<double>& x, int window);

#endif
