/*
 * Checks role texts against fixed strings for chosen values, then checks the whole named range
 * against the generated enum descriptor.
 */
#include "sdk/uast/role.h"

#include <gtest/gtest.h>

namespace quorle::uast {
namespace {

TEST(RoleTest, TextForms) {
  struct Case {
    int64_t role;
    const char* want;
  };
  // 111 is the last named role, so 112 and -1 test both edges of the range.
  const Case cases[] = {
      {0, "Invalid"},
      {1, "Identifier"},
      {13, "LeftShift"},
      {23, "LessThanOrEqual"},
      {25, "GreaterThanOrEqual"},
      {36, "Substract"},
      {51, "ArgsList"},
      {72, "DoWhile"},
      {90, "ByteString"},
      {111, "Visibility"},
      {112, "Role(112)"},
      {200, "Role(200)"},
      {-1, "Role(-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleString(c.role), c.want) << c.role;
}

TEST(RoleTest, EveryNamedValueHasAWordForm) {
  const auto* desc = sdk::v1::uast::Role_descriptor();
  // Fails when the enum gains or loses a value and kRoleCount is not changed with it.
  ASSERT_EQ(desc->value_count(), kRoleCount);
  for (int i = 0; i < kRoleCount; ++i) {
    ASSERT_NE(desc->FindValueByNumber(i), nullptr) << i;
    std::string text = RoleString(i);
    EXPECT_FALSE(text.starts_with("Role(")) << i;
    EXPECT_EQ(text.find('_'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quorle::uast
