// The rows of a parameterised suite named by their `name` field, where
// people read them: in the test's name, as ctest lists it
// (Cases/FlashVerify.Writes/NoUpload), as INSTANTIATE_TEST_SUITE_P's last
// argument; and where gtest prints the parameter (a failure's
// "GetParam() = NoUpload", --gtest_list_tests), which would otherwise dump
// the row's bytes. gtest looks for PrintTo beside the row's type, so a test
// file takes it into its own namespace:
//
//     using table_rows::PrintTo;
//     INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Values(...), table_rows::ByName());
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace table_rows {

template <typename Row>
concept Named = requires(const Row& row) { std::string(row.name); };

struct ByName {
    template <Named Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

template <Named Row>
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace table_rows
