// Correlated draws against Boost.Random itself, and the simulated neuron.
#include <RInside.h>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/normal_distribution.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dg/simulation.h"
#include "harness.h"
#include "record/neuron.h"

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

// Collects what R's console receives (Rprintf honours sink()) while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    RInside::instance().parseEvalQ(
        "capture_con <- textConnection('captured_lines', 'w', local = FALSE);"
        " sink(capture_con)");
  }
  ~ConsoleCapture() { finish(); }
  std::vector<std::string> lines() {
    finish();
    return Rcpp::as<std::vector<std::string>>(
        RInside::instance().parseEval("captured_lines"));
  }

 private:
  void finish() {
    if (open_) RInside::instance().parseEvalQ("sink(); close(capture_con)");
    open_ = false;
  }
  bool open_ = true;
};

neuron source_neuron() {
  neuron n(7, "recA", "pyr", "wt", "f", "left", "ca1", "p30", false, "ms",
           "Hz", "spike", 2.5, 20000);
  n.dg_threshold = 0.3;
  n.A = 0.25;
  n.autocorr = Eigen::VectorXd::LinSpaced(4, 1.0, 0.1);
  n.trial_data = Eigen::MatrixXd::Ones(10, 2);
  return n;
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

TEST(DgSimulation, CopiesTheNeuronWithDichotomisedDraws) {
  neuron src = source_neuron();
  const Eigen::MatrixXd L = factor3();
  boost::random::mt19937 engine(17), twin(17);
  const neuron sim = src.dg_simulation(5, false, L, engine);

  // Same draws from a twin engine, cut by hand: bins are rows, trials columns.
  const Eigen::MatrixXd x = dg_mvn_draw_cholesky(L, 5, twin);
  ASSERT_EQ(sim.trial_data.rows(), 3);
  ASSERT_EQ(sim.trial_data.cols(), 5);
  for (int bin = 0; bin < 3; ++bin)
    for (int trial = 0; trial < 5; ++trial)
      EXPECT_EQ(sim.trial_data(bin, trial), x(trial, bin) < 0.3 ? 0.0 : 1.0);
  // Loaded as trial data: rate statistics per bin and one raster row per
  // spike, in time order and within a time in trial order.
  EXPECT_DOUBLE_EQ(sim.lambda, sim.trial_data.mean());
  EXPECT_EQ(sim.lambda_bin, sim.lambda);
  std::vector<std::pair<double, double>> spikes;
  for (int bin = 0; bin < 3; ++bin)
    for (int trial = 0; trial < 5; ++trial)
      if (sim.trial_data(bin, trial) == 1.0) spikes.emplace_back(bin + 1, trial + 1);
  ASSERT_EQ(sim.spike_raster.rows(), static_cast<Eigen::Index>(spikes.size()));
  ASSERT_GT(spikes.size(), 0u);
  for (std::size_t r = 0; r < spikes.size(); ++r) {
    EXPECT_EQ(sim.spike_raster(r, 0), spikes[r].first);
    EXPECT_EQ(sim.spike_raster(r, 1), spikes[r].second);
  }
  EXPECT_TRUE(sim.sim);
  EXPECT_EQ(sim.unit_time, "bin");
  EXPECT_EQ(sim.t_per_bin, 1.0);
  EXPECT_EQ(sim.id_num, 7);
  EXPECT_EQ(sim.recording_name, "recA");
  EXPECT_EQ(sim.region, "ca1");
  EXPECT_EQ(sim.sample_rate, 20000);
  EXPECT_EQ(sim.A, 0.25);
  EXPECT_EQ(sim.autocorr, src.autocorr);
  EXPECT_EQ(sim.dg_threshold, 0.3);
  // Both engines stand at the same place afterwards.
  EXPECT_EQ(engine(), twin());
  // The source is untouched.
  EXPECT_FALSE(src.sim);
  EXPECT_EQ(src.unit_time, "ms");
  EXPECT_EQ(src.t_per_bin, 2.5);
  EXPECT_EQ(src.trial_data, Eigen::MatrixXd::Ones(10, 2));
}

TEST(DgSimulation, ThresholdCutsAtOrAboveAsSpike) {
  const Eigen::MatrixXd L = factor3();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double threshold; double expected; };
  for (const Case& c : {Case{-inf, 1.0}, Case{-40.0, 1.0}, Case{40.0, 0.0},
                        Case{inf, 0.0}}) {
    neuron src = source_neuron();
    src.dg_threshold = c.threshold;
    boost::random::mt19937 engine(3);
    const neuron sim = src.dg_simulation(6, false, L, engine);
    EXPECT_EQ(sim.trial_data, Eigen::MatrixXd::Constant(3, 6, c.expected))
        << "threshold " << c.threshold;
  }
  // A value equal to the threshold is a spike.
  boost::random::mt19937 probe(3);
  const Eigen::MatrixXd x = dg_mvn_draw_cholesky(L, 6, probe);
  neuron src = source_neuron();
  src.dg_threshold = x(4, 1);
  boost::random::mt19937 engine(3);
  const neuron sim = src.dg_simulation(6, false, L, engine);
  EXPECT_EQ(sim.trial_data(1, 4), 1.0);
  // A NaN latent value is a spike too; here bin 0 of every trial is NaN.
  Eigen::MatrixXd nan_factor = Eigen::MatrixXd::Identity(2, 2);
  nan_factor(0, 0) = std::nan("");
  src.dg_threshold = 40.0;
  const neuron nan_sim = src.dg_simulation(4, false, nan_factor, engine);
  EXPECT_EQ(nan_sim.trial_data.row(0), Eigen::RowVectorXd::Ones(4));
  EXPECT_EQ(nan_sim.trial_data.row(1), Eigen::RowVectorXd::Zero(4));
}

TEST(DgSimulation, ProgressLineThenErrorForAnEmptyFactor) {
  neuron src = source_neuron();
  boost::random::mt19937 engine(1);
  const std::string line =
      "Running dichotomized Gaussian simulation of neuron 7, recA ...";
  {
    ConsoleCapture console;
    EXPECT_THROW_MESSAGE(src.dg_simulation(5, true, Eigen::MatrixXd(), engine),
                         "sigma_gauss must be computed before dg_simulation");
    EXPECT_EQ(console.lines(), std::vector<std::string>{line});
  }
  {
    // A factor with columns but no rows is empty too.
    ConsoleCapture console;
    EXPECT_THROW_MESSAGE(
        src.dg_simulation(5, false, Eigen::MatrixXd(0, 3), engine),
        "sigma_gauss must be computed before dg_simulation");
    EXPECT_TRUE(console.lines().empty());
  }
  {
    ConsoleCapture console;
    src.dg_simulation(2, true, factor3(), engine);
    src.dg_simulation(2, false, factor3(), engine);
    EXPECT_EQ(console.lines(), std::vector<std::string>{line});
  }
  // The empty-factor check does not draw.
  boost::random::mt19937 fresh(1), used(1);
  try {
    src.dg_simulation(5, false, Eigen::MatrixXd(), used);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(used(), fresh());
}

TEST(DgSimulation, RefusesNonSquareFactorAndNegativeTrialCount) {
  neuron src = source_neuron();
  boost::random::mt19937 engine(1);
  EXPECT_THROW_MESSAGE(src.dg_simulation(5, false, Eigen::MatrixXd(2, 3), engine),
                       "dg_mvn_draw_cholesky: L must be square, got 2 x 3");
  EXPECT_THROW_MESSAGE(src.dg_simulation(-1, false, factor3(), engine),
                       "dg_mvn_draw_cholesky: n must be 0 or more, got -1");
}
