// Tables of cases run as one test each (TEST_P over the case's index), so slow cases run in
// parallel under CTest and each names itself.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quorvel::testing {

// 0, 1, ..., count - 1.
inline std::vector<size_t> case_indices(size_t count) {
  std::vector<size_t> indices(count);
  for (size_t i = 0; i < count; ++i) indices[i] = i;
  return indices;
}

// The description as a test name: every character but letters and digits becomes "_".
inline std::string case_test_name(const std::string& description) {
  std::string name;
  for (char ch : description) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

}  // namespace quorvel::testing

// Instantiates `suite` (a TestWithParam<size_t>) over the cases that `cases()` answers, each
// named by its `name` member.
#define QUORVEL_CASE_TABLE(suite, cases)                                                          \
  INSTANTIATE_TEST_SUITE_P(Table, suite,                                                          \
                           ::testing::ValuesIn(::quorvel::testing::case_indices(cases().size())), \
                           [](const ::testing::TestParamInfo<size_t>& info) {                     \
                             return ::quorvel::testing::case_test_name(cases()[info.param].name); \
                           })
