// Test names for tables of cases that carry a readable `name`: gtest takes
// only letters, digits and underscores.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qss::test {

struct CaseName {
    template <class Param>
    std::string operator()(const testing::TestParamInfo<Param>& param) const {
        std::string name = param.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    }
};

}  // namespace qss::test
