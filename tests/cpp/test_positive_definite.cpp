// Positive-definite repair with settings that R's test routine cannot pass.
#include <RInside.h>

#include <cmath>
#include <sstream>
#include <string>

#include "dg/positive_definite.h"
#include "harness.h"

namespace {

Eigen::MatrixXd from_R(SEXP m) {
  Rcpp::NumericMatrix r(m);
  return Eigen::Map<Eigen::MatrixXd>(r.begin(), r.nrow(), r.ncol());
}

// An indefinite latent correlation matrix: a bump at lags 2 and 3 that no
// correlation matrix allows.
const char* kIndefinite =
    "local({ k <- 0:29; a <- 0.6 * exp(-k / 5) + 0.05; a[3:4] <- 0.95;"
    " a[1] <- 1; toeplitz(a) })";

}  // namespace

TEST(MakePositiveDefinite, NoIterationReturnsInputOrOnlyTheFinalFloor) {
  // Indefinite and not symmetric: nothing touches it without iterations and
  // without the final step.
  Eigen::MatrixXd x(3, 3);
  x << 1, 5, -2,
       2, 1, 7,
       0.5, 2, 1;
  for (int max_iter : {0, -3}) {
    for (bool corr : {true, false}) {
      const Eigen::MatrixXd out = makePositiveDefinite(
          x, corr, true, false, true, max_iter, 1e-6, 1e-7, 1e-8);
      EXPECT_EQ(out, x) << "max_iter " << max_iter;
    }
  }
  // [[1, 2], [2, 1]] has eigenvalues -1 and 3: the floor lifts -1 to
  // eps = 3e-8 and the rescaling restores the unit diagonal, leaving the
  // off-diagonal (3 - eps) / (3 + eps).
  Eigen::MatrixXd y(2, 2);
  y << 1, 2,
       2, 1;
  const double eps = 3e-8;
  const double r = (3 - eps) / (3 + eps);
  const Eigen::MatrixXd out =
      makePositiveDefinite(y, false, false, true, true, 0, 1e-6, 1e-7, 1e-8);
  EXPECT_NEAR(out(0, 0), 1.0, 1e-15);
  EXPECT_NEAR(out(1, 1), 1.0, 1e-15);
  EXPECT_NEAR(out(0, 1), r, 1e-15);
  EXPECT_NEAR(out(1, 0), r, 1e-15);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(out);
  EXPECT_GT(es.eigenvalues()[0], 0.0);
}

TEST(MakePositiveDefinite, AgreesWithNearPDForOtherSettings) {
  RInside& R = RInside::instance();
  R.parseEvalQ(std::string("x_pd <- ") + kIndefinite);
  const Eigen::MatrixXd x = from_R(R.parseEval("x_pd"));
  struct Case {
    bool corr, keep_diag, posd_floor, use_dykstra;
    int max_iter;
    double eig_tol, conv_tol, posd_tol;
  };
  const Case cases[] = {
      {true, false, true, false, 100, 1e-6, 1e-7, 1e-8},   // no Dykstra
      {false, false, true, false, 100, 1e-6, 1e-7, 1e-8},
      {true, true, true, true, 3, 1e-6, 1e-7, 1e-8},       // stops unconverged
      {false, true, true, true, 1, 1e-6, 1e-7, 1e-2},      // floor visible
      {false, false, true, true, 100, 0.05, 1e-4, 1e-8},   // coarse tolerances
      {false, false, false, false, 2, 1e-6, 1e-7, 1e-8},
  };
  for (const Case& c : cases) {
    std::ostringstream call;
    call.precision(17);
    call << "unname(suppressWarnings(Matrix::nearPD(x_pd, corr = "
         << (c.corr ? "TRUE" : "FALSE")
         << ", keepDiag = " << (c.keep_diag ? "TRUE" : "FALSE")
         << ", do2eigen = " << (c.posd_floor ? "TRUE" : "FALSE")
         << ", doDykstra = " << (c.use_dykstra ? "TRUE" : "FALSE")
         << ", maxit = " << c.max_iter << ", eig.tol = " << c.eig_tol
         << ", conv.tol = " << c.conv_tol << ", posd.tol = " << c.posd_tol
         << ", conv.norm.type = 'I', base.matrix = TRUE,"
            " ensureSymmetry = FALSE))$mat)";
    const Eigen::MatrixXd ref = from_R(R.parseEval(call.str()));
    const Eigen::MatrixXd out =
        makePositiveDefinite(x, c.corr, c.keep_diag, c.posd_floor,
                             c.use_dykstra, c.max_iter, c.eig_tol, c.conv_tol,
                             c.posd_tol);
    EXPECT_LT((out - ref).cwiseAbs().maxCoeff(), 1e-10) << call.str();
  }
  // The input is left as it was.
  EXPECT_EQ(x, from_R(R.parseEval("x_pd")));
}
