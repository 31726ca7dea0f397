/*
 * Checks that an Error can wrap another as its cause, and that Result and Status hold either
 * success or an Error.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <string>

namespace replybot {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseAndEndsWithItsText) {
  const Error root("unexpected end of input");
  const Error wrapped = Error::wrap("invalid json response: ", root);
  EXPECT_EQ(wrapped.text(), "invalid json response: unexpected end of input");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "unexpected end of input");
  EXPECT_EQ(root.cause(), nullptr);

  const Error copy = wrapped;  // copies share the cause, which outlives the original
  EXPECT_EQ(copy.cause()->text(), root.text());
}

TEST(ResultTest, HoldsEitherValueOrError) {
  Result<std::string> good(std::string("x"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "x");
  // Moving the value out comes last, because the string left in good is unspecified afterwards.
  EXPECT_EQ(std::move(good).value(), "x");

  Result<std::string> bad(Error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");

  // A default-constructed Status means success, and an Error converts to a failed one without a
  // cast.
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("exit status 1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exit status 1");
}

}  // namespace
}  // namespace replybot
