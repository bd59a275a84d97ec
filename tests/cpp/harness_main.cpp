// Entry point of the C++ harness: one embedded R for the whole run, with the
// packages loaded whose C callables the library reaches at run time.
#include <RInside.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  RInside R(argc, argv);
  R.parseEvalQ("suppressMessages({ library(Rcpp); library(nloptr) })");
  return RUN_ALL_TESTS();
}
