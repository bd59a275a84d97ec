#include "dg/positive_definite.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/report.h"
#include "dg/factorisations.h"

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Columns of a product V diag(l) V^T formed at a time: the product is built
// one column block after another into thin scratch matrices, so no further
// full matrix is needed next to V and the target, and an interrupt is seen
// between blocks (a block of 64 columns at m = 4,000 is about 2 GFlop).
constexpr Index kBlock = 64;

// Largest of the row sums. A NaN anywhere makes it NaN, so that a NaN
// relative change never counts as converged.
double largest(const VectorXd& row_sums) {
  double out = 0.0;
  for (Index i = 0; i < row_sums.size(); ++i) {
    const double s = row_sums[i];
    if (std::isnan(s)) return s;
    if (s > out) out = s;
  }
  return out;
}

// Maximum absolute row sum.
double norm_inf(const MatrixXd& m, VectorXd& row_sums) {
  row_sums.setZero(m.rows());
  for (Index j = 0; j < m.cols(); ++j) row_sums += m.col(j).cwiseAbs();
  return largest(row_sums);
}

// Eigen decomposition of the lower triangle of `q` in place: `q` becomes the
// eigenvectors, `lambda` the eigenvalues in ascending order.
void decompose(MatrixXd& q, VectorXd& lambda) {
  if (!symmetric_eigen(q, lambda))
    tessaly::stop(
        "makePositiveDefinite: the eigen decomposition did not converge "
        "(does the matrix hold NaN or infinite values?)");
}

// Packs the eigenpairs whose eigenvalue exceeds t into the first columns of
// `q` and the first entries of `lambda`; returns their number.
Index pack_kept(MatrixXd& q, VectorXd& lambda, double t) {
  Index kept = 0;
  for (Index i = 0; i < lambda.size(); ++i) {
    if (!(lambda[i] > t)) continue;
    if (kept != i) {
      q.col(kept) = q.col(i);
      lambda[kept] = lambda[i];
    }
    ++kept;
  }
  return kept;
}

// Columns j0 .. j0 + w - 1 of V diag(l) V^T into `out` (m x w), with `scaled`
// as the k x w scratch for diag(l) V_J^T.
template <typename V, typename L, typename Out>
void product_block(const V& v, const L& l, Index j0, Index w,
                   MatrixXd& scaled, Out out) {
  auto s = scaled.topLeftCorner(v.cols(), w);
  s.noalias() = l.asDiagonal() * v.middleRows(j0, w).transpose();
  out.noalias() = v * s;
}

// The diagonal after each projection: ones for a correlation matrix, the
// input's own diagonal when kept, otherwise whatever the projection left.
struct diagonal_rule {
  bool corr;
  bool keep_diag;
  const VectorXd& diag0;
  double operator()(Index i, double projected) const {
    if (corr) return 1.0;
    if (keep_diag) return diag0[i];
    return projected;
  }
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
//
// Three m x m matrices at most: the iterate X, Dykstra's correction D and
// the eigenvector matrix Q. A step decomposes R = X - D in Q, packs the
// kept eigenpairs to its front, and then forms the projection
// P = Q_kept diag(lambda_kept) Q_kept^T one column block at a time; each
// block of P updates D (D <- P - R, which needs only the same block of X and
// D), adds to the row sums of |X - X_new| and replaces the same block of X.
void alternate_projections(MatrixXd& X, const diagonal_rule& rule,
                           bool use_dykstra, int max_iter, double eig_tol,
                           double conv_tol) {
  const Index n = X.rows();
  MatrixXd D;
  if (use_dykstra) D.setZero(n, n);
  MatrixXd Q(n, n);
  MatrixXd block(n, std::min(kBlock, n)), scaled(n, std::min(kBlock, n));
  VectorXd lambda(n), row_sums(n), change(n);
  int k = 0;
  bool converged = false;
  while (k < max_iter && !converged) {
    tessaly::poll_interrupt();
    if (use_dykstra)
      Q.triangularView<Eigen::Lower>() = X - D;
    else
      Q.triangularView<Eigen::Lower>() = X;
    decompose(Q, lambda);
    // The threshold follows the sign of the largest eigenvalue.
    const double t = eig_tol * lambda[n - 1];
    const Index kept = pack_kept(Q, lambda, t);
    if (kept == 0)
      tessaly::stop(
          "makePositiveDefinite: matrix seems negative semi-definite.");
    const double size = norm_inf(X, row_sums);
    change.setZero();
    for (Index j0 = 0; j0 < n; j0 += kBlock) {
      tessaly::poll_interrupt();
      const Index w = std::min(kBlock, n - j0);
      auto P = block.leftCols(w);
      product_block(Q.leftCols(kept), lambda.head(kept), j0, w, scaled, P);
      auto Xj = X.middleCols(j0, w);
      if (use_dykstra) D.middleCols(j0, w) += P - Xj;
      for (Index c = 0; c < w; ++c) P(j0 + c, c) = rule(j0 + c, P(j0 + c, c));
      change += (Xj - P).cwiseAbs().rowwise().sum();
      Xj = P;
    }
    ++k;
    converged = largest(change) / size <= conv_tol;  // false for NaN, +Inf
  }
}

// Floors the eigenvalues at posd_tol * |largest| and rescales to the
// previous diagonal (kept at least at that floor). Two m x m matrices: X and
// the eigenvectors.
void floor_eigenvalues(MatrixXd& X, double posd_tol) {
  const Index n = X.rows();
  VectorXd lambda;
  MatrixXd Q(n, n);
  Q.triangularView<Eigen::Lower>() = X;
  decompose(Q, lambda);
  const double eps = posd_tol * std::abs(lambda[n - 1]);
  if (!(eps > lambda[0])) return;
  for (Index i = 0; i < n; ++i)
    if (lambda[i] < eps) lambda[i] = eps;  // NaN stays NaN
  const VectorXd o = X.diagonal();
  MatrixXd scaled(n, std::min(kBlock, n));
  for (Index j0 = 0; j0 < n; j0 += kBlock) {
    tessaly::poll_interrupt();
    const Index w = std::min(kBlock, n - j0);
    product_block(Q, lambda, j0, w, scaled, X.middleCols(j0, w));
  }
  // Rescale so that the diagonal becomes max(o, eps) again.
  VectorXd d(n);
  for (Index i = 0; i < n; ++i)
    d[i] = std::sqrt((o[i] > eps ? o[i] : eps) / X(i, i));
  for (Index j = 0; j < n; ++j)
    for (Index i = 0; i < n; ++i) X(i, j) = (d[i] * d[j]) * X(i, j);
}

}  // namespace

void make_positive_definite_in_place(Eigen::MatrixXd& X, bool corr,
                                     bool keep_diag, bool posd_floor,
                                     bool use_dykstra, int max_iter,
                                     double eig_tol, double conv_tol,
                                     double posd_tol) {
  if (X.rows() == 0 || X.rows() != X.cols())
    tessaly::stopf(
        "makePositiveDefinite: x must be a non-empty square matrix, got %ld "
        "x %ld",
        static_cast<long>(X.rows()), static_cast<long>(X.cols()));
  const VectorXd diag0 = X.diagonal();
  const diagonal_rule rule{corr, keep_diag, diag0};
  if (max_iter >= 1)
    alternate_projections(X, rule, use_dykstra, max_iter, eig_tol, conv_tol);
  if (posd_floor) {
    floor_eigenvalues(X, posd_tol);
    rule.apply(X);
  }
}

Eigen::MatrixXd makePositiveDefinite(const Eigen::MatrixXd& x, bool corr,
                                     bool keep_diag, bool posd_floor,
                                     bool use_dykstra, int max_iter,
                                     double eig_tol, double conv_tol,
                                     double posd_tol) {
  Eigen::MatrixXd X = x;
  make_positive_definite_in_place(X, corr, keep_diag, posd_floor, use_dykstra,
                                  max_iter, eig_tol, conv_tol, posd_tol);
  return X;
}
