// Conversions and vector utilities that R code cannot call directly.
#include <cmath>
#include <limits>

#include "binding/interface_only.h"
#include "harness.h"

namespace {

// Takes int rather than bool so that NA_LOGICAL, which is the int minimum, reaches the R vector
// unchanged; a bool would collapse it to true.
Rcpp::LogicalVector lgl(std::initializer_list<int> values) {
  Rcpp::LogicalVector v(values.size());
  int i = 0;
  for (int x : values) v[i++] = x;
  return v;
}

}  // namespace

// Holds the dense, sequence and R overloads to one table. A window that reaches before the start
// is cut short and divided by the values it really covers: with window 2 the first mean is 1/1 and
// the third is (2+3)/2 = 2.5. Windows 4 and 10 agree because the series has only four values.
TEST(RollMean, TrailingWindowOverTable) {
  const Eigen::VectorXd x = (Eigen::VectorXd(4) << 1, 2, 3, 4).finished();
  struct Case { int window; std::vector<double> expected; };
  const Case cases[] = {{2, {1, 1.5, 2.5, 3.5}},
                        {10, {1, 1.5, 2, 2.5}},
                        {1, {1, 2, 3, 4}},
                        {4, {1, 1.5, 2, 2.5}}};
  for (const Case& c : cases) {
    const Eigen::VectorXd dense = roll_mean(x, c.window);
    const std::vector<double> seq = roll_mean(to_dVec(x), c.window);
    const Rcpp::NumericVector r = roll_mean(to_NumVec(x), c.window);
    for (int i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(dense[i], c.expected[i]) << "window " << c.window;
      EXPECT_DOUBLE_EQ(seq[i], c.expected[i]);
      EXPECT_DOUBLE_EQ(r[i], c.expected[i]);
    }
  }
}

// A zero window gives NaN for each element instead of an error, while a negative one throws. Empty
// input gives an empty result, even with window 0.
TEST(RollMean, ZeroWindowEmptyInputAndNegativeWindow) {
  const Eigen::VectorXd x = (Eigen::VectorXd(3) << 1, 2, 3).finished();
  const Eigen::VectorXd zero = roll_mean(x, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(zero[i]));
  EXPECT_EQ(roll_mean(Eigen::VectorXd(), 5).size(), 0);
  EXPECT_EQ(roll_mean(std::vector<double>(), 0).size(), 0u);
  EXPECT_THROW_MESSAGE(roll_mean(x, -1),
                       "roll_mean(): window must be 0 or more");
  EXPECT_THROW_MESSAGE(roll_mean(std::vector<double>{1.0}, -2),
                       "roll_mean(): window must be 0 or more");
}

// The first argument fills the first column and the second the first row. They disagree at the
// corner (1 against 9) and the column wins, so 1 runs down the whole diagonal. Below it m(2,1)
// takes column entry 2-1, which is 2; above it m(1,2) takes row entry 2-1, which is 5.
TEST(Toeplitz, FirstColumnAndFirstRow) {
  const Rcpp::NumericMatrix m = toeplitz({1, 2, 3}, {9, 5, 6});
  const double expected[3][3] = {{1, 5, 6}, {2, 1, 5}, {3, 2, 1}};
  ASSERT_EQ(m.nrow(), 3);
  ASSERT_EQ(m.ncol(), 3);
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(m(k, j), expected[k][j]);
  // Each dimension comes from its own argument's length, so an empty column still leaves two
  // columns.
  const Rcpp::NumericMatrix empty = toeplitz({}, {1, 2});
  EXPECT_EQ(empty.nrow(), 0);
  EXPECT_EQ(empty.ncol(), 2);
}

TEST(LogicalReductions, AnyAllWhich) {
  EXPECT_FALSE(any_true(Rcpp::LogicalVector(0)));
  EXPECT_TRUE(all_true(Rcpp::LogicalVector(0)));
  // NA counts as true in these reductions, since it is a nonzero int; R's own all() would return
  // NA here.
  EXPECT_TRUE(all_true(lgl({1, NA_LOGICAL})));
  EXPECT_TRUE(any_true(lgl({0, NA_LOGICAL})));
  EXPECT_FALSE(all_true(lgl({1, 0})));
  // The positions are zero-based, unlike those of R's which(), and the NA at position 2 is
  // reported as a match.
  const Rcpp::IntegerVector w = Rwhich(lgl({0, 1, NA_LOGICAL, 1}));
  ASSERT_EQ(w.size(), 3);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1], 2);
  EXPECT_EQ(w[2], 3);
  const char* none = "No true values found in logical vector for Rwhich function.";
  // Finding nothing is an error rather than an empty result, and an empty input counts as finding
  // nothing.
  EXPECT_THROW_MESSAGE(Rwhich(lgl({0, 0})), none);
  EXPECT_THROW_MESSAGE(Rwhich(Rcpp::LogicalVector(0)), none);
}

TEST(EqLeftBroadcast, IntAndStringOverloads) {
  const Eigen::VectorXi v = (Eigen::VectorXi(3) << 1, 2, 1).finished();
  const Rcpp::LogicalVector a = eq_left_broadcast(v, 1);
  const Rcpp::LogicalVector b = eq_left_broadcast(std::vector<int>{1, 2, 1}, 1);
  // Only the middle value, 2, differs from the scalar 1, so the expected result is true wherever i
  // is not 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i], i != 1);
    EXPECT_EQ(b[i], i != 1);
  }
  EXPECT_EQ(eq_left_broadcast(Eigen::VectorXi(), 1).size(), 0);
  // The int minimum is R's integer NA and matches itself.
  const int na = std::numeric_limits<int>::min();
  EXPECT_TRUE(eq_left_broadcast(std::vector<int>{na}, na)[0]);

  Rcpp::CharacterVector s = Rcpp::CharacterVector::create("a", "b", "a");
  s.push_back(NA_STRING);
  const Rcpp::LogicalVector c = eq_left_broadcast(s, Rcpp::String("a"));
  EXPECT_TRUE(c[0]);
  EXPECT_FALSE(c[1]);
  EXPECT_TRUE(c[2]);
  // Comparing NA with a string gives a plain FALSE, not NA: an NA result would be nonzero and fail
  // this check.
  EXPECT_FALSE(c[3]);
  const Rcpp::LogicalVector d = eq_left_broadcast(s, Rcpp::String(NA_STRING));
  EXPECT_FALSE(d[0]);
  EXPECT_TRUE(d[3]);
}

// Numbering starts at 1 and is not zero-padded, so element 0 is "trial1" and element 9 is
// "trial10".
TEST(EnumPrefix, NamesAndBounds) {
  const Rcpp::CharacterVector t = enum_prefix("trial", 10);
  EXPECT_EQ(Rcpp::as<std::string>(t[0]), "trial1");
  EXPECT_EQ(Rcpp::as<std::string>(t[9]), "trial10");
  const Rcpp::CharacterVector tm = enum_prefix("time", 3);
  EXPECT_EQ(Rcpp::as<std::string>(tm[2]), "time3");
  EXPECT_EQ(enum_prefix("time", 0).size(), 0);
  EXPECT_THROW_MESSAGE(enum_prefix("x", -1), "enum_prefix(): n must be 0 or more");
}

// The walk starts at exactly 0, so a walk of length one is just that 0 and draws show only from
// the second element on.
TEST(RandomWalk, LengthOneZeroAndNegative) {
  int one = 1, zero = 0, negative = -1, ten = 10;
  double sd = 1.0;
  unsigned int m = 3;
  const Rcpp::NumericVector w1 = random_walk(one, sd, m);
  ASSERT_EQ(w1.size(), 1);
  EXPECT_EQ(w1[0], 0.0);
  // Length zero fails on the access to element 0, and the expected text is that of the bounds
  // error.
  EXPECT_THROW_MESSAGE(random_walk(zero, sd, m),
                       "Index out of bounds: [index=0; extent=0].");
  // Only the fact of an exception is fixed for a negative length, not its type or message.
  EXPECT_ANY_THROW(random_walk(negative, sd, m));
  const Rcpp::NumericVector w10 = random_walk(ten, sd, m);
  ASSERT_EQ(w10.size(), 10);
  EXPECT_EQ(w10[0], 0.0);
  EXPECT_NE(w10[9], 0.0);
}

TEST(Converters, CopiesKeepShapeAndValues) {
  Eigen::MatrixXd m(2, 3);
  m << 1, 2, 3, 4, 5, std::nan("");
  const Rcpp::NumericMatrix r = to_NumMat(m);
  EXPECT_EQ(r.nrow(), 2);
  EXPECT_EQ(r.ncol(), 3);
  // The comma initialiser fills row by row, so 4 opens the second row; a transposed or misordered
  // copy would put another value here.
  EXPECT_EQ(r(1, 0), 4);
  const Eigen::MatrixXd back = to_eMat(r);
  EXPECT_EQ(back(0, 2), 3);
  EXPECT_TRUE(std::isnan(back(1, 2)));
  // 0 x n keeps its column count.
  const Rcpp::NumericMatrix empty = to_NumMat(Eigen::MatrixXd(0, 4));
  EXPECT_EQ(empty.ncol(), 4);
  EXPECT_EQ(to_eMat(empty).cols(), 4);

  // The int minimum becomes an ordinary number in a double matrix, but in an R integer matrix the
  // same bits mean NA.
  Eigen::MatrixXi im(1, 2);
  im << std::numeric_limits<int>::min(), 7;
  EXPECT_EQ(to_NumMat(im)(0, 0), -2147483648.0);
  const Rcpp::IntegerMatrix ir = to_IntMat(im);
  EXPECT_EQ(ir(0, 0), NA_INTEGER);
  EXPECT_EQ(to_eiMat(ir)(0, 1), 7);
  EXPECT_EQ(to_eiMat(ir)(0, 0), std::numeric_limits<int>::min());

  // A plain R vector carries no dim attribute, so the matrix converters refuse it instead of
  // guessing a shape.
  EXPECT_THROW_MESSAGE(to_eMat(Rcpp::NumericVector(3)), "Not a matrix.");
  EXPECT_THROW_MESSAGE(to_eiMat(Rcpp::IntegerVector(3)), "Not a matrix.");

  const Eigen::VectorXd v = (Eigen::VectorXd(3) << 1, 2, 3).finished();
  const std::vector<double> dv = to_dVec(v);
  EXPECT_EQ(dv, (std::vector<double>{1, 2, 3}));
  // Exact equality is fair here because the converters copy values without doing arithmetic on
  // them.
  EXPECT_EQ(to_eVec(dv), v);
  const Rcpp::NumericVector nv = to_NumVec(dv);
  EXPECT_EQ(to_eVec(nv), v);
  EXPECT_EQ(to_dVec(nv), dv);
  EXPECT_EQ(to_NumVec(Eigen::VectorXd()).size(), 0);
}
