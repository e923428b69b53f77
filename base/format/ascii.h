// ASCII case mapping, for names kept in one casing beside their enum and shown in another.
#pragma once

#include <string>
#include <string_view>

namespace quorle::format {

// `text` with its ASCII letters in lower or upper case; every other byte, UTF-8 included, stays
// as it is ("Status(9)" -> "status(9)").
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);

}  // namespace quorle::format
