#include "dg/factorisations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/report.h"

namespace {

using Eigen::Index;

// Householder reduction of the lower triangle of `a` to tridiagonal form,
// column by column; the reflectors stay below the subdiagonal and their
// coefficients go to `h`. Each column costs O((m - i)^2).
void tridiagonalise(Eigen::MatrixXd& a, Eigen::VectorXd& h) {
  const Index n = a.rows();
  for (Index i = 0; i < n - 1; ++i) {
    tessaly::poll_interrupt();
    const Index rest = n - i - 1;
    double beta;
    double coeff;
    a.col(i).tail(rest).makeHouseholderInPlace(coeff, beta);
    a.col(i).coeffRef(i + 1) = 1;
    auto corner = a.bottomRightCorner(rest, rest);
    h.tail(rest).noalias() = corner.selfadjointView<Eigen::Lower>() *
                             (coeff * a.col(i).tail(rest));
    h.tail(rest) += (coeff * -0.5 * h.tail(rest).dot(a.col(i).tail(rest))) *
                    a.col(i).tail(rest);
    corner.selfadjointView<Eigen::Lower>().rankUpdate(a.col(i).tail(rest),
                                                      h.tail(rest), -1.0);
    a.col(i).coeffRef(i + 1) = beta;
    h.coeffRef(i) = coeff;
  }
}

// Overwrites the reflectors stored in `a` by the orthogonal matrix they
// form, applying them from the last to the first.
void accumulate_reflectors(Eigen::MatrixXd& a, const Eigen::VectorXd& h) {
  const Index n = a.rows();
  Eigen::VectorXd workspace(n);
  a.diagonal().setOnes();
  a.triangularView<Eigen::StrictlyUpper>().setZero();
  for (Index k = n - 2; k >= 0; --k) {
    tessaly::poll_interrupt();
    const Index corner = n - k - 1;
    a.bottomRightCorner(corner, corner)
        .applyHouseholderOnTheLeft(a.col(k).tail(n - k - 2), h.coeff(k),
                                   workspace.data());
    a.col(k).tail(n - k - 1).setZero();
  }
  a.col(0).tail(n - 1).setZero();
}

// Implicit symmetric QR iteration on the tridiagonal matrix (diag, sub),
// with the rotations applied to the columns of q. Gives up, as Eigen does,
// after 30 m steps.
bool tridiagonal_qr(Eigen::VectorXd& diag, Eigen::VectorXd& sub,
                    Eigen::MatrixXd& q) {
  const Index n = diag.size();
  const Index max_steps = 30 * n;
  const double zero = (std::numeric_limits<double>::min)();
  const double precision = 2.0 * std::numeric_limits<double>::epsilon();
  Index end = n - 1;
  Index start = 0;
  Index steps = 0;
  while (end > 0) {
    tessaly::poll_interrupt();
    for (Index i = start; i < end; ++i)
      if (Eigen::internal::isMuchSmallerThan(
              std::abs(sub[i]), std::abs(diag[i]) + std::abs(diag[i + 1]),
              precision) ||
          std::abs(sub[i]) <= zero)
        sub[i] = 0;
    while (end > 0 && sub[end - 1] == 0.0) --end;
    if (end <= 0) break;
    if (++steps > max_steps) return false;
    start = end - 1;
    while (start > 0 && sub[start - 1] != 0) --start;
    Eigen::internal::tridiagonal_qr_step<Eigen::ColMajor>(
        diag.data(), sub.data(), start, end, q.data(), n);
  }
  // Ascending order, eigenvectors along.
  for (Index i = 0; i < n - 1; ++i) {
    Index k;
    diag.segment(i, n - i).minCoeff(&k);
    if (k > 0) {
      std::swap(diag[i], diag[k + i]);
      q.col(i).swap(q.col(k + i));
    }
  }
  return true;
}

}  // namespace

bool symmetric_eigen(Eigen::MatrixXd& a, Eigen::VectorXd& values) {
  const Index n = a.rows();
  values.resize(n);
  if (n == 0) return true;
  if (n == 1) {
    values[0] = a(0, 0);
    a(0, 0) = 1.0;
    return true;
  }
  // Entries scaled into [-1, 1] against over- and underflow.
  a.triangularView<Eigen::StrictlyUpper>().setZero();
  double scale = a.cwiseAbs().maxCoeff();
  if (scale == 0.0) scale = 1.0;
  a.triangularView<Eigen::Lower>() /= scale;
  Eigen::VectorXd sub(n - 1);
  {
    Eigen::VectorXd h(n - 1);
    tridiagonalise(a, h);
    values = a.diagonal();
    sub = a.diagonal<-1>();
    accumulate_reflectors(a, h);
  }
  if (!tridiagonal_qr(values, sub, a)) return false;
  values *= scale;
  return true;
}

bool cholesky_lower(Eigen::Ref<Eigen::MatrixXd> a) {
  using unblocked = Eigen::internal::llt_inplace<double, Eigen::Lower>;
  const Index n = a.rows();
  if (n < 32) return unblocked::unblocked(a) < 0;
  // Column blocks of Eigen's size; each step updates the trailing corner.
  Index block = n / 8;
  block = (block / 16) * 16;
  block = std::min(std::max(block, Index(8)), Index(128));
  for (Index k = 0; k < n; k += block) {
    tessaly::poll_interrupt();
    const Index bs = std::min(block, n - k);
    const Index rs = n - k - bs;
    Eigen::Block<Eigen::Ref<Eigen::MatrixXd>> a11(a, k, k, bs, bs);
    Eigen::Block<Eigen::Ref<Eigen::MatrixXd>> a21(a, k + bs, k, rs, bs);
    Eigen::Block<Eigen::Ref<Eigen::MatrixXd>> a22(a, k + bs, k + bs, rs, rs);
    if (unblocked::unblocked(a11) >= 0) return false;
    if (rs > 0) {
      a11.adjoint().triangularView<Eigen::Upper>()
          .solveInPlace<Eigen::OnTheRight>(a21);
      a22.selfadjointView<Eigen::Lower>().rankUpdate(a21, -1.0);
    }
  }
  return true;
}
