#include "sdk/uast/role.h"

#include <array>
#include <cctype>

#include "base/format/format.h"

namespace quorle::uast {
namespace {

// "LESS_THAN_OR_EQUAL" -> "LessThanOrEqual".
std::string CamelWords(const std::string& proto_name) {
  std::string out;
  bool word_start = true;
  for (char c : proto_name) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(word_start ? std::toupper(u) : std::tolower(u)));
    word_start = false;
  }
  return out;
}

// Built once from the generated enumeration descriptor, so the text forms always follow the
// .proto file and no second list of names has to be kept in step with it.
const std::array<std::string, kRoleCount>& RoleTexts() {
  static const std::array<std::string, kRoleCount> texts = [] {
    std::array<std::string, kRoleCount> t;
    const auto* desc = sdk::v1::uast::Role_descriptor();
    for (int i = 0; i < kRoleCount; ++i) {
      const auto* value = desc->FindValueByNumber(i);
      t[i] = value ? CamelWords(value->name()) : format::Sprintf("Role(%d)", i);
    }
    return t;
  }();
  return texts;
}

}  // namespace

std::string RoleString(int64_t role) {
  if (role >= 0 && role < kRoleCount) return RoleTexts()[static_cast<size_t>(role)];
  return format::Sprintf("Role(%d)", role);
}

}  // namespace quorle::uast
