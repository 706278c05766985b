/*
 * Checks that a repeated parameter is accepted when both values are equal after removing the
 * quotes from one.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flitz::http {
namespace {

TEST(MediaType, DuplicateEqualParametersAreAccepted) {
  auto mt = parseMediaType("form-data; name=a; name=\"a\"");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->value, "form-data");
  EXPECT_EQ(mt->params.at("name"), "a");
}

}  // namespace
}  // namespace flitz::http
