// The exponential decay model, its penalised objective and the NLopt fit.
// Fits are compared with an independent minimisation in R (nloptr, through
// the embedded R); warnings are collected by running the fit from R code.
#include <RInside.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "edf/fit.h"
#include "edf/interface_only.h"
#include "edf/test_hook.h"
#include "harness.h"
#include "record/neuron.h"

namespace {

neuron make_record(int id = 7, const std::string& recording = "rec1",
                   double t_per_bin = 1.0) {
  return neuron(id, recording, "pyr", "wt", "f", "left", "ca1", "p30", false,
                "ms", "Hz", "spike", t_per_bin, 1000.0);
}

Eigen::VectorXd exponential(int n, double A, double tau, double b,
                            double wiggle = 0.0) {
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i)
    v[i] = A * std::exp(-i / tau) + b + wiggle * std::sin(1.7 * i + 0.3);
  return v;
}

// Counts evaluations of the objective and, from evaluation `throw_at` on,
// throws `message`; removed again when the test ends.
class objective_hook {
 public:
  explicit objective_hook(int throw_at = 0, std::string message = "")
      : throw_at_(throw_at), message_(std::move(message)) {
    tessaly::testing::edf_objective_hook = [this]() {
      ++count_;
      if (throw_at_ > 0 && count_ >= throw_at_)
        throw std::runtime_error(message_);
    };
  }
  ~objective_hook() { tessaly::testing::edf_objective_hook = nullptr; }
  int count() const { return count_; }

 private:
  int throw_at_;
  std::string message_;
  int count_ = 0;
};

// Runs the fit from R code, so that its warnings are real R conditions:
// evaluates `code`, in which tessaly_fit_target() fits `n`.
neuron* fit_target = nullptr;
void fit_from_r() { fit_target->fit_autocorrelation(); }

SEXP eval_with_fit_target(neuron& n, const std::string& code) {
  RInside& R = RInside::instance();
  static bool installed = false;
  if (!installed) {
    R["tessaly_fit_target"] = Rcpp::InternalFunction(&fit_from_r);
    installed = true;
  }
  fit_target = &n;
  SEXP result = R.parseEval(code);
  fit_target = nullptr;
  return result;
}

// Fits `n` and returns its warnings in order (collected and muffled by a
// calling handler).
std::vector<std::string> fit_collecting_warnings(neuron& n) {
  return Rcpp::as<std::vector<std::string>>(eval_with_fit_target(
      n,
      "local({ msgs <- character()\n"
      "  withCallingHandlers(tessaly_fit_target(), warning = function(w) {\n"
      "    msgs <<- c(msgs, conditionMessage(w))\n"
      "    invokeRestart('muffleWarning') })\n"
      "  msgs })"));
}

// The independent reference minimisation lives with the R tests
// (tests/testthat/helper-edf-reference.R); the harness runs from tests/cpp.
const char* kReference =
    "source(file.path('..', 'testthat', 'helper-edf-reference.R'))";

std::vector<double> reference_fit(const neuron& n) {
  RInside& R = RInside::instance();
  static bool defined = false;
  if (!defined) {
    R.parseEvalQ(kReference);
    defined = true;
  }
  R["ref_ac"] = Rcpp::NumericVector(n.autocorr.data(),
                                    n.autocorr.data() + n.autocorr.size());
  R["ref_args"] = Rcpp::NumericVector::create(
      n.lambda, n.t_per_bin, n.A0, n.tau0, n.edf_ftol_rel, n.edf_maxeval);
  const Rcpp::NumericVector out =
      R.parseEval("do.call(edf_reference, c(list(ref_ac), as.list(ref_args)))");
  return Rcpp::as<std::vector<double>>(out);
}

// Objective value the straightforward way, from the model function.
double objective_by_hand(const neuron& n, double A, double tau) {
  const int m = static_cast<int>(n.autocorr.size());
  double sse = 0.0;
  for (int i = 1; i < m; ++i) {
    const double r = n.autocorr[i] - EDF_autocorr(i, A, tau, n.bias_term, 0);
    sse += r * r;
  }
  return n.edf_penalty_weight / (A * A) + sse / (m - 1) +
         n.edf_penalty_weight / (tau * tau);
}

}  // namespace

TEST(EdfObjective, ValueGradientAndTrampoline) {
  neuron n = make_record();
  n.autocorr = exponential(12, 0.25, 4.0, 0.02, 0.01);
  n.bias_term = 0.02;
  n.edf_penalty_weight = 3e-5;
  for (const std::vector<double>& x :
       {std::vector<double>{0.1, 10.0}, {0.3, 3.0}, {0.05, 25.0}}) {
    std::vector<double> none;
    const double value = neuron::bounded_MSE_EDF_autocorr(x, none, &n);
    EXPECT_TRUE(none.empty());
    EXPECT_NEAR(value, objective_by_hand(n, x[0], x[1]), 1e-15);

    std::vector<double> grad(2, 0.0);
    EXPECT_EQ(neuron::bounded_MSE_EDF_autocorr(x, grad, &n), value);
    ASSERT_EQ(grad.size(), 2u);
    const double hA = 1e-7 * x[0], ht = 1e-7 * x[1];
    const double dA = (objective_by_hand(n, x[0] + hA, x[1]) -
                       objective_by_hand(n, x[0] - hA, x[1])) /
                      (2 * hA);
    const double dt = (objective_by_hand(n, x[0], x[1] + ht) -
                       objective_by_hand(n, x[0], x[1] - ht)) /
                      (2 * ht);
    EXPECT_NEAR(grad[0], dA, 1e-6 * std::fabs(dA) + 1e-9);
    EXPECT_NEAR(grad[1], dt, 1e-6 * std::fabs(dt) + 1e-9);

    // NLopt's side: same value, gradient copied back only when asked for.
    double g[2] = {-1.0, -1.0};
    EXPECT_EQ(nlopt_EDF_trampoline(2, x.data(), g, &n), value);
    EXPECT_EQ(g[0], grad[0]);
    EXPECT_EQ(g[1], grad[1]);
    EXPECT_EQ(nlopt_EDF_trampoline(2, x.data(), nullptr, &n), value);
  }
}

TEST(EdfFit, AgreesWithIndependentNloptrMinimisation) {
  struct Case {
    const char* name;
    Eigen::VectorXd autocorr;
    double lambda, t_per_bin, A0, tau0, ftol_rel;
    int maxeval;
  };
  const Case cases[] = {
      {"decay 5 bins, wiggle", exponential(30, 0.3, 5, 0.01, 0.01), 10, 0.01,
       0.1, 10, 1e-7, 500},
      {"fast decay", exponential(10, 0.5, 1.5, 0.0, 0.002), 0, 1, 0.1, 10, 1e-7,
       500},
      {"slow decay, long", exponential(100, 0.08, 40, 0.04, 0.003), 20, 0.01,
       0.1, 10, 1e-7, 500},
      {"other start, loose tolerance, few evaluations",
       exponential(25, 0.2, 6, 0.0025, 0.005), 5, 0.01, 0.5, 4, 1e-4, 10},
      {"flat with noise", exponential(20, 0.0, 1, 0.01, 0.02), 1, 0.1, 0.1, 10,
       1e-7, 500},
      {"two lags", exponential(2, 0.3, 3, 0.0), 0, 1, 0.1, 10, 1e-7, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    neuron n = make_record(7, "rec1", c.t_per_bin);
    n.autocorr = c.autocorr;
    n.lambda = c.lambda;
    n.set_edf_initials(c.A0, c.tau0);
    n.set_edf_termination(c.ftol_rel, c.maxeval);
    n.fit_autocorrelation();
    const std::vector<double> ref = reference_fit(n);
    EXPECT_NEAR(n.A, ref[0], 1e-5 * std::fabs(ref[0]));
    EXPECT_NEAR(n.tau / c.t_per_bin, ref[1], 1e-5 * std::fabs(ref[1]));
    EXPECT_DOUBLE_EQ(n.bias_term, ref[2]);
  }
}

TEST(EdfFit, StoresCurveParametersAndPenaltyWeight) {
  // A noiseless exponential: the penalty moves the minimum only slightly
  // away from the truth, and the fit is at least as good as the truth.
  neuron n = make_record(7, "rec1", 0.01);
  n.lambda = 5.0;  // bias (5 * 0.01)^2 = 0.0025
  const double A = 0.2, decay = 8.0, bias = 0.0025;
  n.autocorr = exponential(60, A, decay, bias);
  n.fit_autocorrelation();

  EXPECT_EQ(n.bias_term, (5.0 * 0.01) * (5.0 * 0.01));
  EXPECT_NEAR(n.A, A, 0.05 * A);
  EXPECT_NEAR(n.tau, decay * 0.01, 0.05 * decay * 0.01);
  const double decay_bins = n.tau / 0.01;
  EXPECT_LE(objective_by_hand(n, n.A, decay_bins),
            objective_by_hand(n, A, decay));

  ASSERT_EQ(n.autocorr_edf.size(), 60);
  EXPECT_EQ(n.autocorr_edf[0], n.A + n.bias_term);
  for (int i = 0; i < 60; ++i)
    EXPECT_NEAR(n.autocorr_edf[i], EDF_autocorr(i, n.A, decay_bins, bias, 0),
                1e-15);

  // Penalty weight: a quarter of the starting MSE over 1/A0^2 + 1/tau0^2.
  n.set_edf_initials(0.5, 4.0);
  n.fit_autocorrelation();
  double sse = 0.0;
  for (int i = 1; i < 60; ++i) {
    const double r = n.autocorr[i] - (0.5 * std::exp(-i / 4.0) + bias);
    sse += r * r;
  }
  EXPECT_NEAR(n.edf_penalty_weight, sse / 59 * 0.25 / (1 / 0.25 + 1 / 16.0),
              1e-16);
}

TEST(EdfFit, TauIsReportedInTimeUnits) {
  // Same autocorrelation and bias, two bin widths: the decay in bins is the
  // same, tau scales with t_per_bin.
  neuron fine = make_record(1, "a", 0.01);
  neuron coarse = make_record(1, "a", 1.0);
  fine.autocorr = coarse.autocorr = exponential(80, 0.3, 20, 0.0004, 0.001);
  fine.lambda = 2.0;  // lambda * t_per_bin = 0.02 in both
  coarse.lambda = 0.02;
  fine.fit_autocorrelation();
  coarse.fit_autocorrelation();
  EXPECT_EQ(fine.bias_term, coarse.bias_term);
  EXPECT_EQ(fine.A, coarse.A);
  EXPECT_NEAR(coarse.tau, 20.0, 1.0);
  EXPECT_DOUBLE_EQ(fine.tau, coarse.tau * 0.01);
}

TEST(EdfFit, InitialsAndTerminationReachTheOptimiser) {
  neuron n = make_record();
  n.autocorr = exponential(30, 0.3, 5, 0.0, 0.004);
  std::vector<double> a_by_limit;
  std::vector<int> evaluations;
  for (int maxeval : {1, 2, 500}) {
    n.set_edf_initials(0.2, 3.0);
    n.set_edf_termination(1e-7, maxeval);
    const objective_hook counter;
    // Stopping at the evaluation limit is not a failure: no warning.
    EXPECT_TRUE(fit_collecting_warnings(n).empty()) << "maxeval " << maxeval;
    a_by_limit.push_back(n.A);
    evaluations.push_back(counter.count());
  }
  // One evaluation: the starting point itself.
  EXPECT_EQ(evaluations[0], 1);
  EXPECT_EQ(a_by_limit[0], 0.2);
  EXPECT_LT(evaluations[1], evaluations[2]);
  EXPECT_NE(a_by_limit[1], a_by_limit[0]);
  EXPECT_NE(a_by_limit[2], a_by_limit[1]);

  // A loose relative tolerance stops the search earlier.
  n.set_edf_termination(1e-7, 500);
  const objective_hook tight;
  n.fit_autocorrelation();
  const int tight_count = tight.count();
  n.set_edf_termination(1e-2, 500);
  const objective_hook loose;
  n.fit_autocorrelation();
  EXPECT_LT(loose.count(), tight_count);
}

TEST(EdfFit, ThrowingObjectiveFallsBackToTheStartingPoint) {
  neuron n = make_record(7, "rec1", 0.01);
  n.autocorr = exponential(15, 0.3, 5, 0.0009, 0.01);
  n.lambda = 3.0;
  for (int throw_at : {1, 4}) {
    const objective_hook hook(throw_at, "objective failed");
    const std::vector<std::string> warnings = fit_collecting_warnings(n);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "fit_autocorrelation(): nlopt_optimize() threw for neuron 7 "
              "(rec1): objective failed. Falling back to the unfitted initial "
              "guess (A0=0.1, tau0=10).");
    EXPECT_EQ(n.A, 0.1);
    EXPECT_EQ(n.tau, 10.0 * 0.01);
    EXPECT_EQ(n.bias_term, 0.0009);
    ASSERT_EQ(n.autocorr_edf.size(), 15);
    for (int i = 0; i < 15; ++i)
      EXPECT_EQ(n.autocorr_edf[i], 0.1 * std::exp(-i / 10.0) + 0.0009);
  }
}

// The surrogates share one optimiser: each fit gives what a fit with a new
// one gives, over autocorrelations of other lengths and scales, and after a
// fit that the objective left by throwing.
TEST(EdfFit, AReusedOptimiserFitsAsANewOne) {
  const edf_options options{0.2, 4.0, 1e-7, 300};
  const Eigen::VectorXd series[] = {exponential(40, 0.3, 5, 0.01, 0.02),
                                    exponential(12, 0.05, 2, 0.2, 0.01),
                                    exponential(80, 1.5, 20, 0.0, 0.05),
                                    exponential(40, 0.3, 5, 0.01, 0.02)};
  edf_fitter fitter(options);
  for (int throw_first : {0, 1}) {
    for (const Eigen::VectorXd& ac : series) {
      const edf_start start = edf_starting_point(ac, 0.1, options);
      if (throw_first) {
        const objective_hook hook(2, "objective failed");
        EXPECT_TRUE(fitter.fit(ac, start).threw);
      }
      const edf_fit want = fit_edf(ac, start, options);
      const edf_fit& got = fitter.fit(ac, start);
      EXPECT_FALSE(got.threw);
      EXPECT_EQ(got.code, want.code);
      EXPECT_EQ(got.A, want.A);
      EXPECT_EQ(got.tau_bins, want.tau_bins);
      ASSERT_EQ(got.curve.size(), want.curve.size());
      for (Eigen::Index i = 0; i < got.curve.size(); ++i)
        EXPECT_EQ(got.curve[i], want.curve[i]) << "lag " << i;
    }
  }
}

TEST(EdfFit, WarningTurnedIntoErrorLeavesEarlierResults) {
  // Under options(warn = 2) the fallback warning becomes an R error: the fit
  // stops there, the optimiser is released and A, tau and the curve keep
  // their earlier contents.
  neuron n = make_record();
  n.autocorr = exponential(10, 0.3, 5, 0.0);
  n.A = 42.0;
  n.tau = 43.0;
  const objective_hook hook(1, "boom");
  const std::string error = Rcpp::as<std::string>(eval_with_fit_target(
      n,
      "local({ old <- options(warn = 2); on.exit(options(old))\n"
      "  tryCatch({ tessaly_fit_target(); '' },\n"
      "           error = function(e) conditionMessage(e)) })"));
  EXPECT_NE(error.find("nlopt_optimize() threw for neuron 7 (rec1): boom."),
            std::string::npos)
      << error;
  EXPECT_EQ(n.A, 42.0);
  EXPECT_EQ(n.tau, 43.0);
  EXPECT_EQ(n.autocorr_edf.size(), 0);
}

TEST(EdfFit, FailureCodeWarnsAndKeepsWhatTheOptimiserLeft) {
  // A not-a-number autocorrelation (a lag of a constant series) makes the
  // objective NaN; NLopt gives up with a negative code.
  neuron n = make_record(3, "recX");
  n.autocorr = exponential(8, 0.3, 5, 0.0);
  n.autocorr[4] = std::nan("");
  const std::vector<std::string> warnings = fit_collecting_warnings(n);
  ASSERT_EQ(warnings.size(), 1u);
  const std::string prefix =
      "fit_autocorrelation(): nlopt_optimize() returned failure code ";
  const std::string suffix =
      " for neuron 3 (recX); result may not be fully converged.";
  ASSERT_EQ(warnings[0].compare(0, prefix.size(), prefix), 0) << warnings[0];
  ASSERT_GT(warnings[0].size(), prefix.size() + suffix.size());
  EXPECT_EQ(warnings[0].substr(warnings[0].size() - suffix.size()), suffix);
  const int code = std::stoi(warnings[0].substr(prefix.size()));
  EXPECT_LT(code, 0);
  EXPECT_EQ(n.autocorr_edf.size(), 8);
  EXPECT_EQ(n.autocorr_edf[0], n.A + n.bias_term);
}

TEST(EdfFit, RefusesFewerThanTwoLagsBeforeChangingAnything) {
  for (int size : {0, 1}) {
    neuron n = make_record();
    n.autocorr = Eigen::VectorXd::Constant(size, 0.5);
    n.lambda = 10.0;
    EXPECT_THROW_MESSAGE(
        n.fit_autocorrelation(),
        "autocorr must have at least two lags before fit_autocorrelation");
    EXPECT_EQ(n.bias_term, 0.0);
    EXPECT_EQ(n.edf_penalty_weight, 0.0);
    EXPECT_EQ(n.autocorr_edf.size(), 0);
  }
}
