// Helpers shared by the C++ tests.
#ifndef TESSALY_TESTS_HARNESS_H
#define TESSALY_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <exception>
#include <string>

// Runs `expr` and expects an exception whose what() is exactly `message`.
#define EXPECT_THROW_MESSAGE(expr, message)                          \
  do {                                                               \
    std::string caught_message_;                                     \
    bool caught_ = false;                                            \
    try {                                                            \
      expr;                                                          \
    } catch (const std::exception& e) {                              \
      caught_ = true;                                                \
      caught_message_ = e.what();                                    \
    }                                                                \
    EXPECT_TRUE(caught_) << "no exception from " #expr;              \
    EXPECT_EQ(caught_message_, std::string(message));                \
  } while (0)

#endif
