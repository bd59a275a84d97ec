// Correlated standard normal draws from a square factor L of their
// covariance (L * L^T). neuron::dg_simulation, declared with the record,
// cuts such draws at the neuron's latent threshold to simulate it.
#ifndef TESSALY_DG_SIMULATION_H
#define TESSALY_DG_SIMULATION_H

#include <Eigen/Dense>
#include <boost/random/mersenne_twister.hpp>

// n draws of dimension d = rows of L, one per row (n x d). The engine's
// values fill the draws row by row: the first d standard normals form draw 0.
// Errors: L not square; n negative.
Eigen::MatrixXd dg_mvn_draw_cholesky(const Eigen::MatrixXd& L, int n,
                                     boost::random::mt19937& rng);

#endif
