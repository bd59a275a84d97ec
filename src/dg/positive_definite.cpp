#include "dg/positive_definite.h"

#include <cmath>

#include "base/error.h"
#include "base/report.h"

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Solver = Eigen::SelfAdjointEigenSolver<MatrixXd>;

// Maximum absolute row sum. A NaN anywhere makes it NaN, so that a NaN
// relative change never counts as converged.
template <typename Derived>
double norm_inf(const Eigen::MatrixBase<Derived>& m, VectorXd& row_sums) {
  row_sums.noalias() = m.cwiseAbs().rowwise().sum();
  double out = 0.0;
  for (Index i = 0; i < row_sums.size(); ++i) {
    const double s = row_sums[i];
    if (std::isnan(s)) return s;
    if (s > out) out = s;
  }
  return out;
}

// Eigen decomposition of the lower triangle of `m`, eigenvalues ascending.
void decompose(Solver& solver, const MatrixXd& m) {
  solver.compute(m, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success)
    tessaly::stop(
        "makePositiveDefinite: the eigen decomposition did not converge "
        "(does the matrix hold NaN or infinite values?)");
}

// X <- sum over the eigenpairs with eigenvalue > t of lambda q q^T, written
// as one product Q_kept * diag(lambda_kept) * Q_kept^T. `scaled` is the
// caller's n x n scratch for Q_kept * diag(lambda_kept). Returns the number
// of eigenpairs kept.
Index project_psd(const Solver& solver, double t, MatrixXd& scaled,
                  MatrixXd& X) {
  const VectorXd& lambda = solver.eigenvalues();
  const MatrixXd& Q = solver.eigenvectors();
  const Index n = lambda.size();
  Index kept = 0;
  for (Index i = 0; i < n; ++i)
    if (lambda[i] > t) ++kept;
  if (kept == 0) return 0;

  // Eigenvalues come sorted, so the kept ones are normally the last `kept`
  // columns and the product can work on a view of Q.
  bool tail = true;
  for (Index i = n - kept; i < n; ++i)
    if (!(lambda[i] > t)) tail = false;
  if (tail) {
    scaled.leftCols(kept).noalias() =
        Q.rightCols(kept) * lambda.tail(kept).asDiagonal();
    X.noalias() = scaled.leftCols(kept) * Q.rightCols(kept).transpose();
    return kept;
  }
  // Unsorted eigenvalues (only possible with NaN among them): gather.
  MatrixXd Qk(n, kept);
  Index j = 0;
  for (Index i = 0; i < n; ++i) {
    if (!(lambda[i] > t)) continue;
    Qk.col(j) = Q.col(i);
    scaled.col(j) = lambda[i] * Q.col(i);
    ++j;
  }
  X.noalias() = scaled.leftCols(kept) * Qk.transpose();
  return kept;
}

// The diagonal after each projection: ones for a correlation matrix, the
// input's own diagonal when kept, otherwise whatever the projection left.
struct diagonal_rule {
  bool corr;
  bool keep_diag;
  const VectorXd& diag0;
  void apply(MatrixXd& X) const {
    if (corr)
      X.diagonal().setOnes();
    else if (keep_diag)
      X.diagonal() = diag0;
  }
};

// Higham's alternating projections onto the positive semi-definite matrices
// and the diagonal rule, with Dykstra's correction when asked, until the
// relative change is at most conv_tol or max_iter projections are made.
void alternate_projections(MatrixXd& X, Solver& solver,
                           const diagonal_rule& rule, bool use_dykstra,
                           int max_iter, double eig_tol, double conv_tol) {
  const Index n = X.rows();
  MatrixXd Y(n, n), R, D_S, scaled(n, n);
  VectorXd row_sums(n);
  if (use_dykstra) {
    R.resize(n, n);
    D_S.setZero(n, n);
  }
  int k = 0;
  bool converged = false;
  while (k < max_iter && !converged) {
    tessaly::poll_interrupt();
    // Y takes the iterate; X's old storage is overwritten by the projection.
    Y.swap(X);
    if (use_dykstra) {
      R = Y - D_S;
      decompose(solver, R);
    } else {
      decompose(solver, Y);
    }
    // The threshold follows the sign of the largest eigenvalue.
    const double t = eig_tol * solver.eigenvalues()[n - 1];
    if (project_psd(solver, t, scaled, X) == 0)
      tessaly::stop(
          "makePositiveDefinite: matrix seems negative semi-definite.");
    if (use_dykstra) D_S = X - R;
    rule.apply(X);
    const double conv = norm_inf(Y - X, row_sums) / norm_inf(Y, row_sums);
    ++k;
    converged = conv <= conv_tol;  // false for NaN and +Inf
  }
}

// Floors the eigenvalues at posd_tol * |largest| and rescales to the
// previous diagonal (kept at least at that floor).
void floor_eigenvalues(MatrixXd& X, Solver& solver, double posd_tol) {
  const Index n = X.rows();
  decompose(solver, X);
  const VectorXd& lambda = solver.eigenvalues();
  const double eps = posd_tol * std::abs(lambda[n - 1]);
  if (!(eps > lambda[0])) return;
  VectorXd floored = lambda;
  for (Index i = 0; i < n; ++i)
    if (floored[i] < eps) floored[i] = eps;  // NaN stays NaN
  const VectorXd o = X.diagonal();
  const MatrixXd& Q = solver.eigenvectors();
  X.noalias() = (Q * floored.asDiagonal()) * Q.transpose();
  // Rescale so that the diagonal becomes max(o, eps) again.
  VectorXd D(n);
  for (Index i = 0; i < n; ++i)
    D[i] = std::sqrt((o[i] > eps ? o[i] : eps) / X(i, i));
  for (Index j = 0; j < n; ++j)
    for (Index i = 0; i < n; ++i) X(i, j) = (D[i] * D[j]) * X(i, j);
}

}  // namespace

Eigen::MatrixXd makePositiveDefinite(const Eigen::MatrixXd& x, bool corr,
                                     bool keep_diag, bool posd_floor,
                                     bool use_dykstra, int max_iter,
                                     double eig_tol, double conv_tol,
                                     double posd_tol) {
  if (x.rows() == 0 || x.rows() != x.cols())
    tessaly::stopf(
        "makePositiveDefinite: x must be a non-empty square matrix, got %ld "
        "x %ld",
        static_cast<long>(x.rows()), static_cast<long>(x.cols()));

  const VectorXd diag0 = x.diagonal();
  const diagonal_rule rule{corr, keep_diag, diag0};
  MatrixXd X = x;
  Solver solver(x.rows());
  if (max_iter >= 1)
    alternate_projections(X, solver, rule, use_dykstra, max_iter, eig_tol,
                          conv_tol);
  if (posd_floor) {
    floor_eigenvalues(X, solver, posd_tol);
    rule.apply(X);
  }
  return X;
}
