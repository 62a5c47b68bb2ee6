#pragma once
// The names of parameterised test cases: every case table's row carries a
// `name`, which names the ctest case (the suite's name generator, CaseName)
// and the row in a failure's message (each case struct's PrintTo prints it).

#include <gtest/gtest.h>

#include <string>

namespace sq::testing {

// INSTANTIATE_TEST_SUITE_P(Table, SomeTest, ::testing::Values(...), CaseName());
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace sq::testing
