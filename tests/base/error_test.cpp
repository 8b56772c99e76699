#include "base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// A fixed error is one record per text, so callers compare with it by
// identity; an error of the same text made elsewhere is not it.
TEST(FixedError, OneRecordPerText) {
  const Error& a = FixedError<"fixed a">();
  EXPECT_EQ(a.Text(), "fixed a");
  EXPECT_EQ(&a, &FixedError<"fixed a">());
  EXPECT_NE(&a, &FixedError<"fixed b">());
  EXPECT_TRUE(Wrap("context: ", a).Is(a));
  EXPECT_FALSE(Error("fixed a").Is(a));
  EXPECT_FALSE(FixedError<"fixed b">().Is(a));
}

}  // namespace
}  // namespace base
