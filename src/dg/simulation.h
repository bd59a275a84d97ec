// Correlated standard normal draws from a square factor L of their
// covariance (L * L^T), and the spike trains of the dichotomized Gaussian
// model: such draws cut at a latent threshold.
#ifndef TESSALY_DG_SIMULATION_H
#define TESSALY_DG_SIMULATION_H

#include <Eigen/Dense>
#include <boost/random/mersenne_twister.hpp>

// n draws of dimension d = rows of L, one per row (n x d). The engine's
// values fill the draws row by row: the first d standard normals form draw 0.
// Errors: L not square; n negative.
Eigen::MatrixXd dg_mvn_draw_cholesky(const Eigen::MatrixXd& L, int n,
                                     boost::random::mt19937& rng);

// n_trials trials of the model: a bins x n_trials matrix (bins = rows of L)
// whose column t comes from draw t, 1 where the latent value is at or above
// `threshold` (NaN, failing the test, too) and 0 elsewhere.
Eigen::MatrixXd dg_spike_trials(const Eigen::MatrixXd& L, double threshold,
                                int n_trials, boost::random::mt19937& rng);

#endif
