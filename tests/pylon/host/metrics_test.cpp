#include "pylon/host/metrics.hpp"

#include <gtest/gtest.h>

namespace pylon {
namespace {

TEST(MetricsTest, LabelValuesEscapeWhatWouldEndOrBreakThem) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"relay.example.com:8443", "relay.example.com:8443"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pylon
