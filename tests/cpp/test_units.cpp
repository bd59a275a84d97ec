// Conversions between time units and bins, each checked with a bin width
// other than 1 against values worked out here without the library's
// conversion code: plain loops over hand-binned data.
#include <cmath>
#include <vector>

#include "base/units.h"
#include "correlation/autocorrelation.h"
#include "correlation/crosscorrelation.h"
#include "harness.h"
#include "ingest/counts.h"

namespace {

// A deterministic pattern of counts 0, 1 and 2.
Eigen::MatrixXd counts(int rows, int trials) {
  Eigen::MatrixXd m(rows, trials);
  for (int k = 0; k < trials; ++k)
    for (int i = 0; i < rows; ++i) m(i, k) = ((i * 7 + k * 3) % 5) % 3;
  return m;
}

// Sums of consecutive blocks of `width` rows; a partial block is dropped.
Eigen::MatrixXd block_sums(const Eigen::MatrixXd& m, int width, int trials) {
  const int bins = static_cast<int>(m.rows()) / width;
  Eigen::MatrixXd b = Eigen::MatrixXd::Zero(bins, trials);
  for (int k = 0; k < trials; ++k)
    for (int j = 0; j < bins; ++j)
      for (int r = 0; r < width; ++r) b(j, k) += m(j * width + r, k);
  return b;
}

// Trial-averaged mean products of each column with itself (or another
// matrix) shifted i rows earlier and zero-filled, for lags 0 .. lags-1.
Eigen::VectorXd lagged_products(const Eigen::MatrixXd& x,
                                const Eigen::MatrixXd& y, int lags) {
  const int n = static_cast<int>(x.rows());
  Eigen::VectorXd out(lags);
  for (int i = 0; i < lags; ++i) {
    double total = 0;
    for (int k = 0; k < x.cols(); ++k) {
      double s = 0;
      for (int t = 0; t < n; ++t)
        if (t + i < y.rows()) s += x(t, k) * y(t + i, k);
      total += s / n;
    }
    out[i] = total / static_cast<double>(x.cols());
  }
  return out;
}

}  // namespace

TEST(Units, ConversionRules) {
  const tessaly::units ms("ms", 3.0), bins("bin", 3.0);
  EXPECT_EQ(ms.to_bins(100), 33);  // truncated toward zero
  EXPECT_EQ(ms.to_bins(2), 0);
  EXPECT_EQ(bins.to_bins(100), 100);  // already bins
  EXPECT_EQ(ms.bins_exact(7), 7.0 / 3.0);
  EXPECT_EQ(ms.to_time(2.5), 7.5);
  EXPECT_EQ(ms.per_bin(0.2), 0.2 * 3.0);
  EXPECT_THROW_MESSAGE(tessaly::units("ms", 0.5).check(),
                       "t_per_bin must be a finite number of at least 1, not 0.5");
}

TEST(Units, RateStatisticsPerBin) {
  // 8 cells holding 4 spikes: 0.5 spikes per time unit, 2 per bin of 4.
  Eigen::MatrixXd m(4, 2);
  m << 1, 0, 0, 2, 0, 0, 1, 0;
  EXPECT_EQ(rates_of(m, tessaly::units("ms", 4.0)).lambda, 0.5);
  EXPECT_EQ(rates_of(m, tessaly::units("ms", 4.0)).lambda_bin, 2.0);
}

TEST(Units, AutocorrelationBinsTheDataAndTheLagWindow) {
  // 47 rows of 3 ms, max_lag 20 ms: 15 bins (2 rows dropped), 6 lags, a
  // smoothing window of 3 lags after lag 0.
  const int width = 3, trials = 4;
  const Eigen::MatrixXd m = counts(47, trials);
  const rate_statistics rates = rates_of(m, tessaly::units("ms", width));
  const autocorrelation_result got =
      autocorrelation(m, tessaly::units("ms", width), {"sum", 20, true},
                      {rates.lambda_bin, rates.lambda_sd});

  const Eigen::MatrixXd binned = block_sums(m, width, trials);
  ASSERT_EQ(binned.rows(), 15);
  const Eigen::VectorXd lagged = lagged_products(binned, binned, 6);
  ASSERT_EQ(got.autocorr.size(), 6);
  EXPECT_NEAR(got.autocorr[0], lagged[0], 1e-14);
  for (int i = 1; i < 6; ++i) {
    double s = 0;
    int n = 0;
    for (int j = std::max(1, i - width + 1); j <= i; ++j, ++n) s += lagged[j];
    EXPECT_NEAR(got.autocorr[i], s / n, 1e-14) << "lag " << i;
  }
  // Spread of the binned values around lambda_bin = 3 * mean count.
  const double mean_bin = width * m.sum() / m.size();
  EXPECT_NEAR(got.lambda_bin_sd,
              std::sqrt(binned.array().square().mean() - mean_bin * mean_bin),
              1e-14);
}

TEST(Units, CrossCorrelationBinsBothNeuronsAndTheLagWindow) {
  // Reference of 40 rows and comparison of 52 rows, bins of 4 time units,
  // max_lag 13: 3 lags over 10 and 13 bins, then a trailing mean of 3.
  const int width = 4, trials = 3;
  const Eigen::MatrixXd ref = counts(40, trials);
  Eigen::MatrixXd cmp = counts(52, trials).reverse();
  const std::string ms = "ms";
  const Eigen::VectorXd got =
      crosscorrelation({ref, 1, ms, {ms, 4.0}}, {cmp, 2, ms, {ms, 4.0}},
                       {"sum", 13, true, false});

  const Eigen::MatrixXd rb = block_sums(ref, width, trials);
  const Eigen::MatrixXd cb = block_sums(cmp, width, trials);
  const int lags = 3, steps = 10 - lags;
  Eigen::VectorXd mean = Eigen::VectorXd::Zero(lags);
  for (int k = 0; k <= steps; ++k) {
    const int reach = std::min(k + 2 * lags - 1, 13 - 1) - k + 1;
    mean += lagged_products(rb.middleRows(k, lags), cb.middleRows(k, reach),
                            lags);
  }
  mean /= steps + 1;
  ASSERT_EQ(got.size(), lags);
  for (int i = 0; i < lags; ++i)
    EXPECT_NEAR(got[i], mean.head(i + 1).mean(), 1e-14) << "lag " << i;
}
