// The source tokenizer on arbitrary content: the scanner gives exactly the tokens of the
// pattern-based reference, no token is empty, and the caller's bytes are left as they were.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lanqo/internal/tokenizer/reference.h"
#include "lanqo/internal/tokenizer/tokenizer.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto tokens = lanqo::tokenizer::Tokenize(in);
  fuzz::Check(in == copy, "Tokenize changed the caller's bytes");
  fuzz::Check(tokens == lanqo::tokenizer::reference::Tokenize(in),
              "the scanner's tokens differ from the patterns' tokens");
  if (size == 0) fuzz::Check(tokens.empty(), "empty content gave tokens");
  for (const auto& t : tokens) fuzz::Check(!t.empty(), "empty token");
  return 0;
}
