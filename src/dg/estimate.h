// Helpers of the estimation pipeline (neuron::estimate_autocorr_params).
#ifndef TESSALY_DG_ESTIMATE_H
#define TESSALY_DG_ESTIMATE_H

#include <RcppEigen.h>

// Lower Cholesky factor L of P (P = L L^T), with zeros above the diagonal.
// Refuses a matrix whose factorisation fails, so that no surrogate is ever
// drawn from a broken factor.
Eigen::MatrixXd latent_cholesky_factor(const Eigen::MatrixXd& P);

#endif
