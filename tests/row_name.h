// Names each instance of a parameterised test after its row of the table,
// for tables whose rows carry a `name` fit for a test name.
#ifndef KELDRUNE_TESTS_ROW_NAME_H_
#define KELDRUNE_TESTS_ROW_NAME_H_

#include <gtest/gtest.h>

#include <string>

struct RowName {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

#endif  // KELDRUNE_TESTS_ROW_NAME_H_
