// A seam for the C++ tests, in test builds only: the test programs define
// TESSALY_TESTING, the package never does, so the package's fit carries no
// hook. Only edf/fit.cpp and the tests include this header.
#ifndef TESSALY_EDF_TEST_HOOK_H
#define TESSALY_EDF_TEST_HOOK_H

#ifdef TESSALY_TESTING
#include <functional>

namespace tessaly {
namespace testing {
// When set, it runs at the start of every evaluation of the EDF objective by
// the optimiser, so that a test can make the optimisation throw.
extern std::function<void()> edf_objective_hook;
}  // namespace testing
}  // namespace tessaly
#endif

#endif
