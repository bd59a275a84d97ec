// The in-place factorisations and the repair built on them, against Eigen's
// own solvers and a plain transcription of the repair's iteration.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/report.h"
#include "dg/estimate.h"
#include "dg/factorisations.h"
#include "dg/positive_definite.h"
#include "harness.h"

namespace {

// A symmetric matrix with entries in [-1, 1] and a given diagonal.
Eigen::MatrixXd random_symmetric(Eigen::Index n, double diagonal,
                                 unsigned seed) {
  std::srand(seed);
  Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n);
  a = (a + a.transpose()).eval() / 2;
  a.diagonal().setConstant(diagonal);
  return a;
}

// The repair as a plain transcription of the iteration with Eigen's solver
// and full-size temporaries; `iterations` reports the projections made.
Eigen::MatrixXd plain_repair(const Eigen::MatrixXd& x, int& iterations) {
  const Eigen::Index n = x.rows();
  Eigen::MatrixXd X = x, D = Eigen::MatrixXd::Zero(n, n);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
  auto norm = [](const Eigen::MatrixXd& m) {
    return m.cwiseAbs().rowwise().sum().maxCoeff();
  };
  iterations = 0;
  for (bool converged = false; iterations < 100 && !converged;) {
    const Eigen::MatrixXd Y = X, R = Y - D;
    es.compute(R);
    const Eigen::VectorXd l = es.eigenvalues();
    const Eigen::MatrixXd& Q = es.eigenvectors();
    const double t = 1e-6 * l[n - 1];
    Eigen::VectorXd kept = l;
    for (Eigen::Index i = 0; i < n; ++i) kept[i] = l[i] > t ? l[i] : 0.0;
    X = Q * kept.asDiagonal() * Q.transpose();
    D = X - R;
    X.diagonal().setOnes();
    ++iterations;
    converged = norm(Y - X) / norm(Y) <= 1e-7;
  }
  es.compute(X);
  const Eigen::VectorXd l = es.eigenvalues();
  const double eps = 1e-8 * std::abs(l[n - 1]);
  if (eps > l[0]) {
    const Eigen::VectorXd o = X.diagonal();
    X = es.eigenvectors() * l.cwiseMax(eps).asDiagonal() *
        es.eigenvectors().transpose();
    const Eigen::VectorXd d =
        (o.cwiseMax(eps).array() / X.diagonal().array()).sqrt();
    X = (d.asDiagonal() * X * d.asDiagonal()).eval();
  }
  X.diagonal().setOnes();
  return X;
}

// A reporter whose interrupt check always signals an interrupt.
class interrupting : public tessaly::reporter {
 public:
  void warning(const std::string&) override {}
  std::ostream& console() override { return std::cout; }
  void check_interrupt() override { throw std::runtime_error("interrupted"); }
};

}  // namespace

// Same operations in the same order as Eigen's solvers, so the results are
// identical bit for bit: unblocked and blocked Cholesky (blocks of 8 to
// 128 columns, a last partial block), eigen decompositions from 1 x 1 up.
// The upper triangle is never read.
TEST(Factorisations, IdenticalToEigensSolvers) {
  for (Eigen::Index n : {1, 2, 5, 31, 32, 100, 301}) {
    SCOPED_TRACE(n);
    const Eigen::MatrixXd a = random_symmetric(n, 0.5, 11u + n);
    Eigen::MatrixXd q = a;
    q.triangularView<Eigen::StrictlyUpper>().setConstant(99.0);
    Eigen::VectorXd values;
    ASSERT_TRUE(symmetric_eigen(q, values));
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a);
    EXPECT_EQ(values, es.eigenvalues());
    EXPECT_EQ(q, es.eigenvectors());

    const Eigen::MatrixXd pd = a * a.transpose() +
                               Eigen::MatrixXd::Identity(n, n);
    Eigen::MatrixXd l = pd;
    l.triangularView<Eigen::StrictlyUpper>().setConstant(99.0);
    ASSERT_TRUE(cholesky_lower(l));
    const Eigen::MatrixXd expected = pd.llt().matrixL();
    EXPECT_EQ(Eigen::MatrixXd(l.triangularView<Eigen::Lower>()), expected);
    EXPECT_EQ(l(0, n - 1), n > 1 ? 99.0 : l(0, 0));
  }
}

// Not positive definite, with the failure in the first, a middle or the last
// block of columns: refused.
TEST(Factorisations, CholeskyRefusesIndefiniteMatrices) {
  for (Eigen::Index n : {3, 40, 300}) {
    for (Eigen::Index bad : {Eigen::Index(0), n / 2, n - 1}) {
      SCOPED_TRACE(testing::Message() << n << " " << bad);
      Eigen::MatrixXd a = Eigen::MatrixXd::Identity(n, n);
      a(bad, bad) = -1e-3;
      EXPECT_FALSE(cholesky_lower(a));
    }
  }
}

// The in-place repair agrees with the plain iteration to 1e-13 (entries
// are at most 1 in size) on matrices that are not positive definite: an
// indefinite Toeplitz matrix, random ones that need a few projections, a
// nearly singular one that takes all 100 and a damped oscillation.
TEST(Factorisations, RepairAgreesWithThePlainIteration) {
  std::vector<Eigen::MatrixXd> cases;
  Eigen::MatrixXd small(4, 4);
  small << 0, .9, .9, -.9, .9, 0, .9, .9, .9, .9, 0, .9, -.9, .9, .9, 0;
  cases.push_back(small);
  cases.push_back(random_symmetric(90, 1.0, 5u) * 0.3);
  cases.push_back(random_symmetric(131, 0.0, 6u) * 0.2);
  Eigen::MatrixXd ill = Eigen::MatrixXd::Constant(60, 60, 1 - 1e-7);
  ill.diagonal().setZero();
  cases.push_back(ill);
  Eigen::MatrixXd dip(160, 160);
  for (Eigen::Index j = 0; j < 160; ++j)
    for (Eigen::Index i = 0; i < 160; ++i) {
      const double k = static_cast<double>(i > j ? i - j : j - i);
      dip(i, j) = k == 0 ? 1e-3 : std::pow(0.95, k) * std::cos(k / 3);
    }
  cases.push_back(dip);
  int most = 0;
  for (const Eigen::MatrixXd& x : cases) {
    SCOPED_TRACE(x.rows());
    int iterations = 0;
    const Eigen::MatrixXd expected = plain_repair(x, iterations);
    most = std::max(most, iterations);
    const Eigen::MatrixXd out =
        makePositiveDefinite(x, true, true, true, true, 100, 1e-6, 1e-7, 1e-8);
    EXPECT_LE((out - expected).cwiseAbs().maxCoeff(), 1e-13)
        << iterations << " iterations";
  }
  EXPECT_GE(most, 10);  // the fixtures reach deep into the iteration
}

// An interrupt signalled during the latent factor's shortcut or during the
// repair unwinds out of it as the reporter's exception (nothing leaks under
// valgrind). Each call starts past the checks' 50 ms throttle, so its first
// check reaches the reporter.
TEST(Factorisations, InterruptUnwindsTheLatentFactorAndTheRepair) {
  interrupting stop;
  const std::vector<double> sigma(200, 0.0);
  Eigen::MatrixXd x = Eigen::MatrixXd::Constant(200, 200, 1 - 1e-7);
  x.diagonal().setZero();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  tessaly::reporter* before = tessaly::set_reporter(&stop);
  EXPECT_THROW_MESSAGE(latent_factor(sigma), "interrupted");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_THROW_MESSAGE(
      make_positive_definite_in_place(x, true, true, true, true, 100, 1e-6,
                                      1e-7, 1e-8),
      "interrupted");
  tessaly::set_reporter(before);
}
