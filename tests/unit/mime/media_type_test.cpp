#include "mime/media_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace flitz::mime {
namespace {

using Params = std::map<std::string, std::string>;

TEST(MediaType, DuplicateEqualParametersAreAccepted) {
  auto mt = parseMediaType("form-data; name=a; name=\"a\"");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->value, "form-data");
  EXPECT_EQ(mt->params.at("name"), "a");
}

// RFC 2231 extended parameters need a name before the '*'; a header with a
// bare "*=" or "*0=" used to yield a parameter named "".
TEST(MediaType, ExtendedParameterNeedsAName) {
  const struct Case {
    const char* header;
    std::optional<Params> want;  // nothing: the header is malformed
  } cases[] = {
      {"form-data; *=utf-8''x", std::nullopt},
      {"form-data; *0=\"xt\"", std::nullopt},
      {"form-data; filename=\"a.txt\"; *0*=utf-8''x", std::nullopt},
      {"form-data; a*=utf-8''x", Params{{"a", "x"}}},
      {"form-data; a*0=\"x\"; a*1*=%41", Params{{"a", "xA"}}},
  };
  for (const auto& c : cases) {
    const auto mt = parseMediaType(c.header);
    ASSERT_EQ(mt.has_value(), c.want.has_value()) << c.header;
    if (mt) {
      EXPECT_EQ(mt->params, *c.want) << c.header;
    }
  }
}

}  // namespace
}  // namespace flitz::mime
