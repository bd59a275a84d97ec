// Repair of a symmetric matrix into a nearby positive-definite one (with a
// unit diagonal when asked): Higham's alternating projections with Dykstra's
// correction, followed by an optional floor on the eigenvalues.
#ifndef TESSALY_DG_POSITIVE_DEFINITE_H
#define TESSALY_DG_POSITIVE_DEFINITE_H

#include <Eigen/Dense>

// Returns the repaired matrix; `x` is left untouched. Only the lower triangle
// of `x` (diagonal included) enters the eigen decompositions; nothing
// symmetrises it.
//   corr        set the diagonal to 1 after every projection and at the end
//   keep_diag   (when corr is false) put the diagonal of x back instead
//   posd_floor  finish by flooring the eigenvalues at posd_tol * |largest|
//               and rescaling to the previous diagonal
//   use_dykstra apply Dykstra's correction between projections
//   max_iter    largest number of projections (0 or less: none)
//   eig_tol     eigenvalues not above eig_tol * largest are dropped
//   conv_tol    stop once ||Y - X||inf / ||Y||inf is at most this
// Errors: x empty or not square; an eigen decomposition that fails; a
// projection that keeps no eigenvalue ("... seems negative semi-definite.").
Eigen::MatrixXd makePositiveDefinite(const Eigen::MatrixXd& x, bool corr,
                                     bool keep_diag, bool posd_floor,
                                     bool use_dykstra, int max_iter,
                                     double eig_tol, double conv_tol,
                                     double posd_tol);

// makePositiveDefinite on X itself: X is replaced by the repaired matrix.
// Besides X, at most two more m x m matrices are alive at any time (the
// Dykstra correction and the eigenvectors), and the long steps check for
// user interrupts.
void make_positive_definite_in_place(Eigen::MatrixXd& X, bool corr,
                                     bool keep_diag, bool posd_floor,
                                     bool use_dykstra, int max_iter,
                                     double eig_tol, double conv_tol,
                                     double posd_tol);

// The settings with which the analysis repairs a latent correlation matrix:
// Dykstra's correction, at most 100 iterations, eig_tol 1e-6, conv_tol 1e-7
// and an eigenvalue floor at posd_tol 1e-8.
struct latent_repair {
  static constexpr bool use_dykstra = true;
  static constexpr int max_iter = 100;
  static constexpr double eig_tol = 1e-6;
  static constexpr double conv_tol = 1e-7;
  static constexpr double posd_tol = 1e-8;
};

#endif
