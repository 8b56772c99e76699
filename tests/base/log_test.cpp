#include "base/log.hpp"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LogSafe, ControlBytesAreEscapedAndLongTextsCut) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain text: 'ws://a/'", 100, "plain text: 'ws://a/'"},
      {"two\nlines\r\tand\x7f", 100, "two\\x0alines\\x0d\\x09and\\x7f"},
      {std::string("nul\0byte", 8), 100, "nul\\x00byte"},
      {"caf\xc3\xa9", 100, "caf\xc3\xa9"},
      {"abcdef", 4, "abcd..."},
      {"abcd", 4, "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace base
