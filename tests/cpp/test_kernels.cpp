// Correlation kernels and binning that R cannot reach.
#include <cmath>
#include <limits>
#include <random>

#include "correlation/binning.h"
#include "correlation/crosscorrelation.h"
#include "correlation/kernels.h"
#include "correlation/interface_only.h"
#include "harness.h"
#include "base/units.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(values.size());
  int i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// Plain arithmetic, written from the definitions: loops, no Eigen reductions.
double plain_corr(const Eigen::VectorXd& x, const Eigen::VectorXd& y,
                  bool raw) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    sx += x[i]; sy += y[i]; sxx += x[i] * x[i]; syy += y[i] * y[i];
    sxy += x[i] * y[i];
  }
  if (raw) return sxy / n;
  const double mx = sx / n, my = sy / n;
  return (sxy / n - mx * my) /
         (std::sqrt(syy / n - my * my) * std::sqrt(sxx / n - mx * mx));
}

// Lag i against an explicitly zero-padded copy of Y, trial by trial.
Eigen::VectorXd plain_lagged(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                             int L, bool raw) {
  const Eigen::Index n = X.rows();
  Eigen::MatrixXd P = Eigen::MatrixXd::Zero(std::max(Y.rows(), n + L), Y.cols());
  P.topRows(Y.rows()) = Y;
  Eigen::VectorXd r(L);
  for (int i = 0; i < L; ++i) {
    double total = 0;
    int valid = 0;
    for (Eigen::Index k = 0; k < X.cols(); ++k) {
      const Eigen::VectorXd x = X.col(k);
      const Eigen::VectorXd y = P.col(k).segment(i, n);
      const double c = plain_corr(x, y, raw);
      if (std::isfinite(c)) { total += c; ++valid; }
    }
    r[i] = total / valid;
  }
  return r;
}

void expect_near_or_nan(const Eigen::VectorXd& got, const Eigen::VectorXd& want,
                        double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (Eigen::Index i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "entry " << i;
    else
      EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
  }
}

}  // namespace

TEST(EmpiricalCorr, WorkedExamples) {
  const Eigen::VectorXd x = vec({1, 2, 3, 4});
  const Eigen::VectorXd y = vec({2, 3, 4, 0});
  EXPECT_NEAR(empirical_corr(x, x, false), 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(empirical_corr(x, x, true), 7.5);
  EXPECT_NEAR(empirical_corr(x, y, false), -0.625 / std::sqrt(1.25 * 35.0 / 16),
              1e-15);
  EXPECT_DOUBLE_EQ(empirical_corr(x, y, true), 5.0);
  // A constant series is not guarded: NaN or an infinity.
  EXPECT_FALSE(std::isfinite(empirical_corr(vec({2, 2, 2, 2}), x, false)));
  EXPECT_THROW_MESSAGE(
      empirical_corr(x, vec({1, 2, 3}), false),
      "Vectors must be same length for empirical correlation calculation");
}

TEST(EmpiricalCorr, MultisampleDropsNonFiniteTrials) {
  Eigen::MatrixXd X(4, 2), Y(4, 2);
  X << 5, 1, 5, 2, 5, 3, 5, 4;  // trial 1 constant, trial 2 (1, 2, 3, 4)
  Y << 1, 2, 2, 4, 3, 6, 4, 8;
  EXPECT_NEAR(empirical_corr_multisample(X, Y, false), 1.0, 1e-15);
  // Every trial rejected, or no trial at all: 0 / 0.
  EXPECT_TRUE(std::isnan(empirical_corr_multisample(X.leftCols(1), Y.leftCols(1), false)));
  EXPECT_TRUE(std::isnan(empirical_corr_multisample(X.leftCols(0), Y.leftCols(0), false)));
  EXPECT_THROW_MESSAGE(empirical_corr_multisample(X, Y.leftCols(1), false),
                       "Matrices must have same number of columns (trials) for "
                       "empirical correlation calculation");
  EXPECT_THROW_MESSAGE(
      empirical_corr_multisample(X, Y.topRows(3), false),
      "Vectors must be same length for empirical correlation calculation");
}

TEST(EmpiricalCorrLagged, WorkedExamplesAndChecksInOrder) {
  const Eigen::MatrixXd x = vec({1, 2, 3, 4});
  const Eigen::VectorXd r = empirical_corr_lagged(x, x, 2, false);
  ASSERT_EQ(r.size(), 2);
  EXPECT_NEAR(r[0], 1.0, 1e-15);
  EXPECT_NEAR(r[1], -0.625 / std::sqrt(1.25 * 35.0 / 16), 1e-15);
  EXPECT_EQ(empirical_corr_lagged(x, x, 0, false).size(), 0);

  const char* too_long =
      "max_lag cannot be greater than number of time points (rows) in the "
      "reference time series";
  const char* short_cmp =
      "Comparison time series must have at least as many rows as the "
      "reference series";
  const char* trials = "Time series must have same number of trials (columns)";
  Eigen::MatrixXd two(4, 2);
  two.setOnes();
  EXPECT_THROW_MESSAGE(empirical_corr_lagged(x, x, 5, false), too_long);
  EXPECT_THROW_MESSAGE(empirical_corr_lagged(x, two.topRows(3), 5, false), too_long);
  EXPECT_THROW_MESSAGE(empirical_corr_lagged(x, two.topRows(3), 2, false), short_cmp);
  EXPECT_THROW_MESSAGE(empirical_corr_lagged(x, two, 2, false), trials);
  // A negative max_lag is refused, not handed to an allocation.
  EXPECT_THROW_MESSAGE(empirical_corr_lagged(x, x, -1, false),
                       "max_lag must be 0 or more, not -1");
}

TEST(EmpiricalCorrLagged, EqualsPaddedArithmeticOnBlocks) {
  std::mt19937 rng(7);
  std::poisson_distribution<int> counts(0.7);
  Eigen::MatrixXd big(60, 6);
  for (Eigen::Index i = 0; i < big.size(); ++i) big.data()[i] = counts(rng);
  big.col(2).setZero();      // a silent trial drops out of correlations
  big(37, 4) = kNaN;         // a gap in one trial's comparison rows
  big(9, 1) = kNaN;          // and one inside a reference window
  const int n = 20;
  // Comparison blocks shorter than, between and longer than n + L rows.
  for (int rows_y : {20, 27, 45}) {
    for (int L : {1, 8, 20}) {
      for (bool raw : {false, true}) {
        const auto X = big.block(0, 0, n, 6);
        const auto Y = big.block(15, 0, rows_y, 6);
        const Eigen::VectorXd got = empirical_corr_lagged(X, Y, L, raw);
        const Eigen::VectorXd want = plain_lagged(X, Y, L, raw);
        SCOPED_TRACE(testing::Message() << "rows_y " << rows_y << " L " << L
                                        << " raw " << raw);
        expect_near_or_nan(got, want, 1e-12);
      }
    }
  }
  // The reference window holding NaN: with raw products its trial is NaN
  // at every lag (0 * NaN in the zero-filled tail), so it drops out.
  Eigen::MatrixXd X(3, 2), Y(3, 2);
  X << 1, 1, 2, 1, 3, kNaN;
  Y << 1, 2, 1, 2, 1, 2;
  const Eigen::VectorXd raw = empirical_corr_lagged(X, Y, 3, true);
  EXPECT_DOUBLE_EQ(raw[0], 2.0);
  EXPECT_DOUBLE_EQ(raw[1], 1.0);
  EXPECT_DOUBLE_EQ(raw[2], 1.0 / 3);
}

namespace {
// Equal bit for bit at every lag, NaN where the reference has NaN.
void expect_same_lags(const Eigen::VectorXd& got, const Eigen::VectorXd& want) {
  ASSERT_EQ(got.size(), want.size());
  for (Eigen::Index i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "lag " << i;
    else
      EXPECT_EQ(got[i], want[i]) << "lag " << i;
  }
}
}  // namespace

// On spike indicators (0/1) every sum is a count, so the values equal the
// padded arithmetic bit for bit: the data against themselves (as the
// autocorrelation calls it), against a longer comparison, with a silent
// trial, a trial with one spike and a silent stretch that leaves a lag with
// no usable trial.
TEST(EmpiricalCorrLagged, SpikeIndicatorsGiveTheExactCounts) {
  std::mt19937 rng(5);
  std::bernoulli_distribution spike(0.15);
  Eigen::MatrixXd big(90, 5);
  for (Eigen::Index i = 0; i < big.size(); ++i) big.data()[i] = spike(rng);
  big.col(3).setZero();
  big.col(4).setZero();
  big(12, 4) = 1.0;
  Eigen::MatrixXd lonely = Eigen::MatrixXd::Zero(30, 1);
  lonely(0, 0) = 1.0;  // beyond lag 0 the comparison rows are all zero
  struct block { const char* name; Eigen::MatrixXd X, Y; int L; };
  const block cases[] = {
      {"itself", big.topRows(60), big.topRows(60), 25},
      {"itself, L = n", big.topRows(40), big.topRows(40), 40},
      {"longer comparison", big.topRows(40), big.middleRows(10, 70), 30},
      {"lonely spike", lonely, lonely, 10}};
  for (const block& c : cases) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " raw " << raw);
      expect_same_lags(empirical_corr_lagged(c.X, c.Y, c.L, raw),
                       plain_lagged(c.X, c.Y, c.L, raw));
    }
  }
}

// Surrogates are analysed from their spike lists: the autocorrelation of the
// lists is the kernel's on the 0/1 matrix, bit for bit, for sparse and dense
// trials, a silent and a saturated trial (their Pearson correlations are not
// finite and leave the average), windows of one lag and of the whole trial,
// and with the scratch and result of a larger call reused.
TEST(SpikeAutocorrelation, EqualsTheKernelOnTheIndicators) {
  std::mt19937 rng(11);
  std::bernoulli_distribution sparse(0.08), dense(0.7);
  Eigen::MatrixXd X(50, 6);
  for (Eigen::Index k = 0; k < X.cols(); ++k)
    for (Eigen::Index t = 0; t < X.rows(); ++t)
      X(t, k) = (k % 2 == 0 ? sparse(rng) : dense(rng)) ? 1.0 : 0.0;
  X.col(4).setZero();
  X.col(5).setOnes();
  struct window { Eigen::Index bins, trials; int L; };
  const window cases[] = {{50, 6, 30}, {50, 6, 50}, {50, 4, 1}, {12, 2, 12},
                          {50, 4, 20}};
  spike_autocorrelation_scratch scratch;
  Eigen::VectorXd got;
  for (const window& c : cases) {
    const Eigen::MatrixXd Xc = X.topLeftCorner(c.bins, c.trials);
    spike_lists lists;
    lists.bins = static_cast<int>(c.bins);
    lists.offsets.push_back(0);
    for (Eigen::Index k = 0; k < Xc.cols(); ++k) {
      for (Eigen::Index t = 0; t < Xc.rows(); ++t)
        if (Xc(t, k) == 1.0) lists.spikes.push_back(static_cast<int>(t));
      lists.offsets.push_back(static_cast<int>(lists.spikes.size()));
    }
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.bins << " x " << c.trials << ", L "
                                      << c.L << ", raw " << raw);
      spike_autocorrelation(lists, c.L, raw, scratch, got);
      expect_same_lags(got, empirical_corr_lagged(Xc, Xc, c.L, raw));
    }
  }
}

TEST(EmpiricalCorrLaggedRaw, OverlapOnlyMeans) {
  const Eigen::MatrixXd x = vec({1, 2, 3, 4});
  const Eigen::VectorXd r = empirical_corr_lagged_raw(x, x);
  ASSERT_EQ(r.size(), 4);
  EXPECT_DOUBLE_EQ(r[0], 7.5);
  EXPECT_DOUBLE_EQ(r[1], 20.0 / 3);
  EXPECT_DOUBLE_EQ(r[2], 5.5);
  EXPECT_DOUBLE_EQ(r[3], 4.0);
  Eigen::MatrixXd two(4, 2);
  two << 1, 2, 3, 4, 5, 6, 7, 8;
  // Two trials: (sum over trials of overlapping products) / ((n - j) * T).
  EXPECT_DOUBLE_EQ(empirical_corr_lagged_raw(two, two)[3], (1 * 7 + 2 * 8) / 2.0);
  EXPECT_THROW_MESSAGE(empirical_corr_lagged_raw(two, two.topRows(3).leftCols(1)),
                       "Time series must have same number of time points (rows)");
  EXPECT_THROW_MESSAGE(empirical_corr_lagged_raw(two, x),
                       "Time series must have same number of trials (columns)");
}

TEST(Pairwise, DistancesAndLags) {
  Eigen::MatrixXd P(2, 3);
  P << 0, 0, 0, 3, 4, 0;
  const Eigen::MatrixXd D = pairwise_distances(P);
  EXPECT_EQ(D(0, 0), 0.0);
  EXPECT_EQ(D(0, 1), 5.0);
  EXPECT_EQ(D(1, 0), 5.0);
  EXPECT_EQ(pairwise_distances(Eigen::MatrixXd(0, 3)).size(), 0);
  // Each row's own speed: 5 / 2 / 0.5 = 5 and 5 / 5 / 0.5 = 2.
  const Eigen::MatrixXi lags = pairwise_lags(P, vec({2, 5}), 0.5);
  EXPECT_EQ(lags(0, 0), 0);
  EXPECT_EQ(lags(0, 1), 5);
  EXPECT_EQ(lags(1, 0), 2);
  // 5 / 2 / 1 = 2.5 rounds away from zero to 3.
  EXPECT_EQ(pairwise_lags(P, vec({2, 2}), 1.0)(0, 1), 3);
  // A fourth column is ignored.
  Eigen::MatrixXd P4(2, 4);
  P4 << 0, 0, 0, 9, 3, 4, 0, -9;
  EXPECT_EQ(pairwise_distances(P4)(0, 1), 5.0);
}

TEST(Pairwise, BadInputIsRefused) {
  Eigen::MatrixXd P(2, 3);
  P << 0, 0, 0, 3, 4, 0;
  EXPECT_THROW_MESSAGE(pairwise_distances(P.leftCols(2)),
                       "Points must have three coordinate columns, not 2");
  EXPECT_THROW_MESSAGE(pairwise_lags(P.leftCols(2), vec({1, 1}), 1.0),
                       "Points must have three coordinate columns, not 2");
  EXPECT_THROW_MESSAGE(pairwise_lags(P, vec({1}), 1.0),
                       "Speed vector must have one entry per point (2 points, 1 speeds)");
  EXPECT_THROW_MESSAGE(pairwise_lags(P, vec({1, 1}), 0.0),
                       "step must be a positive finite number, not 0");
  EXPECT_THROW_MESSAGE(pairwise_lags(P, vec({1, 1}), kNaN),
                       "step must be a positive finite number, not nan");
  EXPECT_THROW_MESSAGE(pairwise_lags(P, vec({1, 0}), 1.0),
                       "Speeds must be positive finite numbers (point 2 has 0)");
  EXPECT_THROW_MESSAGE(pairwise_lags(P, vec({-1, 1}), 1.0),
                       "Speeds must be positive finite numbers (point 1 has -1)");
  EXPECT_THROW_MESSAGE(pairwise_lags(P, vec({1, 1}), 1e-300),
                       "Lag between points 2 and 1 (5e+300 steps) is not finite "
                       "or too large for an int");
  Eigen::MatrixXd Pn = P;
  Pn(1, 2) = kNaN;
  EXPECT_THROW_MESSAGE(pairwise_lags(Pn, vec({1, 1}), 1.0),
                       "Lag between points 2 and 1 (nan steps) is not finite "
                       "or too large for an int");
}

TEST(BinTrialData, ActionsBlocksAndTail) {
  // One trial whose blocks of 5 rows sum to (0, 2, 1), then 3 rows left over.
  Eigen::MatrixXd source = Eigen::MatrixXd::Zero(18, 1);
  source(6, 0) = 1; source(8, 0) = 1; source(12, 0) = 1; source(16, 0) = 9;
  const Eigen::MatrixXd sum = bin_trial_data(source, 5, 3, 1, bin_action::sum);
  const Eigen::MatrixXd boolean = bin_trial_data(source, 5, 3, 1, bin_action::boolean);
  const Eigen::MatrixXd mean = bin_trial_data(source, 5, 3, 1, bin_action::mean);
  EXPECT_EQ(sum, (Eigen::MatrixXd(3, 1) << 0, 2, 1).finished());
  EXPECT_EQ(boolean, (Eigen::MatrixXd(3, 1) << 0, 1, 1).finished());
  EXPECT_EQ(mean, (Eigen::MatrixXd(3, 1) << 0, 0.4, 0.2).finished());
  // t_per_bin 2.5: blocks of 2 rows advancing by 2, "mean" divides by 2.5.
  Eigen::MatrixXd ramp(10, 2);
  for (int i = 0; i < 10; ++i) { ramp(i, 0) = i; ramp(i, 1) = 1; }
  const Eigen::MatrixXd b = bin_trial_data(ramp, 2.5, 4, 2, bin_action::mean);
  EXPECT_EQ(b, (Eigen::MatrixXd(4, 2) << 0.4, 0.8, 2.0, 0.8, 3.6, 0.8, 5.2, 0.8)
                   .finished());
  // Fewer trials than the source has: the first ones.
  EXPECT_EQ(bin_trial_data(ramp, 2.5, 4, 1, bin_action::sum).cols(), 1);
  EXPECT_EQ(bin_trial_data(ramp, 3, 0, 2, bin_action::sum).rows(), 0);
}

TEST(BinTrialData, Refusals) {
  const Eigen::MatrixXd source = Eigen::MatrixXd::Ones(10, 2);
  EXPECT_THROW_MESSAGE(parse_bin_count_action("Sum"),
                       "bin_count_action must be 'sum', 'boolean', or 'mean'");
  EXPECT_THROW_MESSAGE(tessaly::units("ms", 0.5).check(),
                       "t_per_bin must be a finite number of at least 1, not 0.5");
  EXPECT_THROW_MESSAGE(bin_trial_data(source, 5, 2, 3, bin_action::sum),
                       "bin_trial_data(): 3 trials asked of a source with 2");
  EXPECT_THROW_MESSAGE(bin_trial_data(source, 5, 3, 2, bin_action::sum),
                       "bin_trial_data(): 3 bins of 5 rows need more than the "
                       "10 rows of the source");
  EXPECT_THROW_MESSAGE(bin_trial_data(source, 5, -1, 2, bin_action::sum),
                       "bin_trial_data(): bins (-1) and trials (2) must be 0 or more");
}


namespace {

// The cross-correlation of "bin" data (no binning, no smoothing) computed
// window by window with the lagged kernel.
Eigen::VectorXd windows_through_kernel(const Eigen::MatrixXd& R,
                                       const Eigen::MatrixXd& C, int L,
                                       bool raw) {
  const int steps = static_cast<int>(R.rows()) - L;
  Eigen::VectorXd total = Eigen::VectorXd::Zero(L);
  for (int k = 0; k <= steps; ++k) {
    const int m = std::min(k + 2 * L - 1, static_cast<int>(C.rows()) - 1) -
                  k + 1;
    const Eigen::VectorXd c = empirical_corr_lagged(
        R.middleRows(k, L), C.middleRows(k, m), L, raw);
    if (c.allFinite()) total += c;
  }
  return total / (steps + 1);
}

struct cross_case {
  const char* name;
  int ref_rows, cmp_rows, trials, lags;
  bool counts;  // Poisson counts, otherwise fractions
  int silent_from, silent_to;  // rows of trial 0 set to 0 (empty: equal)
};

}  // namespace

// Carried window sums give the kernel's values: bit for bit on counts, to
// 1e-12 on fractions (which go through the kernel itself).
// Cases: a comparison longer than the reference (its windows run out at the
// end), L equal to the reference length (one window), a single trial with a
// silent stretch longer than L (windows rejected and counted as zeros), and
// a silent trial among several (dropped from the trial average).
TEST(CrossCorrelation, SlidingSumsEqualTheKernelWindowByWindow) {
  const cross_case cases[] = {
      {"counts, longer comparison", 200, 230, 4, 12, true, 0, 0},
      {"counts, one window", 40, 40, 3, 40, true, 0, 0},
      {"counts, rejected windows", 150, 160, 1, 10, true, 40, 90},
      {"counts, silent trial", 120, 125, 3, 15, true, 0, 120},
      {"fractions, longer comparison", 300, 330, 3, 20, false, 0, 0},
      {"fractions, rejected windows", 150, 150, 1, 10, false, 30, 100}};
  std::mt19937 rng(11);
  std::poisson_distribution<int> poisson(0.4);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const std::string bin = "bin";
  for (const cross_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto draw = [&](int rows) {
      Eigen::MatrixXd m(rows, c.trials);
      for (Eigen::Index i = 0; i < m.size(); ++i)
        m.data()[i] = c.counts ? poisson(rng) : uniform(rng) / 3.0;
      for (int t = c.silent_from; t < c.silent_to; ++t) m(t, 0) = 0.0;
      return m;
    };
    const Eigen::MatrixXd R = draw(c.ref_rows);
    const Eigen::MatrixXd C = draw(c.cmp_rows);
    for (bool raw : {false, true}) {
      SCOPED_TRACE(raw ? "raw" : "pearson");
      const Eigen::VectorXd got = crosscorrelation(
          {R, 1, bin, {bin, 1.0}}, {C, 2, bin, {bin, 1.0}},
          {"sum", c.lags, raw, false});
      const Eigen::VectorXd want = windows_through_kernel(R, C, c.lags, raw);
      ASSERT_EQ(got.size(), want.size());
      for (int i = 0; i < c.lags; ++i) {
        if (c.counts)
          EXPECT_EQ(got[i], want[i]) << "lag " << i;
        else
          EXPECT_NEAR(got[i], want[i], 1e-12) << "lag " << i;
      }
    }
  }
}
