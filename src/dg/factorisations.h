// The symmetric eigen decomposition and the Cholesky factorisation of large
// matrices, in place and with a check for user interrupts between their
// steps. They perform Eigen's own operations in Eigen's order (results
// identical to SelfAdjointEigenSolver and LLT), split at the points where the
// work of one step is at most a few tenths of a second even at m = 4,000, so
// that Ctrl-C stops them within a second and unwinds C++ cleanly.
#ifndef TESSALY_DG_FACTORISATIONS_H
#define TESSALY_DG_FACTORISATIONS_H

#include <Eigen/Dense>

// Eigen decomposition of the symmetric matrix whose lower triangle is in `a`
// (the upper triangle is not read). On success `a` holds the orthonormal
// eigenvectors as columns and `values` the eigenvalues in ascending order;
// returns false when the tridiagonal QR iteration does not converge (NaN or
// infinite entries), leaving both unspecified.
bool symmetric_eigen(Eigen::MatrixXd& a, Eigen::VectorXd& values);

// Cholesky factorisation in place: the lower triangle of `a` becomes L with
// L L^T = a (the upper triangle is not touched). Returns false when `a` is
// not numerically positive definite.
bool cholesky_lower(Eigen::Ref<Eigen::MatrixXd> a);

#endif
