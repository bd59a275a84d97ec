// The positive-definite repair against Matrix::nearPD, the one reference
// comparison of the repair: here every setting can be passed, where R's test
// routine passes only the three flags. Its R-facing behaviour (refusals, the
// diagonal rules) is tested through R.
#include <RInside.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dg/positive_definite.h"
#include "harness.h"

namespace {

Eigen::MatrixXd from_R(SEXP m) {
  Rcpp::NumericMatrix r(m);
  return Eigen::Map<Eigen::MatrixXd>(r.begin(), r.nrow(), r.ncol());
}

// Settings of the repair, as makePositiveDefinite takes them.
struct settings {
  bool corr, keep_diag, posd_floor, use_dykstra;
  int max_iter;
  double eig_tol, conv_tol, posd_tol;
};

const char* r_flag(bool b) { return b ? "TRUE" : "FALSE"; }

// Matrix::nearPD on the R matrix named `x` with the same settings: the
// reference for the repair.
Eigen::MatrixXd near_pd(RInside& R, const std::string& x, const settings& s) {
  std::ostringstream call;
  call.precision(17);
  call << "unname(suppressWarnings(Matrix::nearPD(" << x
       << ", corr = " << r_flag(s.corr)
       << ", keepDiag = " << r_flag(s.keep_diag)
       << ", do2eigen = " << r_flag(s.posd_floor)
       << ", doDykstra = " << r_flag(s.use_dykstra)
       << ", maxit = " << s.max_iter << ", eig.tol = " << s.eig_tol
       << ", conv.tol = " << s.conv_tol << ", posd.tol = " << s.posd_tol
       << ", conv.norm.type = 'I', base.matrix = TRUE,"
          " ensureSymmetry = FALSE))$mat)";
  return from_R(R.parseEval(call.str()));
}

Eigen::MatrixXd repair(const Eigen::MatrixXd& x, const settings& s) {
  return makePositiveDefinite(x, s.corr, s.keep_diag, s.posd_floor,
                              s.use_dykstra, s.max_iter, s.eig_tol,
                              s.conv_tol, s.posd_tol);
}

// First columns of indefinite symmetric Toeplitz matrices, as R functions of
// the size n.
const char* kColumns =
    "pd_columns <- list("
    // latent correlations with a bump no correlation matrix allows
    " bump = function(n) { k <- 0:(n - 1); a <- 0.6 * exp(-k / 5) + 0.05;"
    "   a[k %in% 2:3] <- 0.95; a[1] <- 1; a },"
    " ramp = function(n) 1 - 2.6 * (0:(n - 1)) / max(1, n - 1),"
    " flips = function(n) { k <- 0:(n - 1); a <- 0.9^k;"
    "   a[k %% 7 == 3] <- -0.6; a[1] <- 1; a },"
    " noise = function(n) { set.seed(n); c(1, runif(n - 1, -0.8, 0.8)) })";

// Valgrind (./run memcheck) runs the tables on their smaller matrices only:
// the larger ones take the same paths.
bool under_memcheck() {
  const char* v = std::getenv("TESSALY_MEMCHECK");
  return v != nullptr && *v != '\0';
}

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

// The repair against Matrix::nearPD, over indefinite Toeplitz matrices from
// 2 x 2 to 200 x 200 with every flag set at the pipeline's settings
// (Dykstra's correction, 100 iterations), and over other settings that R's
// test routine cannot pass: no Dykstra, iterations that stop unconverged, a
// visible floor, coarse tolerances.
TEST(MakePositiveDefinite, AgreesWithNearPD) {
  RInside& R = RInside::instance();
  R.parseEvalQ(kColumns);
  struct matrix_case {
    int n;
    const char* column;
  };
  const matrix_case matrices[] = {
      {2, "ramp"},  {3, "ramp"},   {5, "flips"},  {10, "noise"},
      {25, "bump"}, {50, "ramp"},  {100, "noise"}, {200, "flips"},
      {50, "bump"}, {200, "bump"}};
  for (const matrix_case& m : matrices) {
    if (under_memcheck() && m.n > 50) continue;
    std::ostringstream make;
    make << "x_pd <- toeplitz(pd_columns$" << m.column << "(" << m.n << "))";
    R.parseEvalQ(make.str());
    const Eigen::MatrixXd x = from_R(R.parseEval("x_pd"));
    ASSERT_LT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(x)
                  .eigenvalues()
                  .minCoeff(),
              0.0)
        << make.str();
    for (int flags = 0; flags < 8; ++flags) {
      const settings s{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0,
                       true, 100, 1e-6, 1e-7, 1e-8};
      SCOPED_TRACE(make.str() + ", flags " + std::to_string(flags));
      EXPECT_LT((repair(x, s) - near_pd(R, "x_pd", s)).cwiseAbs().maxCoeff(),
                1e-8);
    }
  }
  // 1 x 1: a positive entry is its own eigenvalue.
  R.parseEvalQ("x_pd <- matrix(2.5)");
  for (int flags = 0; flags < 8; ++flags) {
    const settings s{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0,
                     true, 100, 1e-6, 1e-7, 1e-8};
    EXPECT_LT((repair(Eigen::MatrixXd::Constant(1, 1, 2.5), s) -
               near_pd(R, "x_pd", s))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-12)
        << "1 x 1, flags " << flags;
  }
  // Not symmetric: only the lower triangle is decomposed, as nearPD does
  // without ensureSymmetry.
  R.parseEvalQ(
      "x_pd <- toeplitz(pd_columns$ramp(8));"
      " x_pd[upper.tri(x_pd)] <- seq(-3, 3, length.out = 28)");
  const settings plain{false, false, true, true, 100, 1e-6, 1e-7, 1e-8};
  EXPECT_LT((repair(from_R(R.parseEval("x_pd")), plain) -
             near_pd(R, "x_pd", plain))
                .cwiseAbs()
                .maxCoeff(),
            1e-8)
      << "lower triangle";

  // Other settings, on a 30 x 30 matrix with a bump.
  R.parseEvalQ("x_pd <- toeplitz(pd_columns$bump(30))");
  const Eigen::MatrixXd x = from_R(R.parseEval("x_pd"));
  const settings others[] = {
      {true, false, true, false, 100, 1e-6, 1e-7, 1e-8},   // no Dykstra
      {false, false, true, false, 100, 1e-6, 1e-7, 1e-8},
      {true, true, true, true, 3, 1e-6, 1e-7, 1e-8},       // stops unconverged
      {false, true, true, true, 1, 1e-6, 1e-7, 1e-2},      // floor visible
      {false, false, true, true, 100, 0.05, 1e-4, 1e-8},   // coarse tolerances
      {false, false, false, false, 2, 1e-6, 1e-7, 1e-8},
  };
  for (const settings& s : others) {
    EXPECT_LT((repair(x, s) - near_pd(R, "x_pd", s)).cwiseAbs().maxCoeff(),
              1e-10)
        << "corr " << s.corr << " keep_diag " << s.keep_diag << " max_iter "
        << s.max_iter << " eig_tol " << s.eig_tol;
  }
  // The input is left as it was.
  EXPECT_EQ(x, from_R(R.parseEval("x_pd")));
}
