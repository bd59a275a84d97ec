// Correlated draws against Boost.Random itself.
#include <RInside.h>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/normal_distribution.hpp>

#include <cmath>
#include <vector>

#include "dg/simulation.h"
#include "harness.h"

extern "C" SEXP _tessaly_dg_mvn_draw_cholesky_test(SEXP, SEXP, SEXP);

namespace {

// The first `count` standard normals of an engine seeded with `seed`.
std::vector<double> boost_normals(unsigned int seed, int count) {
  boost::random::mt19937 engine(seed);
  boost::random::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(normal(engine));
  return out;
}

Eigen::MatrixXd factor3() {
  Eigen::MatrixXd L(3, 3);
  L << 1, 0, 0,
       0.5, 0.8, 0,
       -0.2, 0.3, 0.9;
  return L;
}

}  // namespace

TEST(DgMvnDraw, IdentityGivesTheEnginesNormalsInRowOrder) {
  // Through the registered .Call routine, so the seed's conversion from R's
  // double to an unsigned 32-bit value is covered too.
  for (unsigned int seed : {0u, 42u, 4294967295u}) {
    const Rcpp::NumericMatrix L = Rcpp::NumericMatrix::diag(2, 1.0);
    const Rcpp::NumericMatrix out(_tessaly_dg_mvn_draw_cholesky_test(
        L, Rcpp::wrap(3), Rcpp::wrap(static_cast<double>(seed))));
    const std::vector<double> z = boost_normals(seed, 6);
    ASSERT_EQ(out.nrow(), 3);
    ASSERT_EQ(out.ncol(), 2);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_EQ(out(i, j), z[2 * i + j]) << "seed " << seed;
  }
}

TEST(DgMvnDraw, AdvancesTheEngineByOneNormalPerValue) {
  boost::random::mt19937 engine(9);
  dg_mvn_draw_cholesky(factor3(), 4, engine);
  boost::random::normal_distribution<double> normal(0.0, 1.0);
  EXPECT_EQ(normal(engine), boost_normals(9, 13)[12]);
}

