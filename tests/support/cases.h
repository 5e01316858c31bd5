// Rows of parameterised test tables, shared by every table of the suite.
//
// A row is a struct whose first member, `name`, names the case; rows are
// written with designated initializers, so that each says what its values
// are:
//
//   struct ParseCase {
//       const char* name;
//       std::string text;
//       std::optional<std::string> expected;
//   };
//   INSTANTIATE_TEST_SUITE_P(Cases, ParseTest,
//                            ::testing::Values(ParseCase{.name = "Plain", .text = "ID=1\n",
//                                                        .expected = "1"}),
//                            testing::CaseName());
//
// The namespace of the row types says `using testing::PrintTo;`: GoogleTest
// then prints a row as its name, in failure messages and in the ctest names
// that gtest_discover_tests makes, instead of a dump of its bytes. (A common
// base class would do the same, but a designated initializer cannot name a
// base, and leaving it out draws -Wmissing-field-initializers.)
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace quillfern::testing {

// A table row: something with a name.
template <typename Row>
concept NamedCase = requires(const Row& row) {
    {std::string_view(row.name)};
};

// Prints a row as its name.
template <NamedCase Row>
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P: a row's name, which must be
// made of letters, digits and '_'.
struct CaseName {
    template <NamedCase Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace quillfern::testing
